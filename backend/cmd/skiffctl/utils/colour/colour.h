// Colour for the person at a terminal: whether a stream gets it, and the
// codes that make it. The codes are the plain SGR ones of the 16-colour set,
// which every terminal in use reads; a terminal library would add nothing
// for so few.
#pragma once

#include <string>
#include <string_view>

#include "internal/result/result.h"

namespace colour {

// The --color values.
enum class When { kAuto, kAlways, kNever };

// "auto", "always" or "never"; anything else is refused.
result::Result<When> ParseWhen(std::string_view text);

// Whether what goes to fd gets colour. auto gives it only to a terminal, and
// not when NO_COLOR is set to anything but the empty text (as no-color.org
// has it) nor when TERM is "dumb": a pipe, a file and a terminal that cannot
// show colour get the bytes as they are without it.
bool Enabled(When when, int fd);

inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kReset = "\x1b[0m";

// The colour of a name, the same on every run and machine: a hash of the
// name into a palette that reads on dark and light backgrounds and holds
// neither red nor green, which say failure and success.
std::string_view ForName(std::string_view name);

// Paints the text of one stream, or leaves it as it is when the stream gets
// no colour. Text that is painted must not hold a line end: the colour ends
// before it, so a line that is cut off or interleaved leaves no colour
// behind.
class Pen {
 public:
  Pen() = default;
  explicit Pen(bool on) : on_(on) {}
  bool on() const { return on_; }
  std::string operator()(std::string_view code, std::string_view text) const;

 private:
  bool on_ = false;
};

}  // namespace colour
