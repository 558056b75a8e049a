// The result envelope of the stop and destroy responses. Whatever the body,
// the decoder answers with an envelope or an error; an accepted envelope,
// written out again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/jsoncodec/fuzz/roundtrip.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "proto/api/deploy/deploy.pb.h"

namespace pb = ov::proto::api::deploy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pb::StopPublishRsp message;
  auto env = jsoncodec::DecodeEnvelope(text, &message);
  if (!env) {
    if (message.ByteSizeLong() != 0) {
      jsoncodec::fuzz::Fail("DecodeEnvelope failed but left fields set", message.DebugString());
    }
    return 0;
  }
  const std::string body = jsoncodec::fuzz::CheckRoundTrip(message);

  std::string again = "{\"code\":" + std::to_string(env->code) + ",\"semanticization\":";
  jsoncodec::AppendQuoted(&again, env->semanticization);
  again += ",\"msg\":";
  jsoncodec::AppendQuoted(&again, env->msg);
  again += ",\"data\":" + body + "}";
  pb::StopPublishRsp reread;
  auto env2 = jsoncodec::DecodeEnvelope(again, &reread);
  if (!env2) jsoncodec::fuzz::Fail("DecodeEnvelope rejected a rewritten envelope", again);
  if (env2->code != env->code || env2->semanticization != env->semanticization ||
      env2->msg != env->msg) {
    jsoncodec::fuzz::Fail("rewritten envelope reads back differently", again);
  }
  jsoncodec::fuzz::ExpectSame("rewritten envelope data reads back differently", message, reread);
  return 0;
}
