// `cmake --install` into a fresh prefix and `cpack -G DEB` from the build
// folder: every file lands where the shells, man and systemd look for it, the
// completions of bash, zsh and fish offer what the configuration holds, and
// the package says what it needs.
#include <algorithm>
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
           "share/man/man5/deploy.yml.5",
           "share/bash-completion/completions/skiffctl",
           "share/zsh/vendor-completions/_skiffctl",
           "share/fish/vendor_completions.d/skiffctl.fish",
           "lib/systemd/user/skiffd.service",
           "share/doc/skiffctl/examples/demo/deploy.yml",
       }) {
    EXPECT_TRUE(fs::is_regular_file(prefix() / file)) << file;
  }
  // The demo's scripts stay runnable.
  const fs::path build = prefix() / "share/doc/skiffctl/examples/demo/worker/build.sh";
  EXPECT_NE(fs::status(build).permissions() & fs::perms::owner_exec, fs::perms::none);
  const std::string unit = slurp(prefix() / "lib/systemd/user/skiffd.service");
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
  const std::string v = version.out.substr(0, version.out.find('\n'));
  for (const char* page : {"man1/skiffctl.1", "man1/skiffd.1", "man5/deploy.yml.5"}) {
    const fs::path path = prefix() / "share/man" / page;
    EXPECT_NE(slurp(path).find("\"skiffctl " + v + "\""), std::string::npos) << page;
    if (!have("groff")) continue;
    const auto lint = run({"groff", "-man", "-ww", "-z", path.string()});
    EXPECT_EQ(lint.exit_code, 0) << page;
    EXPECT_EQ(lint.err, "") << page;
  }
}

// How each shell is asked, without a terminal of ours, for what it offers
// when Tab is pressed at the end of a line; $1 is the completion script, $2
// the line. Each prints the candidates one a line.
//
// bash: the words of the line (the last one being typed) as COMP_WORDS, and
// the completion function called as bash-completion calls it.
const char* kBashAsk = R"(source "$1"
read -ra COMP_WORDS <<< "$2"
[[ $2 == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
_skiffctl
printf '%s\n' "${COMPREPLY[@]}"
)";
// zsh completes only inside its line editor: an interactive zsh on a pseudo
// terminal (zpty) types the line and Tab, which runs the completion as usual
// and then prints what compadd was given, as it matched the word typed.
const char* kZshAsk = R"(zmodload zsh/zpty
local rc=$(mktemp -d)
cat > $rc/.zshrc <<RC
PS1='' RPS1=''
fpath=(${1:h} \$fpath)
autoload -Uz compinit && compinit -u -D
typeset -ga __hits
compadd() {
  # _describe gathers its candidates with -O, -A or -D first: not offers yet.
  if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "\$@"; return; fi
  local -a got
  builtin compadd -A got "\$@"
  __hits+=("\${(@)got/#/\$IPREFIX}")
}
__ask() { __hits=(); zle complete-word; print -rl -- '<<<' \$__hits '>>>'; }
zle -N __ask
bindkey '^I' __ask
RC
zpty z "ZDOTDIR=$rc zsh -i"
zpty -w -n z "$2"$'\t'
local out
zpty -r z out '*>>>*'
zpty -d z
rm -rf $rc
print -r -- "${${out##*<<<}%%>>>*}" | tr -d '\r'
)";
// fish answers for any line with complete -C (a candidate, a tab, its text).
const char* kFishAsk = R"(source $argv[1]
complete -C $argv[2] | string replace -r '\t.*' ''
exit 0  # string replace fails when nothing is offered
)";

struct Shell {
  const char* name;
  std::vector<std::string> argv;  // the shell and the asking script
  const char* script;             // the completion script under the prefix
};

const Shell kShells[] = {
    {"bash",
     {"bash", "--norc", "--noprofile", "-c", kBashAsk, "bash"},
     "share/bash-completion/completions/skiffctl"},
    {"zsh", {"zsh", "-f", "-c", kZshAsk, "zsh"}, "share/zsh/vendor-completions/_skiffctl"},
    {"fish",
     {"fish", "--no-config", "-c", kFishAsk, "--"},
     "share/fish/vendor_completions.d/skiffctl.fish"},
};

