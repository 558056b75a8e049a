// The commands as a user runs them, against a Deploy service on 127.0.0.1
// whose answers each test scripts: the exact bytes on standard output, the
// requests that reach the service, and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/process.h"
#include "support/sample_config.h"

namespace {

using Args = std::vector<std::string>;
using testsupport::FakeService;

// Plain substring search. Parts such as "service":"web" hold no spaces, so a match relies on the
// request body being compact JSON.
bool Has(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

// Every request the service received, as "METHOD path body".
std::vector<std::string> Requests(const FakeService& svc) {
  std::vector<std::string> out;
  for (const auto& r : svc.Requests()) out.push_back(r.method + " " + r.path + " " + r.body);
  return out;
}

testsupport::Outcome RunSkiffctl(const Args& args, std::map<std::string, std::string> env,
                                 const std::string& config = "") {
  testsupport::TempDir dir;
  if (!config.empty()) testsupport::WriteConfig(dir.path(), config);
  testsupport::Spawn spawn;
  spawn.program = testsupport::SkiffctlPath();
  spawn.args = args;
  spawn.env = std::move(env);
  spawn.dir = dir.path();
  spawn.limit = std::chrono::seconds(60);
  auto got = testsupport::Run(spawn);
  EXPECT_TRUE(got.ok()) << got.error();
  return got.ok() ? *got : testsupport::Outcome{};
}

// Leaves the status alone, so the answer goes out with httplib's default of 200 unless the handler
// sets another.
void Json(httplib::Response& res, const std::string& body) {
  res.set_content(body, "application/json");
}

// ---- list -----------------------------------------------------------------

constexpr const char* kListConfig = R"(project: shop
environments:
  Prod:
    description: live <site>
    services:
      web: {runtime: ombra-zorb, version: 1.2.0}
      api: {runtime: ombra-quon, version: "2"}
      broken: {runtime: ombra-zorb, version: 3}
      queued: {runtime: ombra-zorb}
      odd: {runtime: ombra-quon}
      other: {runtime: Ombra-Zorb, version: 1.0}
  empty:
    description: nothing here
)";

constexpr const char* kListReport = R"json({
    "project": "shop",
    "environments": [
        {
            "name": "prod",
            "description": "live \u003csite\u003e",
            "services": [
                {
                    "name": "web",
                    "version": "1.2.0",
                    "runtime": "ombra-zorb",
                    "server": {
                        "status": "deployed",
                        "message": "",
                        "version": "1.2.0",
                        "link": "https://web.example/?a=1\u0026b=2",
                        "last_deploy_timestamp": ""
                    }
                },
                {
                    "name": "api",
                    "version": "2",
                    "runtime": "ombra-quon",
                    "server": {
                        "status": "deployed",
                        "message": "",
                        "version": "",
                        "link": "http://a,http://b",
                        "last_deploy_timestamp": "2026-12-01 10:00:00"
                    }
                },
                {
                    "name": "broken",
                    "version": "3",
                    "runtime": "ombra-zorb",
                    "server": {
                        "status": "fetchError",
                        "message": "status code: 500 (Post \"http://127.0.0.1:{PORT}/api/deployment/pipeline/status\" answered \"HTTP/1.1 500 Internal Server Error\")",
                        "version": "",
                        "link": "",
                        "last_deploy_timestamp": ""
                    }
                },
                {
                    "name": "queued",
                    "version": "",
                    "runtime": "ombra-zorb",
                    "server": {
                        "status": "deploying",
                        "message": "",
                        "version": "",
                        "link": "",
                        "last_deploy_timestamp": ""
                    }
                },
                {
                    "name": "odd",
                    "version": "",
                    "runtime": "ombra-quon",
                    "server": {
                        "status": "",
                        "message": "",
                        "version": "",
                        "link": "",
                        "last_deploy_timestamp": ""
                    }
                },
                {
                    "name": "other",
                    "version": "1",
                    "runtime": "Ombra-Zorb",
                    "server": {
                        "status": "undeploy",
                        "message": "",
                        "version": "",
                        "link": "",
                        "last_deploy_timestamp": ""
                    }
                }
            ]
        },
        {
            "name": "empty",
            "description": "nothing here",
            "services": []
        }
    ]
}
)json";

