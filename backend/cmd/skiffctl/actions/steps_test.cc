#include "cmd/skiffctl/actions/steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/skiffctl/actions/handlers.h"
#include "internal/yaml/yaml.h"

namespace actions {
namespace {

using Lines = std::vector<std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;

// The `with` mapping as the configuration reader hands it over: written as
// YAML and parsed by the real reader, so kinds come out as in a real file.
models::ActionArg MakeArg(ActionType action, const std::string& with_yaml) {
  models::ActionArg arg;
  arg.Action = std::string(action);
  auto parsed = yaml::Parse(with_yaml);
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  if (parsed.ok() && !parsed->is_null()) {
    EXPECT_TRUE(parsed->is_map()) << with_yaml;
    if (parsed->is_map()) {
      arg.With = parsed->as_map();
      arg.Keep = parsed->storage();
    }
  }
  return arg;
}

// The initializers follow the field order of JenkinsStep: Type, Cmd, Arg. A run step has no
// arguments, so Arg stays null.
std::shared_ptr<JenkinsStep> RunStep(std::string cmd) {
  return std::make_shared<JenkinsStep>(JenkinsStep{"run", std::move(cmd), nullptr});
}

// Cmd is left empty because the expansion does not read it for an action step. The identifier is
// stored inside the arguments, which is where GetJenkinsSteps looks it up.
std::shared_ptr<JenkinsStep> ActionStep(ActionType action, const std::string& with_yaml) {
  return std::make_shared<JenkinsStep>(
      JenkinsStep{"action", "", std::make_shared<models::ActionArg>(MakeArg(action, with_yaml))});
}

// The default name and version reappear in expected texts such as
// ombra-artifact-web-prod-1.2.0.zip, so changing them here breaks those rows. The runtime and work
// directory are filler: GetJenkinsSteps hands neither of them to a handler.
ServiceStep Service(std::vector<std::shared_ptr<JenkinsStep>> steps, std::string name = "web",
                    std::string version = "1.2.0") {
  return ServiceStep{std::move(name), std::move(version), "ombra-zorb", "site", std::move(steps)};
}

// --- One action expanded on its own, through the whole expansion ---------

struct ActionCase {
  // Becomes part of the gtest test name through CaseName, so it must be unique within its suite
  // and made of letters, digits and underscores.
  const char* name;
  ActionType action;
  // The step's `with` mapping as YAML text; an empty text stands for a step without arguments.
  const char* with;
  Lines lines;
  // A list of pairs rather than a map, so that the order in which entries were first set is
  // compared too.
  Entries entries;
  const char* service = "web";
  const char* version = "1.2.0";
};

// One fixture for all the action suites below. Each suite adds rows for one action and shares the
// single test body.
class ActionTest : public testing::TestWithParam<ActionCase> {};

// Goes through the public GetJenkinsSteps instead of calling a handler, so the dispatch table and
// the merging of entries are exercised by each row as well. The environment is fixed to "prod",
// which is why that word appears in the expected archive names.
TEST_P(ActionTest, ExpandsToExactLinesAndEntries) {
  const ActionCase& c = GetParam();
  auto got = GetJenkinsSteps("prod", Service({ActionStep(c.action, c.with)}, c.service, c.version));
  // ASSERT stops the test here, since the lines and entries below exist only in a successful
  // result.
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->lines, c.lines);
  EXPECT_EQ(got->entries.entries(), c.entries);
}

// Without this function gtest would number the rows; with it a failure is reported under the row's
// own name.
std::string CaseName(const testing::TestParamInfo<ActionCase>& info) { return info.param.name; }

// The expected texts are written out again instead of being shared with the handlers, so an
// accidental edit of a handler's literal shows up as a failure. The ${...} parts are plain
// characters to C++ and stay unexpanded in the output.
constexpr char kImageTag[] =
    "${REGISTRY_HOST}/${DOCKER_REPO_NAME}/${SERVICE_NAME}:${SERVICE_VERSION}";
// Used by both the Docker and the Helm rows: the two actions have to produce the same build line
// and differ just in the entries behind it.
constexpr char kImageBuild[] =
    "docker build -t ${IMAGE_TAG} -f ${DOCKERFILE_PATH} ${DOCKER_CONTEXT_PATH}";
constexpr char kImagePush[] = "docker push ${IMAGE_TAG}";
// Split at other points than the handler's literal, but the joined text must be identical, spaces
// at the seams included.
constexpr char kImageDigest[] =
    "${REGISTRY_HOST}/${DOCKER_REPO_NAME}/${SERVICE_NAME}@$(docker images --digests -f "
    "reference=${REGISTRY_HOST}/${DOCKER_REPO_NAME}/${SERVICE_NAME} | grep ${SERVICE_VERSION} | "
    "awk '{print $3}')";

// Entries come out in the order the handler sets them, not in file order: the YAML names the
// context first, yet DOCKERFILE_PATH leads. The extra key `unused` leaves no trace, since the
// handler asks for known keys instead of walking the mapping.
INSTANTIATE_TEST_SUITE_P(Docker, ActionTest,
                         testing::Values(ActionCase{
                             "ContextAndDockerfile",
                             kQuonDockerDeployTask,
                             "dockerContext: .\ndockerfile: Dockerfile\nunused: x\n",
                             {kImageBuild, kImagePush},
                             {{"DOCKERFILE_PATH", "Dockerfile"},
                              {"DOCKER_CONTEXT_PATH", "."},
                              {"IMAGE_TAG", kImageTag}}}),
                         CaseName);

// Shows which optional parts appear on their own and together. When all are present the entries
// run from the values path through the four image variables to CHART_NAME, and the release line
// follows build and push. The last rows pin down the kind rules: 5, true and [a] are not texts, so
// they act as if the key were absent, and a context of the wrong kind falls back to "." instead of
// failing.
INSTANTIATE_TEST_SUITE_P(
    Helm, ActionTest,
    testing::Values(
        ActionCase{"OnlyChart",
                   kQuonHelmDeployTask,
                   "chart: charts/web\n",
                   {"helm3 upgrade --install ${SERVICE_NAME} ${CHART_NAME}"},
                   {{"CHART_NAME", "charts/web"}}},
        ActionCase{"ValuesAndImageWithoutContext",
                   kQuonHelmDeployTask,
                   "chart: charts/web\nvalues: values-prod.yaml\ndockerfile: Dockerfile\n",
                   {kImageBuild, kImagePush,
                    "helm3 upgrade --install ${SERVICE_NAME} ${CHART_NAME} -f ${HELM_VALUES_PATH} "
                    "--set image=${IMAGE_DIGEST}"},
                   {{"HELM_VALUES_PATH", "values-prod.yaml"},
                    {"DOCKERFILE_PATH", "Dockerfile"},
                    {"DOCKER_CONTEXT_PATH", "."},
                    {"IMAGE_TAG", kImageTag},
                    {"IMAGE_DIGEST", kImageDigest},
                    {"CHART_NAME", "charts/web"}}},
        ActionCase{"ImageWithContext",
                   kQuonHelmDeployTask,
                   "chart: c\ndockerfile: web/Dockerfile\ndockerContext: web\n",
                   {kImageBuild, kImagePush,
                    "helm3 upgrade --install ${SERVICE_NAME} ${CHART_NAME} --set "
                    "image=${IMAGE_DIGEST}"},
                   {{"DOCKERFILE_PATH", "web/Dockerfile"},
                    {"DOCKER_CONTEXT_PATH", "web"},
                    {"IMAGE_TAG", kImageTag},
                    {"IMAGE_DIGEST", kImageDigest},
                    {"CHART_NAME", "c"}}},
        ActionCase{"EmptyValuesGivesNoFlag",
                   kQuonHelmDeployTask,
                   "chart: c\nvalues: ''\n",
                   {"helm3 upgrade --install ${SERVICE_NAME} ${CHART_NAME}"},
                   {{"CHART_NAME", "c"}}},
        // Values of the wrong kind read as missing: no values file, no image.
        ActionCase{"NonTextValuesAndDockerfileReadAsMissing",
                   kQuonHelmDeployTask,
                   "chart: c\nvalues: 5\ndockerfile: true\n",
                   {"helm3 upgrade --install ${SERVICE_NAME} ${CHART_NAME}"},
                   {{"CHART_NAME", "c"}}},
        ActionCase{"NonTextContextFallsBackToDot",
                   kQuonHelmDeployTask,
                   "chart: c\ndockerfile: Dockerfile\ndockerContext: [a]\n",
                   {kImageBuild, kImagePush,
                    "helm3 upgrade --install ${SERVICE_NAME} ${CHART_NAME} --set "
                    "image=${IMAGE_DIGEST}"},
                   {{"DOCKERFILE_PATH", "Dockerfile"},
                    {"DOCKER_CONTEXT_PATH", "."},
                    {"IMAGE_TAG", kImageTag},
                    {"IMAGE_DIGEST", kImageDigest},
                    {"CHART_NAME", "c"}}}),
    CaseName);

// The word `charts` in this line has to match the HELM_CHART_REPOSITORY entry expected in the
// repository rows.
constexpr char kRepoAdd[] =
    "helm repo add --username ${CHART_CREDENTIAL_USERNAME} --password "
    "${CHART_CREDENTIAL_PASSWORD} charts \"${CHART_REPOSITORY_URL}\"";
// Doubles as the sign that the local source was chosen, for example for a chart address whose
// scheme is in capitals.
constexpr char kLocalRelease[] =
    "helm3 upgrade --install ${CHART_APPLICATION_NAME} ${CHART_LOCAL_PATH}";
// Carries the credential variables itself, so the rows for this source expect no `helm repo add`
// line.
constexpr char kRemoteRelease[] =
    "helm3 upgrade --install ${CHART_APPLICATION_NAME} ${CHART_REMOTE_ADDR} --username "
    "${CHART_CREDENTIAL_USERNAME} --password ${CHART_CREDENTIAL_PASSWORD}";

// The first rows fix how the source is chosen: repository plus release first, then a lower-case
// http or https chart, then a local path. In the long repository row `version: 1.4.2` is a text
// and gives --version, `replicas: 3` is a number and gives nothing, and `image.tag: v9` gives the
// one --set flag. In the chartValues row just zeta, On, empty and alpha are texts, so count, flag
// and nested vanish while the rest keep their order. In the last row the image's lines and entry
// precede those of the chart.
INSTANTIATE_TEST_SUITE_P(
    MultiHelm, ActionTest,
    testing::Values(
        ActionCase{"LocalChart",
                   kQuonMultiHelmDeployTask,
                   "chart: ./deploy/chart\n",
                   {kLocalRelease},
                   {{"CHART_APPLICATION_NAME", "web"},
                    {"CHART_LOCAL_PATH", "./deploy/chart"},
                    {"CHART_NAME", "./deploy/chart"}}},
        ActionCase{"RemoteChart",
                   kQuonMultiHelmDeployTask,
                   "chart: https://charts.example.com/web-1.0.tgz\n"
                   "credential: {username: bot, password: s3cret}\n",
                   {kRemoteRelease},
                   {{"CHART_APPLICATION_NAME", "web"},
                    {"CHART_REMOTE_ADDR", "https://charts.example.com/web-1.0.tgz"},
                    {"CHART_CREDENTIAL_USERNAME", "bot"},
                    {"CHART_CREDENTIAL_PASSWORD", "s3cret"},
                    {"CHART_NAME", "https://charts.example.com/web-1.0.tgz"}}},
        ActionCase{"PlainHttpIsRemoteToo",
                   kQuonMultiHelmDeployTask,
                   "chart: http://c\ncredential: {username: u, password: p}\n",
                   {kRemoteRelease},
                   {{"CHART_APPLICATION_NAME", "web"},
                    {"CHART_REMOTE_ADDR", "http://c"},
                    {"CHART_CREDENTIAL_USERNAME", "u"},
                    {"CHART_CREDENTIAL_PASSWORD", "p"},
                    {"CHART_NAME", "http://c"}}},
        ActionCase{"SchemeInCapitalsIsLocal",
                   kQuonMultiHelmDeployTask,
                   "chart: HTTPS://c\n",
                   {kLocalRelease},
                   {{"CHART_APPLICATION_NAME", "web"},
                    {"CHART_LOCAL_PATH", "HTTPS://c"},
                    {"CHART_NAME", "HTTPS://c"}}},
        ActionCase{"RepositoryWithVersionValuesFileAndValues",
                   kQuonMultiHelmDeployTask,
                   "chart: web\nrepository: https://repo.example.com\nrelease: web-prod\n"
                   "version: 1.4.2\ncredential:\n  username: bot\n  password: s3cret\n"
                   "chartValuesFile: deploy/values.yaml\nchartValues:\n  replicas: 3\n"
                   "  image.tag: v9\n",
                   {kRepoAdd,
                    "helm3 upgrade --install ${HELM_CHART_REPOSITORY} ${HELM_CHART_RELEASE_NAME} "
                    "--version ${HELM_CHART_VERSION} -f ${HELM_VALUES_PATH} --set image.tag=v9"},
                   {{"CHART_CREDENTIAL_USERNAME", "bot"},
                    {"CHART_CREDENTIAL_PASSWORD", "s3cret"},
                    {"CHART_REPOSITORY_URL", "https://repo.example.com"},
                    {"HELM_CHART_REPOSITORY", "charts"},
                    {"HELM_CHART_RELEASE_NAME", "web-prod"},
                    {"HELM_CHART_VERSION", "1.4.2"},
                    {"HELM_VALUES_PATH", "deploy/values.yaml"},
                    {"CHART_NAME", "web"}}},
        // A version the reader takes as a number is not a chart version text.
        ActionCase{"RepositoryWithNumericVersionHasNoVersionFlag",
                   kQuonMultiHelmDeployTask,
                   "chart: web\nrepository: r\nrelease: rel\nversion: 1.4\n"
                   "credential: {username: u, password: p}\n",
                   {kRepoAdd,
                    "helm3 upgrade --install ${HELM_CHART_REPOSITORY} ${HELM_CHART_RELEASE_NAME}"},
                   {{"CHART_CREDENTIAL_USERNAME", "u"},
                    {"CHART_CREDENTIAL_PASSWORD", "p"},
                    {"CHART_REPOSITORY_URL", "r"},
                    {"HELM_CHART_REPOSITORY", "charts"},
                    {"HELM_CHART_RELEASE_NAME", "rel"},
                    {"CHART_NAME", "web"}}},
        ActionCase{"RepositoryFormWinsOverRemoteChart",
                   kQuonMultiHelmDeployTask,
                   "chart: https://c\nrepository: r\nrelease: rel\n"
                   "credential: {username: u, password: p}\n",
                   {kRepoAdd,
                    "helm3 upgrade --install ${HELM_CHART_REPOSITORY} ${HELM_CHART_RELEASE_NAME}"},
                   {{"CHART_CREDENTIAL_USERNAME", "u"},
                    {"CHART_CREDENTIAL_PASSWORD", "p"},
                    {"CHART_REPOSITORY_URL", "r"},
                    {"HELM_CHART_REPOSITORY", "charts"},
                    {"HELM_CHART_RELEASE_NAME", "rel"},
                    {"CHART_NAME", "https://c"}}},
        ActionCase{"RepositoryWithoutReleaseIsNotRepositoryForm",
                   kQuonMultiHelmDeployTask,
                   "chart: charts/web\nrepository: https://repo\nrelease: ''\n",
                   {kLocalRelease},
                   {{"CHART_APPLICATION_NAME", "web"},
                    {"CHART_LOCAL_PATH", "charts/web"},
                    {"CHART_NAME", "charts/web"}}},
        // Text values become flags in the order of the file; others are left out.
        ActionCase{
            "ChartValuesKeepTextsInFileOrder",
            kQuonMultiHelmDeployTask,
            "chart: c\nchartValues:\n  zeta: z\n  count: 2\n  On: 'yes'\n  flag: true\n"
            "  empty: ''\n  alpha: a b\n  nested: {x: y}\n",
            {"helm3 upgrade --install ${CHART_APPLICATION_NAME} ${CHART_LOCAL_PATH} --set "
             "zeta=z --set On=yes --set empty= --set alpha=a b"},
            {{"CHART_APPLICATION_NAME", "web"}, {"CHART_LOCAL_PATH", "c"}, {"CHART_NAME", "c"}}},
        // A mapping with a number key is not a mapping with text keys.
        ActionCase{
            "ChartValuesWithNumberKeyAreIgnored",
            kQuonMultiHelmDeployTask,
            "chart: c\nchartValues: {1: one, two: 2}\nchartValuesFile: 7\n",
            {kLocalRelease},
            {{"CHART_APPLICATION_NAME", "web"}, {"CHART_LOCAL_PATH", "c"}, {"CHART_NAME", "c"}}},
        ActionCase{"BuildImageThenLocalChart",
                   kQuonMultiHelmDeployTask,
                   "build:\n  api:\n    dockerfile: api/Dockerfile\n    dockerContext: api\n"
                   "chart: c\n",
                   {"docker build -t ${REGISTRY_HOST}/${DOCKER_REPO_NAME}/api:${SERVICE_VERSION} "
                    "-f api/Dockerfile api",
                    "docker push ${REGISTRY_HOST}/${DOCKER_REPO_NAME}/api:${SERVICE_VERSION}",
                    kLocalRelease},
                   {{"ORVANE_BUILD_API_IMAGE",
                     "${REGISTRY_HOST}/${DOCKER_REPO_NAME}/api@$(docker images --digests -f "
                     "reference=${REGISTRY_HOST}/${DOCKER_REPO_NAME}/api | grep ${SERVICE_VERSION} "
                     "| awk '{print $3}')"},
                    {"CHART_APPLICATION_NAME", "web"},
                    {"CHART_LOCAL_PATH", "c"},
                    {"CHART_NAME", "c"}}}),
    CaseName);

// WORKDIR is captured before the cd, so that mv can bring the archive back to the directory the
// line started in. The && chain stops at the first command that fails. Service, environment and
// version are already filled in here, unlike in kPackageName.
constexpr char kZipLine[] =
    "WORKDIR=$(realpath ./) && cd build && zip -r ombra-artifact-web-prod-1.2.0.zip ./ && mv "
    "ombra-artifact-web-prod-1.2.0.zip $WORKDIR";
// Left with its variables unexpanded. With web, prod and 1.2.0 it resolves to
// ombra-artifact-web-prod-1.2.0.zip, the archive that kZipLine creates; the two spellings must
// stay in step.
constexpr char kPackageName[] = "ombra-artifact-${SERVICE_NAME}-${PROJ_ENV}-${SERVICE_VERSION}.zip";

// The echo line ends in a newline that is part of the expected text. The marker paths follow
// cleanPath: for out//site/../public/. the empty element is skipped, site is pushed and popped
// again by "..", and "." is skipped, leaving out/public. For ../../out both parents are kept
// because a relative path has nothing to undo them with, while in /../srv/www/ the parent of the
// root is dropped.
INSTANTIATE_TEST_SUITE_P(
    ZorbPackage, ActionTest,
    testing::Values(
        ActionCase{"Build",
                   kZorbPackageTask,
                   "dist: build\n",
                   {"echo 1.2.0 > build/.artifact_version\n", kZipLine},
                   {{"PACKAGE_NAME", kPackageName}}},
        // Only the marker path is cleaned; the zip line enters dist as written.
        ActionCase{"DotSlashDistIsCleanedOnlyInTheMarker",
                   kZorbPackageTask,
                   "dist: ./build/\n",
                   {"echo 1.2.0 > build/.artifact_version\n",
                    "WORKDIR=$(realpath ./) && cd ./build/ && zip -r "
                    "ombra-artifact-web-prod-1.2.0.zip ./ && mv ombra-artifact-web-prod-1.2.0.zip "
                    "$WORKDIR"},
                   {{"PACKAGE_NAME", kPackageName}}},
        ActionCase{"MarkerPathCollapsesDotsAndParents",
                   kZorbPackageTask,
                   "dist: out//site/../public/.\n",
                   {"echo 1.2.0 > out/public/.artifact_version\n",
                    "WORKDIR=$(realpath ./) && cd out//site/../public/. && zip -r "
                    "ombra-artifact-web-prod-1.2.0.zip ./ && mv ombra-artifact-web-prod-1.2.0.zip "
                    "$WORKDIR"},
                   {{"PACKAGE_NAME", kPackageName}}},
        ActionCase{"MarkerPathKeepsLeadingParents",
                   kZorbPackageTask,
                   "dist: ../../out\n",
                   {"echo 1.2.0 > ../../out/.artifact_version\n",
                    "WORKDIR=$(realpath ./) && cd ../../out && zip -r "
                    "ombra-artifact-web-prod-1.2.0.zip ./ && mv ombra-artifact-web-prod-1.2.0.zip "
                    "$WORKDIR"},
                   {{"PACKAGE_NAME", kPackageName}}},
        ActionCase{"MarkerPathDropsParentOfRoot",
                   kZorbPackageTask,
                   "dist: /../srv/www/\n",
                   {"echo 1.2.0 > /srv/www/.artifact_version\n",
                    "WORKDIR=$(realpath ./) && cd /../srv/www/ && zip -r "
                    "ombra-artifact-web-prod-1.2.0.zip ./ && mv ombra-artifact-web-prod-1.2.0.zip "
                    "$WORKDIR"},
                   {{"PACKAGE_NAME", kPackageName}}}),
    CaseName);

// The artifact and website bucket lines differ just in the bucket name and region variables. The
// credential variables are the same in both.
constexpr char kArtifactConfig[] =
    "zorbcmd config -a ${ZORB_SECRET_ID} -s ${ZORB_SECRET_KEY} -b ${ARTIFACT_ZORB_BUCKET_NAME} -r "
    "${ARTIFACT_ZORB_BUCKET_REGION}";
constexpr char kWebsiteConfig[] =
    "zorbcmd config -a ${ZORB_SECRET_ID} -s ${ZORB_SECRET_KEY} -b ${WEBSITE_ZORB_BUCKET_NAME} -r "
    "${WEBSITE_ZORB_BUCKET_REGION}";
// Shared by two rows, one of them with an empty version: the entries hold variable names rather
// than values, so the version does not change them.
const Entries kUploadEntries = {
    {"ARTIFACT_ZORB_UPLOAD_FILE_NAME",
     "website/${PROJ_ID}/${PROJ_ENV}/${SERVICE_NAME}/${SERVICE_VERSION}/"
     "${PROJ_ID}-${PROJ_ENV}-${SERVICE_NAME}-${SERVICE_VERSION}.zip"},
    {"WEBSITE_ZORB_UPLOAD_FILE_NAME", "website/${PROJ_ID}/${PROJ_ENV}/${SERVICE_NAME}.zip"}};

// The expected order is configure, upload, configure, upload, with the same local archive sent
// both times under different target names. `dist: ignored` shows that this action reads no
// arguments. With an empty version the archive name becomes ombra-artifact-web-prod-.zip and the
// expansion still succeeds. Cleanup is a known action that yields no lines and no entries, which
// is different from an unknown one.
INSTANTIATE_TEST_SUITE_P(
    ZorbDeploy, ActionTest,
    testing::Values(
        ActionCase{"Upload",
                   kZorbDeployTask,
                   "dist: ignored\n",
                   {kArtifactConfig,
                    "zorbcmd upload -r ombra-artifact-web-prod-1.2.0.zip "
                    "${ARTIFACT_ZORB_UPLOAD_FILE_NAME}",
                    kWebsiteConfig,
                    "zorbcmd upload -r ombra-artifact-web-prod-1.2.0.zip "
                    "${WEBSITE_ZORB_UPLOAD_FILE_NAME}"},
                   kUploadEntries},
        ActionCase{
            "EmptyVersionIsNotChecked",
            kZorbDeployTask,
            "",
            {kArtifactConfig,
             "zorbcmd upload -r ombra-artifact-web-prod-.zip ${ARTIFACT_ZORB_UPLOAD_FILE_NAME}",
             kWebsiteConfig,
             "zorbcmd upload -r ombra-artifact-web-prod-.zip ${WEBSITE_ZORB_UPLOAD_FILE_NAME}"},
            kUploadEntries,
            "web",
            ""},
        ActionCase{"Cleanup", kZorbCleanupTask, "dist: build\n", {}, {}}),
    CaseName);

// --- The `build` mapping of the multi chart action -------------------------

struct BuildCase {
  // Turned into the gtest name by the lambda at the end of the suite, so the same naming limits
  // apply as for ActionCase.
  const char* name;
  const char* with;
  Lines lines;
  // Names alone, in order. The digest text behind such a name is compared in full by the
  // BuildImageThenLocalChart row above.
  std::vector<std::string> entry_names;
};

// Separate from ActionTest because these rows have no chart, without which the whole multi chart
// action would fail.
class BuildStepsTest : public testing::TestWithParam<BuildCase> {};

// parseBuildSteps returns a plain StepOutput, so there is no error to check: input it cannot use
// is skipped instead of reported.
TEST_P(BuildStepsTest, WritesOneBuildPushPairPerImage) {
  const BuildCase& c = GetParam();
  StepOutput got = internal::parseBuildSteps(MakeArg(kQuonMultiHelmDeployTask, c.with));
  EXPECT_EQ(got.lines, c.lines);
  std::vector<std::string> names;
  for (const auto& [name, value] : got.entries) names.push_back(name);
  EXPECT_EQ(names, c.entry_names);
}

// A macro rather than a function, so that the pieces join as adjacent string literals at compile
// time; its argument must therefore be a literal itself. It is undefined again right after the
// suite.
#define IMG(n) "${REGISTRY_HOST}/${DOCKER_REPO_NAME}/" n ":${SERVICE_VERSION}"

// An image counts when its value is a mapping with text keys, so {1: x} is skipped like a plain
// text or a list, and a number key in `build` itself discards the whole mapping. In the defaults
// row, image b joins ./svc/b/ and /Dockerfile and cleans the result to svc/b/Dockerfile, while the
// context argument stays ./svc/b/ as written. Image c has a number as context, which reads as
// missing and gives ".".
INSTANTIATE_TEST_SUITE_P(
    Images, BuildStepsTest,
    testing::Values(
        BuildCase{
            "TwoImagesInFileOrder",
            "build:\n  worker: {dockerfile: w/Dockerfile, dockerContext: w}\n"
            "  api: {dockerfile: api/Dockerfile, dockerContext: api, other: x}\n",
            {"docker build -t " IMG("worker") " -f w/Dockerfile w", "docker push " IMG("worker"),
             "docker build -t " IMG("api") " -f api/Dockerfile api", "docker push " IMG("api")},
            {"ORVANE_BUILD_WORKER_IMAGE", "ORVANE_BUILD_API_IMAGE"}},
        BuildCase{"NameKeepsHyphenAndDigitsInVariable",
                  "build:\n  Web-ui2.x: {dockerfile: D, dockerContext: ui}\n",
                  {"docker build -t " IMG("Web-ui2.x") " -f D ui", "docker push " IMG("Web-ui2.x")},
                  {"ORVANE_BUILD_WEB-UI2.X_IMAGE"}},
        BuildCase{
            "NonMappingImagesAreSkipped",
            "build:\n  a: text\n  b: [x]\n  c: {1: x}\n  d: {dockerfile: D, dockerContext: d}\n",
            {"docker build -t " IMG("d") " -f D d", "docker push " IMG("d")},
            {"ORVANE_BUILD_D_IMAGE"}},
        BuildCase{"BuildAsListGivesNothing", "build: [a, b]\n", {}, {}},
        BuildCase{"BuildWithNumberKeyGivesNothing", "build: {1: {dockerfile: D}}\n", {}, {}},
        BuildCase{"EmptyTextsAreWrittenAsGiven",
                  "build:\n  e: {dockerfile: '', dockerContext: ''}\n",
                  {"docker build -t " IMG("e") " -f  ", "docker push " IMG("e")},
                  {"ORVANE_BUILD_E_IMAGE"}},
        // Missing paths default to what docker uses without them: "." as the
        // context, and the Dockerfile at the context's root.
        BuildCase{
            "MissingPathsDefaultToDockerDefaults",
            "build:\n  a: {}\n  b: {dockerContext: ./svc/b/}\n  c: {dockerContext: 3}\n"
            "  d: {dockerContext: '', dockerfile: null}\n  x: {dockerfile: X}\n",
            {"docker build -t " IMG("a") " -f Dockerfile .", "docker push " IMG("a"),
             "docker build -t " IMG("b") " -f svc/b/Dockerfile ./svc/b/", "docker push " IMG("b"),
             "docker build -t " IMG("c") " -f Dockerfile .", "docker push " IMG("c"),
             "docker build -t " IMG("d") " -f Dockerfile ", "docker push " IMG("d"),
             "docker build -t " IMG("x") " -f X .", "docker push " IMG("x")},
            {"ORVANE_BUILD_A_IMAGE", "ORVANE_BUILD_B_IMAGE", "ORVANE_BUILD_C_IMAGE",
             "ORVANE_BUILD_D_IMAGE", "ORVANE_BUILD_X_IMAGE"}}),
    [](const testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.name); });

