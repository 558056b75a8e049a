// A user's session: skiffd started on this machine, then skiffctl deploying,
// listing, stopping and destroying through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sample_config.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa". An empty part would count one more than the length of the text.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The project id of the start line of a publish.
std::string ProjectID(const std::string& out) {
  // The id is what stands between this mark and the next comma. Without the mark the result is an
  // empty string.
  const std::string mark = "部署工程ID：";
  const auto at = out.find(mark);
  if (at == std::string::npos) return "";
  const auto start = at + mark.size();
  // If no comma follows, the length becomes very large and substr stops at the end of the text, so
  // the rest of the output is returned.
  return out.substr(start, out.find(',', start) - start);
}

// The log lines of each service, in order, without the publish's own start
// and final lines; services interleave differently from run to run.
std::map<std::string, std::vector<std::string>> Lines(const std::string& out) {
  // The key is the tag without its closing bracket: "[ api ] end." is filed under "[ api". Callers
  // that look up a service must use that form.
  std::map<std::string, std::vector<std::string>> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // The last line may lack a newline; it then ends where the text ends.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // The prefix has 8 characters and is dropped only to find the service. "Failed: [ site ]
    // publish error." is filed under "[ site" but stored whole, so a comparison still notices a
    // lost prefix.
    const std::string body = line.starts_with("Failed: ") ? line.substr(8) : line;
    // The start and final lines of a publish carry no service tag and drop out here, which lets
    // the output of deploy be compared with that of logs.
    if (!body.starts_with("[ ")) continue;
    lines[body.substr(0, body.find(" ]"))].push_back(line);
  }
  return lines;
}

// Starting skiffd is left to each test because the arguments differ: none, --exec or --token. A
// test writes its configuration and starts skiffd before it calls Skiffctl, which needs port_.
class EndToEndTest : public ::testing::Test {
 protected:
  void StartSkiffd(const Args& args) {
    auto started = testsupport::StartSkiffd(project_.path(), args);
    // A failed assertion returns from this helper only, not from the test, and leaves skiffd_
    // null.
    ASSERT_TRUE(started.ok()) << started.error();
    skiffd_ = std::move(started->process);
    port_ = started->port;
  }

  // Adds a check to the tests that started skiffd: on SIGTERM it must exit by itself with status
  // 0, within the 20 seconds given to Stop. The pointer is null if the start failed.
  void TearDown() override {
    if (skiffd_) {
      EXPECT_EQ(skiffd_->Stop(SIGTERM, 20s).exit_code, 0);
    }
  }

  void WriteConfig(const std::string& text) { testsupport::WriteConfig(project_.path(), text); }

  // Runs the command to its end as user 7 in workspace ws, adding -c only for a cookie that is not
  // empty. A command that must be interrupted while it runs cannot go through here.
  testsupport::Outcome Skiffctl(Args args, const std::string& cookie = "") {
    const Args id = {"-u", "7", "-w", "ws"};
    args.insert(args.end(), id.begin(), id.end());
    if (!cookie.empty()) args.insert(args.end(), {"-c", cookie});
    testsupport::Spawn spawn = testsupport::SkiffctlAt(port_, project_.path(), std::move(args));
    spawn.limit = 120s;
    auto got = testsupport::Run(spawn);
    EXPECT_TRUE(got.ok()) << got.error();
    // If the process could not be run, the failure is already recorded, and an empty outcome lets
    // the caller's checks go on without reading a missing result.
    return got.ok() ? *got : testsupport::Outcome{};
  }

  testsupport::TempDir project_;
  // Declared after project_, so it is destroyed before the directory skiffd was started in.
  std::unique_ptr<testsupport::Process> skiffd_;
  int port_ = 0;
};

// The second command of site prints to standard error and then fails, so its third must not run.
// That matters only under --exec; in a preview the same text deploys without a failure. The
// variable greeting reaches the commands as GREETING.
const std::string kConfig = testsupport::SampleConfig{
    {R"(echo "$GREETING from api" && echo second line)"},
    {"echo building the site", "echo broken >&2 && false", "echo never runs"},
    {{"greeting", "hello"}}}.Text();

