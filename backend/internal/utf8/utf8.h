// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no UTF-16
// surrogates, nothing beyond U+10FFFF. Both readers of outside text (the
// configuration and the server's JSON) check their input with this before
// handing it to a library, so they agree on what is text.
#pragma once

#include <cstddef>
#include <string_view>

namespace utf8 {

// The length of the prefix of text that is plain ASCII without NUL bytes,
// found 64 bytes at a time (SSE2 where the processor has it): log text and
// configurations are mostly that, and need no closer look.
std::size_t AsciiLength(std::string_view text);

// The length of the longest prefix of text that is well-formed UTF-8 and
// holds no NUL byte; text.size() when all of it is. Runs of ASCII go through
// AsciiLength first.
std::size_t ValidLength(std::string_view text);

}  // namespace utf8