#undef IMG

// --- Failures ----------------------------------------------------------------

struct ErrorCase {
  // Names the row in gtest's output through the lambda that closes the suite.
  const char* name;
  // Written over the step's Type, which allows a row to use a step kind that ActionStep would not
  // produce.
  const char* type;
  // Any text is allowed here, so that rows can hold near misses of an identifier as well as the
  // real ones.
  std::string action;
  const char* with;
  // The complete message, trailing spaces included; a partial match does not pass.
  const char* want;
  const char* service = "web";
  const char* version = "1.2.0";
};

class StepErrorTest : public testing::TestWithParam<ErrorCase> {};

// Every case follows a run step that succeeded: a failure drops it too.
TEST_P(StepErrorTest, FailsWithExactMessage) {
  const ErrorCase& c = GetParam();
  auto step = ActionStep(c.action, c.with);
  // The step is changed through its shared pointer before Service receives it, so the expansion
  // sees the new type.
  step->Type = c.type;
  auto got = GetJenkinsSteps("prod", Service({RunStep("echo before"), step}, c.service, c.version));
  // A failed result carries just the error, so the line of the earlier run step cannot be read
  // from it.
  ASSERT_FALSE(got.ok());
  // Messages such as "dockerfile is required. " end in a space and GetJenkinsSteps appends
  // another, hence the two spaces in many rows. The credential messages have none of their own and
  // end in one.
  EXPECT_EQ(got.error(), c.want);
}