// The state of every service of kListConfig: a failure, a status number
// outside the enumeration, links with "&" and with several addresses.
void ServeListStates(FakeService& svc) {
  svc.Route("POST", "/api/deployment/pipeline/status",
            [](const httplib::Request& req, httplib::Response& res) {
              if (Has(req.body, R"("service":"broken")")) {
                res.status = 500;
              } else if (Has(req.body, R"("service":"web")")) {
                Json(res, R"({"status":"DeployQueued"})");  // asks further
              } else if (Has(req.body, R"("service":"queued")")) {
                Json(res, R"({"status":1})");
              } else if (Has(req.body, R"("service":"odd")")) {
                Json(res, R"({"status":9})");
              } else {
                Json(res, R"({"header":{"code":0},"status":"DeployPublished"})");
              }
            });
  svc.Route("POST", "/api/deployment/zorb/status", [](const httplib::Request&, httplib::Response& res) {
    Json(
        res,
        R"({"status":2,"last_deploy_version":"1.2.0","VisitLink":"https://web.example/?a=1&b=2"})");
  });
  svc.Route(
      "POST", "/api/deployment/quon/status",
      [](const httplib::Request& req, httplib::Response& res) {
        if (Has(req.body, R"("service":"odd")")) {
          Json(res, R"({"PodInfo":{"status":"Running"}})");
          return;
        }
        Json(res,
             R"j({"service_status":{"status":"Running (2/2)","links":["http://a","http://b"],)j"
             R"("lastDeployTimestamp":"2026-12-01 10:00:00"}})");
      });
}

TEST(ListTest, ReportsEveryServiceInFileOrderWithExactBytes) {
  FakeService svc;
  ServeListStates(svc);

  std::string report = kListReport;
  report.replace(report.find("{PORT}"), 6, svc.Env().at("SERVER_PORT"));
  // -o json is the default, to the byte.
  auto asJson = RunSkiffctl({"list", "-o", "json", "-u", "7", "-w", "ws"}, svc.Env(), kListConfig);
  EXPECT_EQ(asJson.out, report);
  auto got = RunSkiffctl({"list", "-u", "7", "-w", "ws"}, svc.Env(), kListConfig);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, report);
  EXPECT_EQ(got.err, "");
  // Queries go one after another in the report's order; "other" is never asked.
  const auto requests = Requests(svc);
  for (const std::string& r : requests) EXPECT_FALSE(Has(r, R"("service":"other")")) << r;
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(Has(requests.front(), R"("service":"web")")) << requests.front();
}

// The fixed columns take 67 of the 80, so the links are cut to 13 columns;
// why a state could not be fetched goes to standard error.
TEST(ListTest, TableFitsEightyColumnsByCuttingTheLinks) {
  FakeService svc;
  ServeListStates(svc);
  auto got = RunSkiffctl({"list", "-o", "table", "-u", "7", "-w", "ws"}, svc.Env(), kListConfig);
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out,
            "ENV   SERVICE  VERSION  STATUS      DEPLOYED  LINK           LAST DEPLOY\n"
            "prod  web      1.2.0    deployed    1.2.0     https://we...  -\n"
            "prod  api      2        deployed    -         http://a,h...  2026-12-01 10:00:00\n"
            "prod  broken   3        fetchError  -         -              -\n"
            "prod  queued   -        deploying   -         -              -\n"
            "prod  odd      -        -           -         -              -\n"
            "prod  other    1        undeploy    -         -              -\n");
  EXPECT_EQ(got.err,
            "skiffctl: the state of broken in prod could not be fetched: status code: 500 (Post "
            "\"http://127.0.0.1:" +
                svc.Env().at("SERVER_PORT") +
                "/api/deployment/pipeline/status\" answered \"HTTP/1.1 500 Internal Server "
                "Error\")\n");
}

TEST(ListTest, UnreadableConfigurationFailsBeforeAnyQuery) {
  FakeService svc;
  auto got = RunSkiffctl({"list", "-c", "x", "-w", "ws"}, svc.Env(), "project: [unclosed\n");
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_TRUE(got.out.starts_with("Failed: While parsing config: ")) << got.out;
  EXPECT_TRUE(svc.Requests().empty());
}

// ---- stop-deploy and destroy ----------------------------------------------

