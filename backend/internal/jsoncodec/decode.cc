#include "internal/jsoncodec/jsoncodec.h"
#include "internal/textcase/textcase.h"
#include "internal/utf8/utf8.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace jsoncodec {

std::size_t DecodeEscape(std::string_view& escaped, char* out) {
  const char c = escaped.size() >= 2 ? escaped[1] : '\\';
  std::size_t n = 1;
  std::size_t used = 2;
  switch (c) {
    case 'b':
      out[0] = '\b';
      break;
    case 'f':
      out[0] = '\f';
      break;
    case 'n':
      out[0] = '\n';
      break;
    case 'r':
      out[0] = '\r';
      break;
    case 't':
      out[0] = '\t';
      break;
    case 'u': {
      unsigned cp = 0;
      for (std::size_t k = 2; k < 6 && k < escaped.size(); ++k) {
        const char h = escaped[k];
        cp = cp * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      used = 6;
      // No surrogate gets here: a RawString escapes none.
      if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
      } else if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
      } else {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
      }
      break;
    }
    default:  // '"', '\\', '/'
      out[0] = c;
      break;
  }
  escaped.remove_prefix(std::min(used, escaped.size()));
  return n;
}

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using rapidjson::Value;

// Iterative parsing keeps the stack flat on hostile nesting; stopping after
// the first value lets each decoder decide what may follow it. Integers are
// exact without the full-precision flag, which in RapidJSON 1.1 runs into
// undefined behaviour on numbers such as 0e100; no field of ours is a float.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;

enum class Trailing { kIgnore, kReject };

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses text into doc. Log events are large and come by the thousand, so
// text that is well-formed UTF-8 without NUL bytes (nearly all of it) is
// parsed in place from a copy in *buffer, where RapidJSON copies runs of
// plain string bytes sixteen at a time; its own encoding validation would
// take it back to one byte at a time. Anything else goes through the
// validating parse, which finds the same values and reports the bad byte.
// doc may point into *buffer, which must outlive it.
result::Status Parse(std::string_view text, Trailing trailing, rapidjson::Document* doc,
                     std::string* buffer) {
  std::size_t end = 0;
  if (utf8::ValidLength(text) == text.size()) {
    // The SIMD scans read whole aligned 16-byte blocks, up to 15 bytes past
    // the terminating NUL; those bytes must belong to the buffer.
    buffer->reserve(text.size() + 16);
    buffer->assign(text);
    rapidjson::InsituStringStream in(buffer->data());
    doc->ParseStream<kParseFlags | rapidjson::kParseInsituFlag, rapidjson::UTF8<>>(in);
    end = in.Tell();
  } else {
    rapidjson::MemoryStream ms(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
    doc->ParseStream<kParseFlags | rapidjson::kParseValidateEncodingFlag, rapidjson::UTF8<>>(in);
    end = ms.Tell();
  }
  if (doc->HasParseError()) {
    const std::size_t offset = doc->GetErrorOffset();
    if (offset >= text.size()) return result::Fail("unexpected end of JSON input");
    return result::Fail("invalid JSON at offset " + std::to_string(offset) + ": " +
                        rapidjson::GetParseError_En(doc->GetParseError()));
  }
  if (trailing == Trailing::kReject) {
    for (std::size_t i = end; i < text.size(); ++i) {
      if (!IsSpace(text[i])) {
        return result::Fail("invalid JSON at offset " + std::to_string(i) +
                            ": data after the top-level value");
      }
    }
  }
  return {};
}

std::string_view Str(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

// The text of a string value. The parser passes a lone surrogate escape such
// as \udc00 through as the three bytes of the surrogate, which are not UTF-8;
// the peer reads it as U+FFFD, and so do we. Raw input bytes were validated,
// so ED A0..BF can only come from such an escape.
// Log texts are large and almost never hold one, so the bytes are searched
// for 0xED with memchr rather than looked at one by one.
std::string Text(const Value& v) {
  std::string s(Str(v));
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    const void* ed = std::memchr(s.data() + i, 0xED, s.size() - 2 - i);
    if (ed == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(ed) - s.data());
    if ((static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
      s.replace(i, 3, "\xEF\xBF\xBD");
      i += 2;
    }
  }
  return s;
}

// ---- strings left undecoded ------------------------------------------------

bool IsHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Bit k set where p[k] of 64 bytes ends a run of plain string bytes: a
// quote, a backslash or a control character. High gets the bytes' OR, whose
// top bit says whether any is not ASCII.
std::uint64_t StopMask(const unsigned char* p, unsigned char* high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  std::uint64_t mask = 0;
  __m128i any = _mm_setzero_si128();
  for (int k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    any = _mm_or_si128(any, x);
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl));
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(stop))) << (16 * k);
  }
  if (_mm_movemask_epi8(any) != 0) *high = 0x80;
  return mask;
