// `cmake --install` into a fresh prefix and `cpack -G DEB` from the build
// folder: every file lands where the shells, man and systemd look for it, the
// completions offer what the configuration holds, and the package says what
// it needs.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Installs the build into a temporary prefix, checks the files, versions and completions found
// there, then builds a Debian package and reads its listing and control fields back. The Installed
// tests share one prefix made before the first of them, while the Package test makes its own
// output and does not need it. External commands go through run, which gives them kPath as PATH
// unless the caller brings another. Shells and linters that may be absent are probed with have and
// skipped.
const std::string kPath = "/usr/local/bin:/usr/bin:/bin";

// Starting through env lets argv[0] be a bare name looked up on PATH or an absolute path. A
// command that could not be run records a failure and yields a default Outcome, so callers can go
// on reading the result.
testsupport::Outcome run(const std::vector<std::string>& argv, const fs::path& dir = {},
                         std::map<std::string, std::string> env = {}) {
  testsupport::Spawn spawn;
  spawn.program = "/usr/bin/env";
  spawn.args = argv;
  // emplace leaves an existing PATH alone, which bashComplete relies on to put the installed
  // programs first.
  env.emplace("PATH", kPath);
  spawn.env = env;
  spawn.dir = dir;
  spawn.limit = 300s;
  auto got = testsupport::Run(spawn);
  EXPECT_TRUE(got.ok()) << got.error();
  return got.ok() ? *got : testsupport::Outcome{};
}

// A file that cannot be opened gives an empty string, so it shows up as a failed search in the
// caller.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// command -v is a shell builtin, hence the sh. The name is pasted into the script unquoted, so it
// must be a plain word.
bool have(const std::string& program) {
  return run({"sh", "-c", "command -v " + program}).exit_code == 0;
}

// One prefix for the whole suite: installing is the slow part.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the folder is removed in TearDownTestSuite rather than during static
    // destruction.
    dir_ = new testsupport::TempDir();
    const auto o = run({"cmake", "--install", SKIFF_BINARY_DIR, "--prefix", prefix().string()});
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Dereferences dir_, so it is valid only between the suite's set-up and tear-down.
  static fs::path prefix() { return dir_->path() / "prefix"; }

  static testsupport::TempDir* dir_;
};

testsupport::TempDir* Installed::dir_ = nullptr;

TEST_F(Installed, EveryFileIsWhereItBelongs) {
  for (const char* file : {
           "bin/skiffctl",
           "bin/skiffd",
           "libexec/skiffctl/skiffctl-complete",
           "share/man/man1/skiffctl.1",
           "share/man/man1/skiffd.1",
           "share/bash-completion/completions/skiffctl",
           "share/zsh/site-functions/_skiffctl",
           "share/fish/vendor_completions.d/skiffctl.fish",
           "lib/systemd/user/skiffd.service",
       }) {
    EXPECT_TRUE(fs::is_regular_file(prefix() / file)) << file;
  }
  const std::string unit = slurp(prefix() / "lib/systemd/user/skiffd.service");
  // The newlines on both sides make this match a whole line. The path must be the prefix given at
  // install time, so a unit with a path fixed when the build was configured would fail here.
  EXPECT_NE(unit.find("\nExecStart=" + (prefix() / "bin/skiffd").string() +
                      " --listen 127.0.0.1:25012\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
}

TEST_F(Installed, ProgramsAndPagesCarryTheOneVersion) {
  const auto version = run({(prefix() / "bin/skiffctl").string(), "version"});
  ASSERT_EQ(version.exit_code, 0);
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {(prefix() / "bin/skiffctl").string(), "--version"},
           {(prefix() / "bin/skiffd").string(), "--version"},
       }) {
    const auto o = run(argv);
    EXPECT_EQ(o.exit_code, 0) << argv[0];
    EXPECT_EQ(o.out, version.out) << argv[0];
  }
  // The version without its newline: "1.2.3\n" becomes "1.2.3", and both pages must then hold
  // "skiffctl 1.2.3" in quotes, skiffd's page included.
  const std::string v = version.out.substr(0, version.out.find('\n'));
  for (const char* page : {"skiffctl.1", "skiffd.1"}) {
    const fs::path path = prefix() / "share/man/man1" / page;
    EXPECT_NE(slurp(path).find("\"skiffctl " + v + "\""), std::string::npos) << page;
    if (!have("groff")) continue;
    const auto lint = run({"groff", "-man", "-ww", "-z", path.string()});
    EXPECT_EQ(lint.exit_code, 0) << page;
    // groff can warn and still exit with 0, so standard error must be empty as well. -ww turns on
    // all warnings and -z drops the formatted page.
    EXPECT_EQ(lint.err, "") << page;
  }
}

// The candidates bash offers for a line whose last word is being typed.
std::string bashComplete(const fs::path& prefix, const fs::path& dir, const std::string& line) {
  // The line is pasted into the array unquoted so that bash splits it itself and '' becomes an
  // empty last word. For "skiffctl deploy -e ''" that makes four words and a COMP_CWORD of 3, the
  // index of the word being typed.
  const std::string script =
      "source \"$1\"\n"
      "COMP_WORDS=(" +
      line +
      ")\n"
      "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
      "_skiffctl\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  // The second "bash" becomes $0 of the script, which makes the completion file $1.
  const auto o = run({"bash", "--norc", "--noprofile", "-c", script, "bash",
                      (prefix / "share/bash-completion/completions/skiffctl").string()},
                     dir, {{"PATH", (prefix / "bin").string() + ":" + kPath}});
  EXPECT_EQ(o.exit_code, 0) << line << "\n" << o.err;
  return o.out;
}

