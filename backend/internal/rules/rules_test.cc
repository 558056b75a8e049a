/*
 * Checks the name predicates against tables of accepted and refused words, printing the word with
 * each failed expectation so the row can be found.
 */
#include "internal/rules/rules.h"

#include <gtest/gtest.h>

namespace rules {
namespace {

TEST(Rules, NamesAndShellNames) {
  struct Case {
    std::string_view name;
    bool name_ok;
    bool shell_ok;
  };
  // No row passes IsName yet fails IsShellName, since lower-case names are a subset of shell
  // names.
  const Case cases[] = {
      {"api", true, true},       {"my_svc2", true, true}, {"a", true, true},
      {"", false, false},        {"2svc", false, false},  {"my-svc", false, false},
      {"Api", false, true},      {"_x", false, true},     {"GREETING", false, true},
      {"ok name", false, false}, {"é", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsName(c.name), c.name_ok) << c.name;
    EXPECT_EQ(IsShellName(c.name), c.shell_ok) << c.name;
  }
}

TEST(Rules, SecretNames) {
  for (const std::string_view secret :
       {"CHART_CREDENTIAL_PASSWORD", "dbPassword", "DBPASSWD", "NPM_TOKEN", "client_secret",
        "SESSION_COOKIE", "key", "API_KEY", "APIKEY", "stripeApiKey"}) {
    EXPECT_TRUE(IsSecretName(secret)) << secret;
  }
  // MONKEY ends in KEY, but only the whole word KEY or the endings _KEY and APIKEY count.
  for (const std::string_view plain :
       {"SERVICE_NAME", "KEYBOARD", "MONKEY", "PASS", "DOCKER_CONTEXT", "", "TOKE"}) {
    EXPECT_FALSE(IsSecretName(plain)) << plain;
  }
}

}  // namespace
}  // namespace rules
