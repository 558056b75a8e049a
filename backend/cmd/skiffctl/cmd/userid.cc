#include "cmd/skiffctl/cmd/userid.h"

#include <limits>
#include <string>

namespace cmd {
namespace {

char lower(char c) { return static_cast<char>(c | 0x20); }

result::Error failure(std::string_view text, const char* why) {
  return result::Fail("parsing \"" + std::string(text) + "\": " + why);
}

// Underscores may only stand between two digits or between a base prefix and
// a digit: "1_000" and "0x_ff" read, "_1", "1__0" and "1_" do not.
bool underscoresFit(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

result::Result<std::uint64_t> ParseUserID(std::string_view text) {
  if (text.empty()) return failure(text, "invalid syntax");
  std::string_view digits = text;
  unsigned base = 10;
  if (text[0] == '0') {
    // A prefix needs a digit after it: "0x" alone is octal 0 followed by 'x'.
    const char p = text.size() >= 3 ? lower(text[1]) : '\0';
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    digits.remove_prefix(p == 'b' || p == 'o' || p == 'x' ? 2 : 1);
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return failure(text, "invalid syntax");
    }
    if (d >= base) return failure(text, "invalid syntax");
    if (n > (kMax - d) / base) return failure(text, "value out of range");
    n = n * base + d;
  }
  if (underscores && !underscoresFit(text)) return failure(text, "invalid syntax");
  return n;
}

}  // namespace cmd
