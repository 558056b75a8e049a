/*
 * Drives the executor from configuration text to publish request, without sending anything. A test
 * writes its text to a temporary file, lets the real reader parse it and builds an Executor whose
 * API pointer is null, so a path that used the facade would have nothing to call. The cases then
 * follow the order of a run: checks on the request, resolution of jobs into steps, expansion into
 * a PublishInfo, and the dry run that hands this request to callbacks. The tables are
 * parameterized tests in which an empty expected error means success. Tests that need the file
 * gone remove it only after Make has read it, because the request reads it a second time.
 */
#include "cmd/skiffctl/internal/executor/executor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/skiffctl/external/api.h"
#include "cmd/skiffctl/internal/executor/publish_command.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "proto/api/deploy/deploy.pb.h"

namespace executor {
namespace {

// A configuration file in its own temporary directory, read by the real
// reader, so that names and kinds come out exactly as in a user's run.
class ConfFile {
 public:
  // mkdtemp writes the generated name into its argument, so the template has to be a writable
  // array and not a pointer to a literal. The stream is a temporary that closes at the end of its
  // statement, so the text is on disk before a reader opens it. Binary mode keeps the bytes as
  // given, which the tests comparing Yaml with the source text depend on.
  explicit ConfFile(const std::string& text) {
    char tmpl[] = "/tmp/executor_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/deploy.yml";
    std::ofstream(path_, std::ios::binary) << text;
  }
  // Removes the directory with whatever is left in it, so it also works for the tests that have
  // already deleted deploy.yml themselves.
  ~ConfFile() { std::filesystem::remove_all(dir_); }
  // A copy would share the directory, and the first of the two to be destroyed would delete it
  // under the other.
  ConfFile(const ConfFile&) = delete;
  ConfFile& operator=(const ConfFile&) = delete;

  const std::string& path() const { return path_; }

  // An executor for this file; no facade: none of these tests may reach it.
  Executor Make(const std::string& env, const std::string& services,
                const std::string& job = "build") const {
    // The file is parsed anew on each call, so it must still exist here. A parse error marks the
    // test as failed but does not end it; the executor is then built on an empty configuration,
    // since reading the value of a failed result has to be avoided.
    auto conf = filereader::ReadDeployConf(path_);
    EXPECT_TRUE(conf.ok()) << conf.error();
    return Executor(path_, conf.ok() ? *conf : models::DeployConf{}, env, job,
                    splitServices(services), nullptr);
  }

 private:
  std::string dir_;
  std::string path_;
};

// --- Validate ---------------------------------------------------------------

constexpr char kTargets[] = R"(
environments:
  dev:
    services:
      api:
        jobs:
          build:
            steps:
              - run: make
      web:
        jobs:
          build:
            steps: []
      nojobs:
        runtime: ombra-quon
      my_svc2:
        jobs: {build: {steps: []}}
      2svc:
        jobs: {build: {steps: []}}
      my-svc:
        jobs: {build: {steps: []}}
  prod-eu:
    services:
      api:
        jobs: {build: {steps: []}}
  Staging:
    services:
      api:
        jobs: {build: {steps: []}}
  bare:
    description: no services at all
)";

// One request and the first message it must fail with. The name becomes part of the test's name,
// so it may hold only letters and digits and must be unique within the table.
struct ValidateCase {
  const char* name;
  const char* env;
  const char* services;
  const char* job;
  const char* want;  // empty: passes
};

class ValidateTest : public testing::TestWithParam<ValidateCase> {};

// Compares the whole message, not just the failure, because the order of the checks is what is
// under test: a request with two faults must report the right one.
TEST_P(ValidateTest, FirstFailedCheck) {
  const ValidateCase& c = GetParam();
  ConfFile file(kTargets);
  result::Status st = file.Make(c.env, c.services, c.job).Validate();
  if (std::string(c.want).empty()) {
    EXPECT_TRUE(st.ok()) << st.error();
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.want);
  }
}

// The blank at the end belongs to the message. Both patterns are compared as whole strings, so
// trimming it here would fail the cases that use them.
constexpr char kEnvPattern[] =
    "environment is invalid, only lowercase letters and numbers are allowed. ";
constexpr char kServicePattern[] =
    "service is invalid, only lowercase letters and numbers are allowed. ";