#else
  std::uint64_t mask = 0;
  for (int k = 0; k < 64; ++k) {
    *high |= p[k];
    if (p[k] == '"' || p[k] == '\\' || p[k] < 0x20) mask |= std::uint64_t{1} << k;
  }
  return mask;
#endif
}

// Reads the string whose text starts at text[begin], after its opening
// quote: the index of its closing quote, with the size of its decoded text
// in *size; npos when it is not one a RawString may hold (a raw control
// character, a bad or surrogate escape, bytes that are not UTF-8, no end).
// Those go to RapidJSON, which says what is wrong, or decodes a surrogate
// pair, exactly as before.
//
// Log texts hold an escape every line, so the text is looked at 64 bytes at
// a time as a mask of the bytes that matter, and each escape is dealt with
// from the mask rather than by starting a new search after it.
std::size_t ScanString(std::string_view text, std::size_t begin, std::size_t* size) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t saved = 0;   // bytes the escapes save in the decoded text
  unsigned char high = 0;  // the top bit: a byte that is not ASCII was seen
  std::size_t i = begin;
  for (;;) {
    unsigned char tail[64];
    const unsigned char* block = s + i;
    if (n - i < 64) {
      // The last bytes, padded with NULs: a control character, which ends a
      // string that has not ended before as one that never does.
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, s + i, n - i);
      block = tail;
    }
    std::uint64_t mask = StopMask(block, &high);
    std::size_t next = i + 64;  // where the next block starts
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(mask));
      if (at >= n || s[at] < 0x20) return std::string_view::npos;
      if (s[at] == '"') {
        const std::string_view body = text.substr(begin, at - begin);
        if ((high & 0x80) != 0 && utf8::ValidLength(body) != body.size()) {
          return std::string_view::npos;
        }
        *size = body.size() - saved;
        return at;
      }
      // A backslash.
      if (n - at < 2) return std::string_view::npos;
      std::size_t len = 2;
      switch (s[at + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          if (n - at < 6) return std::string_view::npos;
          unsigned cp = 0;
          for (std::size_t k = 2; k < 6; ++k) {
            const char h = text[at + k];
            if (!IsHex(h)) return std::string_view::npos;
            cp = cp * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return std::string_view::npos;
          len = 6;
          saved += 5 - (cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3);
          break;
        }
        default:
          return std::string_view::npos;
      }
      saved += 1;
      const std::size_t after = at + len - i;  // the escape's end, within the block or past it
      if (after >= 64) {
        next = i + after;
        break;
      }
      mask &= ~((std::uint64_t{1} << after) - 1);
    }
    i = next;
  }
}

// An event's text with every string value emptied, for RapidJSON to parse
// in a few hundred bytes instead of tens of kilobytes; the strings taken out
// stay where they were, in the event's text, found again by their place.
struct Skeleton {
  std::string text;
  // Where each emptied string stands in text (just after its opening
  // quote, where an in-place parse points its value), in order.
  std::vector<std::pair<std::size_t, RawString>> strings;
};

// False when a string is not one a RawString may hold, or none was emptied:
// the event is then parsed whole, as it always was.
bool BuildSkeleton(std::string_view text, Skeleton* sk) {
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const void* q = std::memchr(text.data() + i, '"', text.size() - i);
    if (q == nullptr) break;
    const auto open = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
    std::size_t size = 0;
    const std::size_t close = ScanString(text, open + 1, &size);
    if (close == std::string_view::npos) return false;
    i = close + 1;
    std::size_t next = i;
    while (next < text.size() && IsSpace(text[next])) ++next;
    // A key stays: the decoders match it by its text.
    if (close == open + 1 || (next < text.size() && text[next] == ':')) continue;
    sk->text.append(text.substr(copied, open + 1 - copied));
    sk->strings.emplace_back(sk->text.size(),
                             RawString{text.substr(open + 1, close - open - 1), size});
    copied = close;
  }
  if (sk->strings.empty()) return false;
  sk->text.append(text.substr(copied));
  return true;
}

