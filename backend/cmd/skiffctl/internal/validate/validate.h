// The check behind `skiffctl validate`: everything a build or deploy of the
// selected services would fail on, and the mistakes the configuration
// reader forgives without a word (unknown keys, keys that differ only in
// letter case, scalars whose text changes with their YAML type, variable
// names that are no shell identifiers), each at its line and column.
// Nothing is sent anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/skiffctl/internal/filereader/filereader.h"

namespace validate {

// What to check: an empty env checks every environment, no services every
// service of each environment checked, an empty job the jobs build and
// deploy of each service where it has them.
struct Selection {
  std::string env;
  std::vector<std::string> services;
  std::string job;
};

using Finding = filereader::Finding;

// Every finding in the configuration text, sorted by place; a finding met
// twice (a job that two selected jobs need) is listed once. The text is let
// go once read: hand it over when it is not needed after.
std::vector<Finding> Check(std::string text, const Selection& selection);

// The place of the fault that a build or deploy of selection stopped at,
// given the error text it returned: the first fault the check meets that
// the run reports with these words. Nothing for an error the file does not
// cause (a refused publish, an unreachable service).
struct Located {
  yaml::Mark mark;
  // What the fault belongs to: "environment dev", "service api",
  // "service api, job deploy, step 2", "variable name".
  std::string context;
  std::string message;
};
std::optional<Located> Locate(std::string_view text, const Selection& selection,
                              std::string_view error);

// One line per finding, "FILE:LINE:COLUMN: error: message" or "...: warning:
// ...", then "N errors, M warnings". A finding without a place is shown at
// 1:1.
std::string Report(std::string_view file, const std::vector<Finding>& findings);

bool HasErrors(const std::vector<Finding>& findings);

}  // namespace validate
