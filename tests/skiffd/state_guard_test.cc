// skiffd's state directory against another local user and against damage:
// a directory others control is refused, nothing in it is opened through a
// link, what skiffd makes there is its user's alone whatever the umask, one
// skiffd at a time holds it, and a damaged database ends the start. What
// skiffd and skiffctl read from a path they are given is bounded, a FIFO
// with no writer included.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/sample_config.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// api's one line, as it runs in preview mode: only shown in its stage log.
const std::string kConfig = testsupport::SampleConfig({"echo api built"}).Text();

constexpr uid_t kNobody = 65534;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned Mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Writes text into a FIFO from a thread of its own once a reader opens it.
// If none ever does, the destructor opens it for reading itself, so that the
// writer's open returns and the thread ends.
class FifoWriter {
 public:
  FifoWriter(fs::path fifo, std::string text)
      : fifo_(std::move(fifo)), thread_([this, text = std::move(text)] {
          const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return;
          [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
          ::close(fd);
        }) {}
  ~FifoWriter() {
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (fd >= 0) ::close(fd);
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  fs::path fifo_;
  std::thread thread_;
};

class StateGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteConfig(project_.path(), kConfig);
    fs::create_directories(project_.path() / "api");
  }

  fs::path State() const { return base_.path() / "state"; }

  // skiffd on State(), ready to serve.
  std::unique_ptr<testsupport::Process> Start(Args args = {}) {
    args.insert(args.end(), {"--state-dir", State().string()});
    auto started = testsupport::StartSkiffd(project_.path(), args);
    EXPECT_TRUE(started.ok()) << started.error();
    if (!started.ok()) return nullptr;
    port_ = started->port;
    return std::move(started->process);
  }

  // skiffd run to its end, which it reaches only when it refuses to start;
  // with user, as that user.
  testsupport::Outcome Refused(Args args, const std::string& user = "") const {
    testsupport::Spawn spawn;
    spawn.program = testsupport::SkiffdPath();
    spawn.args = {"--listen", "127.0.0.1:0"};
    spawn.args.insert(spawn.args.end(), args.begin(), args.end());
    if (!user.empty()) {
      spawn.args.insert(spawn.args.begin(), spawn.program);
      spawn.args.insert(spawn.args.begin(),
                        {"--reuid", user, "--regid", "nogroup", "--clear-groups"});
      spawn.program = "/usr/bin/setpriv";
    }
    spawn.env = testsupport::CleanEnv();
    spawn.limit = 60s;
    auto got = testsupport::Run(spawn);
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : testsupport::Outcome{};
  }

  testsupport::Outcome Skiffctl(Args args) const {
    args.insert(args.end(), {"-u", "7", "-w", "ws"});
    auto got = testsupport::Run(testsupport::SkiffctlAt(port_, project_.path(), std::move(args)));
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : testsupport::Outcome{};
  }

  testsupport::TempDir project_;
  testsupport::TempDir base_;
  int port_ = 0;
};

// A state directory, or its logs/, that another user owns or can write, and
// a database that is a link, end the start with the fix in the message.
TEST_F(StateGuardTest, RefusesAStateOthersControl) {
  const std::string dir = State().string();
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"group-writable", [&] { fs::permissions(State(), fs::perms(0770)); },
       "skiffd: state directory " + dir +
           " can be written by other users (mode 0770): `chmod 700 " + dir + "`\n"},
      {"world-writable logs",
       [&] {
         fs::create_directory(State() / "logs");
         fs::permissions(State() / "logs", fs::perms(0777));
       },
       "skiffd: log directory " + dir +
           "/logs can be written by other users (mode 0777): `chmod "
           "700 " +
           dir + "/logs`\n"},
      {"logs a link", [&] { fs::create_directory_symlink(base_.path(), State() / "logs"); },
       "skiffd: log directory " + dir +
           "/logs is a symbolic link, which skiffd does not follow: remove it\n"},
      {"database a link",
       [&] {
         std::ofstream(base_.path() / "other.db") << "";
         fs::create_symlink(base_.path() / "other.db", State() / "skiffd.db");
       },
       "skiffd: state database " + dir +
           "/skiffd.db is a symbolic link, which skiffd does not follow: remove it\n"},
      {"WAL a link",
       [&] { fs::create_symlink(base_.path() / "nowhere", State() / "skiffd.db-wal"); },
       "skiffd: state database file " + dir +
           "/skiffd.db-wal is a symbolic link, which skiffd does not follow: remove it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(State());
    fs::create_directory(State());
    fs::permissions(State(), fs::perms(0700));
    c.plant();
    const auto got = Refused({"--state-dir", dir});
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_EQ(got.err, c.err);
  }
  EXPECT_EQ(ReadAll(base_.path() / "other.db"), "") << "the link's target is left alone";
  EXPECT_FALSE(fs::exists(base_.path() / "nowhere"));
}

