/*
 * Assembles a small YAML project by joining strings and writes it to disk. The spaces in the
 * literals are the document's nesting, and names and values go in unquoted, so they must be valid
 * as plain YAML.
 */
#include "support/sample_config.h"

#include <fstream>

namespace testsupport {
namespace {

std::string Service(const std::string& name, const std::string& runtime, const std::string& version,
                    const std::vector<std::string>& runs) {
  std::string text = "      " + name + ":\n        runtime: " + runtime +
                     "\n        version: " + version + "\n        workdir: " + name +
                     "\n        jobs:\n          deploy:\n            steps:\n";
  // Fourteen spaces put each entry inside "steps:", which is indented by twelve.
  for (const std::string& run : runs) text += "              - run: " + run + "\n";
  return text;
}

}  // namespace

std::string SampleConfig::Text() const {
  std::string text = "project: shop\n";
  if (!variables.empty()) {
    text += "variables:\n";
    for (const auto& [name, value] : variables) text += "  " + name + ": " + value + "\n";
  }
  text += "environments:\n  dev:\n    services:\n";
  text += Service("api", "ombra-quon", "1.0.0", api);
  if (!site.empty()) text += Service("site", "ombra-zorb", "2.0.0", site);
  return text;
}

void WriteConfig(const std::filesystem::path& dir, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  std::ofstream(dir / "deploy.yml", std::ios::binary) << text;
}

}  // namespace testsupport
