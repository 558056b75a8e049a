// The mistakes people make in a deploy configuration, each as `validate`
// reports it and as a refused deploy tells where it is (standard error) while
// its "Failed: " line stays as it always was (standard output).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using Args = std::vector<std::string>;

// One row of the table: a configuration and the exact texts that validate and deploy must print
// for it. The comparisons are for equality, so blanks at the end of an expected line count too.
struct Mistake {
  // Appears in the trace of a failed check, and is the quickest way to find the row.
  const char* name;
  std::string config;
  Args deploy;           // after "deploy -u 7 -w ws"
  std::string validate;  // validate's report for the environment dev
  // Empty means that the deploy is not tried for this row, and told is then not looked at either.
  std::string failed;    // deploy's standard output
  // Names the place first, then the service, and the job and step where they apply, before the
  // reason.
  std::string told;      // deploy's standard error
};

const std::string kHead = "project: shop\nenvironments:\n  dev:\n    services:\n";

// Nothing is sent in any of these: each is refused before the publish.
testsupport::Outcome Skiffctl(const testsupport::TempDir& dir, Args args) {
  // No test here starts skiffd, so the port is a mere placeholder: a command that passed its own
  // checks would find no service of ours to answer.
  auto got = testsupport::Run(testsupport::SkiffctlAt(9, dir.path(), std::move(args)));
  EXPECT_TRUE(got.ok()) << got.error();
  // A process that could not be run is recorded as a failure above, and the empty outcome then
  // fails the caller's comparisons instead of stopping the program.
  return got.ok() ? *got : testsupport::Outcome{};
}

