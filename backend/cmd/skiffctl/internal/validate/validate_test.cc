/*
 * Runs configuration texts through Check and Report and compares the whole printed report with the
 * expected one, so wording, places, order and totals are all pinned. Two tests walk a table of
 * cases: the first leaves the selection empty and varies the text, the second keeps one text and
 * varies the selection. The last test reads a real example file from the source tree and expects
 * it to give no finding. The tests share no state; what they have in common is the case type and
 * one helper.
 */
#include "cmd/skiffctl/internal/validate/validate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace validate {
namespace {

// One table row, filled by position, so the order of the fields matters to every initializer
// below.
struct Case {
  const char* name;
  std::string text;
  Selection selection;
  // Compared as one string: the order of the findings, the closing count line and its newline must
  // match too.
  std::string report;  // without the file name in front of each line
};

// The report with "f.yml" as the file, so that each expectation reads as
// the user sees it.
std::string Checked(const std::string& text, const Selection& selection) {
  // Check takes its text by value, so it gets a copy here and the caller's text stays whole for
  // further cases.
  return Report("f.yml", Check(text, selection));
}

TEST(ValidateTest, ReportsEveryFindingAtItsPlace) {
  const std::vector<Case> cases = {
      {"clean",
       R"(project: p
environments:
  dev:
    services:
      api:
        version: "1.0"
        jobs:
          deploy: {steps: [{run: make}]}
)",
       {},
       "0 errors, 0 warnings\n"},
      {"empty file", "", {}, "0 errors, 0 warnings\n"},
      {"not YAML",
       "a: [1\n",
       {},
       "f.yml:2:1: error: flow sequence without a closing bracket\n"
       "1 errors, 0 warnings\n"},
      {"not a mapping",
       "- a\n",
       {},
       "f.yml:1:1: error: the document is a list, not a mapping\n"
       "1 errors, 0 warnings\n"},
      {"dotted keys are levels",
       R"(environments.dev.services.api.jobs.deploy.steps:
  - run: make
services.api: x
)",
       {},
       "f.yml:3:1: warning: unknown key \"services\" in the file is ignored\n"
       "0 errors, 1 warnings\n"},
      {"one of every finding",
       R"(Variables:
  my var: x
  ok-name: y
  port: 010
environmnets: {dev: {isDev: true}}
environments:
  dev:
    isDev: yes
    Description: a
    description: b
    services:
      api:
        version: 1.0
        runtime: true
        jobs:
          deploy:
            stesp:
              - run: echo
          build:
            needs: missing
            steps:
              - Run: echo
              - run: 123
      web:
        version: 0x1F
        jobs:
          deploy:
            needs: deploy
            steps:
              - action: ombra-actions/tackra-quon-docker-deploy-task@v1
                with: {dockerContext: 1.5, dockerfile: Dockerfile}
      Bad-Svc:
        jobs:
          deploy:
            steps:
              - action: nope
)",
       {},
       "f.yml:2:3: error: variable name \"my var\" cannot be used: a blank, a control character "
       "or a character the shell treats specially would change what every run line does\n"
       "f.yml:3:3: warning: variable name \"ok-name\" becomes OK-NAME, which is no shell variable "
       "name ([A-Z_][A-Z0-9_]*): the shell takes OK-NAME=... for a command, not an assignment\n"
       "f.yml:4:9: warning: \"010\" is read as a number and becomes \"8\"; quote it to keep it "
       "as written\n"
       "f.yml:5:1: warning: unknown key \"environmnets\" in the file is ignored; did you mean "
       "\"environments\"?\n"
       "f.yml:8:12: error: environments.dev.isdev: expected a boolean, got text \"yes\"\n"
       "f.yml:9:5: warning: key \"Description\" is dropped: \"description\" later in the same "
       "mapping differs from it only in letter case\n"
       "f.yml:13:18: warning: \"1.0\" is read as a number and becomes \"1\"; quote it to keep it "
       "as written\n"
       "f.yml:14:18: warning: \"true\" is read as a boolean and becomes \"1\"; quote it to keep "
       "it as written\n"
       "f.yml:16:11: error: job deploy of service api resolves to no step: a publish of it would "
       "run nothing\n"
       "f.yml:17:13: warning: unknown key \"stesp\" in a job is ignored; did you mean "
       "\"steps\"?\n"
       "f.yml:20:20: error: job missing not found\n"
       "f.yml:22:17: warning: unknown key \"Run\" in a step is ignored; did you mean \"run\"? "
       "(keys of a step are read only as spelled)\n"
       "f.yml:23:22: error: invalid Run: 123\n"
       "f.yml:25:18: warning: \"0x1F\" is read as a number and becomes \"31\"; quote it to keep "
       "it as written\n"
       "f.yml:28:20: error: job deploy needs itself through deploy -> deploy\n"
       "f.yml:30:17: error: get zorb action step failed: docker context is required.\n"
       "f.yml:31:39: warning: \"1.5\" is read as a number, and actions take only text: it "
       "counts as missing; quote it\n"
       "f.yml:32:7: error: service name \"bad-svc\" is invalid: a name is a lowercase "
       "letter, then lowercase letters, digits and underscores\n"
       "f.yml:36:17: error: get zorb action step failed: unsupport action type: nope\n"
       "9 errors, 10 warnings\n"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    EXPECT_EQ(Checked(c.text, c.selection), c.report) << c.name;
  }
}

