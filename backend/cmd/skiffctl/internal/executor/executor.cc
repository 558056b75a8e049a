#include "cmd/skiffctl/internal/executor/executor.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <unordered_set>
#include <utility>

#include "cmd/skiffctl/models/keys.h"
#include "cmd/skiffctl/utils/console/console.h"
#include "internal/rules/rules.h"
#include "internal/textcase/textcase.h"
#include "internal/yaml/yaml.h"

namespace executor {
namespace {

namespace keys = models::keys;

// The value of an ActionArg field in a step entry: the key spelled exactly
// as given wins, so the field comes from the same key that made the entry an
// action step; otherwise the last key equal to it ignoring case, as the
// configuration reader picks record fields.
const yaml::Value* fieldValue(const models::StepEntry& entry, std::string_view name) {
  if (const yaml::Value* exact = entry.find(name)) return exact;
  const yaml::Value* found = nullptr;
  for (const auto& [key, value] : entry) {
    if (textcase::EqualFoldAscii(key, name)) found = &value;
  }
  return found;
}

const char* kindName(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Value::Kind::kNull:
      return "null";
    case yaml::Value::Kind::kBool:
      return "boolean";
    case yaml::Value::Kind::kInt:
    case yaml::Value::Kind::kUint:
      return "integer";
    case yaml::Value::Kind::kFloat:
      return "floating-point number";
    case yaml::Value::Kind::kString:
      return "text";
    case yaml::Value::Kind::kList:
      return "list";
    case yaml::Value::Kind::kMap:
      return "mapping";
    case yaml::Value::Kind::kAnyMap:
      return "mapping with keys that are not text";
  }
  return "value";
}

// Reads an action step into its ActionArg without converting anything: the
// handlers rely on `action` being text and `with` a mapping with text keys.
result::Result<models::ActionArg> readActionArg(const models::StepEntry& entry) {
  models::ActionArg arg;
  if (const yaml::Value* action = fieldValue(entry, keys::kAction); action && !action->is_null()) {
    if (!action->is_string()) {
      return result::Fail(std::string("cannot decode ") + kindName(*action) +
                          " into ActionArg.Action: text expected");
    }
    arg.Action = action->as_string();
  }
  if (const yaml::Value* with = fieldValue(entry, keys::kWith); with && !with->is_null()) {
    if (!with->is_map()) {
      return result::Fail(std::string("cannot decode ") + kindName(*with) +
                          " into ActionArg.With: mapping with text keys expected");
    }
    arg.With = with->as_map();
  }
  return arg;
}

}  // namespace

Executor::Executor(std::string path, models::DeployConf deployConf, std::string envName,
                   std::string jobName, std::vector<std::string> services, external::API* api)
    : Path(std::move(path)),
      DeployConf(std::move(deployConf)),
      EnvName(std::move(envName)),
      JobName(std::move(jobName)),
      Services(std::move(services)),
      API(api) {}

std::string ListText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

std::vector<std::string> splitServices(const std::string& value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(value.substr(start));
      return out;
    }
    out.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

result::Status validateReg(const std::string& argName, std::string_view argValue) {
  if (rules::IsName(argValue)) return {};
  return result::Fail(argName + " is invalid, only lowercase letters and numbers are allowed. ");
}

result::Status validateVarName(std::string_view name) {
  // The name goes in front of every run line as NAME=value; unquoted, so
  // these would end the assignment early, start another command, expand
  // something or make the word no assignment at all.
  constexpr std::string_view kSpecial = ";&|<>()$`\\\"' *?[]#~=%{}!";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '\t' || kSpecial.find(ch) != std::string_view::npos) {
      return result::Fail("variable name \"" + std::string(name) +
                          "\" cannot be used: a blank, a control character or a character the "
                          "shell treats specially would change what every run line does");
    }
  }
  return {};
}

const models::Environment* Executor::environment() const {
  return DeployConf.Environments.find(EnvName);
}

