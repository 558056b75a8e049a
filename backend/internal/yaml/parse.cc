// yaml::Parse: libfyaml's event parser does the syntax; the tree, the scalar
// resolution and every guard against hostile input are ours, because the
// library's own document builder recurses, expands aliases without limit and
// resolves scalars by rules other than the ones our configuration files use.
#include <libfyaml.h>
#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/utf8/utf8.h"
#include "internal/yaml/yaml.h"

namespace yaml {
namespace {

// Aliases may repeat a subtree, so the expanded size of a document is counted
// against a budget that grows with the input: an alias bomb of a few hundred
// bytes would otherwise stand for billions of nodes in every later walk.
constexpr std::uint64_t kMinNodeBudget = 1000000;
constexpr std::uint64_t kNodesPerInputByte = 10;

struct Pos {
  int line = 1;
  int column = 1;
};

Mark ToMark(Pos pos) {
  return Mark{static_cast<std::uint32_t>(pos.line), static_cast<std::uint32_t>(pos.column)};
}

// Where the errors of one Parse are made: each as the text every caller
// sees ("yaml: LINE:COLUMN: message", or "yaml: message" for a fault of the
// whole input), and, for a caller that shows the place its own way, as its
// place and bare message in the ParseDetail it passed.
class Faults {
 public:
  explicit Faults(ParseDetail* detail) : detail_(detail) {}

  result::Error At(Pos pos, std::string message) const {
    std::string text =
        "yaml: " + std::to_string(pos.line) + ":" + std::to_string(pos.column) + ": " + message;
    return Made(ToMark(pos), std::move(text), std::move(message));
  }
  result::Error Whole(std::string message) const {
    std::string text = "yaml: " + message;
    return Made(Mark{}, std::move(text), std::move(message));
  }

 private:
  result::Error Made(Mark mark, std::string text, std::string bare) const {
    if (detail_ != nullptr) {
      detail_->error_mark = mark;
      detail_->error_text = std::move(bare);
    }
    return result::Fail(std::move(text));
  }

  ParseDetail* const detail_;
};

// ---------------------------------------------------------------------------
// Input encoding. libfyaml reads a NUL as the end of the text and passes some
// malformed UTF-8 through, so the whole input is checked before it sees it.

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::optional<result::Error> CheckEncoding(std::string_view text, const Faults& faults) {
  using namespace std::string_view_literals;
  // UTF-16 and UTF-32 text carries a byte order mark, or shows a NUL byte
  // beside one of its first characters.
  if (StartsWith(text, "\xFF\xFE"sv) || StartsWith(text, "\xFE\xFF"sv) ||
      text.substr(0, 4).find('\0') != std::string_view::npos) {
    return faults.Whole("the input is UTF-16 or UTF-32 encoded; only UTF-8 can be read");
  }
  const std::size_t bad = utf8::ValidLength(text);
  if (bad == text.size()) return std::nullopt;
  // Only a bad input pays for counting lines and columns (in characters).
  Pos pos;
  for (std::size_t i = 0; i < bad; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c == '\r' && text[i + 1] != '\n')) {
      ++pos.line;
      pos.column = 1;
    } else if (c != '\r' && (c & 0xC0) != 0x80) {
      ++pos.column;
    }
  }
  return faults.At(pos,
                   text[bad] == '\0' ? "NUL byte in the input" : "invalid UTF-8 byte sequence");
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Scalar resolution. These rules decide which words in a configuration are
// numbers and booleans, so they follow the reader our files were written for
// to the letter (including its corners: "08" is a float, "_1" is text).

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Unsigned digits with an optional 0b/0o/0x prefix, or a leading 0 for octal.
std::optional<std::uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t base = 10;
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(DigitValue(c));
    if (d >= base) return std::nullopt;
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// A signed 64-bit integer, else an unsigned one for large positive values.
std::optional<Value> ParseInteger(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  bool sign = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = true;
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::optional<std::uint64_t> u = ParseUnsigned(body);
  if (!u) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg && *u <= kMax) return Value(static_cast<std::int64_t>(*u));
  if (neg && *u <= kMax + 1) return Value(static_cast<std::int64_t>(0 - *u));
  if (!sign) return Value(*u);
  return std::nullopt;
}