TEST(ValidateTest, TheSelectionNarrowsWhatABuildOrDeployWouldMeet) {
  // Holds a fault in a build job, one in a second service and one in an environment name, so each
  // part of a selection has something to leave out.
  const std::string text = R"(environments:
  dev:
    services:
      api:
        jobs:
          build: {steps: [{run: 1}]}
          deploy: {steps: [{run: make}]}
      web:
        jobs:
          deploy: {steps: [{run: 2}]}
  prod-eu:
    services:
      api:
        jobs:
          deploy: {steps: [{run: make}]}
)";
  // Dev, api and deploy together avoid all three faults. A missing name is reported at what should
  // hold it: service zz at the services key (3:5), job test at the api key (4:7). The latter
  // appears once although api is given twice.
  const std::vector<Case> cases = {
      {"everything",
       text,
       {},
       "f.yml:6:33: error: invalid Run: 1\n"
       "f.yml:10:34: error: invalid Run: 2\n"
       "f.yml:11:3: error: environment name \"prod-eu\" is invalid: a name is a lowercase "
       "letter, then lowercase letters, digits and underscores\n"
       "3 errors, 0 warnings\n"},
      {"one job of one service", text, {"dev", {"api"}, "deploy"}, "0 errors, 0 warnings\n"},
      {"missing names",
       text,
       {"dev", {"api", "api", "zz"}, "test"},
       "f.yml:3:5: error: service \"zz\" not found in environment dev\n"
       "f.yml:4:7: error: job \"test\" not found in service api\n"
       "f.yml:4:7: error: service \"api\" is given twice in --services\n"
       "3 errors, 0 warnings\n"},
      {"missing environment",
       text,
       {"qa", {}, ""},
       "f.yml:1:1: error: environment \"qa\" not found\n1 errors, 0 warnings\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Checked(c.text, c.selection), c.report) << c.name;
  }
}

TEST(ValidateTest, TheDemoProjectIsClean) {
  std::ifstream in(std::string(SKIFF_SOURCE_DIR) + "/examples/demo/deploy.yml");
  // Must stop the test: an unopened file would leave the text empty, and an empty text also
  // reports "0 errors, 0 warnings".
  ASSERT_TRUE(in) << "examples/demo/deploy.yml";
  std::stringstream text;
  text << in.rdbuf();
  // The empty selection covers every environment and service of the example, and a mere warning
  // fails the test as well.
  EXPECT_EQ(Checked(text.str(), {}), "0 errors, 0 warnings\n");
}

}  // namespace
}  // namespace validate
