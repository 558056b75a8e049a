// The data of a log stream event (snake-case keys in any letter case, other
// keys ignored). Whatever the data, the decoder answers with a log response
// or an error; an accepted response survives a round trip through the
// encoder.
//
// The decoder skips RapidJSON's own encoding check for text that utf8 finds
// well-formed, so the two must agree on every byte string: the input, made
// into a JSON string, is also read by RapidJSON with its check on.
//
// The log loop decodes events with their log texts left escaped, decoded
// only where they are printed; that must give the same message, or the same
// error, as decoding the event whole.
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsoncodec/fuzz/roundtrip.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "internal/utf8/utf8.h"
#include "proto/api/deploy/deploy.pb.h"

namespace pb = ov::proto::api::deploy;

namespace {

void CheckUtf8AgreesWithRapidJson(std::string_view text) {
  std::string bytes(text);
  for (char& c : bytes) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = 'x';
  }
  const std::string json = '"' + bytes + '"';
  rapidjson::MemoryStream ms(json.data(), json.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
  rapidjson::Document doc;
  doc.ParseStream<rapidjson::kParseValidateEncodingFlag, rapidjson::UTF8<>>(in);
  const bool ours = utf8::ValidLength(bytes) == bytes.size();
  if (ours != !doc.HasParseError()) {
    jsoncodec::fuzz::Fail(
        ours ? "utf8 accepts what RapidJSON rejects" : "utf8 rejects what RapidJSON accepts",
        bytes);
  }
  if (ours && std::string_view(doc.GetString(), doc.GetStringLength()) != bytes) {
    jsoncodec::fuzz::Fail("RapidJSON changed well-formed text", bytes);
  }
}

void CheckRawDecodesAlike(std::string_view text, const pb::GetPublishLogRsp& whole, bool ok,
                          const std::string& error) {
  const auto* field = pb::PublishLogItem::descriptor()->FindFieldByName("log");
  pb::GetPublishLogRsp raw;
  std::vector<jsoncodec::RawField> raws;
  const auto st = jsoncodec::DecodeStreamEvent(text, &raw, field, &raws);
  if (bool(st) != ok || (!ok && st.error() != error)) {
    jsoncodec::fuzz::Fail("raw and whole decoding disagree", ok ? st.error() : error);
  }
  for (const jsoncodec::RawField& r : raws) {
    std::string decoded;
    jsoncodec::ForEachPart(r.text, 0, [&](std::string_view part) { decoded.append(part); });
    if (decoded.size() != r.text.size) jsoncodec::fuzz::Fail("raw size is off", decoded);
    auto* holder = const_cast<google::protobuf::Message*>(r.holder);
    holder->GetReflection()->SetString(holder, field, decoded);
  }
  if (ok && raw.SerializeAsString() != whole.SerializeAsString()) {
    jsoncodec::fuzz::Fail("raw decoding differs", raw.DebugString() + "\n" + whole.DebugString());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckUtf8AgreesWithRapidJson(text);
  pb::GetPublishLogRsp message;
  auto st = jsoncodec::DecodeStreamEvent(text, &message);
  CheckRawDecodesAlike(text, message, bool(st), st ? std::string() : st.error());
  if (!st) {
    if (message.ByteSizeLong() != 0) {
      jsoncodec::fuzz::Fail("DecodeStreamEvent failed but left fields set", message.DebugString());
    }
    return 0;
  }
  jsoncodec::fuzz::CheckRoundTrip(message);
  return 0;
}