// As nobody, a directory root owns is refused (while one of nobody's own
// serves, so that the refusal is skiffd's); as root, one nobody owns.
TEST_F(StateGuardTest, RefusesAnotherUsersStateDir) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to run skiffd as another user";
  }
  // Where nobody can reach it: the test's temporary base is root's 0700.
  fs::permissions(base_.path(), fs::perms(0755));
  const std::string dir = State().string();
  fs::create_directory(State());
  fs::permissions(State(), fs::perms(0755));
  auto got = Refused({"--state-dir", dir}, "nobody");
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.err, "skiffd: state directory " + dir +
                         " belongs to uid 0, not to uid 65534 that skiffd runs as: give "
                         "--state-dir a directory of your own, or `chown 65534 " +
                         dir + "`\n");

  ASSERT_EQ(::chown(State().c_str(), kNobody, kNobody), 0);
  got = Refused({"--state-dir", dir});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.err, "skiffd: state directory " + dir +
                         " belongs to uid 65534, not to uid 0 that skiffd runs as: give "
                         "--state-dir a directory of your own, or `chown 0 " +
                         dir + "`\n");
  EXPECT_FALSE(fs::exists(State() / "logs")) << "nothing made in a directory refused";

  // nobody's own state serves: it ends only when stopped.
  testsupport::Spawn spawn;
  spawn.program = "/usr/bin/setpriv";
  spawn.args = {"--reuid",  "nobody",         "--regid",
                "nogroup",  "--clear-groups", testsupport::SkiffdPath(),
                "--listen", "127.0.0.1:0",    "--state-dir",
                dir};
  spawn.env = testsupport::CleanEnv();
  auto served = testsupport::Process::Start(spawn);
  ASSERT_TRUE(served.ok()) << served.error();
  EXPECT_TRUE((*served)->WaitForOutput("skiffd listening on ", 60s)) << (*served)->Err();
  EXPECT_EQ((*served)->Stop(SIGTERM, 20s).exit_code, 0) << (*served)->Err();
}

// Links planted for the old lock file and for stage logs, new and old, are
// neither followed for writing nor served as a log; what skiffd makes is
// 0600 and 0700 in a directory of mode 0755 under a umask of 0.
TEST_F(StateGuardTest, FollowsNoLinkAndKeepsItsFilesToItsUser) {
  fs::create_directory(State());
  fs::permissions(State(), fs::perms(0755));
  const fs::path secret = base_.path() / "secret";
  std::ofstream(secret) << "the secret\n";
  fs::permissions(secret, fs::perms(0600));
  fs::create_symlink(base_.path() / "lock-target", State() / "skiffd.lock");

  const mode_t umask_before = ::umask(0);
  auto skiffd = Start();
  ::umask(umask_before);
  ASSERT_TRUE(skiffd);
  auto deploy = Skiffctl({"deploy", "-e", "dev", "-s", "api"});
  ASSERT_EQ(deploy.exit_code, 0) << deploy.out << deploy.err;
  EXPECT_FALSE(fs::exists(base_.path() / "lock-target"));
  EXPECT_EQ(Mode(State()), 0755u) << "a directory that was there keeps its mode";
  EXPECT_EQ(Mode(State() / "logs"), 0700u);
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(State() / "logs")) logs.push_back(entry.path());
  ASSERT_FALSE(logs.empty());
  for (const fs::path& file : logs) EXPECT_EQ(Mode(file), 0600u) << file;
  for (const char* name : {"skiffd.db", "skiffd.db-wal", "skiffd.db-shm"}) {
    if (fs::exists(State() / name)) {
      EXPECT_EQ(Mode(State() / name), 0600u) << name;
    }
  }
  const std::string mark = "部署工程ID：";
  ASSERT_NE(deploy.out.find(mark), std::string::npos) << deploy.out;
  const uint64_t project = std::stoull(deploy.out.substr(deploy.out.find(mark) + mark.size()));
  skiffd->Stop(SIGTERM, 20s);

  // Every log so far, and the next ones, links to a file of the user's.
  const std::string last = logs.back().stem().string();
  for (const fs::path& file : logs) {
    fs::remove(file);
    fs::create_symlink(secret, file);
  }
  for (uint64_t next = std::stoull(last) + 1; next <= std::stoull(last) + 8; ++next) {
    fs::create_symlink(secret, State() / "logs" / (std::to_string(next) + ".log"));
  }
  skiffd = Start();
  ASSERT_TRUE(skiffd);
  const auto logged = Skiffctl({"logs", "-p", std::to_string(project), "-e", "dev", "-s", "api"});
  EXPECT_EQ(logged.out.find("the secret"), std::string::npos) << logged.out;
  deploy = Skiffctl({"deploy", "-e", "dev", "-s", "api"});
  EXPECT_EQ(deploy.out.find("the secret"), std::string::npos) << deploy.out;
  EXPECT_EQ(ReadAll(secret), "the secret\n") << "nothing appended through a link";
}

