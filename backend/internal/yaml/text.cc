// Text forms of dynamic values. Messages such as "invalid Run: %v" and the
// values that travel to the Deploy service were defined against Go's
// formatting, so numbers are written exactly as Go writes them.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "internal/yaml/yaml.h"

namespace yaml {
namespace {

// The shortest digits that read back to |value| (sign dropped) and the
// position of the decimal point relative to them: value = 0.DIGITS * 10^point.
struct Digits {
  std::string digits;
  int point = 0;
};

Digits ShortestDigits(double value) {
  char buf[64];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  d.point = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  return d;
}

const char* NonFinite(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

// Go's %v for a float64: shortest digits, exponent form below 1e-4 and from 1e6 on.
std::string GoFloatText(double value) {
  if (const char* s = NonFinite(value)) return s;
  const Digits d = ShortestDigits(value);
  const int exp = d.point - 1;
  if (exp < -4 || exp >= 6) {
    std::string out = std::signbit(value) ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const std::string e = std::to_string(std::abs(exp));
    if (e.size() < 2) out += '0';
    return out + e;
  }
  return FloatText(value);
}

// The order Go's fmt prints map keys in, for the kinds our maps can hold.
int KindRank(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return 0;
    case Value::Kind::kBool:
      return 1;
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kFloat:
      return 2;
    case Value::Kind::kString:
      return 3;
    default:
      return 4;
  }
}

double Number(const Value& v) {
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_uint()) return static_cast<double>(v.as_uint());
  return v.as_float();
}

bool KeyLess(const Value& a, const Value& b) {
  const int ra = KindRank(a);
  const int rb = KindRank(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 1:
      return !a.as_bool() && b.as_bool();
    case 2:
      return Number(a) < Number(b);
    case 3:
      return a.as_string() < b.as_string();
    case 4:
      return DefaultText(a) < DefaultText(b);
    default:
      return false;
  }
}

void AppendDefault(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      break;
    case Value::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Value::Kind::kInt:
      out += std::to_string(v.as_int());
      break;
    case Value::Kind::kUint:
      out += std::to_string(v.as_uint());
      break;
    case Value::Kind::kFloat:
      out += GoFloatText(v.as_float());
      break;
    case Value::Kind::kString:
      out += v.as_string();
      break;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out += ' ';
        first = false;
        AppendDefault(item, out);
      }
      out += ']';
      break;
    }
    case Value::Kind::kMap: {
      // Go prints map entries sorted by key, whatever order they were written in.
      std::vector<const Map::Entry*> entries;
      for (const auto& e : v.as_map().entries()) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(),
                [](const Map::Entry* a, const Map::Entry* b) { return a->first < b->first; });
      out += "map[";
      bool first = true;
      for (const Map::Entry* e : entries) {
        if (!first) out += ' ';
        first = false;
        out += e->first;
        out += ':';
        AppendDefault(e->second, out);
      }
      out += ']';
      break;
    }
    case Value::Kind::kAnyMap: {
      std::vector<const std::pair<Value, Value>*> entries;
      for (const auto& e : v.as_any_map()) entries.push_back(&e);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto* a, const auto* b) { return KeyLess(a->first, b->first); });
      out += "map[";
      bool first = true;
      for (const auto* e : entries) {
        if (!first) out += ' ';
        first = false;
        AppendDefault(e->first, out);
        out += ':';
        AppendDefault(e->second, out);
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

std::string DefaultText(const Value& value) {
  std::string out;
  AppendDefault(value, out);
  return out;
}

std::string FloatText(double value) {
  if (const char* s = NonFinite(value)) return s;
  const Digits d = ShortestDigits(value);
  const int n = static_cast<int>(d.digits.size());
  std::string out = std::signbit(value) ? "-" : "";
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

}  // namespace yaml
