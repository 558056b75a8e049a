#include "cmd/skiffctl/internal/explain/explain.h"

#include <algorithm>
#include <utility>

#include "cmd/skiffctl/internal/executor/executor.h"
#include "cmd/skiffctl/internal/executor/publish_command.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"
#include "cmd/skiffctl/internal/validate/validate.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/console/console.h"
#include "internal/textcase/textcase.h"

namespace explain {
namespace {

template <typename Records>
std::vector<std::string> NamesOf(const Records& records) {
  std::vector<std::string> out;
  for (const auto& [name, record] : records) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// "; did you mean "dev"?" when a name is close enough to be the one meant.
std::string Closest(std::string_view typed, const std::vector<std::string>& names) {
  const std::string_view closest = textcase::Closest(typed, names);
  return closest.empty() ? "" : "; did you mean \"" + std::string(closest) + "\"?";
}

std::string EnvironmentsLine(const std::string& file, const models::DeployConf& conf) {
  const std::vector<std::string> envs = NamesOf(conf.Environments);
  if (envs.empty()) return file + " has no environments\n";
  return "the environments of " + file + ": " + Joined(envs) + "\n";
}

std::string ServicesLine(const std::string& env, const models::Environment& e) {
  const std::vector<std::string> services = NamesOf(e.Services);
  if (services.empty()) return "environment " + env + " has no services\n";
  return "the services of environment " + env + ": " + Joined(services) + "\n";
}

}  // namespace

std::string AfterFailure(const std::string& file, const std::string& jobName,
                         const std::string& env, const std::vector<std::string>& services,
                         std::string_view error) {
  auto text = filereader::ReadConfFile(file);
  if (!text) return "";
  auto conf = filereader::ParseDeployConf(*text);
  if (!conf) return "";
  // The names first, in the order the run checks them.
  if (env.empty()) return "skiffctl: choose one with -e; " + EnvironmentsLine(file, *conf);
  const models::Environment* e = conf->Environments.find(env);
  if (e != nullptr && services.empty()) {
    return "skiffctl: choose them with -s, comma-separated; " + ServicesLine(env, *e);
  }
  // A fault of the file, a level with nothing under it among them.
  if (auto located = validate::Locate(*text, validate::Selection{env, services, jobName}, error)) {
    return "skiffctl: " + filereader::Place(file, located->mark) + ": " + located->context + ": " +
           located->message + "\n";
  }
  // Else a name that is not there: the closest that is, and all of them.
  if (e == nullptr) {
    return "skiffctl: no environment \"" + env + "\" in " + file +
           Closest(env, NamesOf(conf->Environments)) +
           "\nskiffctl: " + EnvironmentsLine(file, *conf);
  }
  std::string missing;
  for (const std::string& name : services) {
    if (e->Services.find(name) != nullptr) continue;
    missing += "skiffctl: no service \"" + name + "\" in environment " + env +
               Closest(name, NamesOf(e->Services)) + "\n";
  }
  if (missing.empty()) return "";
  return missing + "skiffctl: " + ServicesLine(env, *e);
}

result::Status RunPublishCommand(const std::string& word) {
  result::Status status = executor::RunPublishCommand(word);
  if (!status.ok() && !executor::IsStageFailure(status.error())) {
    console::WriteErr(AfterFailure(vars::DeployConf, word, vars::Env,
                                   executor::splitServices(vars::Services), status.error()));
  }
  return status;
}

}  // namespace explain
