// Plain string checks for the tests that mask what changes from run to run
// in the programs' output (clock times, durations, folder names) and compare
// all the rest byte for byte. Written out rather than as std::regex: each
// says exactly which texts it takes, and GCC 12 warns (falsely) from inside
// libstdc++'s regex compiler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

// ASCII only, whatever the locale, as the programs write these texts.
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether text has the shape: a '#' of the shape stands for one decimal
// digit, every other character for itself ("##:##:##.### " is a clock time).
inline bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '#' ? !IsDigit(text[i]) : text[i] != shape[i]) return false;
  }
  return true;
}

// The local time skiffctl puts in front of every line with --timestamps.
inline constexpr std::string_view kClockShape = "##:##:##.### ";

// text with the clock time at the start of each line (the time and the blank
// after it) replaced by mark.
inline std::string MaskClocks(std::string_view text, std::string_view mark) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (HasShape(text.substr(at, kClockShape.size()), kClockShape)) {
      out += mark;
      at += kClockShape.size();
    }
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out += text.substr(at, end - at);
    at = end;
  }
  return out;
}

}  // namespace testsupport
