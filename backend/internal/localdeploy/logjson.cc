#include "internal/localdeploy/logjson.h"

#include <array>

#include "internal/jsoncodec/jsoncodec.h"

namespace localdeploy {
namespace {

// Bytes written as they are: printable ASCII but the quote, the backslash
// and the three characters that are escaped to keep JSON safe inside HTML.
constexpr std::array<bool, 256> PlainBytes() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}
constexpr std::array<bool, 256> kPlain = PlainBytes();

void AppendUint(std::string* out, std::string_view key, uint64_t value, bool* first) {
  if (value == 0) return;
  if (!*first) out->push_back(',');
  *first = false;
  out->push_back('"');
  out->append(key);
  out->append("\":");
  out->append(std::to_string(value));
}

void AppendBool(std::string* out, std::string_view key, bool value, bool* first) {
  if (!value) return;
  if (!*first) out->push_back(',');
  *first = false;
  out->push_back('"');
  out->append(key);
  out->append("\":true");
}

void AppendString(std::string* out, std::string_view key, std::string_view value, bool* first) {
  if (value.empty()) return;
  if (!*first) out->push_back(',');
  *first = false;
  out->push_back('"');
  out->append(key);
  out->append("\":");
  AppendLogText(out, value);
}

}  // namespace

void AppendLogText(std::string* out, std::string_view text) {
  out->push_back('"');
  std::string scratch;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && kPlain[static_cast<unsigned char>(text[j])]) ++j;
    out->append(text, i, j - i);
    if (j == text.size()) break;
    // A run of the rest up to the next plain byte goes through the codec's
    // own quoting: UTF-8 sequences never hold ASCII bytes, so the run is cut
    // between sequences and comes out as it would within the whole text.
    std::size_t k = j + 1;
    while (k < text.size() && !kPlain[static_cast<unsigned char>(text[k])]) ++k;
    scratch.clear();
    jsoncodec::AppendQuoted(&scratch, text.substr(j, k - j));
    out->append(scratch, 1, scratch.size() - 2);
    i = k;
  }
  out->push_back('"');
}

result::Result<std::string> EncodeLogResponse(const ov::proto::api::deploy::GetPublishLogRsp& rsp) {
  // Refusals are rare and small: the generic encoder writes them.
  if (rsp.has_header() || !rsp.message().empty()) return jsoncodec::EncodeRequest(rsp);
  std::size_t size = 64;
  for (const auto& l : rsp.publish_logs())
    size += l.item().log().size() + l.stage_name().size() + 128;
  std::string out;
  out.reserve(size + size / 8);
  out.append("{");
  if (rsp.publish_logs_size() > 0) {
    out.append("\"publish_logs\":[");
    bool first_log = true;
    for (const auto& l : rsp.publish_logs()) {
      if (!first_log) out.push_back(',');
      first_log = false;
      out.push_back('{');
      bool first = true;
      AppendUint(&out, "stage_id", l.stage_id(), &first);
      AppendString(&out, "stage_name", l.stage_name(), &first);
      AppendUint(&out, "total_size", l.total_size(), &first);
      if (l.has_item()) {
        if (!first) out.push_back(',');
        first = false;
        out.append("\"item\":{");
        bool first_item = true;
        AppendString(&out, "log", l.item().log(), &first_item);
        AppendUint(&out, "size", l.item().size(), &first_item);
        AppendBool(&out, "has_next", l.item().has_next(), &first_item);
        AppendBool(&out, "has_error", l.item().has_error(), &first_item);
        out.push_back('}');
      }
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

}  // namespace localdeploy
