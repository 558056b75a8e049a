// The integer syntax of --userid: the integer-literal forms that callers and
// their scripts write ids in.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/result/result.h"

namespace cmd {

// Reads an unsigned 64-bit integer: decimal, 0x/0X hexadecimal, 0o/0O or a
// leading 0 octal, 0b/0B binary; single underscores may stand between digits
// or after a prefix. No sign, no blanks. The error reads
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
result::Result<std::uint64_t> ParseUserID(std::string_view text);

}  // namespace cmd
