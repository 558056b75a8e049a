/*
 * Runs the start-up selection once per table row and checks the URL, the host and the transport
 * flag that come out. A row sets its variables, calls InitEndpoint and reads the shared settings
 * back through the accessors. This works because InitEndpoint resets the settings on each call.
 */
#include "internal/client/mix/deploy/endpoint.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/client/mix/deploy/test_support.h"

namespace deploy {
namespace {

TEST(Endpoint, StartUpSelectionFromTheEnvironment) {
  struct Case {
    // Keys compare as pointers, not as text, which is enough because no row names a variable
    // twice.
    std::map<const char*, std::string> env;
    std::string url;  // of "/api/deployment/publish"
    std::string host = "127.0.0.1";
  };
  // The rows with a bad port turn TLS off, since an https URL leaves the port out and would hide
  // which one was kept.
  const Case cases[] = {
      {{}, "https://127.0.0.1/api/deployment/publish"},
      {{{"USE_LOCAL_SERVER", "1"},
        {"SERVER_HOST", "deploy.example"},
        {"SERVER_PORT", "8080"},
        {"SERVER_USE_SSL", "true"}},
       "http://127.0.0.1:25012/api/deployment/publish"},
      {{{"USE_LOCAL_SERVER", "yes"}}, "https://127.0.0.1/api/deployment/publish"},
      {{{"USE_LOCAL_SERVER", " 1"}}, "https://127.0.0.1/api/deployment/publish"},
      {{{"USE_LOCAL_SERVER", "false"}, {"SERVER_HOST", "deploy.example"}},
       "https://deploy.example/api/deployment/publish",
       "deploy.example"},
      {{{"SERVER_USE_SSL", "0"}, {"SERVER_PORT", "8080"}, {"SERVER_HOST", "deploy.example"}},
       "http://deploy.example:8080/api/deployment/publish",
       "deploy.example"},
      {{{"SERVER_PORT", "8080"}}, "https://127.0.0.1/api/deployment/publish"},
      {{{"SERVER_USE_SSL", "F"}, {"SERVER_PORT", "80a"}},
       "http://127.0.0.1:80/api/deployment/publish"},
      {{{"SERVER_USE_SSL", "False"}, {"SERVER_PORT", "8 0"}},
       "http://127.0.0.1:80/api/deployment/publish"},
      {{{"SERVER_USE_SSL", "FALSE"}, {"SERVER_PORT", "99999999999999999999"}},
       "http://127.0.0.1:80/api/deployment/publish"},
      // The text itself is kept, not a normalised number.
      {{{"SERVER_USE_SSL", "f"}, {"SERVER_PORT", "+0081"}},
       "http://127.0.0.1:+0081/api/deployment/publish"},
      {{{"SERVER_USE_SSL", "0"}, {"SERVER_PORT", "-1"}},
       "http://127.0.0.1:-1/api/deployment/publish"},
      {{{"SERVER_USE_SSL", "no"}, {"SERVER_PORT", "8080"}},
       "https://127.0.0.1/api/deployment/publish"},
      {{{"SERVER_USE_SSL", "false "}}, "https://127.0.0.1/api/deployment/publish"},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    std::string trace;
    for (const auto& [name, value] : c.env) {
      env.Set(name, value);
      trace += std::string(name) + "=" + value + " ";
    }
    // The rows have no labels, so a failure below is identified by the variables it ran with.
    SCOPED_TRACE(trace);
    InitEndpoint();
    EXPECT_EQ(defaultMode().httpURL("/api/deployment/publish"), c.url);
    EXPECT_EQ(ServerHost(), c.host);
    EXPECT_FALSE(defaultMode().GRPC);
  }
  // The settings outlive the test, so they are selected once more without the last row's scope in
  // place.
  InitEndpoint();
}

}  // namespace
}  // namespace deploy
