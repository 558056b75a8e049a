/*
 * Changes or ignores letter case in UTF-8 text. ToLower and ToUpper share one loop, which maps
 * ASCII bytes directly and decodes longer sequences to a code point, maps that through the C
 * library and encodes it again. The two comparing functions work on bytes and fold only A to Z, so
 * a non-ASCII letter matches nothing but its own bytes.
 */
#include "internal/textcase/textcase.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace textcase {
namespace {

// The lead byte tells the length and each later byte carries six bits: U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string MapCase(std::string_view text, bool upper) {
  // Without the UTF-8 locale only ASCII letters change.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(upper ? AsciiUpper(text[i]) : AsciiLower(text[i]));
      ++i;
      continue;
    }
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // The length check must come before the later bytes are read; a sequence cut short at the end
    // is copied byte by byte.
    if (len == 1 || i + len > text.size() || utf8 == static_cast<locale_t>(nullptr)) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // The mask drops the length bits of the lead byte: 0xC3 0xA9 gives 3, then 3 * 64 + 0x29 =
    // 0xE9.
    std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // One code point maps to one, so a letter never expands into two.
    const wint_t mapped = upper ? towupper_l(static_cast<wint_t>(cp), utf8)
                                : towlower_l(static_cast<wint_t>(cp), utf8);
    AppendUtf8(static_cast<std::uint32_t>(mapped), out);
    i += len;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view text) { return MapCase(text, false); }
std::string ToUpper(std::string_view text) { return MapCase(text, true); }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::size_t EditDistanceFoldAscii(std::string_view a, std::string_view b) {
  // Levenshtein distance with one row of the table.
  std::vector<std::size_t> row(b.size() + 1);
  // Turning an empty prefix of a into j letters takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the loop overwrites before it is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t swap = diagonal + (AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, swap});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace textcase