// What a shell offers at the end of line in the installed demo project,
// sorted (each shell orders them its own way), each candidate as often as it
// is offered.
std::vector<std::string> offers(const Shell& shell, const fs::path& prefix,
                                const std::string& line) {
  std::vector<std::string> argv = shell.argv;
  argv.push_back((prefix / shell.script).string());
  argv.push_back(line);
  const auto o = run(argv, prefix / "share/doc/skiffctl/examples/demo",
                     {{"PATH", (prefix / "bin").string() + ":" + kPath}});
  EXPECT_EQ(o.exit_code, 0) << shell.name << ": " << line << "\n" << o.err;
  std::vector<std::string> out;
  std::istringstream in(o.out);
  for (std::string word; std::getline(in, word);) {
    if (!word.empty()) out.push_back(word);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Commands, options, and the environments, services and jobs of the
// configuration on the line, in every shell.
TEST_F(Installed, ShellsCompleteCommandsOptionsAndTheConfiguration) {
  struct Case {
    std::string line;  // Tab is pressed at its end
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"skiffctl de", {"deploy", "destroy"}},
      {"skiffctl deploy --dr", {"--dry-run"}},
      {"skiffctl deploy --w", {"--workspace"}},  // global options after the word
      {"skiffctl -u 7 deploy -e ", {"dev"}},
      {"skiffctl deploy -f missing.yml -e ", {}},
      {"skiffctl deploy -e dev -s ", {"api", "shop", "site", "worker"}},
      {"skiffctl deploy -e nope -s ", {}},
      {"skiffctl build -e dev -s api,", {"api,shop", "api,site", "api,worker"}},
      {"skiffctl build -s worker,s", {"worker,shop", "worker,site"}},
      {"skiffctl validate -j ", {"build", "deploy"}},
      {"skiffctl validate -e dev -s api -j ", {"deploy"}},
  };
  for (const Shell& shell : kShells) {
    if (!have(shell.name)) {
      ADD_FAILURE() << shell.name << " is missing: scripts/install-deps installs it";
      continue;
    }
    for (const Case& c : cases) {
      EXPECT_EQ(offers(shell, prefix(), c.line), c.want) << shell.name << ": " << c.line;
    }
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
        "./usr/share/man/man5/deploy.yml.5", "./usr/share/doc/skiffctl/examples/demo/deploy.yml",
        "./usr/share/bash-completion/completions/skiffctl",
        "./usr/share/zsh/vendor-completions/_skiffctl",
        "./usr/share/fish/vendor_completions.d/skiffctl.fish",
        "./usr/lib/systemd/user/skiffd.service"}) {
    EXPECT_NE(files.find(std::string(" ") + file + "\n"), std::string::npos) << file << "\n"
                                                                             << files;
  }
  const std::string info = run({"dpkg-deb", "-I", deb.string()}).out;
  const auto version = run({testsupport::SkiffctlPath(), "version"}).out;
  EXPECT_NE(info.find(" Version: " + version), std::string::npos) << info;
  const std::size_t depends = info.find(" Depends: ");
  ASSERT_NE(depends, std::string::npos) << info;
  const std::string line = info.substr(depends, info.find('\n', depends) - depends);
  // libcurl is opened at run time, libc and cpp-httplib are linked.
  for (const char* lib : {"libcurl4", "libc6", "libcpp-httplib", "libsqlite3-0"}) {
    EXPECT_NE(line.find(lib), std::string::npos) << lib << "\n" << line;
  }
  // bash-completion loads the bash script; zsh and fish read theirs alone.
  EXPECT_NE(info.find("\n Recommends: bash-completion\n"), std::string::npos) << info;
  // The unit inside names the packaged skiffd.
  const auto unit = run(
      {"sh", "-c", "dpkg-deb --fsys-tarfile \"$1\" | tar -xO ./usr/lib/systemd/user/skiffd.service",
       "sh", deb.string()});
  EXPECT_NE(unit.out.find("\nExecStart=/usr/bin/skiffd "), std::string::npos) << unit.out;
}

}  // namespace
