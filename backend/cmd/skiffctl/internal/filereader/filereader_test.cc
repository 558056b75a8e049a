/*
 * Checks the configuration reader from input to record, mostly through tables of YAML text and the
 * exact outcome expected for each. Text enters either as a string or as a file in a temporary
 * directory. A successful result is flattened into one string, so a single comparison covers
 * names, order and values at once, while failures are compared by their message. The cases follow
 * the reader's stages: parsing, folding and rebuilding of keys, decoding into records, and then
 * paths, size limits and pipes.
 */
#include "cmd/skiffctl/internal/filereader/filereader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/bodylimit/bodylimit.h"
#include "internal/yaml/yaml.h"

namespace filereader {
namespace {

// A compact, complete picture of a configuration, so that one string states
// everything the reader produced (names and order included).
std::string Describe(const models::DeployConf& c) {
  // Project, variables and each environment end with one space, which is removed at the end. An
  // empty configuration therefore gives an empty string.
  std::string out;
  if (!c.Project.empty()) out += "project=" + c.Project + " ";
  if (!c.Variables.empty()) {
    out += "vars{";
    for (const auto& [k, v] : c.Variables) out += k + "=" + v + ";";
    out += "} ";
  }
  for (const auto& [name, env] : c.Environments) {
    out += "env " + name + "(";
    if (!env.Description.empty()) out += "desc=" + env.Description + " ";
    // A dash marks an environment that is not a dev one, so the flag shows in either state.
    out += env.IsDev ? "dev" : "-";
    for (const auto& [sname, svc] : env.Services) {
      // Both bars are printed even when a field is empty, so "a(|1.0|)" means that only the
      // version was set.
      out += " svc " + sname + "(" + svc.Runtime + "|" + svc.Version + "|" + svc.WorkDir;
      for (const auto& [jname, job] : svc.Jobs) {
        out += " job " + jname + "(";
        if (!job.Needs.empty()) out += "needs=" + job.Needs + " ";
        // Steps are printed with their keys sorted, not in file order: {action: a, With: ...}
        // comes out as map[With:... action:a]. The order of keys inside a step can't be checked
        // through this string.
        for (const auto& step : job.Steps) out += yaml::DefaultText(yaml::Value(step));
        out += ")";
      }
      out += ")";
    }
    out += ") ";
  }
  // Removes the last separator. The check is needed because pop_back on an empty string is
  // undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// The configuration text of one job j of service s in environment e.
std::string InJob(const std::string& job) {
  // The job is pasted inside braces, so it has to be written in flow style, such as "{steps: []}".
  return "environments: {e: {services: {s: {jobs: {j: " + job + "}}}}}";
}

// Turns success and failure into one comparable string. A case that expects a record but fails
// then shows the reader's message in the mismatch.
std::string Read(const std::string& yaml) {
  result::Result<models::DeployConf> conf = ParseDeployConf(yaml);
  if (!conf.ok()) return "ERROR " + conf.error();
  return Describe(*conf);
}

// Text fields take the text of the typed value, not what was written: 010 is octal and gives 8,
// 1.50 gives 1.5, and true gives 1. The key prod.eu becomes prod with a level eu below it, which
// is no field of an environment, so isDev under it is ignored and prod stays "-". When Dev and dev
// fold alike, the later mapping replaces the earlier whole, so its isDev is lost too. Folding
// follows mappings only, which is why A keeps its capital in the list [{A: 1}, {b: 2}, ~].
TEST(FileReaderFold, KeysFoldAndPathsRebuild) {
  const struct {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"", ""},
      {"# nothing\n", ""},
      {"~\n", ""},
      // keys reached through mappings fold to lower case, at every depth
      {"Project: p\nVariables: {myVar: x}\nEnvironments: {Prod: {IsDev: true}}",
       "project=p vars{myvar=x;} env prod(dev)"},
      {"environments: {dev: {isdev: true}, qa: {ISDEV: 'true'}, pr: {isDev: 1}, st: {isDev: ''}}",
       "env dev(dev) env qa(dev) env pr(dev) env st(-)"},
      {"environments: {a: {isDev: t}, b: {isDev: F}, c: {isDev: 0.5}, d: {isDev: 0}}",
       "env a(dev) env b(-) env c(dev) env d(-)"},
      {"environments:\n  e:\n    services:\n      S:\n        VERSION: 1.0\n        WorkDir: ./w\n"
       "        Runtime: r",
       "env e(- svc s(r|1|./w))"},
      // scalars into text fields
      {"environments: {e: {services: {a: {version: '1.0'}, b: {version: 2}, c: {version: 1.2.3},"
       " d: {version: 010}, f: {version: 1.50}, g: {version: 1e3}, h: {version: true}}}}",
       "env e(- svc a(|1.0|) svc b(|2|) svc c(|1.2.3|) svc d(|8|) svc f(|1.5|) svc g(|1000|)"
       " svc h(|1|))"},
      {"variables: {port: 8080, debug: false, on: true, big: 1e20, tiny: 1e-7}",
       "vars{port=8080;debug=0;on=1;big=100000000000000000000;tiny=0.0000001;}"},
      // null leaves are dropped, and mappings left without leaves vanish
      {"variables: {a: ~, b: x}\nenvironments: {dev: , qa: {}, pr: {services: {api: {jobs: {"
       "build: , deploy: {}, test: {steps: []}, lint: {needs: ~}}}}}}",
       "vars{b=x;} env pr(- svc api(|| job test()))"},
      // dotted keys become levels; unknown keys are ignored at every level
      {"environments: {prod.eu: {isDev: true}}", "env prod(-)"},
      {"environments.dev.isdev: true\nenvironments.dev.services.api.version: 3",
       "env dev(dev svc api(|3|))"},
      // a mapping that needs no folding merges with dotted keys before and after it
      {"environments: {e: {isdev: true}}\nenvironments.e.description: d", "env e(desc=d dev)"},
      {"environments.e.description: d\nenvironments: {e: {isdev: true, description: x}}",
       "env e(desc=x dev)"},
      // a mapping that aliases share is read whole at each of its places
      {"base: &b {runtime: r, version: a-version-longer-than-a-short-string}\n"
       "environments: {e: {services: {s1: *b, s2: *b}}}",
       "env e(- svc s1(r|a-version-longer-than-a-short-string|) "
       "svc s2(r|a-version-longer-than-a-short-string|))"},
      {"project: p\nname: n\nenvironments: {e: {services: {s: {jobs: {j: {name: other, "
       "steps: [{run: a}]}}}}}}",
       "project=p env e(- svc s(|| job j(map[run:a])))"},
      // file order is kept in every mapping
      {"variables: {z: 1, a: 2, m: 3}\nenvironments: {b: {}, a: {isDev: 1}, c: {isDev: 0}}",
       "vars{z=1;a=2;m=3;} env a(dev) env c(-)"},
      // of two keys that fold alike, the later one wins (in the place of the earlier)
      {"variables: {A: 1, b: 2, a: 3}", "vars{a=3;b=2;}"},
      {"environments: {Dev: {isDev: true, description: x}, dev: {description: y}}",
       "env dev(desc=y -)"},
      // keys that are not text take their text form
      {"variables: {1: a, true: b, 0x10: d}", "vars{1=a;true=b;16=d;}"},
      {"1: x\nproject: p", "project=p"},
      // step entries and their with mappings keep their keys as written
      {InJob("{needs: b, steps: [{Run: x}, {action: a, With: {dockerContext: ., image.tag: 1}},"
             " {run: ~, 7: seven}]}"),
       "env e(- svc s(|| job j(needs=b map[Run:x]map[With:map[dockerContext:. image.tag:1] "
       "action:a]map[7:seven run:<nil>])))"},
      // a single step mapping stands for a list of one step, and is folded
      {InJob("{steps: {RUN: x, With: {A.b: 1}}}"),
       "env e(- svc s(|| job j(map[run:x with:map[a:map[b:1]]])))"},
      {InJob("{steps: ''}"), "env e(- svc s(|| job j()))"},
      // a list of mappings where a mapping is expected is read as their merge
      {"variables: [{A: 1}, {b: 2}, ~]", "vars{A=1;b=2;}"},
  };
  // Streaming the YAML names the failing row, which the loop alone would not show.
  for (const auto& c : cases) EXPECT_EQ(Read(c.yaml), c.want) << c.yaml;
}

// Looks at the value itself because the printed form shows an integer key 7 as plain 7, without
// its type.
TEST(FileReaderFold, WithMappingWithKeysThatAreNotTextStaysAsWritten) {
  result::Result<models::DeployConf> conf =
      ParseDeployConf(InJob("{steps: [{action: a, with: {1: one, Name: x}}]}"));
  ASSERT_TRUE(conf.ok()) << conf.error();
  const models::Job* job = conf->Environments.find("e")->Services.find("s")->Jobs.find("j");
  // Has to be fatal, since the next line indexes the first step.
  ASSERT_EQ(job->Steps.size(), 1u);
  const yaml::Value* with = job->Steps[0].find("with");
  ASSERT_TRUE(with != nullptr && with->is_any_map());
  // Entries stay in file order, so the integer key 1 comes first and Name second, its capital
  // untouched.
  EXPECT_TRUE(with->as_any_map()[0].first.is_int());
  EXPECT_EQ(with->as_any_map()[1].first.as_string(), "Name");
}

// Decoding runs on the rebuilt tree, so messages show folded paths (isdev for isDev) and levels
// made by dots: {a.b: x} makes variables.a a mapping where text is expected. One bad field does
// not end the decoding; the messages are joined with "; ". The rebuild takes a list as a leaf and
// leaves its null items in place, so a null step is reported as steps[2] instead of vanishing.
TEST(FileReaderDecode, BadFieldsAreListedTogetherByPath) {
  const struct {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"variables: {a.b: x}", "cannot decode config: variables.a: expected text, got a mapping"},
      {"variables: {a: [1, 2]}", "cannot decode config: variables.a: expected text, got a list"},
      {"environments: {dev: {isDev: yes}}",
       "cannot decode config: environments.dev.isdev: expected a boolean, got text \"yes\""},
      {"environments: x", "cannot decode config: environments: expected a mapping, got text"},
      {"variables: 5", "cannot decode config: variables: expected a mapping, got an integer"},
      {"environments: {e: {services: {api: 5}}}",
       "cannot decode config: environments.e.services.api: expected a mapping, got an integer"},
      {"environments: [{e: 1}]",
       "cannot decode config: environments[0].e: expected a mapping, got an integer"},
      // a key that is a float holds a point, so it makes levels as well
      {"variables: {1.5: x}", "cannot decode config: variables.1: expected text, got a mapping"},
      {InJob("{steps: [run x, {run: y}, ~]}"),
       "cannot decode config: environments.e.services.s.jobs.j.steps[0]: expected a mapping, "
       "got text; environments.e.services.s.jobs.j.steps[2]: expected a mapping, got null"},
      {InJob("{steps: 5}"),
       "cannot decode config: environments.e.services.s.jobs.j.steps: expected a list of "
       "mappings, got an integer"},
      {"project: [p]\nenvironments:\n  dev:\n    isDev: maybe\n    services:\n      api:\n"
       "        version: {major: 1}\n        jobs: [x]\n",
       "cannot decode config: project: expected text, got a list; environments.dev.isdev: "
       "expected a boolean, got text \"maybe\"; environments.dev.services.api.version: expected "
       "text, got a mapping; environments.dev.services.api.jobs[0]: expected a mapping, got "
       "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.yaml), "ERROR " + c.error);
}

TEST(FileReaderParse, ParseErrorsCarryTheFixedPrefix) {
  const struct {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"- a\n- b\n", "While parsing config: yaml: the document is a list, not a mapping"},
      {"just text\n", "While parsing config: yaml: the document is text, not a mapping"},
      {"a: [1\n", "While parsing config: yaml: 2:1: "},
      {"a: 1\na: 2\n", "While parsing config: yaml: 2:1: duplicate mapping key \"a\""},
      {std::string(100000, '{') + std::string(100000, '}'),
       "While parsing config: yaml: 1:1001: nesting deeper than 1000 levels"},
      // dotted keys may not make up the depth the parser refuses
      {[] {
         std::string key = "a";
         // Gives a key of 100001 segments without any nested braces, so the parser's own depth
         // check has nothing to refuse and the rebuild must stop it. Its message cuts the path
         // short, so only the start is compared.
         for (int i = 0; i < 100000; ++i) key += ".a";
         return "variables: {" + key + ": x}";
       }(),
       "While parsing config: key path variables.a.a.a"},
      {"a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e]\n"
       "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n",
       "While parsing config: yaml: 7:"},
      {"project: \xED\xA0\x80\n", "While parsing config: yaml: 1:10: invalid UTF-8"},
      {"project: \xC0\x80\n", "While parsing config: yaml: 1:10: invalid UTF-8"},
      {std::string("project: a\0\n", 12), "While parsing config: yaml: 1:11: NUL byte"},
      {std::string("\xFF\xFEp\0:\0 \0a\0\n\0", 12),
       "While parsing config: yaml: the input is UTF-16"},
  };
  for (const auto& c : cases) {
    // The 6 is the length of "ERROR ". A shorter result is simply compared as it is and fails.
    const std::string got = Read(c.yaml);
    EXPECT_EQ(got.substr(0, 6 + c.error.size()), "ERROR " + c.error) << got;
  }
}

// Gives each test a fresh directory as its working directory, so relative names can be used. The
// working directory belongs to the whole process, so these tests must not run side by side in
// threads.
class FileReaderFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = testing::TempDir() + "filereader-XXXXXX";
    // mkdtemp replaces the X characters in place, so templ holds the real name only after this
    // call.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    // Links are resolved because the system reports the working directory in resolved form;
    // otherwise expected messages built from dir_ could differ from the reader's absolute paths.
    dir_ = std::filesystem::canonical(templ);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // The old directory is restored first, so that the process does not stand in the one being
    // deleted.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // test reads it. Binary mode keeps the bytes exact.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(FileReaderFiles, ReadsRelativeAndAbsolutePathsWhateverTheExtension) {
  Write("deploy.json", "project: p\nenvironments: {dev: {isDev: true}}\n");
  std::filesystem::create_directory(dir_ / "sub");
  for (const std::string& path : {std::string("deploy.json"), std::string("./sub/../deploy.json"),
                                  (dir_ / "sub" / ".." / "deploy.json").string()}) {
    result::Result<models::DeployConf> conf = ReadDeployConf(path);
    ASSERT_TRUE(conf.ok()) << path << ": " << conf.error();
    EXPECT_EQ(Describe(*conf), "project=p env dev(dev)");
  }
  // An empty file is a valid configuration without records, not an error.
  Write("empty.yml", "");
  result::Result<models::DeployConf> empty = ReadDeployConf("empty.yml");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(Describe(*empty), "");
}

// The directory x does not exist, yet the message names missing.yml directly, so "x/.." is removed
// from the text of the path. A directory can be opened and fails only when read, hence "read"
// instead of "open".
TEST_F(FileReaderFiles, FileErrorsNameTheCleanAbsolutePath) {
  std::filesystem::create_directory(dir_ / "adir");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"missing.yml", "open " + (dir_ / "missing.yml").string() + ": no such file or directory"},
      {"./x/../missing.yml",
       "open " + (dir_ / "missing.yml").string() + ": no such file or directory"},
      {(dir_ / "adir" / "." / "").string(),
       "read " + (dir_ / "adir").string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    result::Result<models::DeployConf> conf = ReadDeployConf(c.path);
    ASSERT_FALSE(conf.ok()) << c.path;
    EXPECT_EQ(conf.error(), c.error);
  }
}