// Digits with single underscores between them: [0-9](_?[0-9])*.
std::size_t ScanDigitGroups(std::string_view s, std::size_t i) {
  if (i >= s.size() || !IsDigit(s[i])) return std::string_view::npos;
  ++i;
  while (i < s.size()) {
    if (IsDigit(s[i])) {
      ++i;
    } else if (s[i] == '_' && i + 1 < s.size() && IsDigit(s[i + 1])) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsDecimalNumber(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
    if (i < n && s[i] == '.') {
      ++i;
      while (i < n && IsDigit(s[i])) ++i;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i == n;
}

// A float starting with ".": digit groups may hold single underscores, as in
// ".5_0", but not around the point or the exponent mark.
bool IsDotNumber(std::string_view s) {
  std::size_t i = ScanDigitGroups(s, 1);
  if (i == std::string_view::npos) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    i = ScanDigitGroups(s, i);
    if (i == std::string_view::npos) return false;
  }
  return i == s.size();
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Reads a checked decimal number; a value too large for a double is no
// number at all (it stays text), a value too small becomes 0 or subnormal.
std::optional<double> ReadDouble(const std::string& s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  errno = 0;
  const double d = strtod_l(s.c_str(), nullptr, c_locale);
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

std::optional<Value> SpecialWord(std::string_view s) {
  // Most plain scalars are names and commands: they are told apart by their
  // first character and length before any hashing.
  constexpr std::string_view kFirst = "~nNtTfF.+-";
  if (s.size() > 6 || kFirst.find(s[0]) == std::string_view::npos) return std::nullopt;
  static const auto* const words = new std::unordered_map<std::string_view, Value>{
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"true", Value(true)},
      {"True", Value(true)},
      {"TRUE", Value(true)},
      {"false", Value(false)},
      {"False", Value(false)},
      {"FALSE", Value(false)},
      {".inf", Value(std::numeric_limits<double>::infinity())},
      {".Inf", Value(std::numeric_limits<double>::infinity())},
      {".INF", Value(std::numeric_limits<double>::infinity())},
      {"+.inf", Value(std::numeric_limits<double>::infinity())},
      {"+.Inf", Value(std::numeric_limits<double>::infinity())},
      {"+.INF", Value(std::numeric_limits<double>::infinity())},
      {"-.inf", Value(-std::numeric_limits<double>::infinity())},
      {"-.Inf", Value(-std::numeric_limits<double>::infinity())},
      {"-.INF", Value(-std::numeric_limits<double>::infinity())},
      {".nan", Value(std::numeric_limits<double>::quiet_NaN())},
      {".NaN", Value(std::numeric_limits<double>::quiet_NaN())},
      {".NAN", Value(std::numeric_limits<double>::quiet_NaN())},
  };
  auto it = words->find(s);
  if (it == words->end()) return std::nullopt;
  return it->second;
}

Value ResolvePlain(std::string_view s) {
  if (s.empty()) return Value();
  if (std::optional<Value> word = SpecialWord(s)) return *word;
  const char c = s[0];
  if (c == '.') {
    if (IsDotNumber(s)) {
      if (std::optional<double> d = ReadDouble(WithoutUnderscores(s))) return Value(*d);
    }
  } else if (IsDigit(c) || c == '+' || c == '-') {
    const std::string plain = WithoutUnderscores(s);
    if (std::optional<Value> i = ParseInteger(plain)) return *i;
    if (IsDecimalNumber(plain)) {
      if (std::optional<double> d = ReadDouble(plain)) return Value(*d);
    }
  }
  return Value(s);
}

// ---------------------------------------------------------------------------
// Tags.

enum class Tag {
  kNone,  // no tag: resolve by content
  kText,  // "!", !!str, !!binary, !!timestamp: text as written
  kNull,  // !!null, !!bool, !!int, !!float: the content must resolve
  kBool,  // to that kind (an integer also serves as a float)
  kInt,
  kFloat,
  kSeq,    // !!seq, !!omap, !!pairs
  kMap,    // !!map, !!set
  kOther,  // tags we do not know: text on a scalar, ignored on a collection
};

Tag ClassifyTag(fy_event* event) {
  fy_token* token = fy_event_get_tag_token(event);
  if (token == nullptr) return Tag::kNone;
  std::size_t len = 0;
  const char* p = fy_token_get_text(token, &len);
  const std::string_view tag = p == nullptr ? std::string_view() : std::string_view(p, len);
  if (tag == "!") return Tag::kText;
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (!StartsWith(tag, kCore)) return Tag::kOther;
  const std::string_view name = tag.substr(kCore.size());
  if (name == "str" || name == "binary" || name == "timestamp") return Tag::kText;
  if (name == "null") return Tag::kNull;
  if (name == "bool") return Tag::kBool;
  if (name == "int") return Tag::kInt;
  if (name == "float") return Tag::kFloat;
  if (name == "seq" || name == "omap" || name == "pairs") return Tag::kSeq;
  if (name == "map" || name == "set") return Tag::kMap;
  return Tag::kOther;
}

const char* TagName(Tag tag) {
  switch (tag) {
    case Tag::kNull:
      return "!!null";
    case Tag::kBool:
      return "!!bool";
    case Tag::kInt:
      return "!!int";
    case Tag::kFloat:
      return "!!float";
    case Tag::kSeq:
      return "!!seq";
    case Tag::kMap:
      return "!!map";
    default:
      return "!!str";
  }
}

result::Result<Value> ResolveScalar(std::string_view text, bool plain, Tag tag, Pos pos,
                                    const Faults& faults) {
  switch (tag) {
    case Tag::kNone:
      return plain ? ResolvePlain(text) : Value(text);
    case Tag::kText:
    case Tag::kOther:
      return Value(text);
    case Tag::kSeq:
    case Tag::kMap:
      return faults.At(pos, std::string("a scalar cannot be tagged ") + TagName(tag));
    default:
      break;
  }
  Value v = ResolvePlain(text);
  bool fits = false;
  switch (tag) {
    case Tag::kNull:
      fits = v.is_null();
      break;
    case Tag::kBool:
      fits = v.is_bool();
      break;
    case Tag::kInt:
      fits = v.is_int() || v.is_uint();
      break;
    case Tag::kFloat:
      if (v.is_int()) v = Value(static_cast<double>(v.as_int()));
      if (v.is_uint()) v = Value(static_cast<double>(v.as_uint()));
      fits = v.is_float();
      break;
    default:
      break;
  }
  if (!fits) {
    return faults.At(pos, "cannot read \"" + std::string(text) + "\" as " + TagName(tag));
  }
  return v;
}

// ---------------------------------------------------------------------------
// Keys. Two keys are the same when their canonical texts are, a text that
// tells the kinds apart (the text "1" and the integer 1 differ, 0x1 and 1 do
// not).

void AppendCanonical(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += 'n';
      break;
    case Value::Kind::kBool:
      out += v.as_bool() ? "b1" : "b0";
      break;
    case Value::Kind::kInt:
      out += 'i' + std::to_string(v.as_int()) + ';';
      break;
    case Value::Kind::kUint:
      out += 'i' + std::to_string(v.as_uint()) + ';';
      break;
    case Value::Kind::kFloat:
      out += 'f' + FloatText(v.as_float()) + ';';
      break;
    case Value::Kind::kString:
      out += 's' + std::to_string(v.as_string().size()) + ':';
      out += v.as_string();
      break;
    case Value::Kind::kList:
      out += '[';
      for (const Value& item : v.as_list()) AppendCanonical(item, out);
      out += ']';
      break;
    case Value::Kind::kMap:
      out += '{';
      for (const auto& [k, item] : v.as_map()) {
        AppendCanonical(Value(k), out);
        AppendCanonical(item, out);
      }
      out += '}';
      break;
    case Value::Kind::kAnyMap:
      out += '{';
      for (const auto& [k, item] : v.as_any_map()) {
        AppendCanonical(k, out);
        AppendCanonical(item, out);
      }
      out += '}';
      break;
  }
}

std::string Canonical(const Value& v) {
  std::string out;
  AppendCanonical(v, out);
  return out;
}

std::string KeyForMessage(const Value& key) {
  std::string text = key.is_string() ? std::string(key.as_string()) : DefaultText(key);
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return "\"" + text + "\"";
}

// ---------------------------------------------------------------------------
// The tree builder: an explicit stack, so depth costs heap, not C++ stack.
// The children of every open collection wait on one shared scratch stack
// and each collection is made in one allocation when it closes: a large
// file holds hundreds of thousands of small mappings.

struct Anchored {
  Value value;
  std::uint64_t nodes = 0;
};

// Above this many keys a mapping finds duplicates through a hash set.
constexpr std::size_t kLinearKeys = 8;

struct Frame {
  bool is_map = false;
  bool all_text = true;     // every key so far is text
  std::size_t begin = 0;    // where this collection's children start on the scratch stack
  std::uint64_t nodes = 1;  // expanded size of the collection so far
  Pos pos;                  // where the collection starts
  std::string anchor;
  // The keys of a large mapping: texts as they are, others in canonical form.
  struct Keys {
    std::unordered_set<std::string_view> texts;
    std::unordered_set<std::string> others;
    bool Insert(const Value& key) {
      if (key.is_string()) return texts.insert(key.as_string()).second;
      return others.insert(Canonical(key)).second;
    }
  };
  std::unique_ptr<Keys> keys;
};

bool SameKey(const Value& a, const Value& b) {
  if (a.is_string() && b.is_string()) return a.as_string() == b.as_string();
  if (a.is_string() || b.is_string()) return false;
  return Canonical(a) == Canonical(b);
}

class Builder {
 public:
  // retyped, when given, receives every plain scalar that resolved to
  // something other than text, as written.
  Builder(std::uint64_t budget, const Faults& faults, std::vector<PlainScalar>* retyped,
          Storage& storage)
      : budget_(budget), faults_(faults), retyped_(retyped), storage_(storage) {}

  result::Status Handle(fy_event* event) {
    const fy_mark* mark = fy_event_start_mark(event);
    const Pos pos = mark != nullptr ? Pos{mark->line + 1, mark->column + 1} : Pos{};
    switch (event->type) {
      case FYET_DOCUMENT_START:
        anchors_.clear();
        return {};
      case FYET_DOCUMENT_END:
        if (!have_first_) {
          have_first_ = true;
          first_ = std::move(root_);
        }
        root_ = Value();
        anchors_.clear();
        return {};
      case FYET_SCALAR:
        return Scalar(event, pos);
      case FYET_ALIAS:
        return Alias(event, pos);
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START:
        return Open(event, pos);
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        return Close();
      default:
        return {};
    }
  }

  Value TakeFirst() { return std::move(first_); }

 private:
  result::Status Count(std::uint64_t nodes, Pos pos) {
    total_ += nodes;
    if (total_ > budget_) {
      return faults_.At(pos, "the document is too large once its aliases are expanded (more than " +
                                 std::to_string(budget_) + " nodes)");
    }
    return {};
  }

  static std::string AnchorOf(fy_event* event) {
    fy_token* token = fy_event_get_anchor_token(event);
    if (token == nullptr) return {};
    std::size_t len = 0;
    const char* p = fy_token_get_text(token, &len);
    return p == nullptr ? std::string() : std::string(p, len);
  }

  result::Status Scalar(fy_event* event, Pos pos) {
    if (result::Status s = Count(1, pos); !s) return s;
    std::size_t len = 0;
    const char* p = fy_token_get_text(event->scalar.value, &len);
    // Copied into the Storage: libfyaml's text lies in the input, which the
    // caller lets go after reading, or in its own buffer, which goes with
    // the event.
    const std::string_view text =
        p == nullptr ? std::string_view() : storage_.Copy(std::string_view(p, len));
    const fy_scalar_style style = fy_token_scalar_style(event->scalar.value);
    const bool plain = style == FYSS_PLAIN;
    const Tag tag = ClassifyTag(event);
    result::Result<Value> v = ResolveScalar(text, plain, tag, pos, faults_);
    if (!v) return v.take_error();
    // libfyaml places a quoted scalar at its first character inside the
    // quotes; a reader looks for it at its opening quote.
    Pos at = pos;
    if ((style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) && at.column > 1) --at.column;
    v->set_mark(ToMark(at));
    if (retyped_ != nullptr && plain && tag == Tag::kNone && !v->is_string() && !text.empty()) {
      retyped_->push_back(PlainScalar{ToMark(pos), std::string(text)});
    }
    return Add(std::move(*v), 1, AnchorOf(event), pos);
  }

  result::Status Alias(fy_event* event, Pos pos) {
    std::size_t len = 0;
    const char* p = fy_token_get_text(event->alias.anchor, &len);
    const std::string name = p == nullptr ? std::string() : std::string(p, len);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return faults_.At(pos, "unknown anchor \"" + name + "\"");
    const Anchored target = it->second;
    if (result::Status s = Count(target.nodes, pos); !s) return s;
    return Add(target.value, target.nodes, std::string(), pos);
  }

  result::Status Open(fy_event* event, Pos pos) {
    if (stack_.size() >= kMaxDepth) {
      return faults_.At(pos, "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    if (result::Status s = Count(1, pos); !s) return s;
    const bool is_map = event->type == FYET_MAPPING_START;
    const Tag tag = ClassifyTag(event);
    if (tag != Tag::kNone && tag != Tag::kOther && tag != (is_map ? Tag::kMap : Tag::kSeq)) {
      return faults_.At(pos, std::string(is_map ? "a mapping" : "a sequence") +
                                 " cannot be tagged " + TagName(tag));
    }
    Frame& f = stack_.emplace_back();
    f.is_map = is_map;
    f.begin = scratch_.size();
    f.pos = pos;
    f.anchor = AnchorOf(event);
    return {};
  }

  result::Status Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    const std::size_t n = scratch_.size() - f.begin;
    Value v;
    if (!f.is_map) {
      v = Value(storage_.MakeList(std::span<const Value>(scratch_.data() + f.begin, n)));
    } else if (f.all_text) {
      entries_.clear();
      entries_.reserve(n / 2);
      for (std::size_t i = f.begin; i + 1 < scratch_.size(); i += 2) {
        scratch_[i + 1].set_key_mark(scratch_[i].mark());
        // CheckKey refused every repeated key as it came.
        entries_.emplace_back(scratch_[i].as_string(), scratch_[i + 1]);
      }
      v = Value(storage_.MakeMap(entries_));
    } else {
      pairs_.clear();
      pairs_.reserve(n / 2);
      for (std::size_t i = f.begin; i + 1 < scratch_.size(); i += 2) {
        scratch_[i + 1].set_key_mark(scratch_[i].mark());
        pairs_.emplace_back(scratch_[i], scratch_[i + 1]);
      }
      v = Value(storage_.MakeAnyMap(pairs_));
    }
    scratch_.resize(f.begin);
    v.set_mark(ToMark(f.pos));
    return Add(std::move(v), f.nodes, std::move(f.anchor), f.pos);
  }

  result::Status Add(Value v, std::uint64_t nodes, std::string anchor, Pos pos) {
    if (!anchor.empty()) anchors_[std::move(anchor)] = Anchored{v, nodes};
    if (stack_.empty()) {
      root_ = std::move(v);
      return {};
    }
    Frame& f = stack_.back();
    f.nodes += nodes;
    if (f.is_map && (scratch_.size() - f.begin) % 2 == 0) {
      if (result::Status s = CheckKey(f, v, pos); !s) return s;
    }
    scratch_.push_back(std::move(v));
    return {};
  }

  // Refuses a key that the mapping already holds.
  result::Status CheckKey(Frame& f, const Value& key, Pos pos) {
    if (!key.is_string()) f.all_text = false;
    const std::size_t count = (scratch_.size() - f.begin) / 2;
    bool seen = false;
    if (count < kLinearKeys) {
      for (std::size_t i = f.begin; i < scratch_.size() && !seen; i += 2) {
        seen = SameKey(scratch_[i], key);
      }
    } else {
      if (!f.keys) {
        f.keys = std::make_unique<Frame::Keys>();
        for (std::size_t i = f.begin; i < scratch_.size(); i += 2) f.keys->Insert(scratch_[i]);
      }
      seen = !f.keys->Insert(key);
    }
    if (seen) return faults_.At(pos, "duplicate mapping key " + KeyForMessage(key));
    return {};
  }

  const std::uint64_t budget_;
  const Faults& faults_;
  std::vector<PlainScalar>* const retyped_;
  Storage& storage_;
  std::uint64_t total_ = 0;
  std::vector<Frame> stack_;
  std::vector<Value> scratch_;
  std::vector<Map::Entry> entries_;  // a mapping being made
  std::vector<std::pair<Value, Value>> pairs_;
  std::unordered_map<std::string, Anchored> anchors_;
  Value root_;
  Value first_;
  bool have_first_ = false;
};

// ---------------------------------------------------------------------------
// libfyaml plumbing.

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
// The error after which libfyaml cannot destroy its parser (see Parse).
constexpr std::string_view kTabIndentationError = "cannot use tab for indentation";

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

result::Error LibraryError(fy_diag* diag, const Faults& faults) {
  void* iter = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
    if (e->type != FYET_ERROR) continue;
    std::string msg = e->msg != nullptr ? e->msg : "syntax error";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    if (e->line > 0 && e->column > 0) return faults.At(Pos{e->line, e->column}, msg);
    return faults.Whole(msg);
  }
  return faults.Whole("syntax error");
}

result::Result<Value> ParseText(std::string_view text, Storage& storage, const Faults& faults,
                                std::vector<PlainScalar>* retyped) {
  if (std::optional<result::Error> e = CheckEncoding(text, faults)) return *e;
  if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  // An empty text would be refused as "no input"; it is an empty stream.
  if (text.empty()) return Value();

  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;  // never write to the terminal: errors travel as values
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  diag_cfg.level = FYET_ERROR;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return faults.Whole("cannot set up the parser");
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  cfg.flags =
      static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return faults.Whole("cannot set up the parser");
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return faults.Whole("cannot set up the parser");
  }

  const std::uint64_t budget =
      std::max<std::uint64_t>(kMinNodeBudget, kNodesPerInputByte * text.size());
  Builder builder(budget, faults, retyped, storage);
  // Every document of the stream is read and checked; the first is returned.
  while (fy_event* event = fy_parser_parse(parser.get())) {
    result::Status s = builder.Handle(event);
    fy_parser_event_free(parser.get(), event);
    if (!s) return s.take_error();
  }
  if (fy_parser_get_stream_error(parser.get()) || fy_diag_got_error(diag.get())) {
    result::Error error = LibraryError(diag.get(), faults);
    // libfyaml 0.7.12 crashes while destroying a parser that stopped on a tab
    // used as block indentation ("? a:\t-"): its indentation stack is left
    // inconsistent. Such a parser is left to the process's end (the command
    // ends right after a configuration error); every other one is destroyed,
    // so that a reader of many files does not grow.
    if (error.message.find(kTabIndentationError) != std::string::npos) (void)parser.release();
    return error;
  }
  return builder.TakeFirst();
}

}  // namespace

result::Result<Document> Parse(std::string_view text, ParseDetail* detail) {
  const Faults faults(detail);
  auto storage = std::make_shared<Storage>();
  result::Result<Value> root =
      ParseText(text, *storage, faults, detail != nullptr ? &detail->retyped : nullptr);
  if (!root) return root.take_error();
  return Document(std::move(storage), *root);
}

}  // namespace yaml

#if defined(__SANITIZE_ADDRESS__)
#define SKIFF_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKIFF_LSAN 1
#endif
#endif
#ifdef SKIFF_LSAN
// The leak checker of sanitizer builds must not fail every run that reads a
// bad configuration: the parser above is left on purpose after an error, and
// libfyaml 0.7.12 itself loses a buffer on some quoted scalars.
extern "C" const char* __lsan_default_suppressions() { return "leak:fy_\nleak:libfyaml\n"; }
#endif
