// Step generation: the resolved steps of one service become the shell lines
// and the variables that the Deploy service's pipeline runs on the remote
// side. Nothing here runs anything; every function is a pure function of its
// arguments.
//
// To add a built-in action: one identifier below, one row in the table in
// steps.cc, one handler declared in handlers.h.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/skiffctl/models/models.h"
#include "internal/result/result.h"
#include "internal/yaml/value.h"

namespace actions {

// One step of a job.
struct JenkinsStep {
  // "run" for a plain command line, "action" for a built-in action.
  std::string Type;
  // A run step's whole command line, the configuration's variables in front.
  std::string Cmd;
  // An action step's identifier and arguments; null for a run step.
  std::shared_ptr<models::ActionArg> Arg;
};

// One selected service with its resolved steps, those of the job it needs first.
struct ServiceStep {
  std::string Service;
  std::string Version;
  std::string Runtime;
  std::string WorkDir;
  std::vector<std::shared_ptr<actions::JenkinsStep>> JenkinsStep;
};

// The identifier of a built-in action, compared byte for byte.
using ActionType = std::string_view;

inline constexpr ActionType kQuonDockerDeployTask =
    "ombra-actions/tackra-quon-docker-deploy-task@v1";
inline constexpr ActionType kQuonHelmDeployTask = "ombra-actions/tackra-quon-helm-deploy-task@v1";
inline constexpr ActionType kQuonMultiHelmDeployTask =
    "ombra-actions/tackra-quon-multi-helm-deploy-task@v1";
inline constexpr ActionType kZorbPackageTask = "ombra-actions/tackra-zorb-package-task@v1";
inline constexpr ActionType kZorbDeployTask = "ombra-actions/tackra-zorb-deploy-task@v1";
inline constexpr ActionType kZorbCleanupTask = "ombra-actions/tackra-zorb-cleanup-task@v1";

// One key of an action's `with` mapping, matched exactly as spelled.
struct ActionArgument {
  std::string_view key;
  bool required;
  // What it holds and what the lines do with it, as the manual page says it.
  std::string_view what;
};

// A built-in action as people read about it: the manual page of the
// configuration format and `validate` both take it from here.
struct ActionInfo {
  ActionType name;
  std::string_view what;
  std::span<const ActionArgument> with;
};

// Every built-in action, in the order of the action table.
std::span<const ActionInfo> BuiltInActions();

// The expansion of a service or of one action: shell lines in the order the
// pipeline runs them, and the variables it defines before it runs them. The
// entries keep the order in which they were first set, so a request built
// from them is the same every time; a later value replaces an earlier one in
// place.
struct StepOutput {
  std::vector<std::string> lines;
  yaml::OrderedMap<std::string> entries;
};

// Expands every step of service_step for the environment env_name. A failing
// step fails the whole service: nothing gathered before it is returned.
result::Result<StepOutput> GetJenkinsSteps(const std::string& env_name,
                                           const ServiceStep& service_step);

// Checks the inputs of the package action: all three must be non-empty texts.
// A null Value stands for a missing `dist`.
result::Status ValidatePackageArgs(const yaml::Value& dist, const yaml::Value& version,
                                   const yaml::Value& service_name);

}  // namespace actions