// Walks one publish through its life: deployed, read again by its id, listed, stopped and
// destroyed. The order matters, since the last listing expects the state that destroy leaves
// behind.
TEST_F(EndToEndTest, PreviewDeployThenListStopAndDestroy) {
  WriteConfig(kConfig);
  StartSkiffd({});
  auto deploy = Skiffctl({"deploy", "-e", "dev", "-s", "api,site"});
  EXPECT_EQ(deploy.exit_code, 0) << deploy.out << deploy.err;
  EXPECT_TRUE(deploy.out.starts_with("开始进行服务部署，部署工程ID：")) << deploy.out;
  // The two services run side by side, so either may end last, but the final line must come after
  // both.
  EXPECT_TRUE(deploy.out.ends_with("[ api ] end.\n服务部署运行完毕\n") ||
              deploy.out.ends_with("[ site ] end.\n服务部署运行完毕\n"))
      << deploy.out;
  EXPECT_EQ(Count(deploy.out, "[ api ] end.\n"), 1u);
  EXPECT_EQ(Count(deploy.out, "[ site ] end.\n"), 1u);
  // Preview shows each line as sent, variables in front of run steps.
  EXPECT_NE(deploy.out.find("GREETING=hello;echo \"$GREETING from api\""), std::string::npos)
      << deploy.out;
  EXPECT_TRUE(deploy.err.starts_with("skiffctl: 2 of 2 services finished in ")) << deploy.err;

  auto logs = Skiffctl({"logs", "-p", ProjectID(deploy.out), "-e", "dev", "-s", "api,site"});
  EXPECT_EQ(logs.exit_code, 0) << logs.out << logs.err;
  // Compared service by service, because the interleaving may differ between the two commands
  // while the order within a service may not.
  EXPECT_EQ(Lines(logs.out), Lines(deploy.out));
  EXPECT_TRUE(logs.err.starts_with("skiffctl: 2 of 2 services finished in ")) << logs.err;

  auto list = Skiffctl({"list"});
  EXPECT_EQ(list.exit_code, 0) << list.out;
  EXPECT_EQ(Count(list.out, "\"status\": \"deployed\""), 2u) << list.out;

  auto stop = Skiffctl({"stop-deploy", "-e", "dev"});
  EXPECT_EQ(stop.out, "stop publish success.\n");
  EXPECT_EQ(stop.exit_code, 0);

  auto destroy = Skiffctl({"destroy", "-e", "dev"});
  EXPECT_EQ(destroy.out, "destroy publish success.\n");
  EXPECT_EQ(destroy.exit_code, 0);

  auto after = Skiffctl({"list"});
  // Destroyed services stay in the list under another status, so the count is still 2.
  EXPECT_EQ(Count(after.out, "\"status\": \"undeploy\""), 2u) << after.out;
}

// The same configuration as in the preview, but now the commands run: site fails at its second
// line while api finishes, and one failed service is enough to make deploy exit with 1.
TEST_F(EndToEndTest, ExecModeRunsTheLinesAndAFailingLineEndsWithStatusOne) {
  WriteConfig(kConfig);
  std::filesystem::create_directories(project_.path() / "api");
  std::filesystem::create_directories(project_.path() / "site");
  StartSkiffd({"--exec"});
  auto deploy = Skiffctl({"deploy", "-e", "dev", "-s", "api,site"});
  EXPECT_EQ(deploy.exit_code, 1) << deploy.out << deploy.err;
  EXPECT_NE(deploy.out.find("[ api ] hello from api\n"), std::string::npos) << deploy.out;
  EXPECT_NE(deploy.out.find("[ api ] second line\n"), std::string::npos) << deploy.out;
  EXPECT_NE(deploy.out.find("[ site ] building the site\n"), std::string::npos) << deploy.out;
  EXPECT_NE(deploy.out.find("[ site ] broken\n"), std::string::npos) << deploy.out;
  EXPECT_NE(deploy.out.find("Failed: [ site ] publish error.\n"), std::string::npos) << deploy.out;
  EXPECT_EQ(deploy.out.find("never runs\n[ site ]"), std::string::npos) << deploy.out;
  // The failure must be put on site alone.
  EXPECT_EQ(deploy.out.find("Failed: [ api ]"), std::string::npos) << deploy.out;
  EXPECT_TRUE(deploy.out.ends_with("服务部署运行完毕\n")) << deploy.out;
  // Said once more where a person sees it, after the final line.
  EXPECT_TRUE(deploy.err.starts_with("skiffctl: 1 of 2 services reported a failed stage: site\n"))
      << deploy.err;

  // The same log again, by the project id of the start line.
  auto logs = Skiffctl({"logs", "-p", ProjectID(deploy.out), "-e", "dev", "-s", "api,site"});
  // Reading the log again must give the same verdict as following it live, so a script can rely on
  // the exit status of logs too.
  EXPECT_EQ(logs.exit_code, 1);
  EXPECT_EQ(Lines(logs.out), Lines(deploy.out));
  EXPECT_TRUE(logs.err.starts_with("skiffctl: 1 of 2 services reported a failed stage: site\n"))
      << logs.err;

  auto list = Skiffctl({"list"});
  EXPECT_NE(list.out.find("\"status\": \"deployFailed\""), std::string::npos) << list.out;
}

