// The small project the end-to-end tests deploy: the project "shop" with
// one environment, dev, and two services whose deploy jobs run the lines a
// test gives: api (ombra-quon 1.0.0 in api/) and site (ombra-zorb 2.0.0 in
// site/). Only the run lines change from test to test, so each test shows
// just what it is about.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct SampleConfig {
  SampleConfig(std::vector<std::string> api, std::vector<std::string> site = {},
               std::vector<std::pair<std::string, std::string>> variables = {})
      : api(std::move(api)), site(std::move(site)), variables(std::move(variables)) {}

  std::vector<std::string> api;   // the run lines of api's deploy job
  std::vector<std::string> site;  // the run lines of site's; none: no site
  // The configuration's variables, in this order.
  std::vector<std::pair<std::string, std::string>> variables;

  // The deploy.yml text.
  std::string Text() const;
};

// Writes text as deploy.yml in dir.
void WriteConfig(const std::filesystem::path& dir, std::string_view text);

}  // namespace testsupport