TEST(StopAndDestroyTest, SuccessAndFailureLines) {
  struct Case {
    const char* word;
    const char* path;
    std::string envelope;
    std::string out;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"stop-deploy", "/api/deployment/publish/stop",
       R"({"code":1,"msg":"ignored","data":{"header":{"code":0}}})", "stop publish success.\n", 0},
      {"stop-deploy", "/api/deployment/publish/stop",
       R"j({"code":0,"data":{"header":{"code":3,"message":"header text"},"message":"no running publish"}})j",
       "stop publish error. err: no running publish\nFailed: no running publish\n", 1},
      {"destroy", "/api/deployment/publish/destroy", R"({"Data":null})",
       "destroy publish success.\n", 0},
      {"destroy", "/api/deployment/publish/destroy",
       R"({"data":{"header":{"code":7},"message":"env & co is busy"}})",
       "destroy publish error. err: env & co is busy\nFailed: env & co is busy\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + c.envelope);
    FakeService svc;
    svc.Route("POST", c.path,
              [&](const httplib::Request&, httplib::Response& res) { Json(res, c.envelope); });
    // No configuration file: neither command reads one.
    auto got = RunSkiffctl({c.word, "-u", "7", "-c", "sid", "-w", "ws", "-e", "dev"}, svc.Env());
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_code, c.exit_code);
    const auto requests = Requests(svc);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], std::string("POST ") + c.path +
                               R"( {"header":{"user_id":7,"cookie":"sid","workspace_key":"ws"},)" +
                               (std::string(c.word) == "destroy" ? R"("env_name":"dev"})"
                                                                 : R"("env_name":"dev"})"));
  }
}

TEST(StopAndDestroyTest, UnreachableServiceFailsWithTheClientError) {
  auto got = RunSkiffctl({"stop-deploy", "-u", "7", "-w", "ws"},
                         {{"SERVER_PORT", "1"}, {"SERVER_USE_SSL", "0"}});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_TRUE(got.out.starts_with(
      "stop publish error. err: Post \"http://127.0.0.1:1/api/deployment/publish/stop\": "))
      << got.out;
  EXPECT_NE(got.out.find("\nFailed: Post \"http://127.0.0.1:1/"), std::string::npos) << got.out;
}

// ---- build and deploy -------------------------------------------------------

constexpr const char* kDeployConfig = R"(# the shop
project: shop
variables:
  Region: eu west
environments:
  dev:
    isDev: true
    services:
      api:
        version: 1.0
        runtime: ombra-quon
        workdir: api
        jobs:
          prepare:
            steps:
              - run: npm ci
          build:
            needs: prepare
            steps:
              - run: make && make test
              - action: ombra-actions/tackra-quon-docker-deploy-task@v1
                with: {dockerContext: ., dockerfile: Dockerfile}
          deploy:
            needs: build
            steps:
              - action: ombra-actions/tackra-quon-helm-deploy-task@v1
                with: {chart: charts/api}
      web:
        version: 2.0.1
        runtime: ombra-zorb
        jobs:
          deploy:
            steps:
              - action: ombra-actions/tackra-zorb-package-task@v1
                with: {dist: ./dist/}
              - action: ombra-actions/tackra-zorb-deploy-task@v1
)";

// One event of the log stream carrying one stage's piece of log.
// total_size is where the piece ends in its stage's log: id gives a
// different end to each piece of a stage, in order (a few hundred bytes
// apart, more than any piece here holds).
std::string Event(int id, int stage, const std::string& log, bool hasNext, bool hasError = false) {
  std::string data = R"({"publish_logs":[{"stage_id":)" + std::to_string(stage) +
                     R"(,"total_size":)" + std::to_string(id * 256) + R"(,"item":{"log":")" + log +
                     R"(","has_next":)" + (hasNext ? "true" : "false") + R"(,"has_error":)" +
                     (hasError ? "true" : "false") + "}}]}";
  return "id: " + std::to_string(id) + "\ndata: " + data + "\n\n";
}

// Serves a publish and, per service, a scripted stream of events.
void ServePublish(FakeService& svc, std::map<std::string, std::vector<std::string>> streams) {
  svc.Route("POST", "/api/deployment/publish", [](const httplib::Request&, httplib::Response& res) {
    Json(res, R"({"header":{"code":0},"project_id":"12","build_id":"b-77"})");
  });
  svc.Route("GET", "/api/deployment/publish/logs/sse",
            [streams](const httplib::Request& req, httplib::Response& res) {
              auto it = streams.find(req.get_param_value("service"));
              if (it == streams.end()) {
                res.status = 404;
                return;
              }
              auto events = std::make_shared<std::vector<std::string>>(it->second);
              res.set_chunked_content_provider("text/event-stream",
                                               [events](size_t, httplib::DataSink& sink) {
                                                 for (const std::string& e : *events)
                                                   sink.write(e.data(), e.size());
                                                 sink.done();
                                                 return true;
                                               });
            });
}

