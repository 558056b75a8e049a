/*
 * Runs ReadCookieFile on real files in a temporary directory that is made for each test and
 * removed after it. The fixture's Write replaces a single file of a fixed name, which lets the
 * expected errors name its path beforehand. One test covers the accepted line ends and a read-only
 * file, the other the refusals by mode, content, size and file type.
 */
#include "cmd/skiffctl/cmd/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class CookieFileTest : public ::testing::Test {
 protected:
  CookieFileTest() {
    // mkdtemp writes the final name over the X's, so it needs a string it may change.
    std::string pattern = (fs::temp_directory_path() / "cookie-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~CookieFileTest() override { fs::remove_all(dir_); }

  std::string Write(const std::string& text, mode_t mode = 0600) {
    const fs::path path = dir_ / "cookie";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is read back. The mode is set afterwards, as chmod is not subject to the umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
    return path.string();
  }

  fs::path dir_;
};

TEST_F(CookieFileTest, TakesTheOneLineWithoutItsEnd) {
  for (const char* text : {"sid=1", "sid=1\n", "sid=1\r\n"}) {
    auto cookie = cmd::ReadCookieFile(Write(text));
    ASSERT_TRUE(cookie.ok()) << cookie.error();
    EXPECT_EQ(*cookie, "sid=1") << text;
  }
  // This case comes last: once the file is 0400, an ordinary user's next Write could not open it.
  EXPECT_TRUE(cmd::ReadCookieFile(Write("sid=1\n", 0400)).ok()) << "read-only for its owner";
}

TEST_F(CookieFileTest, RefusesWhatIsNoPrivateCookie) {
  const std::string path = (dir_ / "cookie").string();
  const std::string fifo = (dir_ / "fifo").string();
  // Nobody writes to this FIFO, so a blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string text;
    mode_t mode;
    std::string error;
  };
  const Case cases[] = {
      {"sid=1\n", 0604, " is open to its group or others (mode 0604)"},
      {"", 0600, " is empty"},
      {"\n", 0600, " is empty"},
      {"a\nb\n", 0600, " holds more than one line"},
      {std::string(cmd::kMaxCookieFile + 1, 'x'), 0600, " is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    auto cookie = cmd::ReadCookieFile(Write(c.text, c.mode));
    ASSERT_FALSE(cookie.ok()) << c.error;
    // Only the start is compared, since some messages go on with advice or a reason.
    EXPECT_TRUE(cookie.error().starts_with("--cookie-file " + path + c.error)) << cookie.error();
  }
  const std::string missing = (dir_ / "missing").string();
  for (const auto& [where, error] : {std::pair{fifo, fifo + " is not a regular file"},
                                     std::pair{missing, missing + ": No such file or directory"}}) {
    auto cookie = cmd::ReadCookieFile(where);
    ASSERT_FALSE(cookie.ok()) << error;
    EXPECT_EQ(cookie.error(), "--cookie-file " + error);
  }
}

}  // namespace
