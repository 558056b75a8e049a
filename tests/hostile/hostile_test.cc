// skiffctl where the network and the terminal misbehave: answers that never
// end, a service that cannot be reached, and output that cannot be written.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_service.h"
#include "support/process.h"
#include "support/sample_config.h"

namespace {

using Args = std::vector<std::string>;

constexpr const char* kConfig = R"(project: shop
environments:
  dev:
    services:
      web:
        runtime: ombra-zorb
        jobs:
          deploy:
            steps:
              - run: make
      api: {runtime: ombra-quon}
)";

constexpr const char* kPublish = "/api/deployment/publish";
constexpr const char* kPipeline = "/api/deployment/pipeline/status";
constexpr const char* kZorb = "/api/deployment/zorb/status";
constexpr const char* kQuon = "/api/deployment/quon/status";
constexpr const char* kStop = "/api/deployment/publish/stop";
constexpr const char* kDestroy = "/api/deployment/publish/destroy";
constexpr const char* kPoll = "/api/deployment/publish/logs";

// A Deploy service that answers every path sensibly but one, whose answer is
// a 200 whose body never ends (no length, sent as fast as it is read).
void ServeAllButOneEndlessly(testsupport::FakeService& service, const std::string& endless) {
  const std::pair<const char*, const char*> answers[] = {
      {kPublish, R"({"header":{"code":0},"project_id":"12","build_id":"b-1"})"},
      {kPipeline, R"({"status":"DeployQueued"})"},
      {kZorb, R"({"status":2})"},
      {kQuon, R"({"service_status":{"status":"Running"}})"},
      {kStop, R"({"data":{"header":{"code":0}}})"},
      {kDestroy, R"({"data":{"header":{"code":0}}})"},
      {kPoll, R"({"publish_logs":[{"stage_id":1,"item":{"has_next":false}}]})"},
  };
  for (const auto& [path, json] : answers) service.Answer("POST", path, {200, json});
  service.Route("POST", endless, [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string block(1 << 16, ' ');
      return sink.write(block.data(), block.size());
    });
  });
  // One event over the stream's limit sends the log to polling at once.
  service.Answer("GET", std::string(kPoll) + "/sse",
                 {200, "data: " + std::string(70000, 'x') + "\n\n", {}, "text/event-stream"});
}

testsupport::Outcome RunIn(const std::string& program, const Args& args,
                           std::map<std::string, std::string> env) {
  testsupport::TempDir dir;
  testsupport::WriteConfig(dir.path(), kConfig);
  testsupport::Spawn spawn;
  spawn.program = program;
  spawn.args = args;
  spawn.env = std::move(env);
  spawn.dir = dir.path();
  spawn.limit = std::chrono::seconds(60);  // a hang guard, not a measure
  auto got = testsupport::Run(spawn);
  EXPECT_TRUE(got.ok()) << got.error();
  return got.ok() ? *got : testsupport::Outcome{};
}

// An answer that never ends fails the request at the limit, on every path
// the tool reads, and the tool's memory stays near the limit: without one
// it grows as fast as the sender sends.
TEST(HostileTest, EndlessBodyEndsAtTheLimitOnEveryPath) {
  const Args id = {"-u", "1", "-w", "ws"};
  const struct {
    const char* path;
    Args args;
  } cases[] = {
      {kPublish, {"deploy", "-e", "dev", "-s", "web"}},
      {kPoll, {"deploy", "-e", "dev", "-s", "web"}},
      {kPipeline, {"list"}},
      {kZorb, {"list"}},
      {kQuon, {"list"}},
      {kStop, {"stop-deploy", "-e", "dev"}},
      {kDestroy, {"destroy", "-e", "dev"}},
  };
  // The limit, what a run of the tool needs besides, and room for the
  // allocator; far below what an unbounded read reaches before the
  // request's own time limit.
  // Sanitizers multiply what a process holds (shadow memory, quarantine).
#if defined(__SANITIZE_THREAD__)
  constexpr long kBoundKiB = 1024 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr long kBoundKiB = 448 * 1024;
#else
  constexpr long kBoundKiB = (64 + 96) * 1024;
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testsupport::FakeService service;
    ServeAllButOneEndlessly(service, c.path);
    Args args = c.args;
    args.insert(args.end(), id.begin(), id.end());
    auto got = RunIn(testsupport::SkiffctlPath(), args, service.Env());
    ASSERT_FALSE(got.timed_out);
    // The list report carries the message as a JSON string, quotes escaped.
    std::string out = got.out;
    std::erase(out, '\\');
    EXPECT_NE(out.find(std::string(c.path) + "\": response body larger than the limit of 64 MiB"),
              std::string::npos)
        << got.out;
    EXPECT_LT(got.max_rss_kib, kBoundKiB);
  }
}

// A refused connection: the failure on standard output as always, and one
// line on standard error that says where the tool looked and what chooses
// that.
TEST(HostileTest, UnreachableServiceGetsAHintOnStandardError) {
  const std::map<std::string, std::string> env = {
      {"SERVER_HOST", "127.0.0.1"}, {"SERVER_PORT", "1"}, {"SERVER_USE_SSL", "0"}};
  const std::string hint =
      "skiffctl: could not connect to the Deploy service at http://127.0.0.1:1; "
      "USE_LOCAL_SERVER, SERVER_HOST, SERVER_PORT and SERVER_USE_SSL choose where it is\n";
  const struct {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"stop-deploy", "-e", "dev", "-u", "1", "-w", "ws"}, 1, hint},
      {{"list", "-u", "1", "-w", "ws"}, 0, hint},
      {{"info"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto got = RunIn(testsupport::SkiffctlPath(), c.args, env);
    EXPECT_EQ(got.exit_code, c.status);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out.find("skiffctl: could not connect"), std::string::npos);
  }
}

// Output that cannot be written is a failure said on standard error; a
// reader that went away ends the command quietly.
TEST(HostileTest, StandardOutputThatCannotBeWritten) {
  const struct {
    std::string script;
    int status;  // -1: either way
    std::string err;
  } cases[] = {
      {"exec \"$0\" version >/dev/full", 1,
       "skiffctl: cannot write to standard output: No space left on device\n"},
      {"exec \"$0\" --help >/dev/full", 1,
       "skiffctl: cannot write to standard output: No space left on device\n"},
      {"\"$0\" --help | true", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto got = RunIn("/bin/sh", {"-c", c.script, testsupport::SkiffctlPath()}, {});
    if (c.status >= 0) {
      EXPECT_EQ(got.exit_code, c.status);
    }
    EXPECT_EQ(got.err, c.err);
  }
}

}  // namespace
