// The command line of skiffctl as a user and a script see it: what goes to
// which stream, the order of the checks, and the exit status.
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/masks.h"
#include "support/process.h"

namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Commands that get past the checks may try to reach the Deploy service; this
// endpoint refuses at once.
const Env kUnreachable = {{"SERVER_PORT", "1"}, {"SERVER_USE_SSL", "false"}};

// The brackets keep empty arguments and blanks visible in a failure message: -c with an empty
// value prints as "[-c] [] ".
std::string join(const Args& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "] ";
  return s;
}

// skiffctl in an empty working directory: there is no deploy.yml.
testsupport::Outcome skiffctl(const Args& args, const Env& env = {}) {
  // The directory belongs to this one call and must outlive Run, as the program works in it. Two
  // runs therefore share no files through it.
  testsupport::TempDir dir;
  testsupport::Spawn spawn;
  spawn.program = testsupport::SkiffctlPath();
  spawn.args = args;
  spawn.env = env;
  spawn.dir = dir.path();
  auto got = testsupport::Run(spawn);
  // The function returns a value, so it cannot use a fatal ASSERT. A failed start is recorded
  // here, and the caller goes on with a default Outcome.
  EXPECT_TRUE(got.ok()) << got.error();
  return got.ok() ? *got : testsupport::Outcome{};
}

