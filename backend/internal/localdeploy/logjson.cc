#include "internal/localdeploy/logjson.h"

#include <algorithm>
#include <array>

#include "internal/jsoncodec/jsoncodec.h"
#include "internal/utf8/utf8.h"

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

// The length of the UTF-8 sequence that the byte starts, 0 when it starts
// none.
std::size_t SequenceLength(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// The bytes of the next unit of text at i that the quoting keeps together,
// and in *weight what the quoting makes of them.
std::size_t NextUnit(std::string_view text, std::size_t i, std::size_t* weight) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (kPlain[c] || c == 0x7F) {
    *weight = 1;
    return 1;
  }
  if (c < 0x80) {
    const bool short_escape = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t';
    *weight = short_escape ? 2 : 6;  // \n or \u003c
    return 1;
  }
  const std::size_t n = SequenceLength(c);
  if (n == 0 || i + n > text.size() || utf8::ValidLength(text.substr(i, n)) != n) {
    *weight = 6;  // \ufffd
    return 1;
  }
  // U+2028 and U+2029 are escaped.
  const bool separator = n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                         (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8;
  *weight = separator ? 6 : n;
  return n;
}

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

std::size_t FitLogText(std::string_view text, std::size_t room, std::size_t* weight) {
  std::size_t i = 0;
  std::size_t used = 0;
  while (i < text.size()) {
    // Runs of plain bytes, most of a log, weigh a byte each.
    const std::size_t run = i + std::min(text.size() - i, room - used);
    const std::size_t before = i;
    while (i < run && kPlain[static_cast<unsigned char>(text[i])]) ++i;
    used += i - before;
    if (i == text.size() || used == room) break;
    std::size_t w = 0;
    const std::size_t n = NextUnit(text, i, &w);
    if (used + w > room) break;
    used += w;
    i += n;
  }
  *weight = used;
  return i;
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
