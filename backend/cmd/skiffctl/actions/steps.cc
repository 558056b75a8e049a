#include "cmd/skiffctl/actions/steps.h"

#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/skiffctl/actions/handlers.h"

namespace actions {
namespace internal {
namespace {

// What a handler may use of the step being expanded; each row of the table
// hands on only the arguments its handler takes.
struct ActionCall {
  const models::ActionArg& arg;
  const std::string& service_name;
  const std::string& env_name;
  const std::string& version;
};

result::Result<StepOutput> noSteps(const ActionCall&) { return StepOutput{}; }

constexpr ActionArgument kDockerArgs[] = {
    {"dockerContext", true, "the build context, relative to the service's workdir"},
    {"dockerfile", true, "the Dockerfile, relative to the service's workdir"},
};
constexpr ActionArgument kHelmArgs[] = {
    {"chart", true, "the chart to release"},
    {"values", false, "a values file, given to the release with -f"},
    {"dockerfile", false, "when set, an image is built from it and pushed first"},
    {"dockerContext", false, "the context of that image (default .)"},
};
constexpr ActionArgument kMultiHelmArgs[] = {
    {"chart", true,
     "the chart: a local path, or an http(s) address of a remote chart (which needs "
     "credential)"},
    {"repository", false,
     "with release: the address of a chart repository, added as the repository charts"},
    {"release", false, "with repository: the release of the chart in that repository"},
    {"version", false, "with repository: the chart's version"},
    {"credential", false,
     "a mapping of username and password, for the repository and the remote chart"},
    {"chartValuesFile", false, "a values file, given to the release with -f"},
    {"chartValues", false, "a mapping of values, each given with --set key=value"},
    {"build", false,
     "a mapping of image name to a mapping of dockerfile and dockerContext: each image is "
     "built and pushed first"},
};
constexpr ActionArgument kPackageArgs[] = {
    {"dist", true, "the folder whose content goes into the zip archive"},
};

constexpr ActionInfo kActionInfo[] = {
    {kQuonDockerDeployTask, "builds the service's image and pushes it", kDockerArgs},
    {kQuonHelmDeployTask, "releases one chart, optionally after building an image", kHelmArgs},
    {kQuonMultiHelmDeployTask,
     "builds any number of images, then releases a chart from a local path, a remote "
     "address or a repository",
     kMultiHelmArgs},
    {kZorbPackageTask, "packs a build output folder into a zip archive", kPackageArgs},
    {kZorbDeployTask,
     "uploads the archive of the package action to the artifact and website buckets",
     {}},
    {kZorbCleanupTask, "nothing on this side: the Deploy service cleans up after an upload", {}},
};

struct ActionRow {
  ActionType action;
  result::Result<StepOutput> (*handler)(const ActionCall&);
};

// The built-in actions. Adding one is one row here, one in kActionInfo and
// one handler.
constexpr ActionRow kActionTable[] = {
    {kQuonDockerDeployTask, [](const ActionCall& c) { return getDockerPublishSteps(c.arg); }},
    {kQuonHelmDeployTask, [](const ActionCall& c) { return getHelmPublishSteps(c.arg); }},
    {kQuonMultiHelmDeployTask,
     [](const ActionCall& c) { return getMultiHelmPublishSteps(c.arg, c.service_name); }},
    {kZorbPackageTask,
     [](const ActionCall& c) {
       return getZorbPackageCmd(c.arg, c.service_name, c.env_name, c.version);
     }},
    {kZorbDeployTask,
     [](const ActionCall& c) -> result::Result<StepOutput> {
       return getZorbDeployCmd(c.service_name, c.env_name, c.version);
     }},
    // Cleaning up after an upload needs nothing from this side.
    {kZorbCleanupTask, noSteps},
};

constexpr bool sameActions() {
  if (std::size(kActionInfo) != std::size(kActionTable)) return false;
  for (std::size_t i = 0; i < std::size(kActionTable); ++i) {
    if (kActionInfo[i].name != kActionTable[i].action) return false;
  }
  return true;
}
static_assert(sameActions(), "every action has its handler and its description, in one order");

}  // namespace

const yaml::Value* withValue(const models::ActionArg& arg, std::string_view key) {
  if (!arg.With) return nullptr;
  const yaml::Value* v = arg.With->find(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

std::optional<std::string> withText(const models::ActionArg& arg, std::string_view key) {
  const yaml::Value* v = withValue(arg, key);
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<yaml::Map> withMap(const models::ActionArg& arg, std::string_view key) {
  const yaml::Value* v = withValue(arg, key);
  if (v == nullptr || !v->is_map()) return std::nullopt;
  return v->as_map();
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  // Elements that are ".." and cannot be undone: only a relative path keeps them.
  std::size_t fixed = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > fixed) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        fixed = parts.size();
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

result::Result<StepOutput> getActionSteps(ActionType action, const models::ActionArg& arg,
                                          const std::string& service_name,
                                          const std::string& env_name, const std::string& version) {
  for (const ActionRow& row : kActionTable) {
    if (row.action == action) return row.handler(ActionCall{arg, service_name, env_name, version});
  }
  return result::Fail("unsupport action type: " + std::string(action) + " ");
}

}  // namespace internal

std::span<const ActionInfo> BuiltInActions() { return internal::kActionInfo; }

result::Result<StepOutput> GetJenkinsSteps(const std::string& env_name,
                                           const ServiceStep& service_step) {
  StepOutput out;
  for (const auto& step : service_step.JenkinsStep) {
    if (step->Type == "run") {
      out.lines.push_back(step->Cmd);
    } else if (step->Type == "action") {
      // An action step always carries its arguments when the executor built
      // it; one without them is an action with no identifier, not a crash.
      const models::ActionArg no_arg;
      const models::ActionArg& arg = step->Arg ? *step->Arg : no_arg;
      auto got = internal::getActionSteps(arg.Action, arg, service_step.Service, env_name,
                                          service_step.Version);
      if (!got.ok()) return result::Fail("get zorb action step failed: " + got.error() + " ");
      std::move(got->lines.begin(), got->lines.end(), std::back_inserter(out.lines));
      for (auto& [name, value] : got->entries) out.entries.set(name, std::move(value));
    } else {
      return result::Fail("unsupport step type: " + step->Type + " ");
    }
  }
  return out;
}

}  // namespace actions