result::Status Executor::Validate() const {
  if (EnvName.empty()) return result::Fail("environment is required");
  if (Services.empty()) return result::Fail("service is required");
  const models::Environment* env = environment();
  if (env == nullptr) return result::Fail("environment " + EnvName + " not found");
  const std::string notFound =
      "service " + ListText(Services) + " not found in environment " + EnvName;
  if (env->Services.empty()) return result::Fail(notFound);
  for (const std::string& name : Services) {
    const models::Service* svc = env->Services.find(name);
    if (svc == nullptr) return result::Fail(notFound);
    if (!svc->Jobs.contains(JobName)) {
      return result::Fail("job " + JobName + " not found in service " + ListText(Services));
    }
    if (result::Status st = validateReg("environment", EnvName); !st) return st;
    if (result::Status st = validateReg("service", name); !st) return st;
  }
  // The Deploy service refuses a publish that names a service twice; this
  // says so before anything is sent.
  std::unordered_set<std::string_view> requested;
  for (const std::string& name : Services) {
    if (!requested.insert(name).second) {
      return result::Fail("service " + name + " is given twice in --services");
    }
  }
  for (const auto& [name, value] : DeployConf.Variables) {
    if (result::Status st = validateVarName(name); !st) return st;
  }
  return {};
}

const models::Service& Executor::service(const std::string& serviceName) const {
  static const models::Service kNone;
  const models::Environment* env = environment();
  if (env == nullptr) return kNone;
  const models::Service* svc = env->Services.find(serviceName);
  return svc == nullptr ? kNone : *svc;
}

bool Executor::isDev() const {
  const models::Environment* env = environment();
  return env != nullptr && env->IsDev;
}

std::string Executor::varsToShCmd() const {
  std::string out;
  for (const auto& [name, value] : DeployConf.Variables) {
    // Upper-cased the way the reader lower-cases keys: a variable written
    // myVär comes out MYVÄR.
    out += textcase::ToUpper(name);
    out += '=';
    out += value;
    out += ';';
  }
  return out;
}

result::Result<const models::Job*> Executor::findJob(const std::string& serviceName,
                                                     const std::string& jobName) const {
  const models::Job* job = service(serviceName).Jobs.find(jobName);
  if (job == nullptr) return result::Fail("job " + jobName + " not found");
  return job;
}

result::Result<std::vector<const models::Job*>> jobChain(const models::Service& service,
                                                         const std::string& jobName,
                                                         std::string* failedAt) {
  // Walk the `needs` chain first, without recursion: a long chain in a file
  // cannot exhaust the stack, and a chain that comes back to a job already
  // on it is reported instead of followed for ever.
  std::vector<std::string> chain{jobName};
  // Most chains are a few jobs long and are searched as they are; a long
  // one gets a set, so that its walk stays linear.
  constexpr std::size_t kLinearChain = 16;
  std::unordered_set<std::string> onChain;
  auto seen = [&](const std::string& name) {
    if (chain.size() <= kLinearChain)
      return std::find(chain.begin(), chain.end(), name) != chain.end();
    if (onChain.empty()) onChain.insert(chain.begin(), chain.end());
    return onChain.contains(name);
  };
  std::vector<const models::Job*> jobs;
  const models::Job* job = service.Jobs.find(jobName);
  if (job == nullptr) return result::Fail("job " + jobName + " not found");
  jobs.push_back(job);
  while (!jobs.back()->Needs.empty()) {
    const std::string& needs = jobs.back()->Needs;
    if (failedAt != nullptr) *failedAt = chain.back();
    if (seen(needs)) {
      std::string path;
      bool inCycle = false;
      for (const std::string& name : chain) {
        inCycle = inCycle || name == needs;
        if (inCycle) path += name + " -> ";
      }
      return result::Fail("job " + needs + " needs itself through " + path + needs);
    }
    job = service.Jobs.find(needs);
    if (job == nullptr) return result::Fail("job " + needs + " not found");
    chain.push_back(needs);
    if (!onChain.empty()) onChain.insert(chain.back());
    jobs.push_back(job);
  }
  if (failedAt != nullptr) failedAt->clear();
  // The deepest dependency runs first.
  std::reverse(jobs.begin(), jobs.end());
  return jobs;
}

