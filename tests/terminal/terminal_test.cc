// What a person watching a deploy sees, and what a script reading it still
// gets: colour only on a terminal that can show it, the end of a run on
// standard error, timestamps when asked for.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/skiffctl/utils/colour/colour.h"
#include "support/masks.h"
#include "support/process.h"
#include "support/sample_config.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// api prints a line; site fails.
const testsupport::SampleConfig kConfig{{"echo hello from api"}, {"echo broken && false"}};

// Runs spawn with standard output and standard error on one new
// pseudo-terminal, as a shell in a terminal window would, and returns what
// the terminal got. The terminal keeps line ends as written (no "\r\n"), so
// the bytes compare with those of a pipe.
std::string RunOnTerminal(const testsupport::Spawn& spawn) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  termios mode{};
  tcgetattr(slave, &mode);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(slave, TCSANOW, &mode);

  // Everything the child needs is made before fork: after it, the child of
  // a threaded process may only make async-signal-safe calls.
  std::vector<std::string> words = {spawn.program};
  words.insert(words.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars;
  for (const auto& [name, value] : spawn.env) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string dir = spawn.dir.string();

  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0 ||
        chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    close(master);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(slave);
  std::string shown;
  // A safety net against a hung child, not a measure of anything.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 1000) < 0 || std::chrono::steady_clock::now() > limit) break;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      shown.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO: every copy of the terminal's other side is closed
    }
  }
  kill(pid, SIGKILL);  // nothing left to end when it finished by itself
  waitpid(pid, nullptr, 0);
  close(master);
  return shown;
}

// Whether text has a letter, a digit or '_' at i.
bool WordCharAt(std::string_view text, std::size_t i) {
  return i < text.size() &&
         (testsupport::IsLetter(text[i]) || testsupport::IsDigit(text[i]) || text[i] == '_');
}

// The shapes of a run's and a service's time in the summary, as skiffctl
// prints them: "0.4s", "59s", "2m13s", "59m59s", "1h02m03s" (the runs here
// last seconds, far from ten hours).
constexpr std::string_view kElapsedShapes[] = {"#.#s", "##s", "#m##s", "##m##s", "#h##m##s"};

// Every duration standing as a word of its own, and the clock time at the
// start of each line, as the marks "<d>" and "<time>"; the rest as is.
std::string Masked(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto whole = [&](std::string_view shape) {
      return testsupport::HasShape(text.substr(at, shape.size()), shape) &&
             !WordCharAt(text, at + shape.size());
    };
    const auto shape = std::find_if(std::begin(kElapsedShapes), std::end(kElapsedShapes), whole);
    if ((at == 0 || !WordCharAt(text, at - 1)) && shape != std::end(kElapsedShapes)) {
      out += "<d>";
      at += shape->size();
    } else {
      out += text[at++];
    }
  }
  return testsupport::MaskClocks(out, "<time> ");
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteConfig(project_.path(), kConfig.Text());
    std::filesystem::create_directories(project_.path() / "api");
    std::filesystem::create_directories(project_.path() / "site");
  }

  void TearDown() override {
    if (skiffd_) {
      EXPECT_EQ(skiffd_->Stop(SIGTERM, 20s).exit_code, 0);
    }
  }

  // A fresh skiffd, so that the publish is its first: project and build 1.
  void StartSkiffd() {
    if (skiffd_) skiffd_->Stop(SIGTERM, 20s);
    auto started = testsupport::StartSkiffd(project_.path(), {"--exec"});
    ASSERT_TRUE(started.ok()) << started.error();
    skiffd_ = std::move(started->process);
    port_ = started->port;
  }

  testsupport::Spawn Deploy(const std::string& services, const Args& more = {},
                            const Env& env = {}) {
    Args args = {"deploy", "-u", "7", "-w", "ws", "-e", "dev", "-s", services};
    args.insert(args.end(), more.begin(), more.end());
    testsupport::Spawn spawn = testsupport::SkiffctlAt(port_, project_.path(), std::move(args));
    spawn.env.insert(env.begin(), env.end());
    spawn.limit = 60s;
    return spawn;
  }

  // The log of api as every run prints it, each line after prefix.
  std::string ApiLog(const std::string& prefix) const {
    const std::string lines[] = {
        "[skiffd] build 1 of service api (version 1.0.0, runtime ombra-quon) in env dev, "
        "project shop (id 1)",
        "[skiffd] work dir: " + (project_.path() / "api").string(),
        "[skiffd] SERVICE_NAME=api",
        "[skiffd] SERVICE_VERSION=1.0.0",
        "[skiffd] PROJ_ENV=dev",
        "[skiffd] PROJ_ID=1",
        "$ echo hello from api",
        "hello from api",
        "end.",
    };
    std::string out;
    for (const std::string& line : lines) out += prefix + line + "\n";
    return out;
  }

  testsupport::TempDir project_;
  std::unique_ptr<testsupport::Process> skiffd_;
  int port_ = 0;
};

