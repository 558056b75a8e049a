// Every example command line of the help texts, the manual pages and the
// README runs as printed against a skiffd serving the example project, and
// succeeds. The examples are read from the texts themselves (the help of the
// built skiffctl, the page sources, README.md), so a changed example that no
// longer works fails here.
//
// An example is a line of an examples section (the help's "Examples:", a
// page's EXAMPLES, a README's sh code block) whose command is skiffctl: it
// starts with "skiffctl ", maybe after variable settings ("NAME=value ") and
// one "cd DIR && ". A line ending in a backslash goes on on the next. Lines
// that start skiffd are not run: the test's own skiffd stands in for them.
//
// USE_LOCAL_SERVER=1 fixes the address 127.0.0.1:25012, which other tests
// running at the same time, or the user's own skiffd, may hold. Each text's
// examples therefore run in a network namespace of their own (unshare,
// nsenter), whose loopback the test's skiffd serves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/masks.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::filesystem::path kSource = SKIFF_SOURCE_DIR;
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kNsenter = "/usr/bin/nsenter";

Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether word is a variable setting: a name (letters, digits and '_', not
// starting with a digit), '=', a value.
bool IsSetting(std::string_view word) {
  const auto initial = [](char c) { return testsupport::IsLetter(c) || c == '_'; };
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || !initial(word[0])) return false;
  return std::all_of(word.begin() + 1, word.begin() + equals,
                     [&](char c) { return initial(c) || testsupport::IsDigit(c); });
}

// Whether the line's command is skiffctl: "skiffctl " maybe after one
// "cd DIR && " and settings "NAME=value ", each word ending at a blank.
bool IsExample(std::string_view line) {
  if (line.starts_with("cd ")) {
    const std::size_t blank = line.find(' ', 3);
    if (blank != 3 && blank != std::string_view::npos && line.substr(blank).starts_with(" && ")) {
      line.remove_prefix(blank + 4);
    }
  }
  for (std::size_t blank = line.find(' ');
       blank != std::string_view::npos && IsSetting(line.substr(0, blank));
       blank = line.find(' ')) {
    line.remove_prefix(blank + 1);
  }
  return line.starts_with("skiffctl ");
}

// text with every from replaced by to.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The lines whose command is skiffctl, with continued lines joined.
Lines Examples(const Lines& section) {
  Lines out;
  std::string pending;
  for (const std::string& line : section) {
    pending += line;
    if (pending.ends_with("\\")) {
      pending += "\n";
      continue;
    }
    if (IsExample(pending)) out.push_back(pending);
    pending.clear();
  }
  return out;
}

// The rows of the "Examples:" section of a help text: the lines indented by
// two blanks (their explanation is indented further).
Lines HelpExamples(const std::string& help) {
  Lines section;
  bool in = false;
  for (const std::string& line : SplitLines(help)) {
    if (!line.starts_with(" ")) in = line == "Examples:";
    if (in && line.starts_with("  ") && !line.starts_with("   ")) section.push_back(line.substr(2));
  }
  return Examples(section);
}

// The text lines of a page's EXAMPLES section, the requests left out and the
// escapes of a dash and a backslash read.
Lines PageExamples(const std::string& page) {
  Lines section;
  bool in = false;
  for (std::string line : SplitLines(page)) {
    if (line.starts_with(".SH")) in = line == ".SH EXAMPLES";
    if (!in || line.starts_with(".")) continue;
    line = ReplaceAll(ReplaceAll(line, "\\-", "-"), "\\e", "\\");
    section.push_back(line);
  }
  return Examples(section);
}

// The lines of the sh code blocks of a Markdown text.
Lines MarkdownExamples(const std::string& markdown) {
  Lines section;
  bool in = false;
  for (const std::string& line : SplitLines(markdown)) {
    if (line.starts_with("```")) {
      in = !in && line == "```sh";
    } else if (in) {
      section.push_back(line);
    }
  }
  return Examples(section);
}

testsupport::Outcome RunSkiffctl(const std::vector<std::string>& args) {
  testsupport::Spawn spawn;
  spawn.program = testsupport::SkiffctlPath();
  spawn.args = args;
  auto got = testsupport::Run(spawn);
  EXPECT_TRUE(got.ok()) << got.error();
  return got.ok() ? *got : testsupport::Outcome{};
}

// The examples of the root's help and of every command's help.
Lines AllHelpExamples() {
  const std::string root = RunSkiffctl({"--help"}).out;
  Lines examples = HelpExamples(root);
  bool in = false;
  for (const std::string& line : SplitLines(root)) {
    if (!line.starts_with(" ")) in = line == "Commands:";
    if (!in || !line.starts_with("  ")) continue;
    const std::string word = line.substr(2, line.find(' ', 2) - 2);
    const Lines own = HelpExamples(RunSkiffctl({word, "--help"}).out);
    examples.insert(examples.end(), own.begin(), own.end());
  }
  return examples;
}

class ExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::Spawn unshare;
    unshare.program = kUnshare;
    unshare.args = {"-rn", "true"};
    const auto probe = testsupport::Run(unshare);
    if (!probe.ok() || probe->exit_code != 0 || !std::filesystem::exists(kNsenter)) {
      GTEST_SKIP() << "needs a network namespace of its own (unshare -rn, nsenter): "
                   << (probe.ok() ? probe->err : probe.error());
    }
    std::filesystem::create_directories(home_.path() / ".config" / "skiffd");
    std::ofstream(token_) << "demo-token\n";
    // Its owner's only, as the page asks and --cookie-file insists.
    std::filesystem::permissions(
        token_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  void TearDown() override {
    if (skiffd_) {
      EXPECT_EQ(skiffd_->Stop(SIGTERM, 20s).exit_code, 0) << skiffd_->Err();
    }
  }

  // skiffd in preview mode (it runs no line) at the address USE_LOCAL_SERVER
  // names, in a network namespace of its own, serving the example project.
  void StartSkiffd(const std::vector<std::string>& args = {}) {
    testsupport::Spawn spawn;
    spawn.program = kUnshare;
    spawn.args = {"-rn",
                  "/bin/sh",
                  "-c",
                  "ip link set lo up && exec \"$0\" \"$@\"",
                  testsupport::SkiffdPath(),
                  "--listen",
                  "127.0.0.1:25012",
                  "--ephemeral"};
    spawn.args.insert(spawn.args.end(), args.begin(), args.end());
    spawn.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", home_.path().string()}};
    spawn.dir = kSource / "examples" / "demo";
    auto started = testsupport::Process::Start(spawn);
    ASSERT_TRUE(started.ok()) << started.error();
    skiffd_ = std::move(*started);
    ASSERT_TRUE(skiffd_->WaitForOutput("skiffd listening on 127.0.0.1:25012 ", 60s))
        << skiffd_->Out() << skiffd_->Err();
  }

  // Each example in order, with sh in dir inside skiffd's namespace, in an
  // environment of PATH, HOME and the address of skiffd for the examples
  // that do not choose the local service: that much stands in for where a
  // user's skiffctl finds its Deploy service.
  void RunAll(const Lines& examples, const std::filesystem::path& dir) {
    ASSERT_FALSE(examples.empty()) << "no example found: the rule above no longer fits the text";
    for (const std::string& example : examples) {
      testsupport::Spawn spawn;
      spawn.program = kNsenter;
      spawn.args = {"-t",
                    std::to_string(skiffd_->pid()),
                    "-U",
                    "-n",
                    "--preserve-credentials",
                    "/bin/sh",
                    "-c",
                    example};
      spawn.env = {
          {"PATH", std::filesystem::path(testsupport::SkiffctlPath()).parent_path().string() +
                       ":/usr/bin:/bin"},
          {"HOME", home_.path().string()},
          {"SERVER_HOST", "127.0.0.1"},
          {"SERVER_PORT", "25012"},
          {"SERVER_USE_SSL", "0"}};
      spawn.dir = dir;
      auto got = testsupport::Run(spawn);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->exit_code, 0) << example << "\n" << got->out << got->err;
    }
  }

  testsupport::TempDir home_;
  const std::filesystem::path token_ = home_.path() / ".config" / "skiffd" / "token";
  std::unique_ptr<testsupport::Process> skiffd_;
};

// The help names ./deploy.yml: its examples run in the example project.
TEST_F(ExamplesTest, OfTheHelpTexts) {
  StartSkiffd();
  RunAll(AllHelpExamples(), kSource / "examples" / "demo");
}

TEST_F(ExamplesTest, OfTheSkiffctlManualPage) {
  StartSkiffd();
  RunAll(PageExamples(ReadFile(kSource / "docs" / "skiffctl.1.in")), kSource / "examples" / "demo");
}

// From the top of the sources, with the token of the page's skiffd line.
TEST_F(ExamplesTest, OfTheSkiffdManualPage) {
  StartSkiffd({"--token-file", token_.string()});
  RunAll(PageExamples(ReadFile(kSource / "docs" / "skiffd.1.in")), kSource);
}

TEST_F(ExamplesTest, OfTheReadme) {
  StartSkiffd();
  RunAll(MarkdownExamples(ReadFile(kSource / "README.md")), kSource);
}

}  // namespace
