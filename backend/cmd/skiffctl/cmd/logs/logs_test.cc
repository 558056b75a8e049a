/*
 * Runs ParseProjectID over a table of accepted and rejected texts, including both ends of the
 * 64-bit range.
 */
#include "cmd/skiffctl/cmd/logs/logs.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace cmd::logs {
namespace {

TEST(ParseProjectID, TakesDecimalDigitsOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t id;
  };
  const std::vector<Case> cases = {
      {"42", true, 42},
      {"0", true, 0},
      {"18446744073709551615", true, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"12x", false, 0},
      {" 12", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ParseProjectID(c.text);
    // An assertion rather than an expectation: a mismatch ends the test here, before the result is
    // read as the wrong kind.
    ASSERT_EQ(id.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*id, c.id);
    } else {
      // rfind from position 0 matches only at the start, so the rest of the message is free to
      // change.
      EXPECT_EQ(id.error().rfind("invalid project id \"" + c.text + "\"", 0), 0u) << id.error();
    }
  }
}

}  // namespace
}  // namespace cmd::logs