// The identifiers are string views, and a view does not convert to std::string implicitly; these
// copies let the rows below initialize ErrorCase::action directly.
const std::string kDocker(kQuonDockerDeployTask);
const std::string kHelm(kQuonHelmDeployTask);
const std::string kMulti(kQuonMultiHelmDeployTask);
const std::string kPackage(kZorbPackageTask);

// Identifiers are compared exactly, so a capital V or a missing @v1 makes the action unknown. The
// Docker rows show a number, an empty text, a key in other case and a null all being treated as
// missing. RepositoryEmptyPassword fails after the build lines and the `helm repo add` line were
// gathered, so it also covers dropping them. The first package row lacks both dist and version and
// must report dist, which fixes the order of the checks.
INSTANTIATE_TEST_SUITE_P(
    All, StepErrorTest,
    testing::Values(
        ErrorCase{"UnknownStepType", "Run", kDocker, "", "unsupport step type: Run "},
        ErrorCase{"ActionInOtherCase", "action", "ombra-actions/tackra-quon-docker-deploy-task@V1",
                  "",
                  "get zorb action step failed: unsupport action type: "
                  "ombra-actions/tackra-quon-docker-deploy-task@V1  "},
        ErrorCase{"ActionWithoutVersion", "action", "ombra-actions/tackra-zorb-cleanup-task", "",
                  "get zorb action step failed: unsupport action type: "
                  "ombra-actions/tackra-zorb-cleanup-task  "},
        ErrorCase{"DockerWithoutArguments", "action", kDocker, "",
                  "get zorb action step failed: docker context is required.  "},
        ErrorCase{"DockerContextNumber", "action", kDocker, "dockerContext: 1\ndockerfile: D\n",
                  "get zorb action step failed: docker context is required.  "},
        ErrorCase{"DockerContextEmpty", "action", kDocker, "dockerContext: ''\ndockerfile: D\n",
                  "get zorb action step failed: docker context is required.  "},
        ErrorCase{"DockerKeysAreCaseSensitive", "action", kDocker,
                  "dockercontext: .\ndockerfile: D\n",
                  "get zorb action step failed: docker context is required.  "},
        ErrorCase{"DockerWithoutDockerfile", "action", kDocker, "dockerContext: .\ndockerfile:\n",
                  "get zorb action step failed: dockerfile is required.  "},
        ErrorCase{"HelmWithoutChart", "action", kHelm, "values: v.yaml\n",
                  "get zorb action step failed: chart is required.  "},
        ErrorCase{"HelmChartNotText", "action", kHelm, "chart: {name: c}\n",
                  "get zorb action step failed: chart is required.  "},
        ErrorCase{"MultiChartEmpty", "action", kMulti,
                  "chart: ''\nbuild: {a: {dockerfile: D, dockerContext: a}}\n",
                  "get zorb action step failed: chart is required.  "},
        ErrorCase{"RemoteWithoutCredential", "action", kMulti, "chart: https://c\n",
                  "get zorb action step failed: chart repository credential is required "},
        ErrorCase{"RemoteCredentialNotAMapping", "action", kMulti,
                  "chart: https://c\ncredential: bot:s3cret\n",
                  "get zorb action step failed: chart repository credential is required "},
        ErrorCase{"RemotePasswordNumber", "action", kMulti,
                  "chart: https://c\ncredential: {username: u, password: 1234}\n",
                  "get zorb action step failed: it has chart repository credential, but username "
                  "or password is empty "},
        ErrorCase{"RepositoryWithoutCredential", "action", kMulti,
                  "chart: c\nrepository: r\nrelease: rel\ncredential: [u, p]\n",
                  "get zorb action step failed: chart repository credential is required "},
        ErrorCase{"RepositoryEmptyPassword", "action", kMulti,
                  "build: {a: {dockerfile: D, dockerContext: a}}\nchart: c\nrepository: r\n"
                  "release: rel\ncredential: {username: u, password: ''}\n",
                  "get zorb action step failed: it has chart repository credential, but username "
                  "or password is empty "},
        ErrorCase{
            "RepositoryUsernameNotText", "action", kMulti,
            "chart: c\nrepository: r\nrelease: rel\ncredential: {username: true, password: p}\n",
            "get zorb action step failed: it has chart repository credential, but username "
            "or password is empty "},
        ErrorCase{"PackageWithoutDistOrVersion", "action", kPackage, "",
                  "get zorb action step failed: dist is required.  ", "web", ""},
        ErrorCase{"PackageDistNumber", "action", kPackage, "dist: 3\n",
                  "get zorb action step failed: dist is required.  "},
        ErrorCase{"PackageWithoutVersion", "action", kPackage, "dist: build\n",
                  "get zorb action step failed: version is required.  ", "web", ""},
        ErrorCase{"PackageWithoutServiceName", "action", kPackage, "dist: build\n",
                  "get zorb action step failed: serviceName is required.  ", "", "1.2.0"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// A null Arg is replaced by empty arguments, so the identifier is empty and matches no row of the
// table. The three spaces at the end of the message are the one after the colon, the one
// getActionSteps appends and the one GetJenkinsSteps appends.
TEST(GetJenkinsStepsTest, ActionStepWithoutArgumentsIsAnUnknownAction) {
  auto got = GetJenkinsSteps(
      "prod", Service({std::make_shared<JenkinsStep>(JenkinsStep{"action", "", nullptr})}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "get zorb action step failed: unsupport action type:   ");
}

// Each failing call makes the inputs before the tested one valid. Since just the first problem is
// reported, this is what lets the later checks be reached.
TEST(ValidatePackageArgsTest, ChecksDistThenVersionThenServiceName) {
  EXPECT_TRUE(ValidatePackageArgs(yaml::Value("b"), yaml::Value("1"), yaml::Value("s")).ok());
  // All three are null here, yet the message names dist alone.
  EXPECT_EQ(ValidatePackageArgs(yaml::Value(), yaml::Value(), yaml::Value()).error(),
            "dist is required. ");
  // A version given as the number 1 is refused: it has to be a text, as "1" is in the successful
  // call.
  EXPECT_EQ(
      ValidatePackageArgs(yaml::Value("b"), yaml::Value(std::int64_t{1}), yaml::Value()).error(),
      "version is required. ");
  // The boolean shows that the service name is checked for its kind as well as for its presence.
  EXPECT_EQ(ValidatePackageArgs(yaml::Value("b"), yaml::Value("1"), yaml::Value(true)).error(),
            "serviceName is required. ");
}

// --- A whole service ---------------------------------------------------------

TEST(GetJenkinsStepsTest, NoStepsGiveNothing) {
  // A service without steps is a success with an empty output, not an error.
  auto got = GetJenkinsSteps("prod", Service({}));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->lines.empty());
  EXPECT_TRUE(got->entries.empty());
}

// Mixes run steps with an action that yields nothing and one that yields two lines, to show that
// outputs are joined strictly in step order.
TEST(GetJenkinsStepsTest, RunLinesPassThroughAroundActionsInOrder) {
  auto got = GetJenkinsSteps(
      "prod",
      Service({RunStep("A=1 make"), RunStep(""), ActionStep(kZorbCleanupTask, ""),
               ActionStep(kQuonDockerDeployTask, "dockerContext: .\ndockerfile: Dockerfile\n"),
               RunStep("A=1 make check")}));
  ASSERT_TRUE(got.ok()) << got.error();
  // The empty run command stays as an empty line of its own, while the cleanup action leaves no
  // gap. Five steps therefore give five lines: two from the first two run steps, none from
  // cleanup, two from the image action and one from the last run step.
  EXPECT_EQ(got->lines, (Lines{"A=1 make", "", kImageBuild, kImagePush, "A=1 make check"}));
  EXPECT_EQ(got->entries.entries(), (Entries{{"DOCKERFILE_PATH", "Dockerfile"},
                                             {"DOCKER_CONTEXT_PATH", "."},
                                             {"IMAGE_TAG", kImageTag}}));
}

// The entries are shared by the whole service: a later action's value wins,
// and the entry keeps the place where it first appeared.
TEST(GetJenkinsStepsTest, LaterActionReplacesEntryInPlace) {
  // The first action sets DOCKER_CONTEXT_PATH to "a". The second names no context, so its default
  // "." replaces that value: a default counts as a later value just like a written one.
  auto got = GetJenkinsSteps(
      "prod",
      Service({ActionStep(kQuonDockerDeployTask, "dockerContext: a\ndockerfile: a/Dockerfile\n"),
               ActionStep(kQuonHelmDeployTask, "chart: c\ndockerfile: b/Dockerfile\n")}));
  ASSERT_TRUE(got.ok()) << got.error();
  // Lines are appended and not merged, so the build and push pair appears once for each action
  // even though the texts are equal.
  EXPECT_EQ(got->lines, (Lines{kImageBuild, kImagePush, kImageBuild, kImagePush,
                               "helm3 upgrade --install ${SERVICE_NAME} ${CHART_NAME} --set "
                               "image=${IMAGE_DIGEST}"}));
  // The first three entries keep the places the image action gave them, two of them with new
  // values. IMAGE_DIGEST and CHART_NAME are set by the chart action alone and follow at the end.
  EXPECT_EQ(got->entries.entries(), (Entries{{"DOCKERFILE_PATH", "b/Dockerfile"},
                                             {"DOCKER_CONTEXT_PATH", "."},
                                             {"IMAGE_TAG", kImageTag},
                                             {"IMAGE_DIGEST", kImageDigest},
                                             {"CHART_NAME", "c"}}));
}

}  // namespace
}  // namespace actions
