/*
 * Turns a parsed configuration into a JSON report in two steps. BuildReport walks environments and
 * services and stores what QueryState returns for each one in plain structs; RenderReport then
 * writes those structs out without further calls. A failed query becomes the state of its own
 * service, so the remaining services are still asked.
 */
#include "cmd/skiffctl/cmd/list/report.h"

#include <chrono>

#include "internal/jsoncodec/jsoncodec.h"

namespace cmd::list {
namespace {

// The limit is handed to each query separately. As the queries run one after another, ten
// unanswered ones can add up to about 300 seconds.
constexpr std::chrono::seconds kQueryTimeout(30);
// Runtime values are compared byte for byte: "Ombra-Zorb" is not queried.
constexpr std::string_view kZorbRuntime = "ombra-zorb";
constexpr std::string_view kQuonRuntime = "ombra-quon";

// Picks the API call by the service's runtime and maps both reply types onto one struct. Fields a
// reply does not fill stay empty strings.
serverDeployment QueryState(external::API& api, const std::string& env, const std::string& service,
                            const std::string& runtime) {
  serverDeployment out;
  const auto ctx = external::Context::Background();
  if (runtime == kZorbRuntime) {
    auto got = api.GetZorbDeployStatus(ctx, env, service, kQueryTimeout);
    // The error text travels in the message field, which stays empty on the other paths, and
    // version, link and timestamp are left blank.
    if (!got.ok()) return serverDeployment{"fetchError", got.error(), "", "", ""};
    out.status = StatusWord(got->Status);
    out.version = got->Version;
    out.link = got->VisitLink;
    return out;
  }
  if (runtime == kQuonRuntime) {
    auto got = api.GetQuonDeployStatus(ctx, env, service, kQueryTimeout);
    if (!got.ok()) return serverDeployment{"fetchError", got.error(), "", "", ""};
    out.status = StatusWord(got->Status);
    out.version = got->Version;
    out.link = got->Link;
    // Only this branch sets a timestamp; for the other runtime it stays empty.
    out.last_deploy_timestamp = got->LastDeployTimestamp;
    return out;
  }
  // For any other runtime no call is made, and the word is the same one StatusWord gives for
  // NotDeploy.
  out.status = "undeploy";
  return out;
}

}  // namespace

std::string StatusWord(int status) {
  switch (status) {
    // Queued and publishing share one word, so the report does not tell waiting from running.
    case ov::proto::api::deploy::DeployQueued:
    case ov::proto::api::deploy::DeployPublishing:
      return "deploying";
    case ov::proto::api::deploy::DeployPublished:
      return "deployed";
    case ov::proto::api::deploy::DeployFailed:
      return "deployFailed";
    case ov::proto::api::deploy::NotDeploy:
      return "undeploy";
    default:
      return "";
  }
}

DeployInfo BuildReport(const models::DeployConf& conf, external::API& api) {
  DeployInfo info;
  info.project = conf.Project;
  for (const auto& [envName, env] : conf.Environments) {
    deployEnv de{envName, env.Description, {}};
    for (const auto& [serviceName, service] : env.Services) {
      de.services.push_back(deployService{serviceName, service.Version, service.Runtime,
                                          QueryState(api, envName, serviceName, service.Runtime)});
    }
    info.environments.push_back(std::move(de));
  }
  return info;
}

// Every key is written even when its value is empty, so each service object has the same shape.
// Each BeginObject and BeginArray needs its matching end before Take.
std::string RenderReport(const DeployInfo& info) {
  jsoncodec::Writer w(jsoncodec::Layout::kIndented);
  w.BeginObject().Key("project").String(info.project).Key("environments").BeginArray();
  for (const deployEnv& env : info.environments) {
    w.BeginObject().Key("name").String(env.name).Key("description").String(env.description);
    w.Key("services").BeginArray();
    for (const deployService& s : env.services) {
      w.BeginObject()
          .Key("name")
          .String(s.name)
          .Key("version")
          .String(s.version)
          .Key("runtime")
          .String(s.runtime)
          .Key("server")
          .BeginObject()
          .Key("status")
          .String(s.server.status)
          .Key("message")
          .String(s.server.message)
          .Key("version")
          .String(s.server.version)
          .Key("link")
          .String(s.server.link)
          .Key("last_deploy_timestamp")
          .String(s.server.last_deploy_timestamp)
          .EndObject()
          .EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray().EndObject();
  std::string text = w.Take();
  text += '\n';
  return text;
}

}  // namespace cmd::list
