// Image build and push lines: the image action, and the `build` mapping of the
// multi chart action.
#include <string>

#include "cmd/skiffctl/actions/handlers.h"

namespace actions::internal {
namespace {

constexpr char kRegistryPrefix[] = "${REGISTRY_HOST}/${DOCKER_REPO_NAME}/";

// A path of an image's mapping as written, when it is a text (empty included).
std::optional<std::string> imageText(const yaml::Value& image, std::string_view key) {
  const yaml::Value* v = image.get(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Image names become part of a shell variable name. Only ASCII letters change:
// a name that docker accepts is ASCII anyway.
std::string upperCase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

result::Result<StepOutput> getDockerPublishSteps(const models::ActionArg& arg) {
  const std::optional<std::string> context = withText(arg, "dockerContext");
  if (!context) return result::Fail("docker context is required. ");
  const std::optional<std::string> dockerfile = withText(arg, "dockerfile");
  if (!dockerfile) return result::Fail("dockerfile is required. ");

  StepOutput out;
  out.lines = {
      "docker build -t ${IMAGE_TAG} -f ${DOCKERFILE_PATH} ${DOCKER_CONTEXT_PATH}",
      "docker push ${IMAGE_TAG}",
  };
  out.entries.set("DOCKERFILE_PATH", *dockerfile);
  out.entries.set("DOCKER_CONTEXT_PATH", *context);
  out.entries.set("IMAGE_TAG",
                  "${REGISTRY_HOST}/${DOCKER_REPO_NAME}/${SERVICE_NAME}:${SERVICE_VERSION}");
  return out;
}

StepOutput parseBuildSteps(const models::ActionArg& arg) {
  StepOutput out;
  const std::optional<yaml::Map> build = withMap(arg, "build");
  if (!build) return out;
  for (const auto& [name, image] : *build) {
    if (!image.is_map()) continue;
    // A missing path gets what docker itself would use without it: the
    // current directory as context, and the Dockerfile at the context's root.
    const std::optional<std::string> context_text = imageText(image, "dockerContext");
    const std::string context = context_text ? *context_text : ".";
    const std::optional<std::string> dockerfile_text = imageText(image, "dockerfile");
    const std::string dockerfile = dockerfile_text   ? *dockerfile_text
                                   : context.empty() ? "Dockerfile"
                                                     : cleanPath(context + "/Dockerfile");

    const std::string prefix = kRegistryPrefix + std::string(name);
    const std::string ref = prefix + ":${SERVICE_VERSION}";
    out.lines.push_back("docker build -t " + ref + " -f " + dockerfile + " " + context);
    out.lines.push_back("docker push " + ref);
    out.entries.set("ORVANE_BUILD_" + upperCase(std::string(name)) + "_IMAGE",
                    prefix + "@$(docker images --digests -f reference=" + prefix +
                        " | grep ${SERVICE_VERSION} | awk '{print $3}')");
  }
  return out;
}

}  // namespace actions::internal
