// The fast writer of log answers must write exactly what the generic
// encoder writes, whatever bytes a log holds.
#include "internal/localdeploy/logjson.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/jsoncodec/jsoncodec.h"

namespace localdeploy {
namespace {

namespace pb = ov::proto::api::deploy;

// Each text goes through both encoders, as a log and inside a stage name, so both string fields
// meet the same bytes. The generic encoder's output is the expected value; no JSON is spelled out
// here.
TEST(LogJson, WritesWhatTheGenericEncoderWrites) {
  // The sizeof form keeps the text after the embedded zero byte, where a plain literal would stop;
  // the 1 taken off is the literal's own terminator.
  const std::string texts[] = {
      "",
      "plain line\n",
      "quotes \" and \\ backslash\ttab\r\n",
      "<html> & entities",
      std::string("nul \0 and \x01 \x1f \x7f controls",
                  sizeof("nul \0 and \x01 \x1f \x7f controls") - 1),
      "utf-8: \xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9\n",
      "broken: \xE2\x82 \xFF \xC0\xAF \xED\xA0\x80 end",
      "separators \xE2\x80\xA8 \xE2\x80\xA9",
  };
  for (const std::string& text : texts) {
    pb::GetPublishLogRsp rsp;
    pb::PublishLog* l = rsp.add_publish_logs();
    l->set_stage_id(7);
    l->set_stage_name("step 1/2 " + text);
    l->set_total_size(text.size());
    l->mutable_item()->set_log(text);
    l->mutable_item()->set_size(text.size());
    // Text lengths of both parities occur, so the flag is written for some texts and left out for
    // others.
    l->mutable_item()->set_has_next(text.size() % 2 == 0);
    l->mutable_item()->set_has_error(true);
    rsp.add_publish_logs()->mutable_item();  // an entry with an empty item
    auto want = jsoncodec::EncodeRequest(rsp);
    auto got = EncodeLogResponse(rsp);
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(*got, *want) << text;
  }
  // A header or a message sends EncodeLogResponse to the generic encoder, so this checks the
  // choice of path.
  pb::GetPublishLogRsp refusal;
  refusal.mutable_header()->set_code(404);
  refusal.set_message("gone");
  EXPECT_EQ(*EncodeLogResponse(refusal), *jsoncodec::EncodeRequest(refusal));
}

}  // namespace
}  // namespace localdeploy
