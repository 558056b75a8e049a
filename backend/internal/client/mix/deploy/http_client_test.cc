/*
 * Checks which proxy a request would take, by setting environment variables and comparing the
 * string ProxyFor returns; no request is sent. Two tables of cases run through one helper, which
 * sets a row's variables before it asks for a client, because the client is built from the
 * environment. A last test asks the default client directly, to show that DEBUG and PROXY do not
 * reach it.
 */
#include "internal/client/mix/deploy/http_client.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/client/mix/deploy/test_support.h"

namespace deploy {
namespace {

// Two different addresses, so that a result shows which variable won when a case sets both.
constexpr char kP1[] = "http://proxy-one.test:3128";
constexpr char kP2[] = "http://proxy-two.test:3128";

struct Case {
  // Keyed by pointer, so entries are ordered by address and not by name; the order of the settings
  // must not matter to a case.
  std::map<const char*, std::string> env;
  std::string url;
  std::string proxy;  // expected; empty for a direct connection
};

// Each call has a ScopedEnv of its own. A row's expected value counts on the variables it does not
// list being unset.
void Check(const Case& c) {
  testing::ScopedEnv env;
  std::string trace;
  for (const auto& [name, value] : c.env) {
    env.Set(name, value);
    trace += std::string(name) + "=" + value + " ";
  }
  SCOPED_TRACE(trace + c.url);
  EXPECT_EQ(getHttpClient().ProxyFor(c.url), c.proxy);
}

TEST(HttpClient, ProxyFromTheUsualVariables) {
  const Case cases[] = {
      {{}, "http://deploy.example/x", ""},
      {{{"http_proxy", kP1}}, "http://deploy.example/x", kP1},
      {{{"HTTP_PROXY", kP2}}, "http://deploy.example/x", kP2},
      {{{"http_proxy", kP1}, {"HTTP_PROXY", kP2}}, "http://deploy.example/x", kP1},
      {{{"http_proxy", kP1}}, "https://deploy.example/x", ""},
      {{{"HTTPS_PROXY", kP2}}, "https://deploy.example/x", kP2},
      {{{"https_proxy", kP1}}, "http://deploy.example/x", ""},
      // Loopback is never proxied.
      {{{"http_proxy", kP1}}, "http://127.0.0.1:8080/x", ""},
      {{{"http_proxy", kP1}}, "http://127.9.8.7/x", ""},
      {{{"http_proxy", kP1}}, "http://LocalHost:1/x", ""},
      {{{"http_proxy", kP1}}, "http://[::1]:80/x", ""},
      {{{"http_proxy", kP1}}, "http://128.0.0.1/x", kP1},
      // Exclusions.
      {{{"http_proxy", kP1}, {"no_proxy", "*"}}, "http://deploy.example/x", ""},
      {{{"http_proxy", kP1}, {"no_proxy", "example.com"}}, "http://example.com/x", ""},
      {{{"http_proxy", kP1}, {"no_proxy", "example.com"}}, "http://a.b.EXAMPLE.com/x", ""},
      {{{"http_proxy", kP1}, {"no_proxy", "example.com"}}, "http://notexample.com/x", kP1},
      {{{"http_proxy", kP1}, {"NO_PROXY", " other.org , Example.COM "}},
       "http://a.example.com/",
       ""},
      {{{"http_proxy", kP1}, {"no_proxy", ".example.com"}}, "http://example.com/x", kP1},
      {{{"http_proxy", kP1}, {"no_proxy", ".example.com"}}, "http://a.example.com/x", ""},
      {{{"http_proxy", kP1}, {"no_proxy", "*.example.com"}}, "http://a.example.com/x", ""},
      {{{"http_proxy", kP1}, {"no_proxy", "example.com:8080"}}, "http://example.com:8080/", ""},
      {{{"http_proxy", kP1}, {"no_proxy", "example.com:8080"}}, "http://example.com/", kP1},
      {{{"http_proxy", kP1}, {"no_proxy", "10.0.0.0/8"}}, "http://10.1.2.3/x", ""},
      {{{"http_proxy", kP1}, {"no_proxy", "10.0.0.0/8"}}, "http://11.1.2.3/x", kP1},
      {{{"http_proxy", kP1}, {"no_proxy", "10.1.2.3"}}, "http://10.1.2.3:99/x", ""},
      {{{"http_proxy", kP1}, {"no_proxy", "fd00::/8"}}, "http://[fd12::1]/x", ""},
  };
  // EXPECT_EQ does not abort, so the rows after a failing one still run.
  for (const Case& c : cases) Check(c);
}

TEST(HttpClient, DebugSwitchFixesTheProxy) {
  // The "yes" row sets no http_proxy, so the usual rule gives a direct connection; taking "yes" as
  // true would give kP2.
  const Case cases[] = {
      // Through PROXY for every request, loopback and exclusions included.
      {{{"DEBUG", "true"}, {"PROXY", kP2}, {"http_proxy", kP1}}, "http://127.0.0.1/x", kP2},
      {{{"DEBUG", "1"}, {"PROXY", kP2}, {"no_proxy", "*"}}, "https://deploy.example/", kP2},
      // Without a usable PROXY: direct, whatever the usual variables say.
      {{{"DEBUG", "T"}, {"http_proxy", kP1}}, "http://deploy.example/x", ""},
      {{{"DEBUG", "True"}, {"PROXY", "not a url"}, {"http_proxy", kP1}},
       "http://deploy.example/x",
       ""},
      {{{"DEBUG", "true"}, {"PROXY", "proxy-two.test:3128"}}, "http://deploy.example/x", ""},
      // DEBUG off or not a boolean: the usual rule.
      {{{"DEBUG", "false"}, {"PROXY", kP2}, {"http_proxy", kP1}}, "http://deploy.example/", kP1},
      {{{"DEBUG", "yes"}, {"PROXY", kP2}}, "http://deploy.example/x", ""},
  };
  for (const Case& c : cases) Check(c);
}

TEST(HttpClient, DefaultClientIgnoresTheDebugSwitch) {
  testing::ScopedEnv env;
  env.Set("DEBUG", "true");
  env.Set("PROXY", kP2);
  // Had the switch been honoured, this would be kP2, even for loopback.
  EXPECT_EQ(defaultHttpClient().ProxyFor("http://127.0.0.1/x"), "");
  // DEBUG and PROXY are still set here, so kP1 shows that http_proxy alone decides.
  env.Set("http_proxy", kP1);
  EXPECT_EQ(defaultHttpClient().ProxyFor("http://deploy.example/x"), kP1);
}

}  // namespace
}  // namespace deploy
