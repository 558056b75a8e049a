// destroy as a person meets it: asked first when standard input is a
// terminal, unchanged for a script; and the identity of any command from
// SKIFF_USERID, SKIFF_COOKIE, SKIFF_WORKSPACE or a cookie file instead of the
// command line. Each case acts for a workspace of its own, so skiffd's log
// tells which of them reached it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/terminal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// skiffd is started with this string as its token and the commands present the same string as
// their cookie, so a destroy that succeeds proves which cookie was used.
constexpr char kToken[] = "tok-3f9a";
// The environment dev has two services, which the terminal question must list as "api, web". There
// is no prod here, and the case that asks about an unknown environment relies on that.
constexpr char kConf[] = R"(project: shop
environments:
  dev:
    services:
      api:
        runtime: ombra-quon
        jobs: {deploy: {steps: [{run: make}]}}
      web:
        runtime: ombra-zorb
        jobs: {deploy: {steps: [{run: make}]}}
)";

// googletest builds a new fixture for each test, so the tests share neither a skiffd, nor its log,
// nor a directory. Within one test the log covers all its commands, which is why the cases need
// workspace names that differ.
class DestroyTest : public ::testing::Test {
 protected:
  // The configuration is written through a temporary stream, which is flushed and closed at the
  // end of that statement, before skiffd starts. A failed assertion here makes googletest skip the
  // test body, so the tests can use skiffd_ without checking it.
  void SetUp() override {
    std::ofstream(dir_.path() / "deploy.yml") << kConf;
    auto started = testsupport::StartSkiffd(dir_.path(), {"--token", kToken});
    ASSERT_TRUE(started.ok()) << started.error();
    skiffd_ = std::move(*started);
  }

  // Builds the command without running it, so that a test can still set its input and choose
  // between Run and RunTyping.
  testsupport::Spawn Skiffctl(Args args, const Env& env = {}) {
    auto spawn = testsupport::SkiffctlAt(skiffd_.port, dir_.path(), std::move(args));
    // insert does not overwrite an entry, so env can add variables to what SkiffctlAt has set but
    // cannot replace them.
    spawn.env.insert(env.begin(), env.end());
    return spawn;
  }

  // The line skiffd logs for a destroy of dev in the workspace.
  static std::string DestroyLine(const std::string& workspace, const std::string& user = "") {
    // DestroyLine("v1", "7") gives: skiffd: destroy (workspace "v1", user 7, env dev). Without a
    // user that part disappears altogether. The closing quote after the workspace keeps "v1" from
    // matching a line about "v10".
    return "skiffd: destroy (workspace \"" + workspace + "\"" +
           (user.empty() ? "" : ", user " + user) + ", env dev)";
  }

  // A destroy without a terminal whose line, once logged, is preceded in
  // skiffd's log by that of every request that came before it.
  std::string LogAfterAll() {
    // The workspace "last" is a marker that no case may use. Checking that something is absent
    // from the log means little until a later request is known to have been logged.
    auto done = testsupport::Run(Skiffctl({"destroy", "-c", kToken, "-w", "last", "-e", "dev"}));
    EXPECT_TRUE(done.ok() && done->exit_code == 0);
    // The command's exit is not taken as proof that its log line can be read yet, so this waits
    // for the line before the whole log is copied.
    EXPECT_TRUE(skiffd_.process->WaitForOutput(DestroyLine("last"), 60s));
    return skiffd_.process->Err();
  }

  // Writes the token and a newline, as an editor or echo would leave it. The case that reads the
  // file expects its destroy to be accepted, so the newline must not count as part of the cookie.
  std::string CookieFile(const std::string& name, mode_t mode) {
    const fs::path path = dir_.path() / name;
    // The temporary stream creates the file with a mode that depends on the umask; the chmod after
    // it sets the exact mode, which the expected error messages quote.
    std::ofstream(path) << kToken << "\n";
    ::chmod(path.c_str(), mode);
    return path.string();
  }

  // Members are destroyed in reverse order, so skiffd_ goes before the directory it was started
  // in. Keep dir_ first.
  testsupport::TempDir dir_;
  testsupport::Skiffd skiffd_;
};