std::string Decoded(const RawString& raw) {
  std::string out;
  out.reserve(raw.size);
  ForEachPart(raw, 0, [&](std::string_view part) { out.append(part); });
  return out;
}

// What the decoders need of a skeleton: the strings emptied from it, and
// where the one field taken raw goes.
struct Raws {
  const char* base;  // the parsed copy of the skeleton's text
  const std::vector<std::pair<std::size_t, RawString>>* strings;
  const FieldDescriptor* field;
  std::vector<RawField>* taken;
  bool spoilt = false;  // a message holding a taken string may have been cleared

  const RawString* Find(const Value& v) const {
    if (v.GetStringLength() != 0) return nullptr;
    const auto at = static_cast<std::size_t>(v.GetString() - base);
    const auto it =
        std::lower_bound(strings->begin(), strings->end(), at,
                         [](const auto& entry, std::size_t a) { return entry.first < a; });
    return it != strings->end() && it->first == at ? &it->second : nullptr;
  }
  // A later value of the same field replaces an earlier one.
  void Forget(const Message* holder) {
    std::erase_if(*taken, [&](const RawField& r) { return r.holder == holder; });
  }
  // A cleared message or list may be filled again in place; rather than
  // follow which taken strings went with it, the event is decoded whole.
  void Cleared() { spoilt = spoilt || !taken->empty(); }
};

const char* KindName(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "bool";
    case rapidjson::kObjectType:
      return "object";
    case rapidjson::kArrayType:
      return "array";
    case rapidjson::kStringType:
      return "string";
    case rapidjson::kNumberType:
      return "number";
  }
  return "value";
}

result::Status TypeError(const Value& v, const FieldDescriptor* f) {
  return result::Fail(std::string("json: cannot decode ") + KindName(v) + " into " +
                      (f->is_repeated() ? "repeated " : "") + f->type_name() + " field " +
                      f->full_name());
}

result::Status DepthError() {
  return result::Fail("json: nesting exceeds the depth limit of " + std::to_string(kMaxDepth));
}