// Whatever the kind of file, at most the limit is read: a larger regular
// file fails by its size, a device or pipe once the limit is passed.
TEST_F(FileReaderFiles, ReadingStopsAtTheLimit) {
  const auto sized = [&](const std::string& name, std::uintmax_t size) {
    // resize_file needs an existing file, so an empty one is created first.
    Write(name, "");
    std::filesystem::resize_file(dir_ / name, size);  // sparse: no disk used
    return (dir_ / name).string();
  };
  const std::string atLimit = sized("at-limit", bodylimit::kMaxBytes);
  // One byte more than the file above, so the two pin the limit from both sides. /dev/zero has no
  // end and no useful size, so only counting the bytes read can stop it.
  const std::string overLimit = sized("over-limit", bodylimit::kMaxBytes + 1);
  const struct {
    std::string path;
    std::string error;  // empty: read whole
  } cases[] = {
      {atLimit, ""},
      {overLimit, "read " + overLimit + ": larger than the limit of 64 MiB"},
      {"/dev/zero", "read /dev/zero: larger than the limit of 64 MiB"},
  };
  for (const auto& c : cases) {
    result::Result<std::string> text = ReadFile(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(text.ok()) << c.path << ": " << text.error();
      // The full size shows that a file exactly at the limit is not cut short.
      EXPECT_EQ(text->size(), bodylimit::kMaxBytes);
    } else {
      ASSERT_FALSE(text.ok()) << c.path;
      EXPECT_EQ(text.error(), c.error);
    }
  }
}