TEST_F(Installed, BashCompletesCommandsOptionsAndTheConfiguration) {
  testsupport::TempDir project;
  std::ofstream(project.path() / "deploy.yml") << "project: p\n"
                                                  "environments:\n"
                                                  "  dev:\n"
                                                  "    services:\n"
                                                  "      api: {workdir: a}\n"
                                                  "      worker: {workdir: w}\n"
                                                  "  prod:\n"
                                                  "    services:\n"
                                                  "      site: {workdir: s}\n";
  // Its names do not occur in deploy.yml, so the answer shows which file was read.
  std::ofstream(project.path() / "other.yml") << "project: q\n"
                                                 "environments:\n"
                                                 "  staging:\n"
                                                 "    services: {job: {workdir: j}}\n";
  struct Case {
    std::string line;  // the words, the last one being typed ('' when empty)
    // One candidate per line, in the order offered. No candidates reads as "\n", because printf
    // applies its format once even without arguments.
    std::string want;
  };
  const Case cases[] = {
      {"skiffctl de", "deploy\ndestroy\n"},
      {"skiffctl deplyo", "\n"},
      {"skiffctl --vers", "--version\n"},
      {"skiffctl deploy --dr", "--dry-run\n"},
      {"skiffctl deploy --w", "--workspace\n"},  // global options after the word
      {"skiffctl -u 7 deploy -e ''", "dev\nprod\n"},
      {"skiffctl deploy -f other.yml -e ''", "staging\n"},
      {"skiffctl deploy -f missing.yml -e ''", "\n"},
      {"skiffctl build -e dev -s ''", "api\nworker\n"},
      {"skiffctl build -e dev -s api,", "api,worker\n"},
      {"skiffctl build -s ''", "api\nworker\nsite\n"},  // no -e yet: every service
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bashComplete(prefix(), project.path(), c.line), c.want) << c.line;
  }
}

TEST_F(Installed, ZshAndFishScriptsParse) {
  const std::pair<const char*, const char*> shells[] = {
      {"zsh", "share/zsh/site-functions/_skiffctl"},
      {"fish", "share/fish/vendor_completions.d/skiffctl.fish"},
  };
  for (const auto& [shell, file] : shells) {
    if (!have(shell)) continue;
    // -n parses the script without running it, so a syntax error is caught but the candidates are
    // not checked.
    const auto o = run({shell, "-n", (prefix() / file).string()});
    EXPECT_EQ(o.exit_code, 0) << shell << "\n" << o.err;
  }
}

TEST(Package, HoldsTheInstalledTreeAndItsDependencies) {
  testsupport::TempDir dir;
  const auto made = run({"cpack", "-G", "DEB", "-B", dir.path().string(), "--config",
                         std::string(SKIFF_BINARY_DIR) + "/CPackConfig.cmake"},
                        dir.path());
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << made.out;
  EXPECT_TRUE(deb.filename().string().starts_with("skiffctl_")) << deb;

  const std::string files = run({"dpkg-deb", "-c", deb.string()}).out;
  for (const char* file :
       {"./usr/bin/skiffctl", "./usr/bin/skiffd", "./usr/libexec/skiffctl/skiffctl-complete",
        "./usr/share/man/man1/skiffctl.1", "./usr/share/man/man1/skiffd.1",
        "./usr/share/bash-completion/completions/skiffctl",
        "./usr/share/zsh/site-functions/_skiffctl",
        "./usr/share/fish/vendor_completions.d/skiffctl.fish",
        "./usr/lib/systemd/user/skiffd.service"}) {
    // The path ends its line in the listing, so the space before and the newline after rule out
    // longer paths that merely contain it.
    EXPECT_NE(files.find(std::string(" ") + file + "\n"), std::string::npos) << file << "\n"
                                                                             << files;
  }
  const std::string info = run({"dpkg-deb", "-I", deb.string()}).out;
  const auto version = run({testsupport::SkiffctlPath(), "version"}).out;
  // version still ends in its newline, so the field must match to the end: for "1.2.3\n" a package
  // version of 1.2.3-1 would fail.
  EXPECT_NE(info.find(" Version: " + version), std::string::npos) << info;
  const std::size_t depends = info.find(" Depends: ");
  ASSERT_NE(depends, std::string::npos) << info;
  // Cut to this one line so that a library named in another field, such as the description, does
  // not count. The space before "Depends" also keeps Pre-Depends from matching.
  const std::string line = info.substr(depends, info.find('\n', depends) - depends);
  // libcurl is opened at run time, libc and cpp-httplib are linked.
  for (const char* lib : {"libcurl4", "libc6", "libcpp-httplib", "libsqlite3-0"}) {
    // A substring is enough, so a package name with a suffix, such as libcurl4t64, passes too.
    EXPECT_NE(line.find(lib), std::string::npos) << lib << "\n" << line;
  }
  // The unit inside names the packaged skiffd.
  const auto unit = run(
      {"sh", "-c", "dpkg-deb --fsys-tarfile \"$1\" | tar -xO ./usr/lib/systemd/user/skiffd.service",
       "sh", deb.string()});
  // The same build folder gave the temporary prefix in the Installed tests; here the path must be
  // the package's /usr.
  EXPECT_NE(unit.out.find("\nExecStart=/usr/bin/skiffd "), std::string::npos) << unit.out;
}

}  // namespace