// Splits at \n only: a \r stays at the end of its line, and empty lines are kept. Text after the
// last line break is dropped, so "a\nb" gives just "a". DeployTest relies on the \r staying.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Keeps the order of the lines and finds the tag anywhere in them, so a line such as "Failed: [
// api ] ..." would be included as well.
std::vector<std::string> Tagged(const std::vector<std::string>& lines, const std::string& tag) {
  std::vector<std::string> out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const std::string& l) { return Has(l, tag); });
  return out;
}

TEST(DeployTest, PublishesTheResolvedStepsAndFollowsEveryLog) {
  FakeService svc;
  ServePublish(svc, {{"api",
                      {Event(1, 1, "npm ci\\nadded 3 packages\\n", true), Event(2, 1, "\\n", true),
                       Event(3, 1, "done", false), "event: close\ndata: x\n\n"}},
                     {"web", {Event(1, 5, "zip ok\\r", false), "event: close\ndata:\n\n"}}});
  auto env = svc.Env();
  env["IDE_VERSION_CONTROL_URL"] = "git@example:shop.git";
  env["IDE_VERSION_CONTROL_REF"] = "main";
  env["IDE_USER_SSH_PRIVATE_KEY"] = "c2VjcmV0";
  auto got = RunSkiffctl({"deploy", "-u", "7", "-w", "ws", "-e", "dev", "-s", "api,web", "extra"},
                         env, kDeployConfig);
  EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
  EXPECT_TRUE(got.err.starts_with("skiffctl: 2 of 2 services finished in ")) << got.err;
  const auto lines = Lines(got.out);
  ASSERT_GE(lines.size(), 2u) << got.out;
  EXPECT_EQ(lines.front(), "开始进行服务部署，部署工程ID：12, 部署执行计划ID：b-77");
  EXPECT_EQ(lines.back(), "服务部署运行完毕");
  EXPECT_EQ(Tagged(lines, "[ api ]"),
            (std::vector<std::string>{"[ api ] npm ci", "[ api ] added 3 packages", "[ api ] done",
                                      "[ api ] end."}));
  EXPECT_EQ(Tagged(lines, "[ web ]"),
            (std::vector<std::string>{"[ web ] zip ok\r", "[ web ] end."}));
  EXPECT_EQ(lines.size(), 2u + 4u + 2u) << got.out;
  EXPECT_FALSE(Has(got.out, "c2VjcmV0"));

  // The one publish request, exactly as the service receives it.
  const auto requests = Requests(svc);
  ASSERT_FALSE(requests.empty());
  const std::string publish = requests.front();
  const std::string yaml = [] {
    std::string s;
    for (char c : std::string(kDeployConfig)) {
      if (c == '\n')
        s += "\\n";
      else if (c == '&')
        s += "\\u0026";
      else
        s += c;
    }
    return s;
  }();
  EXPECT_EQ(
      publish,
      std::string("POST /api/deployment/publish ") +
          R"({"header":{"user_id":7,"workspace_key":"ws"},"env_name":"dev","publish_service_infos":[)"
          R"({"service_name":"api","version":"1","runtime":"ombra-quon","work_dir":"api","envs":[)"
          R"({"name":"DOCKERFILE_PATH","value":"Dockerfile"},{"name":"DOCKER_CONTEXT_PATH","value":"."},)"
          R"({"name":"IMAGE_TAG","value":"${REGISTRY_HOST}/${DOCKER_REPO_NAME}/${SERVICE_NAME}:${SERVICE_VERSION}"},)"
          R"({"name":"CHART_NAME","value":"charts/api"}],)"
          R"("steps":["REGION=eu west;npm ci","REGION=eu west;make \u0026\u0026 make test",)"
          R"("docker build -t ${IMAGE_TAG} -f ${DOCKERFILE_PATH} ${DOCKER_CONTEXT_PATH}","docker push ${IMAGE_TAG}",)"
          R"("helm3 upgrade --install ${SERVICE_NAME} ${CHART_NAME}"]},)"
          R"({"service_name":"web","version":"2.0.1","runtime":"ombra-zorb","envs":[)"
          R"({"name":"PACKAGE_NAME","value":"ombra-artifact-${SERVICE_NAME}-${PROJ_ENV}-${SERVICE_VERSION}.zip"},)"
          R"({"name":"ARTIFACT_ZORB_UPLOAD_FILE_NAME","value":"website/${PROJ_ID}/${PROJ_ENV}/${SERVICE_NAME}/${SERVICE_VERSION}/${PROJ_ID}-${PROJ_ENV}-${SERVICE_NAME}-${SERVICE_VERSION}.zip"},)"
          R"({"name":"WEBSITE_ZORB_UPLOAD_FILE_NAME","value":"website/${PROJ_ID}/${PROJ_ENV}/${SERVICE_NAME}.zip"}],)"
          R"("steps":["echo 2.0.1 \u003e dist/.artifact_version\n",)"
          R"("WORKDIR=$(realpath ./) \u0026\u0026 cd ./dist/ \u0026\u0026 zip -r ombra-artifact-web-dev-2.0.1.zip ./ \u0026\u0026 mv ombra-artifact-web-dev-2.0.1.zip $WORKDIR",)"
          R"("zorbcmd config -a ${ZORB_SECRET_ID} -s ${ZORB_SECRET_KEY} -b ${ARTIFACT_ZORB_BUCKET_NAME} -r ${ARTIFACT_ZORB_BUCKET_REGION}",)"
          R"("zorbcmd upload -r ombra-artifact-web-dev-2.0.1.zip ${ARTIFACT_ZORB_UPLOAD_FILE_NAME}",)"
          R"("zorbcmd config -a ${ZORB_SECRET_ID} -s ${ZORB_SECRET_KEY} -b ${WEBSITE_ZORB_BUCKET_NAME} -r ${WEBSITE_ZORB_BUCKET_REGION}",)"
          R"("zorbcmd upload -r ombra-artifact-web-dev-2.0.1.zip ${WEBSITE_ZORB_UPLOAD_FILE_NAME}"]}],)"
          R"("ssh_key_base64":"c2VjcmV0","version_control_url":"git@example:shop.git",)"
          R"("version_control_ref":"main","is_dev":true,"yaml":")" +
          yaml + R"("})");
}