// A deploy as user 7 in workspace ws with flags after those is refused: its
// "Failed: " line on standard output, where it went wrong on standard error.
void ExpectRefusedDeploy(const testsupport::TempDir& dir, const Args& flags,
                         const std::string& failed, const std::string& told) {
  // The identity is complete, so the refusal must come from the configuration or the flags under
  // test.
  Args args = {"deploy", "-u", "7", "-w", "ws"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto got = Skiffctl(dir, std::move(args));
  EXPECT_EQ(got.out, failed);
  EXPECT_EQ(got.err, told);
  EXPECT_EQ(got.exit_code, 1);
}

// Each row gets one configuration and two commands: validate must report the mistake with its
// position, and deploy must refuse it with the matching place on standard error.
TEST(MistakesTest, EachIsFoundByValidateAndPlacedByDeploy) {
  // Lines and columns count from 1. In the first row the action is the sixth line after the four
  // of kHead, and 16 characters stand before its key: 10:17. A wrong value is placed at the value
  // itself, as "biuld" at 8:20. An empty job changes the "Failed: " line, depending on whether
  // other jobs remain: the job is not found, or the whole environment is not. The text on standard
  // error is the same for both, since it names the cause.
  const std::vector<Mistake> mistakes = {
      {"an action argument misspelt",
       kHead + R"(      api:
        jobs:
          deploy:
            steps:
              - run: make
              - action: ombra-actions/tackra-quon-docker-deploy-task@v1
                with:
                  context: .
                  dockerfile: Dockerfile
)",
       {"-e", "dev", "-s", "api"},
       "deploy.yml:10:17: error: get zorb action step failed: docker context is required.\n"
       "deploy.yml:12:19: warning: unknown argument \"context\" of action "
       "ombra-actions/tackra-quon-docker-deploy-task@v1 is ignored; did you mean "
       "\"dockerContext\"?\n"
       "1 errors, 1 warnings\n",
       "execute steps in yml failed\n"
       "Failed: get zorb action step failed: docker context is required.  \n",
       "skiffctl: deploy.yml:10:17: service api, job deploy, step 2: get zorb action step failed: "
       "docker context is required.\n"},
      {"a job with nothing under it",
       kHead + "      api:\n        jobs:\n          deploy:\n          build:\n            steps: "
               "[{run: make}]\n",
       {"-e", "dev", "-s", "api"},
       "deploy.yml:7:11: error: job \"deploy\" of service api is empty, so the service has no job "
       "deploy for the reader; give it steps\n"
       "1 errors, 0 warnings\n",
       "Failed: job deploy not found in service [api]\n",
       "skiffctl: deploy.yml:7:11: service api, job deploy: job \"deploy\" of service api is "
       "empty, so the service has no job deploy for the reader; give it steps\n"},
      {"the only job empty: the whole environment goes",
       kHead + "      api:\n        jobs:\n          deploy:\n",
       {"-e", "dev", "-s", "api"},
       "deploy.yml:7:11: error: job \"deploy\" of service api is empty, so the service has no job "
       "deploy for the reader; give it steps\n"
       "1 errors, 0 warnings\n",
       "Failed: environment dev not found\n",
       "skiffctl: deploy.yml:7:11: service api, job deploy: job \"deploy\" of service api is "
       "empty, so the service has no job deploy for the reader; give it steps\n"},
      {"jobs indented as a service",
       kHead + R"(      api:
        runtime: ombra-quon
      jobs:
        deploy:
          steps:
            - run: make
)",
       {"-e", "dev", "-s", "api"},
       "deploy.yml:5:7: error: service \"api\" of environment dev has no jobs: a build or deploy "
       "of it fails\n"
       "deploy.yml:7:7: error: service \"jobs\" of environment dev has none of the keys of a "
       "service (runtime, version, workdir, jobs): is a level of the file indented wrong?\n"
       "deploy.yml:8:9: warning: unknown key \"deploy\" in a service is ignored\n"
       "2 errors, 1 warnings\n",
       "Failed: job deploy not found in service [api]\n",
       "skiffctl: deploy.yml:5:7: service api: service \"api\" of environment dev has no jobs: a "
       "build or deploy of it fails\n"},
      {"an empty list of steps",
       kHead + "      api:\n        jobs:\n          deploy:\n            steps: []\n",
       {"-e", "dev", "-s", "api"},
       "deploy.yml:8:13: error: job deploy of service api has an empty list of steps: it runs "
       "nothing\n"
       "1 errors, 0 warnings\n",
       // The run itself has no rule against it: the publish is refused by
       // the service, out of reach of this test.
       "",
       ""},
      {"a name against the rule",
       kHead +
           "      my-api:\n        jobs:\n          deploy:\n            steps: [{run: make}]\n",
       {"-e", "dev", "-s", "my-api"},
       "deploy.yml:5:7: error: service name \"my-api\" is invalid: a name is a lowercase letter, "
       "then lowercase letters, digits and underscores\n"
       "1 errors, 0 warnings\n",
       "Failed: service is invalid, only lowercase letters and numbers are allowed. \n",
       "skiffctl: deploy.yml:5:7: service my-api: service name \"my-api\" is invalid: a name is a "
       "lowercase letter, then lowercase letters, digits and underscores\n"},
      {"a needs that names no job",
       kHead + "      api:\n        jobs:\n          deploy:\n            needs: biuld\n"
               "            steps: [{run: make}]\n",
       {"-e", "dev", "-s", "api"},
       "deploy.yml:8:20: error: job biuld not found\n"
       "1 errors, 0 warnings\n",
       "get steps in yml failed\nFailed: job biuld not found\n",
       "skiffctl: deploy.yml:8:20: service api, job deploy: job biuld not found\n"},
      {"the repository form of the chart action",
       kHead + R"(      api:
        jobs:
          deploy:
            steps:
              - action: ombra-actions/tackra-quon-multi-helm-deploy-task@v1
                with:
                  chart: app
                  repository: https://charts.example
                  release: stable/app
)",
       {"-e", "dev", "-s", "api"},
       "deploy.yml:9:17: error: get zorb action step failed: chart repository credential is "
       "required\n"
       "deploy.yml:13:28: warning: with repository and release the release line is \"helm3 "
       "upgrade --install charts stable/app\": the chart tool reads \"charts\" as the release name "
       "and \"stable/app\" as the chart, so every service released this way is the release "
       "\"charts\"\n"
       "1 errors, 1 warnings\n",
       "execute steps in yml failed\n"
       "Failed: get zorb action step failed: chart repository credential is required \n",
       "skiffctl: deploy.yml:9:17: service api, job deploy, step 1: get zorb action step failed: "
       "chart repository credential is required\n"},
  };
  for (const Mistake& m : mistakes) {
    SCOPED_TRACE(m.name);
    // A new directory for each row, so no configuration is left over from the row before.
    testsupport::TempDir dir;
    std::ofstream(dir.path() / "deploy.yml") << m.config;
    // Limited to dev, the one environment these configurations have.
    auto checked = Skiffctl(dir, {"validate", "-e", "dev"});
    EXPECT_EQ(checked.out, m.validate);
    // Each row holds at least one error, so validate exits with 1 even without --strict.
    EXPECT_EQ(checked.exit_code, 1);
    // Skips the row whose empty list of steps is reported by validate but not refused by deploy on
    // its own.
    if (!m.failed.empty()) ExpectRefusedDeploy(dir, m.deploy, m.failed, m.told);
  }
}

