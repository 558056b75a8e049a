/*
 * Runs two tables through ParseUserID: texts that must read, each with its number, and texts that
 * must fail, each with its reason. Both tests name the text in their messages, since the rows
 * share one loop.
 */
#include "cmd/skiffctl/cmd/userid.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ParseUserID, ReadsEveryIntegerForm) {
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  // UINT64_MAX stands here in decimal, hex and octal because the overflow check divides by the
  // base, so each base has its own limit.
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"1000", 1000},
      {"017", 15},  // a leading 0 means octal
      {"00", 0},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0b101", 5},
      {"0B1", 1},
      {"18446744073709551615", UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"01777777777777777777777", UINT64_MAX},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0b_1_0", 2},
      {"0_7", 7},
  };
  for (const Case& c : cases) {
    auto got = cmd::ParseUserID(c.text);
    // ASSERT leaves the test at the first failing row, so *got is not read from a failed result.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseUserID, RejectsWhatIsNoUnsignedInteger) {
  struct Case {
    const char* text;
    const char* why;
  };
  // "0x" fails as octal 0 followed by x, while "0x_" passes the digit loop and fails in the
  // underscore check.
  const Case cases[] = {
      {"", "invalid syntax"},
      {"x", "invalid syntax"},
      {"-1", "invalid syntax"},
      {"+1", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1 ", "invalid syntax"},
      {"1.0", "invalid syntax"},
      {"1e3", "invalid syntax"},
      {"12a", "invalid syntax"},
      {"08", "invalid syntax"},  // octal has no 8
      {"0x", "invalid syntax"},  // a prefix needs digits
      {"0b", "invalid syntax"},
      {"0o", "invalid syntax"},
      {"0b2", "invalid syntax"},
      {"0o8", "invalid syntax"},
      {"0xg", "invalid syntax"},
      {"_1", "invalid syntax"},
      {"1_", "invalid syntax"},
      {"1__0", "invalid syntax"},
      {"0_", "invalid syntax"},
      {"0x_", "invalid syntax"},
      {"0x1_", "invalid syntax"},
      {"18446744073709551616", "value out of range"},
      {"0x10000000000000000", "value out of range"},
      {"99999999999999999999x", "value out of range"},  // the overflow is met first
  };
  for (const Case& c : cases) {
    auto got = cmd::ParseUserID(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    // The whole message is compared, so its wording and the quoted input are fixed too.
    EXPECT_EQ(got.error(), std::string("parsing \"") + c.text + "\": " + c.why);
  }
}

}  // namespace