// Quotes a key the way the peer's error texts do (Go's %q), so that error
// messages compare equal across implementations.
std::string QuoteKey(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // C1 control characters are not printable.
      out += "\\u00";
      const auto c1 = static_cast<unsigned char>(s[++i]);
      out += kHex[c1 >> 4];
      out += kHex[c1 & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// ---- integers -------------------------------------------------------------

struct Integer {
  std::optional<int64_t> as_signed;
  std::optional<uint64_t> as_unsigned;
};

// A JSON number that is an integer literal; fractions and exponents are not
// integers to the peer either.
std::optional<Integer> FromNumber(const Value& v) {
  if (!v.IsNumber() || v.IsDouble()) return std::nullopt;
  Integer n;
  if (v.IsInt64()) n.as_signed = v.GetInt64();
  if (v.IsUint64()) n.as_unsigned = v.GetUint64();
  return n;
}

// Quoted decimal text, as the Protocol Buffers JSON mapping writes 64-bit
// integers: an optional "-" and digits without leading zeros.
std::optional<Integer> FromText(std::string_view t) {
  std::size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  if (t[i] == '0' && t.size() > i + 1) return std::nullopt;
  for (std::size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  }
  Integer n;
  int64_t s = 0;
  if (auto r = std::from_chars(t.data(), t.data() + t.size(), s); r.ec == std::errc()) {
    n.as_signed = s;
  }
  uint64_t u = 0;
  if (i == 0) {
    if (auto r = std::from_chars(t.data(), t.data() + t.size(), u); r.ec == std::errc()) {
      n.as_unsigned = u;
    }
  }
  return n;
}

result::Status RangeError(const FieldDescriptor* f) {
  return result::Fail("json: value out of range for " + std::string(f->type_name()) + " field " +
                      f->full_name());
}

// ---- setting values --------------------------------------------------------

enum class Dialect {
  kProto,   // the Protocol Buffers JSON mapping
  kStream,  // snake-case keys in any case, numbers only
};

result::Status SetInteger(Message* m, const FieldDescriptor* f, const Integer& n) {
  const Reflection* r = m->GetReflection();
  const bool add = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_ENUM: {
      if (!n.as_signed || *n.as_signed < std::numeric_limits<int32_t>::min() ||
          *n.as_signed > std::numeric_limits<int32_t>::max()) {
        return RangeError(f);
      }
      const auto v = static_cast<int32_t>(*n.as_signed);
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
        add ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
      } else {
        add ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64:
      if (!n.as_signed) return RangeError(f);
      add ? r->AddInt64(m, f, *n.as_signed) : r->SetInt64(m, f, *n.as_signed);
      return {};
    case FieldDescriptor::CPPTYPE_UINT32: {
      if (!n.as_unsigned || *n.as_unsigned > std::numeric_limits<uint32_t>::max()) {
        return RangeError(f);
      }
      const auto v = static_cast<uint32_t>(*n.as_unsigned);
      add ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64:
      if (!n.as_unsigned) return RangeError(f);
      add ? r->AddUInt64(m, f, *n.as_unsigned) : r->SetUInt64(m, f, *n.as_unsigned);
      return {};
    default:
      return result::Fail("json: field " + f->full_name() + " is not an integer");
  }
}

result::Status DecodeMessage(const Value& obj, Message* m, Dialect dialect, int depth, Raws* raws);

bool IsIntegerKind(const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64:
      return true;
    default:
      return false;
  }
}

// Sets a singular field or appends one element to a repeated field.
result::Status SetValue(Message* m, const FieldDescriptor* f, const Value& v, Dialect dialect,
                        int depth, Raws* raws) {
  const Reflection* r = m->GetReflection();
  const bool add = f->is_repeated();
  if (f->is_map()) return result::Fail("json: map field " + f->full_name() + " is not supported");

  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    Message* sub = add ? r->AddMessage(m, f) : r->MutableMessage(m, f);
    if (v.IsNull()) return {};  // an element of null is an empty message
    return DecodeMessage(v, sub, dialect, depth + 1, raws);
  }

  if (v.IsNull()) {  // only elements of arrays get here: they take the default
    if (!add) return {};
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_BOOL:
        r->AddBool(m, f, false);
        return {};
      case FieldDescriptor::CPPTYPE_STRING:
        r->AddString(m, f, std::string());
        return {};
      case FieldDescriptor::CPPTYPE_ENUM:
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_INT64:
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_UINT64:
        return SetInteger(m, f, Integer{0, 0});
      default:
        break;
    }
    return TypeError(v, f);
  }

  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!v.IsBool()) return TypeError(v, f);
      add ? r->AddBool(m, f, v.GetBool()) : r->SetBool(m, f, v.GetBool());
      return {};
    case FieldDescriptor::CPPTYPE_STRING:
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        return result::Fail("json: bytes field " + f->full_name() + " is not supported");
      }
      if (!v.IsString()) return TypeError(v, f);
      if (raws != nullptr && f == raws->field && !add) raws->Forget(m);
      if (const RawString* raw = raws != nullptr ? raws->Find(v) : nullptr) {
        if (f == raws->field && !add) {
          r->ClearField(m, f);
          raws->taken->push_back(RawField{m, *raw});
          return {};
        }
        add ? r->AddString(m, f, Decoded(*raw)) : r->SetString(m, f, Decoded(*raw));
        return {};
      }
      add ? r->AddString(m, f, Text(v)) : r->SetString(m, f, Text(v));
      return {};
    case FieldDescriptor::CPPTYPE_ENUM:
      if (dialect == Dialect::kProto && v.IsString()) {
        const auto* ev = f->enum_type()->FindValueByName(std::string(Str(v)));
        if (ev == nullptr) {
          return result::Fail("json: unknown value " + QuoteKey(Str(v)) + " for enum " +
                              f->enum_type()->full_name());
        }
        add ? r->AddEnumValue(m, f, ev->number()) : r->SetEnumValue(m, f, ev->number());
        return {};
      }
      if (auto n = FromNumber(v)) return SetInteger(m, f, *n);
      return TypeError(v, f);
    default:
      break;
  }

  if (IsIntegerKind(f)) {
    if (auto n = FromNumber(v)) return SetInteger(m, f, *n);
    if (dialect == Dialect::kProto && v.IsString()) {
      if (auto n = FromText(Str(v))) return SetInteger(m, f, *n);
      return result::Fail("json: invalid integer text " + QuoteKey(Str(v)) + " for field " +
                          f->full_name());
    }
    if (v.IsNumber()) {
      return result::Fail("json: number is not an integer for field " + f->full_name());
    }
    return TypeError(v, f);
  }
  return result::Fail("json: field " + f->full_name() + " of type " + f->type_name() +
                      " is not supported");
}