const std::string kStart = "开始进行服务部署，部署工程ID：1, 部署执行计划ID：1\n";
const std::string kFinal = "服务部署运行完毕\n";

// Standard output through a pipe keeps the bytes scripts read; standard
// error ends the run with the count, every service's time and, after a
// deploy that went well, the links.
TEST_F(TerminalTest, PipeKeepsItsBytesAndStandardErrorSumsUp) {
  const struct {
    const char* what;
    std::string services;
    Args more;
    std::string out;  // masked; empty: services interleave, not compared
    std::string err;  // masked
    int exit_code;
  } cases[] = {
      {"success",
       "api",
       {},
       kStart + ApiLog("[ api ] ") + kFinal,
       "skiffctl: 1 of 1 services finished in <d>\n  api   <d>\n"
       "  api   http://api-dev.quon.localhost/\n",
       0},
      {"failure",
       "api,site",
       {},
       "",
       "skiffctl: 1 of 2 services reported a failed stage: site\n  api    <d>\n  site   <d>\n",
       1},
      {"timestamps",
       "api",
       {"--timestamps"},
       kStart + ApiLog("<time> [ api ] ") + kFinal,
       "skiffctl: 1 of 1 services finished in <d>\n  api   <d>\n"
       "  api   http://api-dev.quon.localhost/\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartSkiffd();
    auto got = testsupport::Run(Deploy(c.services, c.more, {{"TERM", "xterm"}}));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->exit_code, c.exit_code) << got->out << got->err;
    if (!c.out.empty()) {
      EXPECT_EQ(Masked(got->out), c.out);
    }
    EXPECT_EQ(Masked(got->err), c.err);
  }
}

// On a terminal the tags take their service's colour, failures are red and
// a run that went well ends in green; NO_COLOR, --color=never and a dumb
// terminal get the plain bytes.
TEST_F(TerminalTest, ColourOnlyWhereItCanBeSeenAndIsWanted) {
  const std::string api = std::string(colour::ForName("api")) + "[ api ]\x1b[0m ";
  const std::string red = "\x1b[31m";
  const std::string reset = "\x1b[0m";
  const struct {
    const char* what;
    std::string services;
    Args more;
    Env env;
    std::vector<std::string> shows;  // empty: no colour at all
  } cases[] = {
      {"failure",
       "api,site",
       {},
       {{"TERM", "xterm"}},
       {api + "hello from api\n", red + "Failed: [ site ] publish error." + reset + "\n",
        red + "skiffctl: 1 of 2 services reported a failed stage: site" + reset + "\n"}},
      {"success",
       "api",
       {},
       {{"TERM", "xterm"}},
       {kStart + ApiLog(api) + kFinal, "\x1b[32mskiffctl: 1 of 1 services finished in "}},
      {"NO_COLOR", "api,site", {}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, {}},
      {"never", "api,site", {"--color=never"}, {{"TERM", "xterm"}}, {}},
      {"dumb", "api,site", {}, {{"TERM", "dumb"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartSkiffd();
    const std::string shown = RunOnTerminal(Deploy(c.services, c.more, c.env));
    EXPECT_NE(shown.find("[ api ]"), std::string::npos) << shown;
    if (c.shows.empty()) {
      EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    }
    for (const std::string& part : c.shows) EXPECT_NE(shown.find(part), std::string::npos) << shown;
  }
}

}  // namespace
