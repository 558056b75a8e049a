// Letter case of names read from files and the wire. Configuration keys are
// folded the way the existing configurations were written for (Unicode
// letters included), and record fields and JSON keys are matched ignoring
// ASCII case; every unit that does either uses these, so they cannot drift.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace textcase {

// Lower / upper case of UTF-8 text, Unicode letters included. Bytes that do
// not start a well-formed sequence are copied as they are.
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// Equal when ASCII letters are compared without regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The number of single-letter insertions, deletions and substitutions that
// turn a into b, ASCII letters compared without regard to case: how close a
// mistyped word is to a known one.
std::size_t EditDistanceFoldAscii(std::string_view a, std::string_view b);

// The known name closest to typed within max_edits (ties: the first), or an
// empty view. A name is never offered for a word it shares no letter with
// (two letters are two edits from any other two), and typed itself is
// offered when it differs only in letter case.
template <typename Names>
std::string_view Closest(std::string_view typed, const Names& names, std::size_t max_edits = 2) {
  std::string_view closest;
  std::size_t best = max_edits + 1;
  for (const auto& known : names) {
    const std::string_view k(known);
    const std::size_t gap =
        typed.size() > k.size() ? typed.size() - k.size() : k.size() - typed.size();
    if (gap > max_edits) continue;
    const std::size_t d = EditDistanceFoldAscii(typed, k);
    if (d < best && d < std::max(k.size(), typed.size())) {
      best = d;
      closest = k;
    }
  }
  return closest;
}

}  // namespace textcase
