// The data of a log stream event (snake-case keys in any letter case, other
// keys ignored). Whatever the data, the decoder answers with a log response
// or an error; an accepted response survives a round trip through the
// encoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/jsoncodec/fuzz/roundtrip.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "proto/api/deploy/deploy.pb.h"

namespace pb = ov::proto::api::deploy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pb::GetPublishLogRsp message;
  if (auto st = jsoncodec::DecodeStreamEvent(text, &message); !st) {
    if (message.ByteSizeLong() != 0) {
      jsoncodec::fuzz::Fail("DecodeStreamEvent failed but left fields set", message.DebugString());
    }
    return 0;
  }
  jsoncodec::fuzz::CheckRoundTrip(message);
  return 0;
}