TEST(DeployTest, FailedStageIsReportedAndEndsWithStatusOne) {
  FakeService svc;
  ServePublish(svc, {{"api", {Event(1, 1, "compiling", true), Event(2, 1, "", false, true)}}});
  auto got = RunSkiffctl({"build", "-u", "7", "-w", "ws", "-e", "dev", "-s", "api"}, svc.Env(),
                         kDeployConfig);
  EXPECT_EQ(got.exit_code, 1) << got.out;
  EXPECT_EQ(got.out,
            "开始进行服务部署，部署工程ID：12, 部署执行计划ID：b-77\n"
            "[ api ] compiling\n"
            "Failed: [ api ] publish error.\n"
            "[ api ] end.\n"
            "服务部署运行完毕\n");
}

TEST(DeployTest, ValidationFailuresPrintTheFirstFailedCheck) {
  struct Case {
    Args args;
    std::string out;
  };
  const Args id = {"-u", "7", "-w", "ws"};
  // The checks run in a fixed order, and each of the first rows supplies what the one before it
  // lacked. "Dev" does not match "dev". "api," is split into "api" and an empty name, which
  // explains the blank in "[api ]". Only "web" has no build job, yet the message lists all the
  // services asked for.
  const std::vector<Case> cases = {
      {{"deploy"}, "Failed: environment is required\n"},
      {{"deploy", "-e", "dev"}, "Failed: service is required\n"},
      {{"deploy", "-e", "Dev", "-s", "api"}, "Failed: environment Dev not found\n"},
      {{"deploy", "-e", "dev", "-s", "api,"},
       "Failed: service [api ] not found in environment dev\n"},
      {{"build", "-e", "dev", "-s", "api,web"},
       "Failed: job build not found in service [api web]\n"},
  };
  for (const Case& c : cases) {
    Args args = c.args;
    args.insert(args.end(), id.begin(), id.end());
    // Nothing is expected to listen on port 1, so a command that got past its checks would print a
    // connection error and not match.
    auto got = RunSkiffctl(args, {{"SERVER_PORT", "1"}, {"SERVER_USE_SSL", "0"}}, kDeployConfig);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.exit_code, 1);
  }
}

