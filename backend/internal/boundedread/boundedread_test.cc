#include "internal/boundedread/boundedread.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr boundedread::Limit kLimit{8, "8 B", 100ms};

class BoundedReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "boundedread-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(BoundedReadTest, ReadsFilesAndDevicesUpToTheLimit) {
  std::ofstream(dir_ / "small") << "12345678";
  std::ofstream(dir_ / "large") << "123456789";
  struct Case {
    std::string path;
    std::string want;  // the bytes, or the error
    bool ok;
  };
  const std::string missing = (dir_ / "missing").string();
  const std::vector<Case> cases = {
      {(dir_ / "small").string(), "12345678", true},
      {(dir_ / "large").string(),
       "read " + (dir_ / "large").string() + ": larger than the limit of 8 B", false},
      {"/dev/zero", "read /dev/zero: larger than the limit of 8 B", false},
      {"/dev/null", "", true},
      {missing, "open " + missing + ": no such file or directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = boundedread::ReadFile(c.path, kLimit);
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
    // The check without the bytes fails the same way.
    const result::Status checked = boundedread::CheckReadable(c.path, kLimit);
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.ok ? "" : c.want);
  }
}

// A FIFO is read from its writer, whenever that writes, however little; only
// one that no writer opens at all is an error, after the wait.
TEST_F(BoundedReadTest, AFifoWaitsForItsWriterForAWhile) {
  // A second for a writer: ample for a thread that opens at once, even on
  // a loaded machine.
  const boundedread::Limit limit{8, "8 B", 1s};
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto writer = [&](std::string text, std::chrono::milliseconds before_writing) {
    // Opening for writing waits until the reader is there.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    std::this_thread::sleep_for(before_writing);
    if (fd >= 0 && !text.empty()) {
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    if (fd >= 0) ::close(fd);
  };
  struct Case {
    const char* name;
    std::function<void()> write;  // none: no writer comes
    std::string want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"writes at once", [&] { writer("token", 0ms); }, "token", true},
      {"writes after the wait", [&] { writer("late", 1500ms); }, "late", true},
      {"closes without writing", [&] { writer("", 0ms); }, "", true},
      {"writes too much", [&] { writer("123456789", 0ms); },
       "read " + fifo.string() + ": larger than the limit of 8 B", false},
      {"never comes", nullptr, "read " + fifo.string() + ": no writer opened this FIFO within 1 s",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread thread;
    if (c.write) thread = std::thread(c.write);
    auto got = boundedread::ReadFile(fifo.string(), limit);
    if (thread.joinable()) thread.join();
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
  }
}

}  // namespace
