// Output of the command layer. Everything goes out whole: the publish run
// prints the lines of many services at once, and a line that reaches the
// terminal in pieces interleaved with another one is unreadable and breaks
// every script that reads our output.
#pragma once

#include <charconv>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/result/result.h"

namespace console {

// Writes text to standard output (WriteOut) or standard error (WriteErr) with
// a single write. Whatever was queued on the same stream through stdio is
// flushed first, under the stream's lock, so the order of lines is kept and no
// stdio writer can slip in between. False when the text could not be written
// whole (the reader is gone, or the user interrupted a blocked write).
bool WriteOut(std::string_view text);
bool WriteErr(std::string_view text);

namespace detail {
void AppendFloat(std::string& out, double v);
}

// Appends the default text form of a value: text as it is, true/false,
// integers in decimal, floating-point numbers in their shortest %g form
// (1e+06, 0.5), an error as its message, and a list as its items in square
// brackets separated by blanks.
template <typename T>
void AppendText(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    detail::AppendFloat(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, result::Error>) {
    out += v.message;
  } else if constexpr (std::ranges::range<T>) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      AppendText(out, item);
    }
    out += ']';
  } else {
    static_assert(!sizeof(T), "no text form for this type");
  }
}

// The values in their text form, a blank between two values.
template <typename... Values>
std::string Text(const Values&... values) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, AppendText(out, values)), ...);
  return out;
}

// Reports a command's failure: "Failed: " and the values as one line on
// standard output. It does not end the process; the caller returns its error
// and the entry point chooses the exit status.
template <typename... Values>
bool ErrorFailed(const Values&... values) {
  return WriteOut("Failed: " + Text(values...) + "\n");
}

}  // namespace console