// Checks the question, the answer and the exit status of each case first, then looks in skiffd's
// log to see which of the workspaces were really reached.
TEST_F(DestroyTest, OnATerminalItNamesWhatGoesAndAsks) {
  const std::string cancelled = "skiffctl: destroy cancelled: nothing was sent\n";
  struct Case {
    std::string workspace;
    // Appended after "-e dev", so an extra "-e prod" is the second -e on the line and is expected
    // to win.
    Args extra;
    std::string typed;
    std::string services;  // the second line of the question; empty: not asked
    bool sent;
  };
  const std::string named = "skiffctl: its services in deploy.yml: api, web\n";
  // Blanks around the answer and its letter case do not matter: " Yes " counts as yes. The cases
  // with --yes and -y type nothing, so they would be cancelled if the question were still asked.
  const Case cases[] = {
      {"yes1", {}, "y\n", named, true},
      {"yes2", {}, " Yes \n", named, true},
      {"no1", {}, "n\n", named, false},
      {"no2", {}, "\n", named, false},  // Enter takes the default, N
      {"no3", {}, "", named, false},    // the end of input too
      {"no4", {"-e", "prod"}, "n\n", "skiffctl: deploy.yml names no environment \"prod\"\n", false},
      {"no5", {"-f", "none.yml"}, "n\n", "skiffctl: its services cannot be named: ", false},
      {"skip1", {"--yes"}, "", "", true},
      {"skip2", {"-y"}, "", "", true},
  };
  for (const Case& c : cases) {
    Args args = {"destroy", "-c", kToken, "-w", c.workspace, "-e", "dev"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto spawn = Skiffctl(args);
    spawn.input = c.typed;
    auto o = testsupport::RunTyping(spawn);
    ASSERT_TRUE(o.ok()) << o.error();
    // A cancelled destroy exits with 1 and prints nothing on standard output, so a caller cannot
    // mistake it for a success.
    EXPECT_EQ(o->exit_code, c.sent ? 0 : 1) << c.workspace << o->err;
    EXPECT_EQ(o->out, c.sent ? "destroy publish success.\n" : "") << c.workspace;
    if (c.services.empty()) {
      EXPECT_EQ(o->err, "") << c.workspace;
      continue;
    }
    // Picks the environment the question must name: "prod" when the extra arguments start with -e,
    // otherwise dev. The -f case also has extra arguments but stays with dev.
    const std::string env = c.extra.empty() || c.extra[0] != "-e" ? "dev" : c.extra[1];
    const std::string head = "skiffctl: destroy removes everything environment \"" + env +
                             "\" of workspace \"" + c.workspace + "\" has deployed\n" + c.services;
    // The start and the end are compared separately, which leaves room for text between them, such
    // as the reason that follows "cannot be named: " when the file cannot be used.
    EXPECT_TRUE(o->err.starts_with(head)) << c.workspace << "\n" << o->err;
    const std::string question = "Destroy environment \"" + env + "\"? [y/N] ";
    // The Enter a person types is not part of the captured standard error, so after "n\n" the
    // cancel message follows the question directly. When the input ends with nothing typed,
    // skiffctl must write the newline itself to start its message on a fresh line.
    const std::string end =
        c.sent ? question : question + (c.typed.empty() ? "\n" : "") + cancelled;
    EXPECT_TRUE(o->err.ends_with(end)) << c.workspace << "\n" << o->err;
  }
  const std::string log = LogAfterAll();
  for (const Case& c : cases) {
    // Compares both ways: a confirmed workspace must be in the log and a cancelled one must not.
    EXPECT_EQ(log.find("workspace \"" + c.workspace + "\"") != std::string::npos, c.sent)
        << c.workspace << "\n"
        << log;
  }
}

TEST_F(DestroyTest, WithoutATerminalNothingChanges) {
  // What a script sees: the outcome on standard output, nothing else, and
  // no question, whatever standard input holds.
  for (const char* word : {"destroy", "stop-deploy"}) {
    auto spawn = Skiffctl({word, "-c", kToken, "-w", "ws", "-e", "dev"});
    // At a terminal this answer would cancel the destroy; here the command must still succeed.
    spawn.input = "n\n";
    auto o = testsupport::Run(spawn);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->exit_code, 0);
    // The wrapped literal makes this a comparison of text rather than of pointers. The outcome of
    // stop-deploy says "stop", not the full command word.
    EXPECT_EQ(o->out, std::string(word == std::string("destroy") ? "destroy" : "stop") +
                          " publish success.\n");
    EXPECT_EQ(o->err, "");
  }
  // stop-deploy does not ask at a terminal either.
  auto o = testsupport::RunTyping(Skiffctl({"stop-deploy", "-c", kToken, "-w", "ws", "-e", "dev"}));
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->out, "stop publish success.\n");
  EXPECT_EQ(o->err, "");
}