// One skiffd takes both deploys, so the cookie is the only thing that differs between the refusal
// and the success.
TEST_F(EndToEndTest, TheServiceRefusesAWrongTokenAndTheToolSaysWhy) {
  WriteConfig(kConfig);
  StartSkiffd({"--token", "s3cret"});
  auto refused = Skiffctl({"deploy", "-e", "dev", "-s", "api"}, "wrong");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.out.starts_with("execute steps in yml failed\nFailed: ")) << refused.out;
  // Neither the refused nor the accepted cookie may appear in what the tool prints on standard
  // output.
  EXPECT_EQ(refused.out.find("wrong"), std::string::npos) << "the cookie must not be shown";

  auto accepted = Skiffctl({"deploy", "-e", "dev", "-s", "api"}, "s3cret");
  EXPECT_EQ(accepted.exit_code, 0) << accepted.out;
  EXPECT_EQ(accepted.out.find("s3cret"), std::string::npos);
}

// Ctrl-C or SIGTERM while the logs are followed ends skiffctl at once, by
// that signal, and says on standard error that the publish goes on and how
// to stop it or follow it again, with what chose the server and the file;
// the commands, run as printed in a fresh shell, do what they say.
TEST_F(EndToEndTest, InterruptedFollowSaysWhatGoesOnAndItsCommandsRunAsPrinted) {
  std::filesystem::create_directories(project_.path() / "conf");
  // The file lies in a subdirectory so that the printed commands have to repeat -f. The line of
  // api reports "started" before it sleeps, which gives the test a moment when the publish is
  // surely running; the sleeps keep it running after the interrupt.
  std::ofstream(project_.path() / "conf" / "deploy.yml") << R"(project: shop
environments:
  dev:
    services:
      api:
        runtime: ombra-quon
        version: 1.0.0
        workdir: api
        jobs:
          deploy:
            steps:
              - run: echo started && sleep 2 && echo done
      web:
        runtime: ombra-quon
        version: 1.0.0
        workdir: web
        jobs:
          deploy:
            steps:
              - run: sleep 2 && echo web done
      db:
        runtime: ombra-quon
        version: 1.0.0
        workdir: db
        jobs:
          deploy:
            steps:
              - run: sleep 2 && echo db done
)";
  for (const char* dir : {"api", "web", "db"}) {
    std::filesystem::create_directories(project_.path() / dir);
  }
  StartSkiffd({"--exec"});
  // A shell with nothing of this one's environment: skiffctl on its PATH.
  auto fresh = [&](const std::string& line) {
    // The environment holds just PATH and HOME, so the server settings must come from the printed
    // line itself. The directory is the project's, because the file in that line is a relative
    // path.
    testsupport::Spawn spawn;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", line};
    spawn.env = {
        {"PATH", std::filesystem::path(testsupport::SkiffctlPath()).parent_path().string() +
                     ":/usr/bin:/bin"},
        {"HOME", project_.path().string()}};
    spawn.dir = project_.path();
    auto got = testsupport::Run(spawn);
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : testsupport::Outcome{};
  };
  const std::string where =
      "SERVER_HOST=127.0.0.1 SERVER_PORT=" + std::to_string(port_) + " SERVER_USE_SSL=0 ";
  // Each signal gets a publish of its own. After SIGINT the printed follow command is run to the
  // end of the log, so that publish is over before the SIGTERM round starts the next one and tries
  // the stop command.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const testsupport::Spawn spawn =
        testsupport::SkiffctlAt(port_, project_.path(),
                                {"deploy", "-f", "conf/deploy.yml", "-e", "dev", "-s", "api,web,db",
                                 "-u", "7", "-w", "ws"});
    // Started without waiting for its end, so that the signal can be sent while skiffctl follows
    // the log.
    auto deploy = testsupport::Process::Start(spawn);
    ASSERT_TRUE(deploy.ok()) << deploy.error();
    // By now the start line with the project id has been printed and api is in its sleep, so the
    // signal arrives in the middle of the follow.
    ASSERT_TRUE((*deploy)->WaitForOutput("[ api ] started\n", 30s)) << (*deploy)->Out();
    // A process that ignored the signal would be killed after the grace
    // time and report SIGKILL instead.
    const auto ended = (*deploy)->Stop(sig, 10s);
    // The process must be reported as ended by the signal it was sent, not as having exited with a
    // status of its own.
    EXPECT_EQ(ended.signal, sig) << ended.out << ended.err;
    EXPECT_EQ(ended.out.find("服务部署运行完毕"), std::string::npos) << ended.out;
    const std::string id = ProjectID(ended.out);
    const std::string stop = where + "skiffctl stop-deploy -e dev -f conf/deploy.yml -u 7 -w ws";
    const std::string follow =
        where + "skiffctl logs -p " + id + " -e dev -s api,web,db -f conf/deploy.yml -u 7 -w ws";
    // Compared in full: any change of wording, spacing or option order in the message has to be
    // made here as well.
    EXPECT_EQ(ended.err,
              "skiffctl: interrupted; the publish goes on in the Deploy service.\n"
              "  stop it:           " +
                  stop + "\n  follow it again:   " + follow + "\n");

    if (sig == SIGTERM) {
      auto stopped = fresh(stop);
      EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
      continue;
    }
    // The log of the publish, to its end.
    auto logs = fresh(follow);
    EXPECT_EQ(logs.exit_code, 0) << logs.out << logs.err;
    // Copies the lines, since the map is a temporary that is gone after this statement.
    const auto api = Lines(logs.out)["[ api"];
    // Guards the next check: with fewer than three lines, end() - 3 would point before the start
    // of the vector.
    ASSERT_GE(api.size(), 3u) << logs.out;
    // Only the last three lines are fixed; lines before them are allowed.
    EXPECT_EQ(std::vector<std::string>(api.end() - 3, api.end()),
              (std::vector<std::string>{"[ api ] started", "[ api ] done", "[ api ] end."}));
    EXPECT_NE(logs.out.find("[ db ] db done\n"), std::string::npos) << logs.out;
    // Unlike deploy, logs prints neither the start line nor the final line of a publish.
    EXPECT_EQ(logs.out.find("开始进行服务部署"), std::string::npos) << logs.out;
    EXPECT_EQ(logs.out.find("服务部署运行完毕"), std::string::npos) << logs.out;
  }
}