// Refusals that come before anything is sent, and a configuration error
// that names the file and the place.
TEST(DeployTest, RefusesWhatWouldBreakThePublishBeforeSendingIt) {
  FakeService svc;
  const std::string badVariable =
      "variables:\n  \"a;rm -rf x\": 1\nenvironments:\n  dev:\n    services:\n"
      "      api:\n        jobs:\n          deploy: {steps: [{run: make}]}\n";
  struct Case {
    Args args;
    std::string config;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"deploy", "-e", "dev", "-s", "api,web,api"},
       kDeployConfig,
       "Failed: service api is given twice in --services\n"},
      {{"deploy", "-e", "dev", "-s", "api"},
       badVariable,
       "Failed: variable name \"a;rm -rf x\" cannot be used: a blank, a control character or a "
       "character the shell treats specially would change what every run line does\n"},
      {{"build", "-e", "dev", "-s", "api"},
       "environments:\n  dev: [\n",
       "Failed: While parsing config: deploy.yml:3:1: flow sequence without a closing bracket\n"},
  };
  for (const Case& c : cases) {
    Args args = c.args;
    args.insert(args.end(), {"-u", "7", "-w", "ws"});
    auto got = RunSkiffctl(args, svc.Env(), c.config);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.exit_code, 1);
  }
  EXPECT_TRUE(svc.Requests().empty());
}

// validate needs no identity or workspace and talks to no server: the
// environment names a port nothing listens on.
TEST(ValidateCommandTest, ReportsOnStandardOutputAndFailsOnlyOnErrors) {
  const std::map<std::string, std::string> noServer = {{"SERVER_PORT", "1"},
                                                       {"SERVER_USE_SSL", "0"}};
  struct Case {
    Args args;
    std::string config;
    std::string out;
    int status;
  };
  // The positions count from the comment line that opens kDeployConfig: "api" is at 9:7, its value
  // 1.0 at 10:18 and "web" at 28:7. A line added near the top of that text shifts them all. 2.0.1
  // is not a number and gets no warning. A warning alone leaves the status at 0, and in the second
  // row errors and warnings are printed in file order, not grouped by kind.
  const std::vector<Case> cases = {
      {{"validate", "-e", "dev", "-s", "api,web"},
       kDeployConfig,
       "deploy.yml:10:18: warning: \"1.0\" is read as a number and becomes \"1\"; quote it to "
       "keep it as written\n0 errors, 1 warnings\n",
       0},
      {{"validate", "-j", "test"},
       kDeployConfig,
       "deploy.yml:9:7: error: job \"test\" not found in service api\n"
       "deploy.yml:10:18: warning: \"1.0\" is read as a number and becomes \"1\"; quote it to "
       "keep it as written\n"
       "deploy.yml:28:7: error: job \"test\" not found in service web\n"
       "2 errors, 1 warnings\n",
       1},
  };
  for (const Case& c : cases) {
    auto got = RunSkiffctl(c.args, noServer, c.config);
    EXPECT_EQ(got.out, c.out) << c.args.back();
    EXPECT_EQ(got.exit_code, c.status) << c.args.back();
  }
  // No configuration is written for this run, so the file is missing. The text after "open " is
  // not compared in full.
  auto missing = RunSkiffctl({"validate", "-f", "other.yml"}, noServer);
  EXPECT_TRUE(missing.out.starts_with("Failed: open ")) << missing.out;
  EXPECT_EQ(missing.exit_code, 1);
  // The demo project is clean.
  auto demo = RunSkiffctl(
      {"validate", "-f", std::string(SKIFF_SOURCE_DIR) + "/examples/demo/deploy.yml"}, noServer);
  // Warnings do not change the exit status, so the count line has to be compared too.
  EXPECT_EQ(demo.out, "0 errors, 0 warnings\n");
  EXPECT_EQ(demo.exit_code, 0);
}

TEST(DeployTest, DryRunPrintsTheRedactedRequestAndSendsNothing) {
  FakeService svc;
  auto env = svc.Env();
  env["IDE_USER_SSH_PRIVATE_KEY"] = "c2VjcmV0";
  auto got = RunSkiffctl({"deploy", "--dry-run", "-o", "json", "-u", "7", "-c", "sid=hush", "-w",
                          "ws", "-e", "dev", "-s", "web"},
                         env, kDeployConfig);
  EXPECT_EQ(got.exit_code, 0) << got.out;
  EXPECT_TRUE(svc.Requests().empty());
  EXPECT_FALSE(Has(got.out, "c2VjcmV0"));
  EXPECT_FALSE(Has(got.out, "hush"));
  EXPECT_TRUE(
      got.out.starts_with("{\n    \"header\": {\n        \"user_id\": 7,\n"
                          "        \"cookie\": \"<redacted>\",\n"))
      << got.out;
  EXPECT_TRUE(Has(got.out, "\n    \"ssh_key_base64\": \"<redacted>\",\n")) << got.out;
  EXPECT_TRUE(Has(got.out, "\"zorbcmd upload -r ombra-artifact-web-dev-2.0.1.zip")) << got.out;
}