TEST_F(DestroyTest, IdentityFromTheEnvironmentAndACookieFile) {
  const std::string private_file = CookieFile("cookie", 0600);
  const std::string usage_error = "Error: ";
  struct Case {
    std::string name;
    Env env;
    Args args;
    // Also decides which checks run: a filled line means success, an empty one means the command
    // must fail with err.
    std::string logged;    // skiffd's line of the destroy; empty: the command fails
    std::string err = "";  // the start of standard error when it fails
  };
  // Building the table also creates the cookie files it names. "0x7" is logged as user 7, so a
  // hexadecimal id is accepted. The value "stale" is not skiffd's token, so a success beside it
  // shows that the option or the file was preferred.
  const Case cases[] = {
      {"every variable",
       {{"SKIFF_USERID", "0x7"}, {"SKIFF_COOKIE", kToken}, {"SKIFF_WORKSPACE", "v1"}},
       {},
       DestroyLine("v1", "7")},
      {"the cookie alone", {{"SKIFF_COOKIE", kToken}}, {"-w", "v2"}, DestroyLine("v2")},
      {"the cookie file", {}, {"-w", "v3", "--cookie-file", private_file}, DestroyLine("v3")},
      {"options win",
       {{"SKIFF_USERID", "7"}, {"SKIFF_COOKIE", "stale"}, {"SKIFF_WORKSPACE", "other"}},
       {"-u", "9", "-c", kToken, "-w", "v4"},
       DestroyLine("v4", "9")},
      {"the file wins over the variable",
       {{"SKIFF_COOKIE", "stale"}},
       {"-w", "v5", "--cookie-file", private_file},
       DestroyLine("v5")},
      {"an empty variable is unset",
       {{"SKIFF_COOKIE", kToken}, {"SKIFF_WORKSPACE", ""}},
       {},
       "",
       "Error: required flag(s) \"workspace\" not set\n"},
      {"the file open to others",
       {},
       {"-w", "v7", "--cookie-file", CookieFile("shared", 0644)},
       "",
       "Error: --cookie-file " + (dir_.path() / "shared").string() +
           " is open to its group or others (mode 0644)"},
      {"writable by the group",
       {},
       {"-w", "v8", "--cookie-file", CookieFile("group", 0620)},
       "",
       "Error: --cookie-file " + (dir_.path() / "group").string() +
           " is open to its group or others (mode 0620)"},
      {"not a regular file",
       {},
       {"-w", "v9", "--cookie-file", dir_.path().string()},
       "",
       "Error: --cookie-file " + dir_.path().string() + " is not a regular file\n"},
      {"both cookie options",
       {},
       {"-w", "v10", "-c", kToken, "--cookie-file", private_file},
       "",
       "Error: --cookie and --cookie-file cannot be given together\n"},
      {"a user id that is no number",
       {{"SKIFF_USERID", "seven"}},
       {"-w", "v11"},
       "",
       "Error: invalid SKIFF_USERID: parsing \"seven\": invalid syntax\n"},
      // The checks keep their order and words: the identity first.
      {"user id 0 is none",
       {{"SKIFF_USERID", "0"}},
       {},
       "",
       "Error: userid and cookie cannot be empty at the same time\n"},
      {"a workspace but no identity",
       {{"SKIFF_WORKSPACE", "v12"}},
       {},
       "",
       "Error: userid and cookie cannot be empty at the same time\n"},
  };
  for (const Case& c : cases) {
    Args args = {"destroy", "-e", "dev"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = testsupport::Run(Skiffctl(args, c.env));
    ASSERT_TRUE(o.ok()) << o.error();
    if (!c.logged.empty()) {
      EXPECT_EQ(o->exit_code, 0) << c.name << "\n" << o->out << o->err;
      EXPECT_EQ(o->out, "destroy publish success.\n") << c.name;
      EXPECT_TRUE(skiffd_.process->WaitForOutput(c.logged, 60s)) << c.name;
      continue;
    }
    EXPECT_EQ(o->exit_code, 1) << c.name;
    EXPECT_EQ(o->out, "") << c.name;
    // Only the start is compared because the usage text follows the error, which the next check
    // confirms.
    EXPECT_TRUE(o->err.starts_with(c.err)) << c.name << "\n" << o->err;
    EXPECT_NE(o->err.find("Usage:"), std::string::npos) << c.name << "\n" << o->err;
  }
  // The log is read after the marker destroy, so a late line from one of the failing commands
  // would not be missed.
  const std::string log = LogAfterAll();
  EXPECT_EQ(log.find("refused"), std::string::npos) << "nothing else was sent\n" << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << "the cookie is never logged\n" << log;
}

}  // namespace
