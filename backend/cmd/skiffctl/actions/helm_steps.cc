// Chart release lines: the single chart action, and the multi chart action
// with its three chart sources (repository, remote address, local path).
#include <string>
#include <string_view>
#include <utility>

#include "cmd/skiffctl/actions/handlers.h"

namespace actions::internal {
namespace {

// Common start of the release lines for the three chart sources of the multi chart action.
// getHelmPublishSteps spells the same words in its own literal, so a change to the helm command
// has to be made in both places.
constexpr char kReleaseStart[] = "helm3 upgrade --install";

// Holds copies of the texts. Both are non-empty whenever readCredential succeeds.
struct Credential {
  std::string username;
  std::string password;
};

// The credential of the repository and remote forms. A `credential` that is
// not a mapping reads as missing, and a username or password that is not a
// non-empty text reads as empty: helm cannot log in with either.
result::Result<Credential> readCredential(const models::ActionArg& arg) {
  const std::optional<yaml::Map> credential = withMap(arg, "credential");
  if (!credential) return result::Fail("chart repository credential is required");
  auto text = [&](std::string_view key) -> const yaml::Value* {
    const yaml::Value* v = credential->find(key);
    return v != nullptr && v->is_string() && !v->as_string().empty() ? v : nullptr;
  };
  const yaml::Value* username = text("username");
  const yaml::Value* password = text("password");
  if (username == nullptr || password == nullptr) {
    return result::Fail("it has chart repository credential, but username or password is empty");
  }
  return Credential{std::string(username->as_string()), std::string(password->as_string())};
}

std::string textOrEmpty(const std::optional<std::string>& s) { return s ? *s : std::string(); }

bool isRemoteChart(std::string_view chart) {
  return chart.starts_with("http://") || chart.starts_with("https://");
}

}  // namespace

result::Result<StepOutput> getHelmPublishSteps(const models::ActionArg& arg) {
  std::string release = "helm3 upgrade --install ${SERVICE_NAME} ${CHART_NAME}";
  StepOutput out;
  const std::optional<std::string> chart = withText(arg, "chart");
  if (!chart) return result::Fail("chart is required. ");

  if (const std::optional<std::string> values = withText(arg, "values")) {
    release += " -f ${HELM_VALUES_PATH}";
    out.entries.set("HELM_VALUES_PATH", *values);
  }
  if (const std::optional<std::string> dockerfile = withText(arg, "dockerfile")) {
    const std::optional<std::string> context = withText(arg, "dockerContext");
    out.lines.push_back(
        "docker build -t ${IMAGE_TAG} -f ${DOCKERFILE_PATH} ${DOCKER_CONTEXT_PATH}");
    out.lines.push_back("docker push ${IMAGE_TAG}");
    out.entries.set("DOCKERFILE_PATH", *dockerfile);
    out.entries.set("DOCKER_CONTEXT_PATH", context ? *context : ".");
    out.entries.set("IMAGE_TAG",
                    "${REGISTRY_HOST}/${DOCKER_REPO_NAME}/${SERVICE_NAME}:${SERVICE_VERSION}");
    out.entries.set("IMAGE_DIGEST",
                    "${REGISTRY_HOST}/${DOCKER_REPO_NAME}/${SERVICE_NAME}@$(docker images "
                    "--digests -f reference=${REGISTRY_HOST}/${DOCKER_REPO_NAME}/${SERVICE_NAME} "
                    "| grep ${SERVICE_VERSION} | awk '{print $3}')");
    release += " --set image=${IMAGE_DIGEST}";
  }
  out.entries.set("CHART_NAME", *chart);
  out.lines.push_back(std::move(release));
  return out;
}

result::Result<StepOutput> getMultiHelmPublishSteps(const models::ActionArg& arg,
                                                    const std::string& service_name) {
  const std::optional<std::string> chart = withText(arg, "chart");
  if (!chart) return result::Fail("chart is required. ");

  StepOutput out = parseBuildSteps(arg);
  result::Result<ReleaseLine> source = ReleaseLine{};
  if (withText(arg, "repository") && withText(arg, "release")) {
    out.lines.push_back(
        "helm repo add --username ${CHART_CREDENTIAL_USERNAME} --password "
        "${CHART_CREDENTIAL_PASSWORD} charts \"${CHART_REPOSITORY_URL}\"");
    source = getRepositoryHelmPublishSteps(arg);
  } else if (isRemoteChart(*chart)) {
    source = getRemoteHelmPublishSteps(arg, service_name);
  } else {
    source = getLocalHelmPublishSteps(arg, service_name);
  }
  if (!source.ok()) return source.take_error();

  std::string release = std::move(source->line);
  for (auto& [name, value] : source->entries) out.entries.set(name, std::move(value));
  if (const std::optional<std::string> values_file = withText(arg, "chartValuesFile")) {
    release += " -f ${HELM_VALUES_PATH}";
    out.entries.set("HELM_VALUES_PATH", *values_file);
  }
  release += parseChartValuesSteps(arg);
  out.entries.set("CHART_NAME", *chart);
  out.lines.push_back(std::move(release));
  return out;
}

result::Result<ReleaseLine> getRepositoryHelmPublishSteps(const models::ActionArg& arg) {
  ReleaseLine out{kReleaseStart, {}};
  auto credential = readCredential(arg);
  if (!credential.ok()) return credential.take_error();
  out.entries.set("CHART_CREDENTIAL_USERNAME", credential->username);
  out.entries.set("CHART_CREDENTIAL_PASSWORD", credential->password);
  out.entries.set("CHART_REPOSITORY_URL", textOrEmpty(withText(arg, "repository")));
  out.line += " ${HELM_CHART_REPOSITORY} ${HELM_CHART_RELEASE_NAME}";
  out.entries.set("HELM_CHART_REPOSITORY", "charts");
  out.entries.set("HELM_CHART_RELEASE_NAME", textOrEmpty(withText(arg, "release")));
  if (const std::optional<std::string> version = withText(arg, "version")) {
    out.line += " --version ${HELM_CHART_VERSION}";
    out.entries.set("HELM_CHART_VERSION", *version);
  }
  return out;
}

result::Result<ReleaseLine> getRemoteHelmPublishSteps(const models::ActionArg& arg,
                                                      const std::string& service_name) {
  ReleaseLine out{kReleaseStart, {}};
  auto credential = readCredential(arg);
  if (!credential.ok()) return credential.take_error();
  // There is no `helm repo add` for this source, so the credential goes on the release line
  // itself.
  out.line +=
      " ${CHART_APPLICATION_NAME} ${CHART_REMOTE_ADDR} --username ${CHART_CREDENTIAL_USERNAME} "
      "--password ${CHART_CREDENTIAL_PASSWORD}";
  out.entries.set("CHART_APPLICATION_NAME", service_name);
  out.entries.set("CHART_REMOTE_ADDR", textOrEmpty(withText(arg, "chart")));
  out.entries.set("CHART_CREDENTIAL_USERNAME", credential->username);
  out.entries.set("CHART_CREDENTIAL_PASSWORD", credential->password);
  return out;
}

ReleaseLine getLocalHelmPublishSteps(const models::ActionArg& arg,
                                     const std::string& service_name) {
  ReleaseLine out{std::string(kReleaseStart) + " ${CHART_APPLICATION_NAME} ${CHART_LOCAL_PATH}",
                  {}};
  out.entries.set("CHART_APPLICATION_NAME", service_name);
  out.entries.set("CHART_LOCAL_PATH", textOrEmpty(withText(arg, "chart")));
  return out;
}

std::string parseChartValuesSteps(const models::ActionArg& arg) {
  std::string flags;
  const std::optional<yaml::Map> values = withMap(arg, "chartValues");
  if (!values) return flags;
  for (const auto& [key, value] : *values) {
    if (value.is_string())
      flags.append(" --set ").append(key).append("=").append(value.as_string());
  }
  return flags;
}

}  // namespace actions::internal
