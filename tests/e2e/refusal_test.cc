// skiffd's own refusals, answered with an error status before any handler
// runs, reach the user with skiffd's reason in the error text.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

TEST(Refusal, SkiffdsReasonIsInTheErrorOfTheCall) {
  testsupport::TempDir project;
  // A step line that makes the publish request larger than skiffd takes.
  std::ofstream(project.path() / "deploy.yml")
      << "project: p\nenvironments:\n  dev:\n    services:\n      api:\n"
         "        runtime: ombra-quon\n        version: 1.0.0\n        jobs:\n"
         "          build:\n            steps:\n              - run: echo "
      << std::string(17 << 20, 'x') << "\n";
  auto skiffd = testsupport::StartSkiffd(project.path(), {});
  ASSERT_TRUE(skiffd.ok()) << skiffd.error();
  const std::string port = std::to_string(skiffd->port);
  const std::string local = "http://127.0.0.1:" + port;

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // in place of the server's address
    std::string failed;                      // the line of the failure
  };
  const Case cases[] = {
      {{"build", "-e", "dev", "-s", "api"},
       {},
       "Failed: status code: 413 (Post \"" + local +
           "/api/deployment/publish\" answered \"HTTP/1.1 413 Payload Too Large\": skiffd "
           "accepts request bodies of at most 16777216 bytes)\n"},
      // Through skiffd as a proxy, the request is addressed to another host.
      {{"stop-deploy", "-e", "dev"},
       {{"SERVER_HOST", "deploy.example"}, {"SERVER_PORT", "80"}, {"DEBUG", "1"}, {"PROXY", local}},
       "Failed: status code: 403 (Post \"http://deploy.example:80/api/deployment/publish/stop\" "
       "answered \"HTTP/1.1 403 Forbidden\" through the proxy " +
           local + ": skiffd serves only requests addressed to 127.0.0.1:" + port +
           " or localhost:" + port + ")\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-u", "7", "-w", "ws"});
    testsupport::Spawn spawn = testsupport::SkiffctlAt(skiffd->port, project.path(), args);
    for (const auto& [name, value] : c.env) spawn.env[name] = value;
    auto got = testsupport::Run(spawn);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->exit_code, 1) << c.args[0];
    EXPECT_TRUE(got->out.ends_with(c.failed)) << got->out;
  }
  EXPECT_EQ(skiffd->process->Stop().exit_code, 0);
}

}  // namespace