// Messages list the whole request, not just the name that failed. "api, web" therefore shows two
// blanks in "[api  web]", one from the separator and one from the name " web", and "api," shows
// one before the bracket for its empty second name. For prod-eu with "api,nope", api and its job
// are found first, then the dash in the environment's name fails, so nope is not reported; with
// "nope,api" the missing service comes first and wins.
INSTANTIATE_TEST_SUITE_P(
    All, ValidateTest,
    testing::Values(
        ValidateCase{"NoEnvNoServices", "", "", "build", "environment is required"},
        ValidateCase{"NoEnv", "", "api", "build", "environment is required"},
        ValidateCase{"NoServices", "dev", "", "build", "service is required"},
        ValidateCase{"EnvMissing", "qa", "api", "build", "environment qa not found"},
        // Names in the file were folded to lower case; the lookup is exact.
        ValidateCase{"EnvLookupIsExact", "Staging", "api", "build",
                     "environment Staging not found"},
        ValidateCase{"EnvFoundFolded", "staging", "api", "build", ""},
        ValidateCase{"EnvWithoutServices", "bare", "api,web", "build",
                     "service [api web] not found in environment bare"},
        ValidateCase{"OneOfTwoMissing", "dev", "api,nope", "build",
                     "service [api nope] not found in environment dev"},
        ValidateCase{"TrailingEmptyName", "dev", "api,", "build",
                     "service [api ] not found in environment dev"},
        ValidateCase{"BlankAfterComma", "dev", "api, web", "build",
                     "service [api  web] not found in environment dev"},
        ValidateCase{"JobMissing", "dev", "api,web", "test",
                     "job test not found in service [api web]"},
        ValidateCase{"ServiceWithoutJobs", "dev", "api,nojobs", "build",
                     "job build not found in service [api nojobs]"},
        // The pattern is checked per service, after it and its job were found.
        ValidateCase{"EnvPatternAfterFirstService", "prod-eu", "api,nope", "build", kEnvPattern},
        ValidateCase{"MissingServiceBeforeEnvPattern", "prod-eu", "nope,api", "build",
                     "service [nope api] not found in environment prod-eu"},
        ValidateCase{"ServicePatternLeadingDigit", "dev", "2svc", "build", kServicePattern},
        ValidateCase{"ServicePatternDash", "dev", "api,my-svc", "build", kServicePattern},
        ValidateCase{"ServicePatternBeforeLaterMissing", "dev", "my-svc,nope", "build",
                     kServicePattern},
        ValidateCase{"UnderscoreAndDigits", "dev", "my_svc2", "build", ""},
        ValidateCase{"TwoServices", "dev", "api,web", "build", ""}),
    [](const testing::TestParamInfo<ValidateCase>& info) { return info.param.name; });

// Besides the plain cases, "api\n" catches a matcher whose end anchor also accepts the position
// before a final line feed, and "äpi" one that takes letters outside a to z.
TEST(ValidateRegTest, WholeNameMustMatch) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},      {"abc_1", true}, {"a_", true},  {"", false},
      {"_a", false},    {"1a", false},   {"aB", false}, {"a-b", false},
      {"api\n", false}, {"äpi", false},  {"a b", false}};
  for (const auto& [name, ok] : cases) {
    EXPECT_EQ(validateReg("service", name).ok(), ok) << "name: \"" << name << "\"";
  }
  // The rejected value "Prod" does not appear in the message; only the argument's name varies,
  // which is why one constant per argument is enough.
  EXPECT_EQ(validateReg("environment", "Prod").error(), kEnvPattern);
}

// A value with n commas gives n + 1 pieces, so ",," gives three empty ones. The empty value is the
// exception: it gives no piece at all, which lets Validate say that a service is required instead
// of looking up an empty name.
TEST(SplitServicesTest, KeepsPiecesAsGiven) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitServices(""), V{});
  EXPECT_EQ(splitServices("api"), V{"api"});
  // The extra parentheses keep the preprocessor from taking the comma inside the braces as the end
  // of a macro argument.
  EXPECT_EQ(splitServices("api,web"), (V{"api", "web"}));
  EXPECT_EQ(splitServices("api,"), (V{"api", ""}));
  EXPECT_EQ(splitServices(",,"), (V{"", "", ""}));
  EXPECT_EQ(splitServices("api, web"), (V{"api", " web"}));
}

// --- Resolution -------------------------------------------------------------

// A step as "run:<Cmd>" or "action:<Action>", with "|with=<key>:<text>" for a
// `with` mapping (its first entry), so a whole resolution compares at once.
std::string Describe(const actions::JenkinsStep& s) {
  // A run step shows its command with the variables' prefix, if the file has variables. The tables
  // built on this text use files without any, so their commands appear bare.
  if (s.Type == "run") return "run:" + s.Cmd;
  std::string out = s.Type + ":" + (s.Arg ? s.Arg->Action : "<no arg>");
  if (s.Arg && s.Arg->With) {
    out += "|with=";
    // A mapping that is present but empty still leaves "|with=" in the text, so it can be told
    // apart from an absent one.
    if (!s.Arg->With->empty()) {
      const auto& [k, v] = s.Arg->With->entries().front();
      out.append(k).append(":").append(v.is_string() ? v.as_string() : "<not text>");
    }
  }
  return out;
}

// A job table and either the steps or the error that resolving one job must give. The jobs text is
// pasted below a fixed header, so its lines need ten blanks in front to sit one level below
// `jobs:`.
struct ResolveCase {
  const char* name;
  const char* jobs;  // the jobs of service api, indented under `jobs:`
  const char* job;
  std::vector<std::string> want;  // used when error is empty
  const char* error = "";
};

