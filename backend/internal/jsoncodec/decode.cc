#include "internal/jsoncodec/jsoncodec.h"
#include "internal/textcase/textcase.h"
#include "internal/utf8/utf8.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace jsoncodec {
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

result::Status DecodeMessage(const Value& obj, Message* m, Dialect dialect, int depth);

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
                        int depth) {
  const Reflection* r = m->GetReflection();
  const bool add = f->is_repeated();
  if (f->is_map()) return result::Fail("json: map field " + f->full_name() + " is not supported");

  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    Message* sub = add ? r->AddMessage(m, f) : r->MutableMessage(m, f);
    if (v.IsNull()) return {};  // an element of null is an empty message
    return DecodeMessage(v, sub, dialect, depth + 1);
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
                        int depth) {
  if (!f->is_repeated() || f->is_map()) return SetValue(m, f, v, dialect, depth);
  if (!v.IsArray()) return TypeError(v, f);
  m->GetReflection()->ClearField(m, f);
  for (const Value& e : v.GetArray()) {
    if (auto st = SetValue(m, f, e, dialect, depth); !st) return st;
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
    if (auto st = SetField(m, d->field(i), *v, Dialect::kProto, depth); !st) return st;
  }
  if (unknown != nullptr) {
    return result::Fail("unknown field " + QuoteKey(Str(*unknown)) + " in " + d->full_name());
  }
  return {};
}

// Generic rules on schema names: keys in any letter case, others ignored,
// members applied in order (a later duplicate overrides, null clears lists
// and sub-messages and leaves scalars alone).
result::Status DecodeStream(const Value& obj, Message* m, int depth) {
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
      }
      continue;
    }
    if (auto st = SetField(m, f, v, Dialect::kStream, depth); !st) return st;
  }
  return {};
}

result::Status DecodeMessage(const Value& obj, Message* m, Dialect dialect, int depth) {
  if (depth > kMaxDepth) return DepthError();
  if (!obj.IsObject()) {
    return result::Fail(std::string("json: cannot decode ") + KindName(obj) + " into message " +
                        m->GetDescriptor()->full_name());
  }
  return dialect == Dialect::kProto ? DecodeProto(obj, m, depth) : DecodeStream(obj, m, depth);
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
  if (auto st = DecodeMessage(doc, message, Dialect::kProto, 0); !st) {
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
    if (auto st = DecodeMessage(*data, message, Dialect::kProto, 0); !st) {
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
  if (auto st = DecodeMessage(doc, message, Dialect::kStream, 0); !st) {
    message->Clear();
    return st;
  }
  return {};
}

}  // namespace jsoncodec
