// The keys of a deploy configuration, level by level: the one list that the
// reader decodes, `validate` checks unknown keys against, the completion
// offers and the format's manual page documents (a test holds the page to
// it). A new key goes here first.
#pragma once

#include <span>
#include <string_view>

namespace models::keys {

// One key as the reader matches it (folded to lower case at every level
// reached through mappings; the keys of a step are read only as spelled).
struct Key {
  std::string_view name;
  // What the value is, as the manual page states it.
  std::string_view value;
};

inline constexpr std::string_view kProject = "project";
inline constexpr std::string_view kVariables = "variables";
inline constexpr std::string_view kEnvironments = "environments";
inline constexpr std::string_view kDescription = "description";
inline constexpr std::string_view kIsDev = "isdev";
inline constexpr std::string_view kServices = "services";
inline constexpr std::string_view kRuntime = "runtime";
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kWorkDir = "workdir";
inline constexpr std::string_view kJobs = "jobs";
inline constexpr std::string_view kNeeds = "needs";
inline constexpr std::string_view kSteps = "steps";
inline constexpr std::string_view kRun = "run";
inline constexpr std::string_view kAction = "action";
inline constexpr std::string_view kWith = "with";

inline constexpr Key kFile[] = {
    {kProject, "text"},
    {kVariables, "mapping of variable name to text"},
    {kEnvironments, "mapping of environment name to environment"},
};
inline constexpr Key kEnvironment[] = {
    {kDescription, "text"},
    {kIsDev, "boolean"},
    {kServices, "mapping of service name to service"},
};
inline constexpr Key kService[] = {
    {kRuntime, "text"},
    {kVersion, "text"},
    {kWorkDir, "text"},
    {kJobs, "mapping of job name to job"},
};
inline constexpr Key kJob[] = {
    {kNeeds, "text, one job name"},
    {kSteps, "list of steps"},
};
inline constexpr Key kStep[] = {
    {kRun, "text, one shell command line"},
    {kAction, "text, the action's name"},
    {kWith, "mapping of the action's arguments"},
};

// A level of the file: where it is, as messages and the manual page name it.
struct Level {
  std::string_view where;
  std::span<const Key> keys;
};

inline constexpr Level kLevels[] = {
    {"the file", kFile}, {"an environment", kEnvironment}, {"a service", kService}, {"a job", kJob},
    {"a step", kStep},
};

}  // namespace models::keys