bool startsWith(const std::string& s, const std::string& prefix) {
  // compare cuts the range to the length of s, so a text shorter than the prefix is simply unequal
  // and needs no check beforehand.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Whether one line of the text holds all the parts.
bool hasLineWith(const std::string& text, const std::vector<std::string>& parts) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    // The parts may stand in any order, but they must share a line. An option in one row and a
    // description in another do not count as a match.
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// A failure of the command line: "Error: " and the message, the usage of the
// command, an empty line; nothing on standard output; status 1.
void expectUsageError(const testsupport::Outcome& o, const std::string& message_start,
                      const std::string& usage_of, const std::string& why) {
  // These checks do not stop at the first failure, so one bad run shows each thing that is wrong
  // with it. An empty message_start asks only for the leading "Error: ".
  EXPECT_EQ(o.exit_code, 1) << why;
  EXPECT_EQ(o.out, "") << why;
  EXPECT_TRUE(startsWith(o.err, "Error: " + message_start)) << why << "\n" << o.err;
  EXPECT_TRUE(hasLineWith(o.err, {"skiffctl " + usage_of})) << why << "\n" << o.err;
  EXPECT_TRUE(o.err.ends_with("\n\n")) << why << "\n" << o.err;
}

// The line break at the end is part of the expected start, so the message must end there and
// nothing may be added to its line.
const std::string kIdentity = "userid and cookie cannot be empty at the same time\n";
const std::string kWorkspace = "required flag(s) \"workspace\" not set\n";

TEST(CliHelp, GoesToStandardOutputWithoutAnyCheck) {
  struct Case {
    Args args;
    std::string lead;  // the long description of the command shown
  };
  const std::string root = "Deploy artifact to Orvane server";
  // None of these runs has both an identity and a workspace, so an early check would show up as
  // status 1 and text on standard error. Help is also found before the command word and after an
  // extra argument.
  const Case cases[] = {
      {{}, root},
      {{"-h"}, root},
      {{"--help"}, root},
      {{"-u", "7", "-f", "x.yml"}, root},  // the bare root does no work
      {{"build", "-h"}, "Build service with deploy.yml"},
      {{"deploy", "--help"}, "Deploy service with deploy.yml"},
      {{"stop-deploy", "-h"}, "Stop Deploy service with deploy.yml"},
      {{"destroy", "-h"}, "Destroy env with deploy.yml"},
      {{"list", "-h"}, "List deploy info"},
      {{"info", "-h"}, "Show skiffctl info"},
      {{"version", "-h"}, "Show skiffctl version"},
      {{"-h", "list"}, "List deploy info"},
      {{"list", "extra", "--help"}, "List deploy info"},
  };
  for (const Case& c : cases) {
    auto o = skiffctl(c.args);
    EXPECT_EQ(o.exit_code, 0) << join(c.args);
    EXPECT_EQ(o.err, "") << join(c.args);
    // The two line breaks pin the end of the description, so a longer text that merely begins the
    // same way would fail.
    EXPECT_TRUE(startsWith(o.out, c.lead + "\n\n")) << join(c.args) << "\n" << o.out;
  }
}

TEST(CliHelp, RootListsTheCommandsSortedByWord) {
  const std::vector<std::vector<std::string>> rows = {
      {"build", "Build service with deploy.yml"},
      {"deploy", "Deploy service with deploy.yml"},
      {"destroy", "Destroy env with deploy.yml"},
      {"info", "Show skiffctl info"},
      {"list", "List deploy info"},
      {"stop-deploy", "Stop Deploy service with deploy.yml"},
      {"version", "Show skiffctl version"},
  };
  const std::string help = skiffctl({"--help"}).out;
  std::size_t last = 0;
  for (const auto& row : rows) {
    // The blanks around the word make it match as a whole entry of the list: "  deploy " is not
    // found inside "stop-deploy".
    const std::size_t at = help.find("  " + row[0] + " ");
    // This has to stop the test, because npos is the largest value there is and would pass the
    // order check below as a position after the others.
    ASSERT_NE(at, std::string::npos) << row[0];
    // Each position must lie beyond the one before, so the rows above have to stay sorted for the
    // test to mean anything.
    EXPECT_GT(at, last) << row[0] << " out of order";
    last = at;
    EXPECT_TRUE(hasLineWith(help, row)) << row[0];
  }
}

TEST(CliHelp, ShowsTheOptionsOfEachCommand) {
  const std::vector<std::vector<std::string>> globals = {
      {"-f, --file", "configuration", "deploy.yml"},
      {"-u, --userid", "user id"},
      {"-c, --cookie", "user cookie"},
      {"-w, --workspace", "workspace name"},
  };
  struct Case {
    std::string word;
    // The rows list --env first and --services second, and the length of the list drives the
    // checks for missing options. One row means --env alone, as for stop-deploy; none means
    // neither.
    std::vector<std::vector<std::string>> own;
  };
  const Case cases[] = {
      {"build", {{"-e, --env", "environment to deploy"}, {"-s, --services", "service to deploy"}}},
      {"deploy", {{"-e, --env", "environment to build"}, {"-s, --services", "services to build"}}},
      {"stop-deploy", {{"-e, --env", "environment to stop"}}},
      {"destroy", {{"-e, --env", "environment to build"}}},
      {"list", {}},
      {"info", {}},
      {"version", {}},
  };
  for (const Case& c : cases) {
    const std::string help = skiffctl({c.word, "--help"}).out;
    for (const auto& line : globals) EXPECT_TRUE(hasLineWith(help, line)) << c.word << line[0];
    for (const auto& line : c.own) EXPECT_TRUE(hasLineWith(help, line)) << c.word << line[0];
    if (c.own.empty()) {
      // An option that a command does not take must not be offered in its help either. These
      // checks look for the long names only.
      EXPECT_FALSE(hasLineWith(help, {"--env"})) << c.word;
    }
    if (c.own.size() < 2) {
      EXPECT_FALSE(hasLineWith(help, {"--services"})) << c.word;
    }
  }
  // The root without arguments prints help as well, so the global options are looked for there
  // too.
  for (const auto& line : globals) EXPECT_TRUE(hasLineWith(skiffctl({}).out, line)) << line[0];
}

TEST(CliChecks, IdentityBeforeWorkspace) {
  struct Case {
    Args args;
    std::string message;
  };
  // An identity is a user id other than zero or a cookie that is not empty. 0x0 is read as a
  // number first and so counts as zero, and an empty cookie counts as none.
  const Case cases[] = {
      {{"list"}, kIdentity},  // both missing: only the identity is reported
      {{"list", "-w", "ws"}, kIdentity},
      {{"list", "-w", "ws", "-u", "0"}, kIdentity},  // 0 is no user id
      {{"list", "-w", "ws", "-u", "0x0", "-c", ""}, kIdentity},
      {{"-w", "ws", "build", "-e", "dev", "-s", "api"}, kIdentity},
      {{"deploy"}, kIdentity},
      {{"stop-deploy", "-e", "dev"}, kIdentity},
      {{"destroy", "extra"}, kIdentity},
      {{"list", "-u", "7"}, kWorkspace},
      {{"-c", "x", "list"}, kWorkspace},
      {{"build", "-c", "x", "-e", "dev"}, kWorkspace},
      {{"deploy", "-u", "7"}, kWorkspace},
      {{"stop-deploy", "-u", "7"}, kWorkspace},
      {{"destroy", "-c", "x"}, kWorkspace},
  };
  for (const Case& c : cases) {
    auto o = skiffctl(c.args, kUnreachable);
    // expectUsageError needs the command word. Where the arguments open with -w or -c, that option
    // and its value take the first two places and the word is third: {"-w", "ws", "build", ...}
    // gives "build".
    const std::string word = c.args[0] == "-w" || c.args[0] == "-c" ? c.args[2] : c.args[0];
    expectUsageError(o, c.message, word, join(c.args));
  }
}

TEST(CliChecks, PassWithAUserIdentityAndAWorkspace) {
  // For the workspace it matters that the flag is given, not what it holds, so -w "" passes. That
  // differs from the cookie, where an empty value counts as missing.
  const Args cases[] = {
      {"list", "-u", "7", "-w", "ws"},
      {"list", "-c", "x", "-w", "ws"},
      {"list", "-u", "7", "-c", "x", "-w", ""},  // an empty workspace is given
      {"list", "--userid=7", "--workspace="},
      {"-u", "7", "-w", "ws", "list"},  // options before the command word
      {"-u", "7", "list", "-w", "ws"},
      {"build", "-u", "7", "-w", "ws", "-e", "dev", "-s", "api"},
      {"deploy", "-e", "dev", "-c", "x", "-s", "api", "-w", "ws"},
      {"stop-deploy", "-c", "x", "-w", "ws", "-e", "dev"},
      {"destroy", "-u", "1", "-w", "ws", "-e", "dev"},
  };
  // The command's own outcome is its business; the checks would have spoken
  // on standard error with "Error: " (the only thing there now is the hint
  // of where the unreachable service was looked for).
  for (const Args& args : cases) {
    auto o = skiffctl(args, kUnreachable);
    // The exit status is not checked, since a command that passes the checks may still fail to
    // reach its service. Only what is printed tells the two apart.
    EXPECT_TRUE(o.err.empty() || startsWith(o.err, "skiffctl: could not connect")) << o.err;
    EXPECT_EQ(o.err.find("Error"), std::string::npos) << join(args);
    EXPECT_FALSE(startsWith(o.out, "Error")) << join(args);
  }
}

TEST(CliChecks, OptionErrorsComeFirstAndGoToStandardError) {
  struct Case {
    Args args;
    std::string mentions;
    std::string usage_of;
  };
  // The mentioned name is not always the one typed: -u without a value is reported as --userid,
  // and -e as --env. In the first case no command word is given, so the usage shown is that of the
  // root.
  const Case cases[] = {
      {{"--bogus"}, "--bogus", "<command>"},
      {{"list", "--bogus"}, "--bogus", "list"},
      {{"list", "-x", "-u", "7", "-w", "ws"}, "-x", "list"},
      {{"list", "--bogus", "-h"}, "--bogus", "list"},  // before help, too
      {{"list", "-u"}, "--userid", "list"},            // no value
      {{"build", "-w", "ws", "-c", "x", "-e"}, "--env", "build"},
      {{"info", "-s", "api"}, "-s", "info"},  // only build and deploy take --services
  };
  for (const Case& c : cases) {
    auto o = skiffctl(c.args);
    expectUsageError(o, "", c.usage_of, join(c.args));
    // Only the first line is searched. The usage text below it can name options too, and a match
    // there would prove nothing about the message.
    const std::string first_line = o.err.substr(0, o.err.find('\n'));
    EXPECT_NE(first_line.find(c.mentions), std::string::npos) << join(c.args) << first_line;
  }
}

TEST(CliUserID, TakesTheIntegerForms) {
  // The value is an unsigned 64-bit number, and the last one here, 2^64 - 1, is the largest that
  // fits. A leading 0 means octal, and an underscore may stand between digits.
  const char* accepted[] = {"7",     "0x1F", "0X1f",  "0o17",
                            "0b101", "017",  "1_000", "18446744073709551615"};
  for (const char* v : accepted) {
    auto o = skiffctl({"list", "-u", v, "-w", "ws"});
    EXPECT_EQ(o.err, "") << v;
  }
  // These are well-formed numbers, so they pass the option parser and fail only at the identity
  // check, with its message instead of "invalid argument".
  const char* zero[] = {"0", "00", "0x0", "0b0", "0o0"};
  for (const char* v : zero) {
    expectUsageError(skiffctl({"list", "-u", v, "-w", "ws"}), kIdentity, "list", v);
  }
  // Signs, blanks and fractions are refused, and so is an underscore at either end or doubled. 08
  // fails because 8 is no octal digit, and the last value is 2^64, one too large.
  const char* rejected[] = {"x",    "-1", "+1", " 7",  "7 ", "08",  "0x",
                            "1__0", "_1", "1_", "1.5", "",   "0b2", "18446744073709551616"};
  for (const char* v : rejected) {
    // The value is refused as an option error, before the identity check.
    expectUsageError(skiffctl({"list", "-w", "ws", "-u", v}),
                     std::string("invalid argument \"") + v + "\" for \"-u, --userid\" flag",
                     "list", v);
  }
}

TEST(CliUnknownCommand, IsReportedWithCloseWordsAndAPointerToHelp) {
  struct Case {
    Args args;
    std::string word;
    std::string suggested;  // the close command words, one a line
  };
  const Case cases[] = {
      {{"foo"}, "foo", ""},
      {{"-u", "7", "-w", "ws", "foo"}, "foo", ""},
      {{"foo", "list"}, "foo", ""},
      {{"LIST"}, "LIST", "list"},
      {{"-u", "7", "--", "list"}, "list", "list"},  // after "--" no word is a command
      {{"deplyo", "-e", "dev"}, "deplyo", "deploy"},
      {{"destoy"}, "destoy", "deploy\n\tdestroy"},
  };
  for (const Case& c : cases) {
    auto o = skiffctl(c.args);
    const std::string suggestions =
        c.suggested.empty() ? "" : "\n\nDid you mean this?\n\t" + c.suggested + "\n";
    EXPECT_EQ(o.exit_code, 1) << join(c.args);
    EXPECT_EQ(o.out, "") << join(c.args);
    EXPECT_EQ(o.err, "Error: unknown command \"" + c.word + "\" for \"skiffctl\"" + suggestions +
                         "\nRun 'skiffctl --help' for usage.\n")
        << join(c.args);
  }
}

TEST(CliVersion, TheRootSwitchPrintsWhatTheCommandPrints) {
  // The command's own output is the measure for the switch, so this test does not depend on the
  // version number.
  const auto version = skiffctl({"version"});
  ASSERT_EQ(version.exit_code, 0);
  // No identity, workspace or configuration needed, global options allowed.
  for (const Args& args : {Args{"--version"}, Args{"-f", "none.yml", "--version"}}) {
    auto o = skiffctl(args);
    EXPECT_EQ(o.exit_code, 0) << join(args);
    EXPECT_EQ(o.out, version.out) << join(args);
    EXPECT_EQ(o.err, "") << join(args);
  }
  // It is the root's: after a command word it is an unknown option.
  expectUsageError(skiffctl({"list", "--version"}), "unknown flag: --version", "list", "list");
}

TEST(CliInfo, PrintsTheServerHostInUse) {
  struct Case {
    Env env;
    std::string host;
  };
  // An empty SERVER_HOST counts as not set and gives the default. USE_LOCAL_SERVER wins over the
  // host when it is "1" or "True", but "yes", "0" and " 1" leave it off, so blanks are not trimmed
  // away. Port and SSL settings do not appear in the output.
  const Case cases[] = {
      {{}, "127.0.0.1"},
      {{{"SERVER_HOST", "deploy.example.net"}}, "deploy.example.net"},
      {{{"SERVER_HOST", ""}}, "127.0.0.1"},
      {{{"SERVER_HOST", "h"}, {"SERVER_PORT", "8443"}, {"SERVER_USE_SSL", "false"}}, "h"},
      {{{"USE_LOCAL_SERVER", "1"}, {"SERVER_HOST", "deploy.example.net"}}, "127.0.0.1"},
      {{{"USE_LOCAL_SERVER", "True"}, {"SERVER_HOST", "deploy.example.net"}}, "127.0.0.1"},
      {{{"USE_LOCAL_SERVER", "yes"}, {"SERVER_HOST", "deploy.example.net"}}, "deploy.example.net"},
      {{{"USE_LOCAL_SERVER", "0"}, {"SERVER_HOST", "deploy.example.net"}}, "deploy.example.net"},
      {{{"USE_LOCAL_SERVER", " 1"}, {"SERVER_HOST", "deploy.example.net"}}, "deploy.example.net"},
  };
  for (const Case& c : cases) {
    auto o = skiffctl({"info"}, c.env);
    // The variables are joined into one text so that a failure tells which environment was in use.
    std::string vars;
    for (const auto& [k, v] : c.env) vars += k + "=" + v + " ";
    EXPECT_EQ(o.out, "Server Host: " + c.host + "\n") << vars;
    EXPECT_EQ(o.err, "") << vars;
    EXPECT_EQ(o.exit_code, 0) << vars;
  }
}

TEST(CliInfoAndVersion, NeedNoIdentityWorkspaceOrConfiguration) {
  struct Case {
    Args args;
    std::string out;
  };
  // User id 0 and an empty cookie would stop a command such as list at the identity check. Here
  // they must make no difference, and neither must a missing file or extra words.
  const Case cases[] = {
      {{"version"}, "0.0.0\n"},
      {{"version", "a", "b"}, "0.0.0\n"},
      {{"-f", "missing.yml", "version", "-u", "0"}, "0.0.0\n"},
      {{"version", "-w", "ws", "-c", ""}, "0.0.0\n"},
      {{"info"}, "Server Host: 127.0.0.1\n"},
      {{"info", "extra"}, "Server Host: 127.0.0.1\n"},
      {{"info", "-f", "missing.yml", "-u", "0"}, "Server Host: 127.0.0.1\n"},
      {{"-c", "x", "info", "-w", "ws"}, "Server Host: 127.0.0.1\n"},
  };
  for (const Case& c : cases) {
    auto o = skiffctl(c.args);
    EXPECT_EQ(o.out, c.out) << join(c.args);
    EXPECT_EQ(o.err, "") << join(c.args);
    EXPECT_EQ(o.exit_code, 0) << join(c.args);
  }
}

// text with the name of every temporary folder of the tests,
// "skiff-test-" and the letters and digits after it, as "DIR".
std::string maskTempDirs(std::string text) {
  constexpr std::string_view kPrefix = "skiff-test-";
  for (std::size_t at = text.find(kPrefix); at != std::string::npos;
       at = text.find(kPrefix, at + 1)) {
    std::size_t end = at + kPrefix.size();
    while (end < text.size() &&
           (testsupport::IsLetter(text[end]) || testsupport::IsDigit(text[end]))) {
      ++end;
    }
    if (end > at + kPrefix.size()) text.replace(at, end - at, "DIR");
  }
  return text;
}

// Two command lines that must do the same: the same output, error and status.
// Each run has a working directory of its own, which error texts may name.
void expectSameOutcome(const Args& with, const Args& without) {
  auto a = skiffctl(with, kUnreachable);
  auto b = skiffctl(without, kUnreachable);
  EXPECT_EQ(maskTempDirs(a.out), maskTempDirs(b.out)) << join(with);
  EXPECT_EQ(a.err, b.err) << join(with);
  EXPECT_EQ(a.exit_code, b.exit_code) << join(with);
}

TEST(CliExtras, PositionalArgumentsAreIgnored) {
  const std::vector<std::pair<Args, Args>> cases = {
      {{"list", "-u", "7", "-w", "ws", "extra"}, {"list", "-u", "7", "-w", "ws"}},
      {{"deploy", "-u", "7", "-w", "ws", "-e", "dev", "-s", "api", "extra"},
       {"deploy", "-u", "7", "-w", "ws", "-e", "dev", "-s", "api"}},
      {{"build", "a", "-c", "x", "b", "-w", "ws", "--", "-x"}, {"build", "-c", "x", "-w", "ws"}},
      {{"list", "info", "-u", "7", "-w", "ws"}, {"list", "-u", "7", "-w", "ws"}},
      {{"list", "extra"}, {"list"}},
      {{"destroy", "x", "y", "-c", "c"}, {"destroy", "-c", "c"}},
  };
  for (const auto& [with, without] : cases) expectSameOutcome(with, without);
}

// A shortened command word is still an unknown command, but it is answered
// with the commands it starts, however far they are from it.
TEST(CliCommandPrefix, AStartOfACommandIsAnsweredWithTheCommandsItStarts) {
  struct Case {
    Args typed;
    std::string word;  // the command word among them
    std::string candidates;
  };
  const Case cases[] = {
      {{"stop", "-e", "dev", "-u", "7", "-w", "ws"}, "stop", "stop-deploy"},
      {{"-u", "7", "-w", "ws", "li"}, "li", "list"},  // after the options
      {{"-f", "l", "val"}, "val", "validate"},        // an option's value is no command word
      {{"d"}, "d", "deploy\n\tdestroy"},
      {{"l", "-u", "7", "-w", "ws"}, "l", "list\n\tlogs"},
      {{"v"}, "v", "validate\n\tversion"},
  };
  for (const Case& c : cases) {
    auto o = skiffctl(c.typed);
    const std::string& word = c.word;
    EXPECT_EQ(o.exit_code, 1) << join(c.typed);
    EXPECT_EQ(o.out, "") << join(c.typed);
    EXPECT_EQ(o.err, "Error: unknown command \"" + word +
                         "\" for \"skiffctl\"\n\nDid you mean this?\n\t" + c.candidates +
                         "\n\nRun 'skiffctl --help' for usage.\n")
        << join(c.typed);
  }
}

}  // namespace
