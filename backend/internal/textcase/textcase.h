// Letter case of names read from files and the wire. Configuration keys are
// folded the way the existing configurations were written for (Unicode
// letters included), and record fields and JSON keys are matched ignoring
// ASCII case; every unit that does either uses these, so they cannot drift.
#pragma once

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

}  // namespace textcase
