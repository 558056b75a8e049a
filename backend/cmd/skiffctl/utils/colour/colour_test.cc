#include "cmd/skiffctl/utils/colour/colour.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

namespace colour {
namespace {

TEST(ColourTest, ParseWhenTakesTheThreeWordsOnly) {
  EXPECT_EQ(*ParseWhen("auto"), When::kAuto);
  EXPECT_EQ(*ParseWhen("always"), When::kAlways);
  EXPECT_EQ(*ParseWhen("never"), When::kNever);
  for (const char* bad : {"", "yes", "Always", "auto "}) {
    auto got = ParseWhen(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error(), "must be auto, always or never");
  }
}

// Restores a variable of the environment as the test found it.
class SavedVar {
 public:
  explicit SavedVar(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v != nullptr) value_ = v;
    had_ = v != nullptr;
  }
  ~SavedVar() {
    if (had_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string value_;
  bool had_ = false;
};

TEST(ColourTest, AutoGivesColourToATerminalOnly) {
  SavedVar noColour("NO_COLOR");
  SavedVar term("TERM");
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);

  const struct {
    const char* noColour;  // null: unset
    const char* term;
    bool terminal;
    bool pipe;
  } cases[] = {
      {nullptr, "xterm", true, false},
      {"", "xterm", true, false},  // an empty NO_COLOR is as good as none
      {"1", "xterm", false, false},
      {nullptr, "dumb", false, false},
      {nullptr, nullptr, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noColour ? c.noColour : "(unset)") + " " +
                 (c.term ? c.term : "(unset)"));
    c.noColour ? setenv("NO_COLOR", c.noColour, 1) : unsetenv("NO_COLOR");
    c.term ? setenv("TERM", c.term, 1) : unsetenv("TERM");
    EXPECT_EQ(Enabled(When::kAuto, slave), c.terminal);
    EXPECT_EQ(Enabled(When::kAuto, pipeFds[1]), c.pipe);
    // The option wins over the stream and the environment both ways.
    EXPECT_TRUE(Enabled(When::kAlways, pipeFds[1]));
    EXPECT_FALSE(Enabled(When::kNever, slave));
  }
  for (int fd : {master, slave, pipeFds[0], pipeFds[1]}) close(fd);
}

TEST(ColourTest, NamesKeepTheirColourAndSpreadOverThePalette) {
  std::set<std::string_view> seen;
  for (const char* name : {"api", "web", "site", "shop", "worker", "db", "cache", "queue"}) {
    const std::string_view code = ForName(name);
    EXPECT_EQ(code, ForName(std::string(name)));
    EXPECT_NE(code, kRed);
    EXPECT_NE(code, kGreen);
    seen.insert(code);
  }
  EXPECT_GE(seen.size(), 4u);
}

TEST(ColourTest, PenPaintsOnlyWhenOn) {
  EXPECT_EQ(Pen(true)(kRed, "Failed"), "\x1b[31mFailed\x1b[0m");
  EXPECT_EQ(Pen(false)(kRed, "Failed"), "Failed");
}

}  // namespace
}  // namespace colour