result::Status SetField(Message* m, const FieldDescriptor* f, const Value& v, Dialect dialect,
                        int depth, Raws* raws) {
  if (!f->is_repeated() || f->is_map()) return SetValue(m, f, v, dialect, depth, raws);
  if (!v.IsArray()) return TypeError(v, f);
  m->GetReflection()->ClearField(m, f);
  if (raws != nullptr) raws->Cleared();
  for (const Value& e : v.GetArray()) {
    if (auto st = SetValue(m, f, e, dialect, depth, raws); !st) return st;
  }
  return {};
}

// The Protocol Buffers JSON mapping: every key must name a field, by schema
// name or JSON name. Of repeated keys the last counts, and a value under the
// JSON name wins over one under the schema name, as with the peer.
result::Status DecodeProto(const Value& obj, Message* m, int depth) {
  const Descriptor* d = m->GetDescriptor();
  const int n = d->field_count();
  std::vector<const Value*> by_name(n, nullptr), by_json(n, nullptr);
  const Value* unknown = nullptr;
  for (const auto& member : obj.GetObject()) {
    const std::string_view key = Str(member.name);
    bool known = false;
    for (int i = 0; i < n; ++i) {
      if (d->field(i)->name() == key) by_name[i] = &member.value, known = true;
      if (d->field(i)->json_name() == key) by_json[i] = &member.value, known = true;
    }
    if (!known && unknown == nullptr) unknown = &member.name;
  }
  for (int i = 0; i < n; ++i) {
    const Value* v = by_json[i] != nullptr ? by_json[i] : by_name[i];
    if (v == nullptr || v->IsNull()) continue;
    if (auto st = SetField(m, d->field(i), *v, Dialect::kProto, depth, nullptr); !st) return st;
  }
  if (unknown != nullptr) {
    return result::Fail("unknown field " + QuoteKey(Str(*unknown)) + " in " + d->full_name());
  }
  return {};
}

// Generic rules on schema names: keys in any letter case, others ignored,
// members applied in order (a later duplicate overrides, null clears lists
// and sub-messages and leaves scalars alone).
result::Status DecodeStream(const Value& obj, Message* m, int depth, Raws* raws) {
  const Descriptor* d = m->GetDescriptor();
  for (const auto& member : obj.GetObject()) {
    const std::string_view key = Str(member.name);
    const FieldDescriptor* f = nullptr;
    for (int i = 0; i < d->field_count() && f == nullptr; ++i) {
      if (d->field(i)->name() == key) f = d->field(i);
    }
    for (int i = 0; i < d->field_count() && f == nullptr; ++i) {
      if (textcase::EqualFoldAscii(d->field(i)->name(), key)) f = d->field(i);
    }
    if (f == nullptr) continue;
    const Value& v = member.value;
    if (v.IsNull()) {
      if (f->is_repeated() || f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        m->GetReflection()->ClearField(m, f);
        if (raws != nullptr) raws->Cleared();
      }
      continue;
    }
    if (auto st = SetField(m, f, v, Dialect::kStream, depth, raws); !st) return st;
  }
  return {};
}

result::Status DecodeMessage(const Value& obj, Message* m, Dialect dialect, int depth, Raws* raws) {
  if (depth > kMaxDepth) return DepthError();
  if (!obj.IsObject()) {
    return result::Fail(std::string("json: cannot decode ") + KindName(obj) + " into message " +
                        m->GetDescriptor()->full_name());
  }
  return dialect == Dialect::kProto ? DecodeProto(obj, m, depth)
                                    : DecodeStream(obj, m, depth, raws);
}

}  // namespace