// Process substitution (-f <(...)) hands over a pipe.
TEST_F(FileReaderFiles, ReadsAPipe) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO blocks until the other end is opened too, so writing and reading from one
  // thread would wait forever.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << "project: piped\n"; });
  result::Result<models::DeployConf> conf = ReadDeployConf(fifo);
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the program.
  writer.join();
  ASSERT_TRUE(conf.ok()) << conf.error();
  EXPECT_EQ(Describe(*conf), "project=piped");
}

// Errors of a file name it as the user gave it, with the line and column.
TEST_F(FileReaderFiles, ErrorsOfAFileNameTheFileAndThePlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Decoding errors point at the value, not its key: in "  dev: {isDev: yes, services: 3}" the yes
  // starts at column 16 and the 3 at column 31. The file name stands where errors of plain text
  // say "yaml: ".
  const std::vector<Case> cases = {
      {"environments: [\n", "While parsing config: bad.yml:2:1: "},
      {"\n- a\n", "While parsing config: bad.yml:2:1: the document is a list, not a mapping"},
      {"project: p\nenvironments:\n  dev: {isDev: yes, services: 3}\n",
       "cannot decode config: bad.yml:3:16: environments.dev.isdev: expected a boolean, got text "
       "\"yes\"; bad.yml:3:31: environments.dev.services: expected a mapping, got an integer"},
  };
  for (const Case& c : cases) {
    Write("bad.yml", c.text);
    result::Result<models::DeployConf> conf = ReadDeployConf("bad.yml");
    ASSERT_FALSE(conf.ok()) << c.text;
    // rfind with position 0 matches only at the start, so this is a prefix test and the parser's
    // wording after the place stays open.
    EXPECT_EQ(conf.error().rfind(c.error, 0), 0u) << conf.error();
  }
}

}  // namespace
}  // namespace filereader
