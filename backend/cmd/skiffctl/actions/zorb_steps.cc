// Packaging a static build output into a zip archive, and uploading the
// archive to the artifact and website buckets of the object storage.
#include <string>

#include "cmd/skiffctl/actions/handlers.h"

namespace actions {
namespace {

bool isFilledText(const yaml::Value& v) { return v.is_string() && !v.as_string().empty(); }

// The package lines write the archive under this name and the upload lines
// read it back under the same name, so both must build it here.
std::string archiveName(const std::string& service_name, const std::string& env_name,
                        const std::string& version) {
  return "ombra-artifact-" + service_name + "-" + env_name + "-" + version + ".zip";
}

}  // namespace

result::Status ValidatePackageArgs(const yaml::Value& dist, const yaml::Value& version,
                                   const yaml::Value& service_name) {
  if (!isFilledText(dist)) return result::Fail("dist is required. ");
  if (!isFilledText(version)) return result::Fail("version is required. ");
  if (!isFilledText(service_name)) return result::Fail("serviceName is required. ");
  return {};
}

namespace internal {

result::Result<StepOutput> getZorbPackageCmd(const models::ActionArg& arg,
                                             const std::string& service_name,
                                             const std::string& env_name,
                                             const std::string& version) {
  const yaml::Value* dist_value = withValue(arg, "dist");
  auto valid = ValidatePackageArgs(dist_value != nullptr ? *dist_value : yaml::Value(),
                                   yaml::Value(version), yaml::Value(service_name));
  if (!valid.ok()) return valid.take_error();
  const std::string dist(dist_value->as_string());

  StepOutput out;
  out.entries.set("PACKAGE_NAME",
                  "ombra-artifact-${SERVICE_NAME}-${PROJ_ENV}-${SERVICE_VERSION}.zip");
  const std::string archive = archiveName(service_name, env_name, version);
  const std::string marker = cleanPath(dist + "/.artifact_version");
  // The zip lands in the output directory and is moved back to where the
  // lines started, which is where the upload lines look for it.
  out.lines = {
      "echo " + version + " > " + marker + "\n",
      "WORKDIR=$(realpath ./) && cd " + dist + " && zip -r " + archive + " ./ && mv " + archive +
          " $WORKDIR",
  };
  return out;
}

StepOutput getZorbDeployCmd(const std::string& service_name, const std::string& env_name,
                            const std::string& version) {
  const std::string archive = archiveName(service_name, env_name, version);
  StepOutput out;
  out.entries.set("ARTIFACT_ZORB_UPLOAD_FILE_NAME",
                  "website/${PROJ_ID}/${PROJ_ENV}/${SERVICE_NAME}/${SERVICE_VERSION}/"
                  "${PROJ_ID}-${PROJ_ENV}-${SERVICE_NAME}-${SERVICE_VERSION}.zip");
  out.entries.set("WEBSITE_ZORB_UPLOAD_FILE_NAME",
                  "website/${PROJ_ID}/${PROJ_ENV}/${SERVICE_NAME}.zip");
  out.lines = {
      "zorbcmd config -a ${ZORB_SECRET_ID} -s ${ZORB_SECRET_KEY} -b ${ARTIFACT_ZORB_BUCKET_NAME} "
      "-r ${ARTIFACT_ZORB_BUCKET_REGION}",
      "zorbcmd upload -r " + archive + " ${ARTIFACT_ZORB_UPLOAD_FILE_NAME}",
      "zorbcmd config -a ${ZORB_SECRET_ID} -s ${ZORB_SECRET_KEY} -b ${WEBSITE_ZORB_BUCKET_NAME} "
      "-r ${WEBSITE_ZORB_BUCKET_REGION}",
      "zorbcmd upload -r " + archive + " ${WEBSITE_ZORB_UPLOAD_FILE_NAME}",
  };
  return out;
}

}  // namespace internal
}  // namespace actions
