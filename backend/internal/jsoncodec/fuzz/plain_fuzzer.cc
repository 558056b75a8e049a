// Plain responses (the Protocol Buffers JSON mapping) of the Deploy service:
// the first byte picks the message the rest is read into. Whatever the body,
// the decoder answers with a message or an error, and what it accepts
// survives a round trip through the encoder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/jsoncodec/fuzz/roundtrip.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "proto/api/deploy/deploy.pb.h"
#include "proto/google/api/http.pb.h"

namespace {

namespace pb = ov::proto::api::deploy;

// The responses the tool reads as plain JSON; the publish request, whose
// nested lists reach the most decoder paths; and the schema's one recursive
// message, which reaches the nesting limit.
const google::protobuf::Message* const kTypes[] = {
    &pb::PublishServiceRsp::default_instance(),
    &pb::GetPipelineStatusRsp::default_instance(),
    &pb::GetWebsiteDeployStatusRsp::default_instance(),
    &pb::GetQuonServiceStatusRsp::default_instance(),
    &pb::GetPublishLogRsp::default_instance(),
    &pb::StopPublishRsp::default_instance(),
    &pb::PublishServiceReq::default_instance(),
    &google::api::HttpRule::default_instance(),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto* type = kTypes[data[0] % std::size(kTypes)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::unique_ptr<google::protobuf::Message> message(type->New());
  if (auto st = jsoncodec::DecodePlain(text, message.get()); !st) {
    // A failed decoding leaves no partial result behind.
    if (message->ByteSizeLong() != 0) {
      jsoncodec::fuzz::Fail("DecodePlain failed but left fields set", message->DebugString());
    }
    return 0;
  }
  jsoncodec::fuzz::CheckRoundTrip(*message);
  return 0;
}