result::Status Validate(std::string_view text) {
  rapidjson::Document doc;
  std::string buffer;
  return Parse(text, Trailing::kReject, &doc, &buffer);
}

result::Status DecodePlain(std::string_view text, Message* message) {
  message->Clear();
  rapidjson::Document doc;
  std::string buffer;
  if (auto st = Parse(text, Trailing::kIgnore, &doc, &buffer); !st) return st;
  if (doc.IsNull()) return {};
  if (auto st = DecodeMessage(doc, message, Dialect::kProto, 0, nullptr); !st) {
    message->Clear();
    return st;
  }
  return {};
}

result::Result<Envelope> DecodeEnvelope(std::string_view text, Message* message) {
  message->Clear();
  rapidjson::Document doc;
  std::string buffer;
  if (auto st = Parse(text, Trailing::kReject, &doc, &buffer); !st) return st.take_error();
  Envelope env;
  if (doc.IsNull()) return env;
  if (!doc.IsObject()) {
    return result::Fail(std::string("json: cannot decode ") + KindName(doc) +
                        " into the result envelope");
  }
  const Value* data = nullptr;
  for (const auto& member : std::as_const(doc).GetObject()) {
    const std::string_view key = Str(member.name);
    const Value& v = member.value;
    if (textcase::EqualFoldAscii(key, "data")) {
      data = &v;
      continue;
    }
    if (v.IsNull()) continue;
    if (textcase::EqualFoldAscii(key, "code")) {
      if (!v.IsInt64()) {
        return result::Fail(std::string("json: cannot decode ") + KindName(v) +
                            " into the envelope's integer \"code\"");
      }
      env.code = v.GetInt64();
    } else if (textcase::EqualFoldAscii(key, "semanticization") ||
               textcase::EqualFoldAscii(key, "msg")) {
      if (!v.IsString()) {
        return result::Fail(std::string("json: cannot decode ") + KindName(v) +
                            " into the envelope's text " + QuoteKey(key));
      }
      (textcase::EqualFoldAscii(key, "msg") ? env.msg : env.semanticization) = Text(v);
    }
  }
  // "data" goes through the plain decoding exactly as if it were written out
  // and read again: null or absent leaves the message empty.
  if (data != nullptr && !data->IsNull()) {
    if (auto st = DecodeMessage(*data, message, Dialect::kProto, 0, nullptr); !st) {
      message->Clear();
      return st.take_error();
    }
  }
  return env;
}

result::Status DecodeStreamEvent(std::string_view text, Message* message) {
  message->Clear();
  rapidjson::Document doc;
  std::string buffer;
  if (auto st = Parse(text, Trailing::kReject, &doc, &buffer); !st) return st;
  if (doc.IsNull()) return {};
  if (auto st = DecodeMessage(doc, message, Dialect::kStream, 0, nullptr); !st) {
    message->Clear();
    return st;
  }
  return {};
}

result::Status DecodeStreamEvent(std::string_view text, Message* message,
                                 const FieldDescriptor* raw_field, std::vector<RawField>* raws) {
  raws->clear();
  Skeleton sk;
  // Only a skeleton that is well-formed UTF-8 is parsed in place, where the
  // emptied strings are found again by their place; any other goes whole
  // (RapidJSON's own reading of odd bytes, a lone BOM byte skipped, stays).
  if (BuildSkeleton(text, &sk) && utf8::ValidLength(sk.text) == sk.text.size()) {
    message->Clear();
    rapidjson::Document doc;
    std::string buffer;
    // A skeleton that does not parse is a text that does not either; the
    // whole text says where it goes wrong.
    if (Parse(sk.text, Trailing::kReject, &doc, &buffer)) {
      if (doc.IsNull()) return {};
      Raws state{buffer.data(), &sk.strings, raw_field, raws};
      auto st = DecodeMessage(doc, message, Dialect::kStream, 0, &state);
      if (!st) {
        message->Clear();
        raws->clear();
        return st;
      }
      if (!state.spoilt) return {};
      raws->clear();
    }
  }
  return DecodeStreamEvent(text, message);
}

}  // namespace jsoncodec