// A name that is not there: the closest one within two edits, and the names
// that exist; no name at all: the names to choose from.
TEST(MistakesTest, AMissingOrUnknownNameGetsTheNamesThatExist) {
  // One file serves all the cases. Its two environments differ in their services, so a list of
  // names taken from the wrong environment would show: worker exists in dev alone.
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "deploy.yml")
      << kHead
      << "      api: {jobs: {deploy: {steps: [{run: make}]}}}\n"
         "      worker: {jobs: {deploy: {steps: [{run: make}]}}}\n"
         "  prod:\n    services:\n      api: {jobs: {deploy: {steps: [{run: make}]}}}\n";
  // The arguments come after the identity; failed and told are standard output and standard error,
  // compared in full.
  struct Case {
    Args args;
    std::string failed;
    std::string told;
  };
  // "deb" is one edit from "dev", and "wroker" two from "worker", so both get a suggestion. "db"
  // is three edits from "api" and further from "worker", so it gets none. The "Failed: " line
  // repeats the whole request, api included, while standard error names just the services that are
  // missing. The list of existing names comes once, after the last of them.
  const std::vector<Case> cases = {
      {{"-s", "api"},
       "Failed: environment is required\n",
       "skiffctl: choose one with -e; the environments of deploy.yml: dev, prod\n"},
      {{"-e", "dev"},
       "Failed: service is required\n",
       "skiffctl: choose them with -s, comma-separated; the services of environment dev: api, "
       "worker\n"},
      {{"-e", "deb", "-s", "api"},
       "Failed: environment deb not found\n",
       "skiffctl: no environment \"deb\" in deploy.yml; did you mean \"dev\"?\n"
       "skiffctl: the environments of deploy.yml: dev, prod\n"},
      {{"-e", "dev", "-s", "api,wroker,db"},
       "Failed: service [api wroker db] not found in environment dev\n",
       "skiffctl: no service \"wroker\" in environment dev; did you mean \"worker\"?\n"
       "skiffctl: no service \"db\" in environment dev\n"
       "skiffctl: the services of environment dev: api, worker\n"},
  };
  for (const Case& c : cases) {
    // Uses the first argument as the label, so a case must have at least one.
    SCOPED_TRACE(c.args[0]);
    ExpectRefusedDeploy(dir, c.args, c.failed, c.told);
  }
}

// Warnings alone pass, unless the check is asked to be strict.
TEST(MistakesTest, StrictValidateFailsOnAWarning) {
  // The same file is checked twice, with and without --strict, so the flag is the only difference.
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "deploy.yml")
      << kHead
      << "      api:\n        version: 1.10\n        jobs: {deploy: {steps: [{run: make}]}}\n";
  const std::string report =
      "deploy.yml:6:18: warning: \"1.10\" is read as a number and becomes \"1.1\"; quote it to "
      "keep it as written\n0 errors, 1 warnings\n";
  // Without -e the check needs no environment to be chosen.
  auto lenient = Skiffctl(dir, {"validate"});
  EXPECT_EQ(lenient.out, report);
  EXPECT_EQ(lenient.exit_code, 0);
  auto strict = Skiffctl(dir, {"validate", "--strict"});
  // Being strict changes the exit status and not the report: the finding is still counted as a
  // warning, with 0 errors, yet the command exits with 1.
  EXPECT_EQ(strict.out, report);
  EXPECT_EQ(strict.exit_code, 1);
}

}  // namespace