result::Result<std::shared_ptr<actions::JenkinsStep>> resolveStep(
    const models::StepEntry& entry, const std::string& prefix,
    const std::shared_ptr<yaml::Storage>& storage) {
  if (const yaml::Value* run = entry.find(keys::kRun); run != nullptr && !run->is_null()) {
    if (!run->is_string()) return result::Fail("invalid Run: " + yaml::DefaultText(*run));
    return std::make_shared<actions::JenkinsStep>(
        actions::JenkinsStep{"run", prefix + std::string(run->as_string()), nullptr});
  }
  if (const yaml::Value* action = entry.find(keys::kAction);
      action != nullptr && !action->is_null()) {
    result::Result<models::ActionArg> arg = readActionArg(entry);
    if (!arg) return arg.take_error();
    if (arg->With) arg->Keep = storage;
    return std::make_shared<actions::JenkinsStep>(
        actions::JenkinsStep{"action", "", std::make_shared<models::ActionArg>(std::move(*arg))});
  }
  // A step with neither is no step of ours: skipped without a word.
  return std::shared_ptr<actions::JenkinsStep>();
}

result::Result<std::vector<std::shared_ptr<actions::JenkinsStep>>> Executor::getJenkinsSteps(
    const std::string& serviceName, const std::string& jobName) const {
  // The variables do not change during a run, so every run step gets the
  // same prefix; it is built once rather than for each step.
  return stepsOf(service(serviceName), jobName, varsToShCmd());
}

result::Result<std::vector<std::shared_ptr<actions::JenkinsStep>>> Executor::stepsOf(
    const models::Service& svc, const std::string& jobName, const std::string& prefix) const {
  auto jobs = jobChain(svc, jobName);
  if (!jobs) return jobs.take_error();
  std::vector<std::shared_ptr<actions::JenkinsStep>> steps;
  for (const models::Job* job : *jobs) {
    for (const models::StepEntry& entry : job->Steps) {
      auto step = resolveStep(entry, prefix, DeployConf.Storage);
      if (!step) return step.take_error();
      if (*step) steps.push_back(std::move(*step));
    }
  }
  return steps;
}

result::Result<std::vector<actions::ServiceStep>> Executor::getServiceSteps(
    const std::string& jobName) const {
  std::vector<actions::ServiceStep> out;
  out.reserve(Services.size());
  // The same for every service: made once.
  const std::string prefix = varsToShCmd();
  for (const std::string& name : Services) {
    auto step = serviceStep(name, jobName, prefix);
    if (!step) return step.take_error();
    out.push_back(std::move(*step));
  }
  return out;
}

result::Result<actions::ServiceStep> Executor::serviceStep(const std::string& name,
                                                           const std::string& jobName,
                                                           const std::string& prefix) const {
  const models::Service& svc = service(name);
  auto steps = stepsOf(svc, jobName, prefix);
  if (!steps) return steps.take_error();
  return actions::ServiceStep{name, svc.Version, svc.Runtime, svc.WorkDir, std::move(*steps)};
}

result::Status Executor::Run(const Options& options) {
  if (options.dryRun && options.dryRunService) return dryRunByService(options);
  auto steps = getServiceSteps(JobName);
  if (!steps) {
    console::WriteOut("get steps in yml failed\n");
    return steps.take_error();
  }
  auto outcome = executeJenkinsSteps(*steps, options);
  if (!outcome) {
    console::WriteOut("execute steps in yml failed\n");
    return outcome.take_error();
  }
  // The publish itself went through and every log has been printed, the
  // final line included; only the exit status tells a script that a stage
  // of the pipeline failed.
  if (!outcome->failedServices.empty()) {
    return result::Fail(std::string(kStageFailurePrefix) + ListText(outcome->failedServices) +
                        " failed");
  }
  return {};
}

}  // namespace executor