// The lock is not a file that can be taken away: with skiffd.lock removed
// (as an older skiffd kept it) a second skiffd still refuses the state.
TEST_F(StateGuardTest, ASecondSkiffdIsRefusedWithTheLockFileRemoved) {
  auto first = Start();
  ASSERT_TRUE(first);
  fs::remove(State() / "skiffd.lock");
  const auto second = Refused({"--state-dir", State().string()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err,
            "skiffd: state directory " + State().string() + " is in use by another skiffd\n");
  EXPECT_EQ(Skiffctl({"deploy", "-e", "dev", "-s", "api"}).exit_code, 0) << "the first serves on";
}

// Damage in the database's last page, scribbled over or cut off, ends the
// start with the reason and what to do.
TEST_F(StateGuardTest, ADamagedLastPageEndsTheStart) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut off" : "scribbled");
    fs::remove_all(State());
    auto skiffd = Start();
    ASSERT_TRUE(skiffd);
    ASSERT_EQ(Skiffctl({"deploy", "-e", "dev", "-s", "api"}).exit_code, 0);
    // A clean stop leaves everything in the database itself, no WAL.
    EXPECT_EQ(skiffd->Stop(SIGTERM, 20s).exit_code, 0);
    const fs::path db = State() / "skiffd.db";
    const std::string bytes = ReadAll(db);
    ASSERT_GT(bytes.size(), 100u);
    // The page size: big-endian at offset 16, 1 for 65536.
    const unsigned raw =
        static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17]);
    const std::size_t page = raw == 1 ? 65536 : raw;
    ASSERT_EQ(bytes.size() % page, 0u);
    ASSERT_GT(bytes.size(), page);
    if (cut) {
      fs::resize_file(db, bytes.size() - page);
    } else {
      std::fstream out(db, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(static_cast<std::streamoff>(bytes.size() - page));
      out << std::string(page, '\x5a');
    }
    const auto got = Refused({"--state-dir", State().string()});
    EXPECT_EQ(got.exit_code, 1);
    EXPECT_TRUE(got.err.starts_with("skiffd: state database " + db.string() +
                                    ": the database is damaged: "))
        << got.err;
    EXPECT_TRUE(
        got.err.ends_with("; move it away to start with an empty state, or put back a "
                          "copy\n"))
        << got.err;
  }
}

// /dev/zero and a FIFO, as skiffd's token file and as skiffctl's -f: the one
// ends at the limit, the other is read from its writer, and a FIFO with no
// writer is an error after a short wait.
TEST_F(StateGuardTest, TokenFileAndConfigurationReadsAreBounded) {
  const fs::path fifo = base_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string f = fifo.string();
  struct Case {
    Args skiffd;    // skiffd's arguments, or none for skiffctl's
    Args skiffctl;  // skiffctl's
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--token-file", "/dev/zero"},
       {},
       "skiffd: --token-file cannot be read: read /dev/zero: larger than the limit of 4 KiB\n"},
      {{"--token-file", f},
       {},
       "skiffd: --token-file cannot be read: read " + f +
           ": no writer opened this FIFO within 5 s\n"},
      {{}, {"validate", "-f", "/dev/zero"}, "read /dev/zero: larger than the limit of 64 MiB"},
      {{}, {"validate", "-f", f}, "read " + f + ": no writer opened this FIFO within 5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.skiffd.empty() ? c.skiffctl : c.skiffd));
    if (!c.skiffd.empty()) {
      const auto got = Refused(c.skiffd);
      EXPECT_EQ(got.exit_code, 1);
      EXPECT_EQ(got.err, c.err);
    } else {
      const auto got = Skiffctl(c.skiffctl);
      EXPECT_EQ(got.exit_code, 1);
      EXPECT_NE((got.out + got.err).find(c.err), std::string::npos) << got.out << got.err;
    }
  }

  // With a writer, both read what it writes. (validate reads the
  // configuration once; deploy reads it twice, which one writer does not
  // serve.)
  std::unique_ptr<testsupport::Process> skiffd;
  {
    FifoWriter writer(fifo, "sesame\n");
    skiffd = Start({"--token-file", f});
  }
  ASSERT_TRUE(skiffd);
  for (const auto& [cookie, status] : {std::pair{"wrong", 1}, std::pair{"sesame", 0}}) {
    const auto got = Skiffctl({"deploy", "-e", "dev", "-s", "api", "--cookie", cookie});
    EXPECT_EQ(got.exit_code, status) << cookie << ": " << got.out << got.err;
  }
  FifoWriter writer(fifo, kConfig);
  const auto validated = Skiffctl({"validate", "-f", f});
  EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
}

}  // namespace