// The plan of the example project, to the byte. A dry run needs no identity
// and sends nothing: nothing listens on the port it is given.
TEST(DryRunPlanTest, ShowsEveryServiceOfTheExampleProject) {
  constexpr const char* kDemoPlan = R"plan(environment: dev
service:     worker
version:     0.3.0
runtime:     ombra-quon
workdir:     worker
jobs:        build -> deploy
variables:   GREETING=hello;  (in front of every line marked +)
steps:
  + ./build.sh
  + echo "$GREETING from the worker" && cat out/worker.txt

environment: dev
service:     api
version:     1.0.0
runtime:     ombra-quon
workdir:     api
jobs:        deploy
env vars:    DOCKERFILE_PATH=Dockerfile
             DOCKER_CONTEXT_PATH=.
             IMAGE_TAG=${REGISTRY_HOST}/${DOCKER_REPO_NAME}/${SERVICE_NAME}:${SERVICE_VERSION}
steps:
  - docker build -t ${IMAGE_TAG} -f ${DOCKERFILE_PATH} ${DOCKER_CONTEXT_PATH}
  - docker push ${IMAGE_TAG}

environment: dev
service:     shop
version:     2.3.1
runtime:     ombra-quon
workdir:     shop
jobs:        deploy
env vars:    ORVANE_BUILD_FRONTEND_IMAGE=${REGISTRY_HOST}/${DOCKER_REPO_NAME}/frontend@$(docker images --digests -f reference=${REGISTRY_HOST}/${DOCKER_REPO_NAME}/frontend | grep ${SERVICE_VERSION} | awk '{print $3}')
             ORVANE_BUILD_BACKEND_IMAGE=${REGISTRY_HOST}/${DOCKER_REPO_NAME}/backend@$(docker images --digests -f reference=${REGISTRY_HOST}/${DOCKER_REPO_NAME}/backend | grep ${SERVICE_VERSION} | awk '{print $3}')
             CHART_APPLICATION_NAME=shop
             CHART_LOCAL_PATH=./chart
             HELM_VALUES_PATH=chart/values-dev.yaml
             CHART_NAME=./chart
steps:
  - docker build -t ${REGISTRY_HOST}/${DOCKER_REPO_NAME}/frontend:${SERVICE_VERSION} -f frontend/Dockerfile frontend
  - docker push ${REGISTRY_HOST}/${DOCKER_REPO_NAME}/frontend:${SERVICE_VERSION}
  - docker build -t ${REGISTRY_HOST}/${DOCKER_REPO_NAME}/backend:${SERVICE_VERSION} -f backend/Dockerfile backend
  - docker push ${REGISTRY_HOST}/${DOCKER_REPO_NAME}/backend:${SERVICE_VERSION}
  - helm3 upgrade --install ${CHART_APPLICATION_NAME} ${CHART_LOCAL_PATH} -f ${HELM_VALUES_PATH} --set replicaCount=1

environment: dev
service:     site
version:     0.4.0
runtime:     ombra-zorb
workdir:     site
jobs:        build -> deploy
variables:   GREETING=hello;  (in front of every line marked +)
env vars:    PACKAGE_NAME=ombra-artifact-${SERVICE_NAME}-${PROJ_ENV}-${SERVICE_VERSION}.zip
             ARTIFACT_ZORB_UPLOAD_FILE_NAME=website/${PROJ_ID}/${PROJ_ENV}/${SERVICE_NAME}/${SERVICE_VERSION}/${PROJ_ID}-${PROJ_ENV}-${SERVICE_NAME}-${SERVICE_VERSION}.zip
             WEBSITE_ZORB_UPLOAD_FILE_NAME=website/${PROJ_ID}/${PROJ_ENV}/${SERVICE_NAME}.zip
steps:
  + mkdir -p dist && cp index.html dist/
  - echo 0.4.0 > dist/.artifact_version
  - WORKDIR=$(realpath ./) && cd dist && zip -r ombra-artifact-site-dev-0.4.0.zip ./ && mv ombra-artifact-site-dev-0.4.0.zip $WORKDIR
  - zorbcmd config -a ${ZORB_SECRET_ID} -s ${ZORB_SECRET_KEY} -b ${ARTIFACT_ZORB_BUCKET_NAME} -r ${ARTIFACT_ZORB_BUCKET_REGION}
  - zorbcmd upload -r ombra-artifact-site-dev-0.4.0.zip ${ARTIFACT_ZORB_UPLOAD_FILE_NAME}
  - zorbcmd config -a ${ZORB_SECRET_ID} -s ${ZORB_SECRET_KEY} -b ${WEBSITE_ZORB_BUCKET_NAME} -r ${WEBSITE_ZORB_BUCKET_REGION}
  - zorbcmd upload -r ombra-artifact-site-dev-0.4.0.zip ${WEBSITE_ZORB_UPLOAD_FILE_NAME}
)plan";
  auto got = RunSkiffctl(
      {"deploy", "--dry-run", "-f", std::string(SKIFF_SOURCE_DIR) + "/examples/demo/deploy.yml",
       "-e", "dev", "-s", "worker,api,shop,site"},
      {{"SERVER_PORT", "1"}, {"SERVER_USE_SSL", "0"}});
  EXPECT_EQ(got.out, kDemoPlan);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit_code, 0);
}

