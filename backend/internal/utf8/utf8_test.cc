#include "internal/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_view_literals;

TEST(Utf8, ValidLengthStopsAtTheFirstBadSequence) {
  struct Case {
    std::string_view text;
    std::size_t want;
  };
  const Case cases[] = {
      {""sv, 0},
      {"plain ascii text, longer than one word of eight"sv, 47},
      {"部署完毕"sv, 12},
      {"\xF0\x9F\x98\x80 ok"sv, 7},         // 4-byte form
      {"\xF4\x8F\xBF\xBF"sv, 4},            // U+10FFFF
      {"abc\0def"sv, 3},                    // NUL
      {"0123456789\0"sv, 10},               // NUL inside a fast word
      {"ab\x80"sv, 2},                      // lone continuation
      {"ab\xC0\xAF"sv, 2},                  // overlong '/'
      {"ab\xC1\xBF"sv, 2},                  // overlong
      {"ab\xE0\x9F\xBF"sv, 2},              // overlong 3-byte
      {"ab\xF0\x8F\xBF\xBF"sv, 2},          // overlong 4-byte
      {"ab\xED\xA0\x80"sv, 2},              // surrogate
      {"ab\xED\x9F\xBF"sv, 5},              // U+D7FF
      {"ab\xF4\x90\x80\x80"sv, 2},          // beyond U+10FFFF
      {"ab\xF5\x80\x80\x80"sv, 2},          // F5 never starts one
      {"ab\xE4\xBD"sv, 2},                  // cut short at the end
      {"abcdefgh\xE4\xBD\xA0x\xE4"sv, 12},  // cut short after a good one
      {"\xE4\xBD\xA0\xE4\x41\xA0"sv, 3},    // bad continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::ValidLength(c.text), c.want) << '"' << std::string(c.text) << '"';
  }
}

}  // namespace

namespace {

// The block scan and the word scan must stop at the very byte, wherever in
// a block of 64 or a word of 8 it lies; ValidLength goes on past it only
// for a good sequence.
TEST(Utf8, AsciiLengthStopsAtTheFirstByteThatIsNotPlainAscii) {
  for (const std::size_t at : {0, 1, 7, 8, 15, 16, 63, 64, 65, 127, 200}) {
    for (const std::string_view stop : {"\0"sv, "\x80"sv, "\xE4\xBD\xA0"sv, "\xFF"sv}) {
      std::string text(at, 'a');
      text += stop;
      text += std::string(100, 'b');
      const std::size_t good = stop == "\xE4\xBD\xA0"sv ? text.size() : at;
      EXPECT_EQ(utf8::AsciiLength(text), at) << at;
      EXPECT_EQ(utf8::ValidLength(text), good) << at;
    }
  }
  EXPECT_EQ(utf8::AsciiLength(std::string(1000, 'x')), 1000u);
}

}  // namespace