TEST_F(EndToEndTest, LogsRefusesAMissingOptionOrAProjectIdThatIsNoNumber) {
  WriteConfig(kConfig);
  StartSkiffd({});
  // Both missing options are named in one message, so a person need not find them one at a time.
  auto missing = Skiffctl({"logs", "-e", "dev"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.err.starts_with(
      "Error: required flag(s) \"project-id\", \"services\" not set\nUsage:\n  skiffctl logs"))
      << missing.err;
  EXPECT_EQ(missing.out, "");

  // "12x" starts with digits but is refused as a whole. This error is reported on standard output
  // as a "Failed: " line, where a missing option is reported on standard error with the usage.
  auto word = Skiffctl({"logs", "-p", "12x", "-e", "dev", "-s", "api"});
  EXPECT_EQ(word.exit_code, 1);
  EXPECT_TRUE(word.out.starts_with("Failed: invalid project id \"12x\"")) << word.out;

  // A publish the service does not know: its refusal ends the log, and
  // that is a failure, not a log that happened to be empty.
  auto unknown = Skiffctl({"logs", "-p", "999", "-e", "dev", "-s", "api"});
  EXPECT_EQ(unknown.exit_code, 1);
  // The refusal is shown as a log line of the service and is still followed by its end line.
  EXPECT_EQ(unknown.out, "[ api ] get error, err: project 999 is unknown\n[ api ] end.\n");
  EXPECT_TRUE(unknown.err.starts_with(
      "skiffctl: 1 of 1 services failed: api (its log ended by an error)\n"))
      << unknown.err;
}

}  // namespace