// The chart password, a variable named as a secret, the repository
// address's user part, the SSH key and the cookie stay hidden; a run line of
// several lines continues under its mark.
TEST(DryRunPlanTest, HidesEverySecret) {
  constexpr const char* kConfig = R"(project: shop
variables:
  npmToken: t0ken
  region: eu
environments:
  dev:
    services:
      api:
        version: "1"
        jobs:
          build:
            steps:
              - run: |
                  make
                  make test
              - action: ombra-actions/tackra-quon-multi-helm-deploy-task@v1
                with:
                  chart: https://charts.example/api-1.tgz
                  credential: {username: bot, password: s3cret}
)";
  FakeService svc;
  auto env = svc.Env();
  env["IDE_VERSION_CONTROL_URL"] = "https://bot:gh-pass@git.example/shop.git";
  env["IDE_VERSION_CONTROL_REF"] = "main";
  env["IDE_USER_SSH_PRIVATE_KEY"] = "c2VjcmV0";
  auto got =
      RunSkiffctl({"build", "--dry-run", "-c", "sid=hush", "-e", "dev", "-s", "api"}, env, kConfig);
  EXPECT_EQ(got.out,
            "environment: dev\n"
            "service:     api\n"
            "version:     1\n"
            "jobs:        build\n"
            "variables:   NPMTOKEN=<redacted>;REGION=eu;  (in front of every line marked +)\n"
            "env vars:    CHART_APPLICATION_NAME=api\n"
            "             CHART_REMOTE_ADDR=https://charts.example/api-1.tgz\n"
            "             CHART_CREDENTIAL_USERNAME=bot\n"
            "             CHART_CREDENTIAL_PASSWORD=<redacted>\n"
            "             CHART_NAME=https://charts.example/api-1.tgz\n"
            "steps:\n"
            "  + make\n"
            "    make test\n"
            "  - helm3 upgrade --install ${CHART_APPLICATION_NAME} ${CHART_REMOTE_ADDR} --username "
            "${CHART_CREDENTIAL_USERNAME} --password ${CHART_CREDENTIAL_PASSWORD}\n"
            "\n"
            "repository:  https://<redacted>@git.example/shop.git\n"
            "ref:         main\n"
            "ssh key:     <redacted>\n");
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_TRUE(svc.Requests().empty());
}

// -o means something only where it is listed: for list, and for the dry
// run of build and deploy.
TEST(OutputOptionTest, RefusesWhatItCannotPrint) {
  FakeService svc;
  struct Case {
    Args args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"deploy", "-o", "json", "-e", "dev", "-s", "web"},
       "Failed: --output chooses what --dry-run prints: give --dry-run as well\n"},
      {{"build", "--dry-run", "-o", "table", "-e", "dev", "-s", "api"},
       "Failed: invalid --output \"table\": plan or json\n"},
      {{"list", "-o", "plan"}, "Failed: invalid --output \"plan\": json or table\n"},
  };
  for (const Case& c : cases) {
    Args args = c.args;
    args.insert(args.end(), {"-u", "7", "-w", "ws"});
    auto got = RunSkiffctl(args, svc.Env(), kDeployConfig);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_code, 1);
  }
  EXPECT_TRUE(svc.Requests().empty());
}

}  // namespace
