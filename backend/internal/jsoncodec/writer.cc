/*
 * Produces JSON text, compact or indented, and re-indents compact text. Keys and values first pass
 * BeforeValue, which decides on a comma or new line from after_key_ and from empty_, one flag per
 * open container. Scalars and closing brackets end with Spill, which may hand the gathered text to
 * the sink through Flush. Indent reaches the indented layout by its own scan, so a layout change
 * in Writer has to be repeated there.
 */
#include "internal/jsoncodec/jsoncodec.h"

#include <array>
#include <charconv>

namespace jsoncodec {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and code points above
// U+10FFFF included).
std::size_t ValidSequence(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which is no continuation byte, so a sequence cut off by the end of
  // s is rejected.
  const auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  const unsigned char c = at(0);
  // C0 and C1 could only start overlong forms, hence the range from C2.
  if (c >= 0xC2 && c <= 0xDF) return IsCont(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The lead byte narrows the second byte only: below A0 after E0 is overlong, above 9F after ED
    // is a surrogate. ED A0 80 (U+D800) thus gives 0.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && IsCont(at(2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // Likewise below 90 after F0 is overlong, and above 8F after F4 exceeds U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && IsCont(at(2)) && IsCont(at(3)) ? 4 : 0;
  }
  return 0;
}

void AppendNewline(std::string* out, int depth) {
  out->push_back('\n');
  for (int i = 0; i < depth; ++i) out->append("    ");
}

}  // namespace

// Bytes copied as they are: ASCII from the blank up (DEL included) but for
// the quote, the backslash and the three characters escaped for HTML.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 check in AppendQuoted.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void AppendQuoted(std::string* out, std::string_view text) {
  out->push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text is long runs of plain bytes; each run is appended at once.
    std::size_t end = i;
    while (end < text.size() && kPlain[static_cast<unsigned char>(text[end])]) ++end;
    if (end > i) {
      out->append(text.data() + i, end - i);
      i = end;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:  // "<", ">", "&" and the other control characters
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    const std::size_t n = ValidSequence(text, i);
    if (n == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; the peer escapes them.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      out->append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out->append(text.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

bool Writer::Flush() {
  // Without a sink the text stays in out_ for str and Take.
  if (!sink_) return true;
  // After a refusal the sink is not called again, yet out_ is still cleared, so later text is
  // dropped instead of piling up.
  if (!refused_ && !out_.empty()) refused_ = !sink_(out_);
  out_.clear();
  return !refused_;
}

void Writer::NewLine(std::size_t depth) { AppendNewline(&out_, static_cast<int>(depth)); }

void Writer::BeforeValue() {
  // The comma and new line were already written ahead of the key.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!empty_.empty()) {
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
    // The number of open containers is the item's depth: a key of the root object gets one level,
    // four blanks.
    if (indented_) NewLine(empty_.size());
  }
}

void Writer::Open(char bracket) {
  // Must come before the push, since the separator belongs to the enclosing container.
  BeforeValue();
  out_.push_back(bracket);
  empty_.push_back(true);
}

// An empty container stays "{}" or "[]"; a full one closes on its own line.
void Writer::Close(char bracket) {
  const bool empty = empty_.back();
  // Popped before NewLine, so the bracket lines up with the enclosing level; the root's closes at
  // column 0.
  empty_.pop_back();
  if (indented_ && !empty) NewLine(empty_.size());
  out_.push_back(bracket);
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}

Writer& Writer::EndObject() {
  Close('}');
  Spill();
  return *this;
}

Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}

Writer& Writer::EndArray() {
  Close(']');
  Spill();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(&out_, key);
  out_.append(indented_ ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(&out_, value);
  Spill();
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  Spill();
  return *this;
}

Writer& Writer::Uint(uint64_t value) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  Spill();
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  Spill();
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_.append("null");
  Spill();
  return *this;
}

// Expects well-formed JSON and does not check it. Only the bracket, comma and colon characters
// outside strings shape the layout.
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool need_indent = false;  // an object or array was opened, its first item not seen yet
  bool in_string = false;
  bool escaped = false;
  for (const char c : compact) {
    if (in_string) {
      out.push_back(c);
      // The flag covers one character: in \\" the second backslash clears it and the quote ends
      // the string, while in \" the quote is plain text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      // Depth rises with the first item, not with the bracket, so an empty container leaves it
      // unchanged and only a full one lowers it again. In [1,{}] the 1 raises it to 1, {} keeps it
      // there and the last bracket returns it to 0.
      AppendNewline(&out, ++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        AppendNewline(&out, depth);
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: stays "{}" or "[]"
        } else {
          AppendNewline(&out, --depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace jsoncodec