class ResolveTest : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, StepsOfJob) {
  const ResolveCase& c = GetParam();
  ConfFile file(std::string("environments:\n  dev:\n    services:\n      api:\n        jobs:\n") +
                c.jobs);
  // The executor is a temporary and is gone when this statement ends, yet the steps are read
  // below, including the `with` entries of action steps. The result must therefore keep alive
  // whatever its steps refer to; a step pointing into the executor's own records would dangle
  // here.
  auto got = file.Make("dev", "api", c.job).getJenkinsSteps("api", c.job);
  if (std::string(c.error).empty()) {
    // Has to be an ASSERT: it leaves the test before the result is dereferenced on failure.
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<std::string> described;
    for (const auto& s : *got) described.push_back(Describe(*s));
    EXPECT_EQ(described, c.want);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
}

// In the first case deploy needs build and build needs prepare, so the steps come out as p, b1,
// b2, d, with the order inside a job unchanged. A cycle is reported from the job where it closes,
// not from the one requested: deploy, build, prepare, build names build and leaves deploy out of
// the path. Only `needs` makes a dependency; a `name` equal to another job's does not.
INSTANTIATE_TEST_SUITE_P(
    Needs, ResolveTest,
    testing::Values(ResolveCase{"ChainDependencyFirst",
                                "          prepare: {steps: [{run: p}]}\n"
                                "          build: {needs: prepare, steps: [{run: b1}, {run: b2}]}\n"
                                "          deploy: {needs: build, steps: [{run: d}]}\n",
                                "deploy",
                                {"run:p", "run:b1", "run:b2", "run:d"}},
                    ResolveCase{"NameKeyIsNoDependency",
                                "          prepare: {steps: [{run: p}]}\n"
                                "          build: {name: prepare, steps: [{run: b}]}\n",
                                "build",
                                {"run:b"}},
                    ResolveCase{"JobItselfMissing",
                                "          build: {steps: [{run: b}]}\n",
                                "deploy",
                                {},
                                "job deploy not found"},
                    ResolveCase{"NeedsMissing",
                                "          deploy: {needs: nope, steps: [{run: d}]}\n",
                                "deploy",
                                {},
                                "job nope not found"},
                    ResolveCase{"NeedsItself",
                                "          deploy: {needs: deploy, steps: [{run: d}]}\n",
                                "deploy",
                                {},
                                "job deploy needs itself through deploy -> deploy"},
                    ResolveCase{"CycleBackToStart",
                                "          build: {needs: deploy, steps: [{run: b}]}\n"
                                "          deploy: {needs: build, steps: [{run: d}]}\n",
                                "deploy",
                                {},
                                "job deploy needs itself through deploy -> build -> deploy"},
                    ResolveCase{"CycleFurtherDown",
                                "          prepare: {needs: build, steps: [{run: p}]}\n"
                                "          build: {needs: prepare, steps: [{run: b}]}\n"
                                "          deploy: {needs: build, steps: [{run: d}]}\n",
                                "deploy",
                                {},
                                "job build needs itself through build -> prepare -> build"}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    InvalidRun, ResolveTest,
    testing::Values(
        ResolveCase{
            "Int", "          build: {steps: [{run: 123}]}\n", "build", {}, "invalid Run: 123"},
        ResolveCase{
            "Bool", "          build: {steps: [{run: true}]}\n", "build", {}, "invalid Run: true"},
        ResolveCase{
            "Float", "          build: {steps: [{run: 1.50}]}\n", "build", {}, "invalid Run: 1.5"},
        ResolveCase{"LargeFloat",
                    "          build: {steps: [{run: 1e7}]}\n",
                    "build",
                    {},
                    "invalid Run: 1e+07"},
        ResolveCase{"List",
                    "          build: {steps: [{run: [make, 1, true]}]}\n",
                    "build",
                    {},
                    "invalid Run: [make 1 true]"},
        ResolveCase{"Mapping",
                    "          build: {steps: [{run: {b: 2, a: x}}]}\n",
                    "build",
                    {},
                    "invalid Run: map[a:x b:2]"},
        // The dependency's steps are resolved first, its faults reported first.
        ResolveCase{"InDependencyFirst",
                    "          prepare: {steps: [{run: 1}]}\n"
                    "          build: {needs: prepare, steps: [{run: 2}]}\n",
                    "build",
                    {},
                    "invalid Run: 1"}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

// A null `run` counts as absent and lets `action` decide, while an empty text is still a run step
// with an empty command. The keys `run` and `action` are matched with their exact case: `Run` and
// `ACTION` make an entry that is skipped, not an error, so a job can resolve to no steps at all.
INSTANTIATE_TEST_SUITE_P(
    StepKinds, ResolveTest,
    testing::Values(
        ResolveCase{"NullRunWithAction",
                    "          build: {steps: [{run: null, action: X}]}\n",
                    "build",
                    {"action:X"}},
        ResolveCase{"RunWinsOverAction",
                    "          build: {steps: [{run: make, action: X, with: {a: b}}]}\n",
                    "build",
                    {"run:make"}},
        ResolveCase{
            "EmptyRunTextIsRunStep", "          build: {steps: [{run: ''}]}\n", "build", {"run:"}},
        ResolveCase{"AllSkipped",
                    "          build:\n"
                    "            steps:\n"
                    "              - Run: make\n"
                    "              - ACTION: X\n"
                    "              - action: null\n"
                    "              - name: nothing\n",
                    "build",
                    {}},
        ResolveCase{"SkippedBetween",
                    "          build: {steps: [{run: a}, {name: x}, {action: Y}, {run: b}]}\n",
                    "build",
                    {"run:a", "action:Y", "run:b"}}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

// Unlike `run` and `action`, the key `with` is found in any case, and the exact spelling wins when
// two are present, whatever their order in the file. The keys inside the mapping keep their case,
// as dockerContext shows. Errors name the kind of value found and the field it was meant for.
INSTANTIATE_TEST_SUITE_P(
    ActionArg, ResolveTest,
    testing::Values(
        ResolveCase{"WithKeepsKeyCase",
                    "          build: {steps: [{action: X, with: {dockerContext: .}}]}\n",
                    "build",
                    {"action:X|with=dockerContext:."}},
        ResolveCase{"WithNullIsAbsent",
                    "          build: {steps: [{action: X, with: null}]}\n",
                    "build",
                    {"action:X"}},
        ResolveCase{"WithKeyIgnoresCase",
                    "          build: {steps: [{action: X, With: {k: v}}]}\n",
                    "build",
                    {"action:X|with=k:v"}},
        ResolveCase{"ExactWithKeyWins",
                    "          build: {steps: [{action: X, WITH: {k: upper}, with: {k: lower}}]}\n",
                    "build",
                    {"action:X|with=k:lower"}},
        ResolveCase{"ActionNotText",
                    "          build: {steps: [{action: 5}]}\n",
                    "build",
                    {},
                    "cannot decode integer into ActionArg.Action: text expected"},
        ResolveCase{"ActionList",
                    "          build: {steps: [{action: [a]}]}\n",
                    "build",
                    {},
                    "cannot decode list into ActionArg.Action: text expected"},
        ResolveCase{"WithText",
                    "          build: {steps: [{action: X, with: text}]}\n",
                    "build",
                    {},
                    "cannot decode text into ActionArg.With: mapping with text keys expected"},
        ResolveCase{"WithList",
                    "          build: {steps: [{action: X, with: [a]}]}\n",
                    "build",
                    {},
                    "cannot decode list into ActionArg.With: mapping with text keys expected"},
        ResolveCase{"WithNumberKeys",
                    "          build: {steps: [{action: X, with: {1: a}}]}\n",
                    "build",
                    {},
                    "cannot decode mapping with keys that are not text into ActionArg.With: "
                    "mapping with text keys expected"}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

// Chains longer than the few jobs most files have are looked up another way;
// the order and the cycle found must be the same at every length.
TEST(JobChainTest, ChainsOfEveryLengthKeepTheirOrderAndTheirCycles) {
  for (const int length : {1, 2, 16, 17, 40}) {
    for (const bool cycle : {false, true}) {
      models::Service svc;
      // Builds j1 needs j2 needs j3 and so on, so the job with the highest number is the deepest
      // dependency and must come first in the result.
      for (int i = 1; i <= length; ++i) {
        models::Job job;
        if (i < length) job.Needs = "j" + std::to_string(i + 1);
        // The last job points back to j2, so for longer chains j1 leads into the cycle without
        // being part of it. At length 2 this makes j2 need itself; at length 1 there is no j2, and
        // j1 needs itself.
        if (i == length && cycle) job.Needs = length >= 2 ? "j2" : "j1";
        svc.Jobs.set("j" + std::to_string(i), job);
      }
      // Starts with a text no job has, so that the check for an empty value after a success proves
      // that jobChain clears it, and not that it was left alone.
      std::string failedAt = "unset";
      auto jobs = jobChain(svc, "j1", &failedAt);
      const std::string where = std::to_string(length) + (cycle ? " with a cycle" : "");
      if (cycle) {
        const int back = length >= 2 ? 2 : 1;
        const std::string target = "j" + std::to_string(back);
        std::string path;
        // For length 3 this gives "j2 -> j3 -> ", and the target added below closes it to "j2 ->
        // j3 -> j2". For length 1 it gives "j1 -> " and then "j1 -> j1".
        for (int i = back; i <= length; ++i) path += "j" + std::to_string(i) + " -> ";
        ASSERT_FALSE(jobs.ok()) << where;
        EXPECT_EQ(jobs.error(), "job " + target + " needs itself through " + path + target)
            << where;
        // The chain breaks at the last job, whose `needs` points back; the job it points to is
        // named in the message instead.
        EXPECT_EQ(failedAt, "j" + std::to_string(length)) << where;
        continue;
      }
      ASSERT_TRUE(jobs.ok()) << where << ": " << jobs.error();
      ASSERT_EQ(jobs->size(), static_cast<std::size_t>(length)) << where;
      for (int i = 0; i < length; ++i) {
        // Compares addresses, not contents: the chain points at the jobs held by svc, so it is
        // valid only as long as svc is. With length 2, index 0 must be j2 and index 1 must be j1.
        EXPECT_EQ((*jobs)[static_cast<std::size_t>(i)],
                  svc.Jobs.find("j" + std::to_string(length - i)))
            << where << " at " << i;
      }
      EXPECT_EQ(failedAt, "") << where;
    }
  }
}

// The variables are listed as b, myVar, a, flag so that a prefix sorted by name would fail. Names
// are put in upper case, values are inserted as they stand, and the boolean false becomes 0. Both
// run steps must carry the full prefix, not just the first.
TEST(VarsToShCmdTest, PrefixesEveryRunStepInFileOrder) {
  ConfFile file(R"(
variables:
  b: x
  myVar: has blanks and "quotes"
  a: 1
  flag: false
environments:
  dev:
    services:
      api:
        jobs:
          build: {steps: [{run: make}, {action: X}, {run: make check}]}
)");
  Executor ex = file.Make("dev", "api");
  const std::string prefix = "B=x;MYVAR=has blanks and \"quotes\";A=1;FLAG=0;";
  EXPECT_EQ(ex.varsToShCmd(), prefix);
  auto got = ex.getJenkinsSteps("api", "build");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0]->Cmd, prefix + "make");
  EXPECT_EQ((*got)[1]->Cmd, "");  // action steps carry no command
  EXPECT_EQ((*got)[2]->Cmd, prefix + "make check");
}

// Without variables nothing may be put in front, not even a lone separator, so the command equals
// the file's text.
TEST(VarsToShCmdTest, NoVariablesNoPrefix) {
  ConfFile file(
      "environments: {dev: {services: {api: {jobs: {build: {steps: [{run: make}]}}}}}}\n");
  Executor ex = file.Make("dev", "api");
  EXPECT_EQ(ex.varsToShCmd(), "");
  auto got = ex.getJenkinsSteps("api", "build");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0]->Cmd, "make");
}

// The request names web before api while the file has them the other way round, which shows that
// the request decides the order. An unquoted version 1.0 is read as a number and comes out as "1";
// only the quoted one keeps "1.0". A service whose job has no steps still gets its record, and a
// missing workdir is an empty text.
TEST(GetServiceStepsTest, RequestOrderWithServiceRecords) {
  ConfFile file(R"(
environments:
  dev:
    services:
      api:
        version: 1.0
        runtime: ombra-quon
        workdir: srv/api
        jobs: {build: {steps: [{run: a}]}}
      web:
        version: "1.0"
        runtime: ombra-zorb
        jobs: {build: {steps: []}}
)");
  auto got = file.Make("dev", "web,api").getServiceSteps("build");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 2u);
  const actions::ServiceStep& web = (*got)[0];
  const actions::ServiceStep& api = (*got)[1];
  EXPECT_EQ(web.Service, "web");
  EXPECT_EQ(web.Version, "1.0");
  EXPECT_EQ(web.Runtime, "ombra-zorb");
  EXPECT_EQ(web.WorkDir, "");
  EXPECT_TRUE(web.JenkinsStep.empty());
  EXPECT_EQ(api.Service, "api");
  EXPECT_EQ(api.Version, "1");
  EXPECT_EQ(api.Runtime, "ombra-quon");
  EXPECT_EQ(api.WorkDir, "srv/api");
  ASSERT_EQ(api.JenkinsStep.size(), 1u);
  EXPECT_EQ(api.JenkinsStep[0]->Cmd, "a");
}

// --- Run up to the publish ----------------------------------------------------

struct RunCase {
  const char* name;
  // A list in YAML's flow style, pasted behind `steps:`.
  const char* steps;
  // The complete standard output of the run, line end included, so an extra line fails the case
  // too.
  const char* out;
  const char* error;
};

class RunFailureTest : public testing::TestWithParam<RunCase> {};

// Each half of Run names itself on standard output before handing the error
// to the command, which prints it.
TEST_P(RunFailureTest, SaysWhichHalfFailed) {
  const RunCase& c = GetParam();
  ConfFile file(std::string("environments: {dev: {services: {api: {jobs: {build: {steps: ") +
                c.steps + "}}}}}}\n");
  Executor ex = file.Make("dev", "api");
  // The capture ends before the first ASSERT, since one that left the test earlier would leave
  // standard output redirected for the tests after it.
  testing::internal::CaptureStdout();
  result::Status st = ex.Run();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), c.error);
  EXPECT_EQ(out, c.out);
}

// The value 123 is refused while steps are resolved. An unknown action passes resolution, because
// only the expansion looks at what the action's name means, so it fails in the second half even
// though the step before it is good. The two blanks at the end of its message are part of the
// text.
INSTANTIATE_TEST_SUITE_P(
    All, RunFailureTest,
    testing::Values(
        RunCase{"Resolution", "[{run: 123}]", "get steps in yml failed\n", "invalid Run: 123"},
        RunCase{"Expansion", "[{run: a}, {action: nope}]", "execute steps in yml failed\n",
                "get zorb action step failed: unsupport action type: nope  "}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// An empty list of services is refused before the facade, null here, is needed. This differs from
// a service without steps, which is a list of one and goes into the request.
TEST(ExecuteJenkinsStepsTest, NothingToPublish) {
  ConfFile file("environments: {dev: {services: {api: {jobs: {build: {steps: []}}}}}}\n");
  auto got = file.Make("dev", "api").executeJenkinsSteps({}, Options{});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "no steps to execute");
}

// --- The publish request --------------------------------------------------------

// Sets the IDE_ variables for one test and restores them after.
class IdeEnv {
 public:
  // Saves the three old values before setting new ones. A null argument unsets its variable, which
  // a test needs in order to differ from one that is set but empty; the same difference is kept in
  // saved_ by nullopt.
  IdeEnv(const char* key, const char* url, const char* ref) {
    for (const char* name : kNames) {
      const char* v = getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    set("IDE_USER_SSH_PRIVATE_KEY", key);
    set("IDE_VERSION_CONTROL_URL", url);
    set("IDE_VERSION_CONTROL_REF", ref);
  }
  // Relies on saved_ having been filled in the order of kNames, so index i means the same variable
  // in both.
  ~IdeEnv() {
    for (std::size_t i = 0; i < 3; ++i) set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  // The environment belongs to the whole process, so a copy would restore it a second time,
  // possibly over values set since.
  IdeEnv(const IdeEnv&) = delete;
  IdeEnv& operator=(const IdeEnv&) = delete;

 private:
  static constexpr const char* kNames[3] = {"IDE_USER_SSH_PRIVATE_KEY", "IDE_VERSION_CONTROL_URL",
                                            "IDE_VERSION_CONTROL_REF"};
  static void set(const char* name, const char* value) {
    // setenv must not be given a null value, so null is turned into unsetenv here.
    if (value == nullptr) {
      unsetenv(name);
    } else {
      // The 1 lets setenv replace a value that is already there; with 0 a variable from the
      // developer's own shell would win over the test's.
      setenv(name, value, 1);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

// Keys in another case, comments and layout: the request carries the bytes.
constexpr char kPublishConf[] =
    "# the team's deploy file\n"
    "Project: shop   # trailing comment\n"
    "Variables:\n"
    "  region: eu\n"
    "Environments:\n"
    "  dev:\n"
    "    IsDev: true\n"
    "    services:\n"
    "      api:\n"
    "        version: 1.0\n"
    "        runtime: ombra-quon\n"
    "        workdir: srv/api\n"
    "        jobs:\n"
    "          build:\n"
    "            steps:\n"
    "              - run: make\n"
    "              - action: ombra-actions/tackra-quon-docker-deploy-task@v1\n"
    "                with: {dockerContext: ., dockerfile: Dockerfile}\n"
    "      web:\n"
    "        runtime: ombra-zorb\n"
    "        jobs:\n"
    "          build:\n"
    "            steps: []\n"
    "  prod:\n"
    "    services:\n"
    "      api:\n"
    "        jobs: {build: {steps: [{run: make}]}}\n";

// Follows one request from file to PublishInfo. The Yaml field must equal the source byte for
// byte, comments and key case included, so it has to come from the file and not from the parsed
// configuration. The workspace's three values pass through unchanged.
TEST(ToPublishInfoTest, FillsRequestFromStepsFileAndEnvironment) {
  IdeEnv ide("c3NoLWtleQ==", "git@example.com:team/shop.git", "refs/heads/main");
  ConfFile file(kPublishConf);
  Executor ex = file.Make("dev", "web,api");
  auto steps = ex.getServiceSteps("build");
  ASSERT_TRUE(steps.ok()) << steps.error();
  auto got = ex.toPublishInfo(*steps);
  ASSERT_TRUE(got.ok()) << got.error();
  const external::PublishInfo& info = *got;

  EXPECT_EQ(info.Yaml, kPublishConf);
  EXPECT_TRUE(info.IsDev);
  EXPECT_EQ(info.EnvName, "dev");
  EXPECT_EQ(info.RepositoryInfo.SSHKeyBase64, "c3NoLWtleQ==");
  EXPECT_EQ(info.RepositoryInfo.VersionControlURL, "git@example.com:team/shop.git");
  EXPECT_EQ(info.RepositoryInfo.VersionControlRef, "refs/heads/main");

  ASSERT_EQ(info.PublishServiceInfos.size(), 2u);
  const external::PublishServiceInfo& web = info.PublishServiceInfos[0];
  EXPECT_EQ(web.ServiceName, "web");
  EXPECT_EQ(web.Runtime, "ombra-zorb");
  EXPECT_TRUE(web.Steps.empty());  // published all the same
  EXPECT_TRUE(web.Envs.empty());

  const external::PublishServiceInfo& api = info.PublishServiceInfos[1];
  EXPECT_EQ(api.ServiceName, "api");
  EXPECT_EQ(api.ServiceVersion, "1");
  EXPECT_EQ(api.Runtime, "ombra-quon");
  EXPECT_EQ(api.WorkDir, "srv/api");
  // Two entries in the file become three lines: the run step with its prefix, and the action
  // expanded to a build and a push, which get no prefix.
  EXPECT_EQ(api.Steps,
            (std::vector<std::string>{
                "REGION=eu;make",
                "docker build -t ${IMAGE_TAG} -f ${DOCKERFILE_PATH} ${DOCKER_CONTEXT_PATH}",
                "docker push ${IMAGE_TAG}"}));
  std::vector<std::pair<std::string, std::string>> envs;
  // Pairs can be compared and printed by the test library as they are, and comparing them as a
  // list makes the order of the variables part of the check. The ${...} parts of IMAGE_TAG must
  // still be unexpanded here.
  for (const auto& e : api.Envs) envs.emplace_back(e.Name, e.Value);
  EXPECT_EQ(envs,
            (std::vector<std::pair<std::string, std::string>>{
                {"DOCKERFILE_PATH", "Dockerfile"},
                {"DOCKER_CONTEXT_PATH", "."},
                {"IMAGE_TAG",
                 "${REGISTRY_HOST}/${DOCKER_REPO_NAME}/${SERVICE_NAME}:${SERVICE_VERSION}"}}));
}

// The prod environment has no IsDev key, which must read as false. Unset workspace variables are
// no error: the repository's fields are just empty.
TEST(ToPublishInfoTest, UnsetIdeVariablesGiveEmptyRepositoryAndIsDevFollowsEnvironment) {
  IdeEnv ide(nullptr, nullptr, nullptr);
  ConfFile file(kPublishConf);
  Executor ex = file.Make("prod", "api");
  auto steps = ex.getServiceSteps("build");
  ASSERT_TRUE(steps.ok()) << steps.error();
  auto got = ex.toPublishInfo(*steps);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->IsDev);
  EXPECT_EQ(got->EnvName, "prod");
  EXPECT_EQ(got->RepositoryInfo.SSHKeyBase64, "");
  EXPECT_EQ(got->RepositoryInfo.VersionControlURL, "");
  EXPECT_EQ(got->RepositoryInfo.VersionControlRef, "");
}

TEST(ToPublishInfoTest, FileGoneSinceReadingFailsBeforeSending) {
  ConfFile file(kPublishConf);
  Executor ex = file.Make("dev", "api");
  auto steps = ex.getServiceSteps("build");
  ASSERT_TRUE(steps.ok()) << steps.error();
  // Removed after the steps were resolved, so the failure can only come from reading the file
  // again for the request.
  ASSERT_EQ(std::remove(file.path().c_str()), 0);
  auto got = ex.toPublishInfo(*steps);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "open " + file.path() + ": no such file or directory");
}

// A dry run builds the same request and hands it to its printer; nothing is
// sent (the executor has no facade at all here) and no log is followed.
TEST(DryRunTest, HandsRequestToPrinterInsteadOfSending) {
  IdeEnv ide(nullptr, nullptr, nullptr);
  ConfFile file(kPublishConf);
  Executor ex = file.Make("dev", "api,web");
  // Stays empty unless the printer is called, which a default PublishInfo could not show. The
  // callback copies the request because it gets only a reference to it.
  std::optional<external::PublishInfo> printed;
  Options options;
  options.dryRun = true;
  options.printDryRun = [&](const external::PublishInfo& info) { printed = info; };
  testing::internal::CaptureStdout();
  result::Status st = ex.Run(options);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.ok()) << st.error();
  // The run itself prints nothing on a successful dry run; what is shown is left to the callback.
  EXPECT_EQ(out, "");
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(printed->Yaml, kPublishConf);
  ASSERT_EQ(printed->PublishServiceInfos.size(), 2u);
  EXPECT_EQ(printed->PublishServiceInfos[0].ServiceName, "api");
  EXPECT_EQ(printed->PublishServiceInfos[1].ServiceName, "web");
}

// A dry run that hands each service on as it is expanded must end as the
// run that expands them all first: the same error after the same line, the
// same request, and nothing for the printer when the run fails (a plan
// printed for the services before a failing one would be a plan of a
// publish that cannot happen).
constexpr char kByServiceConf[] =
    "variables: {region: eu}\n"
    "environments: {dev: {services: {\n"
    "  plain: {version: '2', jobs: {build: {steps: [{run: make}]}}},\n"
    "  image: {jobs: {build: {steps: [{run: a}, {action: "
    "ombra-actions/tackra-quon-docker-deploy-task@v1, with: {dockerContext: ., dockerfile: "
    "D}}]}}},\n"
    "  unknownaction: {jobs: {build: {steps: [{action: nope}]}}},\n"
    "  badrun: {jobs: {build: {steps: [{run: 123}]}}},\n"
    "  badneeds: {jobs: {build: {needs: gone, steps: [{run: a}]}}}}}}\n";

struct ByServiceCase {
  const char* name;
  const char* services;
  // The expected error then holds the temporary path, which is known only at run time, so the test
  // builds it and the error field stays empty.
  bool fileGone;
  const char* out;    // standard output of the run
  const char* error;  // empty: the run goes through, or the file's error
};

class DryRunByServiceTest : public testing::TestWithParam<ByServiceCase> {};

// All that one dry run leaves behind; printed is empty when printDryRun was not called.
struct DryRunEnd {
  result::Status status;
  std::string out;
  std::optional<external::PublishInfo> printed;
};

// Runs one dry run and brings both modes to the same form. With byService the services arrive
// through the callback and are put back into the printed request afterwards, so the caller
// compares complete requests either way. If the run fails, the services already handed over are
// dropped, as Options asks of its callers.
DryRunEnd DryRunOf(Executor& ex, bool byService, bool showsFile = true) {
  DryRunEnd end;
  std::vector<external::PublishServiceInfo> handed;
  Options options;
  options.dryRun = true;
  options.dryRunShowsFile = showsFile;
  if (byService) {
    options.dryRunService = [&](external::PublishServiceInfo svc) {
      handed.push_back(std::move(svc));
    };
  }
  options.printDryRun = [&](const external::PublishInfo& info) { end.printed = info; };
  testing::internal::CaptureStdout();
  end.status = ex.Run(options);
  end.out = testing::internal::GetCapturedStdout();
  if (byService && end.printed) {
    // Checked before the services are put back: the printer must not get again what was already
    // handed on.
    EXPECT_TRUE(end.printed->PublishServiceInfos.empty());
    end.printed->PublishServiceInfos = std::move(handed);
  }
  return end;
}

// Runs the same executor three times, so a run that changed the executor's state would show up as
// a difference between the ends. Output, error and whether the printer was called are compared for
// failing and passing cases alike; the contents only when there is a request.
TEST_P(DryRunByServiceTest, EndsAsTheRunThatExpandsEveryServiceFirst) {
  const ByServiceCase& c = GetParam();
  IdeEnv ide(nullptr, "https://example.com/x.git", nullptr);
  ConfFile file(kByServiceConf);
  Executor ex = file.Make("dev", c.services);
  if (c.fileGone) {
    // Make has already read the file by now, so removing it affects only the second read during
    // the run.
    ASSERT_EQ(std::remove(file.path().c_str()), 0);
  }
  const std::string error =
      c.fileGone ? "open " + file.path() + ": no such file or directory" : c.error;
  const DryRunEnd whole = DryRunOf(ex, false);
  const DryRunEnd each = DryRunOf(ex, true);
  // A run that does not show the file still reads it through.
  const DryRunEnd unseen = DryRunOf(ex, true, false);

  for (const DryRunEnd* end : {&whole, &each, &unseen}) {
    EXPECT_EQ(end->out, c.out);
    EXPECT_EQ(end->status.ok() ? "" : end->status.error(), error);
    EXPECT_EQ(end->printed.has_value(), end->status.ok());
  }
  if (unseen.printed) {
    EXPECT_EQ(unseen.printed->Yaml, "");
  }
  // The failing cases end here: they have no request to compare, and their output and error were
  // checked above.
  if (!whole.printed || !each.printed) return;
  const external::PublishInfo& want = *whole.printed;
  const external::PublishInfo& got = *each.printed;
  // Compared with the source text as well as with the other run, since two runs with the same
  // fault would still agree with each other.
  EXPECT_EQ(got.Yaml, kByServiceConf);
  EXPECT_EQ(got.Yaml, want.Yaml);
  EXPECT_EQ(got.EnvName, want.EnvName);
  EXPECT_EQ(got.IsDev, want.IsDev);
  EXPECT_EQ(got.RepositoryInfo.VersionControlURL, "https://example.com/x.git");
  // An ASSERT, because the loop below indexes both lists by the size of one of them.
  ASSERT_EQ(got.PublishServiceInfos.size(), want.PublishServiceInfos.size());
  for (std::size_t i = 0; i < want.PublishServiceInfos.size(); ++i) {
    const external::PublishServiceInfo& g = got.PublishServiceInfos[i];
    const external::PublishServiceInfo& w = want.PublishServiceInfos[i];
    EXPECT_EQ(g.ServiceName, w.ServiceName);
    EXPECT_EQ(g.ServiceVersion, w.ServiceVersion);
    EXPECT_EQ(g.Steps, w.Steps);
    ASSERT_EQ(g.Envs.size(), w.Envs.size());
    for (std::size_t k = 0; k < w.Envs.size(); ++k) {
      EXPECT_EQ(g.Envs[k].Name, w.Envs[k].Name);
      EXPECT_EQ(g.Envs[k].Value, w.Envs[k].Value);
    }
  }
  // Holds only while the last service of a passing case is image, whose first step is `run: a`. A
  // new passing case ending in another service would fail here.
  EXPECT_EQ(got.PublishServiceInfos.back().Steps.front(), "REGION=eu;a");
}

// In the case with badneeds, plain and image have already been handed on when "job gone not found"
// turns up, yet the printer must not be called. In the second case plain follows the failed
// expansion: it is still resolved, and as it resolves, the expansion error stands.
INSTANTIATE_TEST_SUITE_P(
    All, DryRunByServiceTest,
    testing::Values(ByServiceCase{"EveryServiceInOrder", "plain,image", false, "", ""},
                    ByServiceCase{"ExpansionFailureStopsThePrinter", "image,unknownaction,plain",
                                  false, "execute steps in yml failed\n",
                                  "get zorb action step failed: unsupport action type: nope  "},
                    // Every service is resolved before any is expanded: a resolution
                    // error after an expansion error is the one reported.
                    ByServiceCase{"ResolutionFailureAfterAnExpansionFailure",
                                  "unknownaction,plain,badrun", false, "get steps in yml failed\n",
                                  "invalid Run: 123"},
                    ByServiceCase{"ResolutionFailureAfterServicesWentOn", "plain,image,badneeds",
                                  false, "get steps in yml failed\n", "job gone not found"},
                    ByServiceCase{"FileGoneSinceReading", "plain,image", true,
                                  "execute steps in yml failed\n", ""}),
    [](const testing::TestParamInfo<ByServiceCase>& info) { return info.param.name; });

// The request goes out in pieces as it is written; every "<redacted>" is
// shown plain wherever the pieces split, exactly as in the request written
// whole (whose escaped markers are all replaced, a text that ends in one
// included). Services of many lengths put markers across every split.
TEST(DryRunTest, RequestInPiecesIsTheRequestWrittenWhole) {
  external::PublishInfo info;
  info.EnvName = "dev";
  info.Yaml = "project: x\n";
  // The version's length runs from 0 to 36 and starts again, which shifts the markers a little
  // further from service to service. With 900 services they fall at many different distances from
  // where a piece ends.
  for (int i = 0; i < 900; ++i) {
    external::PublishServiceInfo svc;
    svc.ServiceName = "s" + std::to_string(i);
    svc.ServiceVersion = std::string(static_cast<std::size_t>(i % 37), 'v');
    svc.Envs.push_back(external::PublishEnv{"API_TOKEN", "<redacted>"});
    svc.Envs.push_back(external::PublishEnv{"PLAIN", i % 5 == 0 ? "<redacted>" : "x"});
    // The command ends in the marker right after a quote of its own, so once encoded it looks like
    // a value that is the marker alone, and it is replaced in the same way.
    svc.Steps.push_back("echo \"<redacted>");
    info.PublishServiceInfos.push_back(std::move(svc));
  }
  std::string escaped;
  // The result includes the surrounding quotes, so the search below finds the marker only where a
  // quote stands on both sides.
  jsoncodec::AppendQuoted(&escaped, "<redacted>");
  auto whole = jsoncodec::EncodeRequest(
      external::BuildPublishServiceReq(info, vars::UserID, vars::Cookie, vars::Workspace),
      jsoncodec::Layout::kIndented);
  ASSERT_TRUE(whole.ok()) << whole.error();
  std::string want = *whole;
  // Twelve is the length of the replacement, ten characters and two quotes, so the search goes on
  // right behind it.
  for (std::size_t at = want.find(escaped); at != std::string::npos;
       at = want.find(escaped, at + 12)) {
    want.replace(at, escaped.size(), "\"<redacted>\"");
  }
  want += '\n';
  // Guards the test itself: if the request fitted into a few chunks, few or no markers could lie
  // across a split and the comparison would prove little. Raising kChunk may call for more
  // services above.
  ASSERT_GT(want.size(), 4 * jsoncodec::Writer::kChunk);

  std::string got;
  std::size_t pieces = 0;
  EXPECT_TRUE(WriteDryRunText(info, [&](std::string_view piece) {
    // The piece is only a view, so its bytes are copied before the callback returns.
    got += piece;
    ++pieces;
    return true;
  }));
  EXPECT_GT(pieces, 4u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(DryRunText(info), want);
}

}  // namespace
}  // namespace executor
