#include "internal/client/mix/deploy/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/bodylimit/bodylimit.h"
#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/test_support.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "support/fake_service.h"
#include "support/raw_server.h"

namespace deploy {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::FakeService;
using testsupport::Received;

constexpr Duration kLimit{5000};
constexpr char kCookie[] = "sid=secret-cookie-value";

// The service most cases here talk to: every POST gets the reply set last,
// 200 with "{}" until a case sets another.
class ReplyServer : public FakeService {
 public:
  ReplyServer() { Reply(200, "{}"); }
  void Reply(int status, std::string body, httplib::Headers headers = {}) {
    Answer("POST", kAnyPath, {status, std::move(body), std::move(headers)});
  }
};

std::string HeaderOf(const Received& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<absent>" : it->second;
}

pb::PublishServiceReq PublishRequest() {
  pb::PublishServiceReq req;
  req.mutable_header()->set_user_id(42);
  req.mutable_header()->set_cookie(kCookie);
  req.mutable_header()->set_workspace_key("ws");
  req.set_env_name("dev");
  auto* info = req.add_publish_service_infos();
  info->set_service_name("api");
  info->add_steps("make && make push");
  req.set_ssh_key_base64("c2VjcmV0LWtleQ==");
  return req;
}

class Transport : public ::testing::Test {
 protected:
  void TearDown() override {
    env_.reset();
    InitEndpoint();
  }

  // Points the endpoint at plain HTTP on 127.0.0.1:port.
  void UsePort(const std::string& port, const std::string& host = "127.0.0.1") {
    env_->Set("SERVER_USE_SSL", "0");
    env_->Set("SERVER_HOST", host);
    env_->Set("SERVER_PORT", port);
    InitEndpoint();
  }
  void UseServer(const FakeService& s) { UsePort(std::to_string(s.port())); }

  std::unique_ptr<testing::ScopedEnv> env_ = std::make_unique<testing::ScopedEnv>();
};

TEST_F(Transport, PostsTheRequestAsJSON) {
  ReplyServer server;
  server.Reply(200, R"({"header":{"code":0},"BuildId":"b-7","project_id":"42"})");
  UseServer(server);

  const pb::PublishServiceReq req = PublishRequest();
  auto rsp = PublishServices(Context::Background(), req, kLimit);
  ASSERT_TRUE(rsp) << rsp.error();
  EXPECT_EQ(rsp->build_id(), "b-7");
  EXPECT_EQ(rsp->project_id(), 42u);

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/deployment/publish");
  EXPECT_EQ(HeaderOf(got[0], "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(got[0], "Cookie"), kCookie);
  EXPECT_EQ(got[0].body,
            R"({"header":{"user_id":42,"cookie":"sid=secret-cookie-value","workspace_key":"ws"},)"
            R"("env_name":"dev","publish_service_infos":[{"service_name":"api",)"
            R"("steps":["make \u0026\u0026 make push"]}],"ssh_key_base64":"c2VjcmV0LWtleQ=="})");
  EXPECT_EQ(HeaderOf(got[0], "Content-Length"), std::to_string(got[0].body.size()));
}

TEST_F(Transport, EachOperationPostsToItsPath) {
  ReplyServer server;
  UseServer(server);
  const auto ctx = Context::Background();
  struct Op {
    std::string path;
    std::function<std::string()> call;  // the error, or empty
  };
  auto err = [](const auto& r) { return r ? std::string() : r.error(); };
  pb::GetPublishLogReq poll;
  poll.mutable_header()->set_cookie(kCookie);
  const Op ops[] = {
      {"/api/deployment/publish", [&] { return err(PublishServices(ctx, {}, kLimit)); }},
      {"/api/deployment/pipeline/status", [&] { return err(GetPipelineStatus(ctx, {}, kLimit)); }},
      {"/api/deployment/zorb/status", [&] { return err(GetWebsiteDeployStatus(ctx, {}, kLimit)); }},
      {"/api/deployment/quon/status", [&] { return err(GetQuonServerStatus(ctx, {}, kLimit)); }},
      {"/api/deployment/publish/stop", [&] { return err(StopPublish(ctx, {}, kLimit)); }},
      {"/api/deployment/publish/destroy", [&] { return err(DestroyPublish(ctx, {}, kLimit)); }},
      {"/api/deployment/publish/logs",
       [&] {
         return err(sendGetPublishLogHTTPReq(poll, defaultMode().httpURL(kPublishLogPath), kLimit,
                                             poll.header().cookie()));
       }},
  };
  for (const Op& op : ops) EXPECT_EQ(op.call(), "") << op.path;
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), std::size(ops));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].target, ops[i].path);
    EXPECT_EQ(got[i].body,
              i == got.size() - 1 ? R"({"header":{"cookie":"sid=secret-cookie-value"}})" : "{}");
  }
}

// The head as sent, which the scripted service cannot show: cpp-httplib
// drops headers with empty values.
TEST_F(Transport, EmptyCookieIsSentAsAnEmptyHeader) {
  testsupport::RawServer server([](const testsupport::Request&) {
    return [](testsupport::RawServer::Conn& c) { c.Json(200, "{}"); };
  });
  UsePort(std::to_string(server.port()));
  ASSERT_TRUE(GetPipelineStatus(Context::Background(), {}, kLimit));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string head = requests[0].head;
  EXPECT_THAT(head, StartsWith("POST /api/deployment/pipeline/status HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nCookie:\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Expect:")));
}

TEST_F(Transport, AnyStatusButOKFails) {
  ReplyServer server;
  UseServer(server);
  for (const int status : {201, 204, 301, 404, 500}) {
    server.Reply(status, R"({"header":{"code":0}})");
    auto rsp = PublishServices(Context::Background(), PublishRequest(), kLimit);
    ASSERT_FALSE(rsp) << status;
    EXPECT_THAT(rsp.error(), StartsWith("status code: " + std::to_string(status) + " ("));
    auto stop = StopPublish(Context::Background(), {}, kLimit);
    ASSERT_FALSE(stop) << status;
    EXPECT_THAT(stop.error(), StartsWith("status code: " + std::to_string(status) + " ("));
  }
}

// What an answer that is not the response says: the status line and the URL
// of a refusal, where a redirect points (not followed), a body over the
// limit, a content coding nobody asked for.
TEST_F(Transport, AnswersThatAreNotTheResponseSayWhatCame) {
  ReplyServer server;
  UseServer(server);
  const std::string url = server.url("/api/deployment/publish");
  struct Case {
    int status;
    httplib::Headers headers;
    std::string error;
  };
  const Case cases[] = {
      {500,
       {},
       "status code: 500 (Post \"" + url + "\" answered \"HTTP/1.1 500 Internal Server Error\")"},
      {301,
       {{"Location", "https://elsewhere.example/publish"}},
       "status code: 301 (Post \"" + url +
           "\" answered \"HTTP/1.1 301 Moved Permanently\", Location "
           "\"https://elsewhere.example/publish\"; redirects are not followed)"},
      {302,
       {},
       "status code: 302 (Post \"" + url +
           "\" answered \"HTTP/1.1 302 Found\", with no Location; redirects are not followed)"},
      {200,
       {{"Content-Encoding", "gzip"}},
       "Post \"" + url + "\": response in Content-Encoding \"gzip\", which was not asked for"},
  };
  for (const Case& c : cases) {
    server.Reply(c.status, "{}", c.headers);
    auto rsp = PublishServices(Context::Background(), PublishRequest(), kLimit);
    ASSERT_FALSE(rsp) << c.status;
    EXPECT_EQ(rsp.error(), c.error);
  }
  EXPECT_EQ(server.Requests().size(), std::size(cases));  // nothing followed

  // A length over the limit is refused before the body is read.
  FakeService big;
  big.Route("POST", "/api/deployment/publish/stop",
            [](const httplib::Request&, httplib::Response& res) {
              res.set_content_provider(bodylimit::kMaxBytes + 1, "application/json",
                                       [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         static const std::string block(1 << 16, ' ');
                                         return sink.write(block.data(), block.size());
                                       });
            });
  UseServer(big);
  auto stop = StopPublish(Context::Background(), {}, kLimit);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), "Post \"" + big.url("/api/deployment/publish/stop") +
                              "\": response body larger than the limit of 64 MiB");
}

// An error status carries the server's reason, as one short line: the
// message of a JSON body, else the text.
TEST_F(Transport, AnErrorStatusCarriesTheServersReason) {
  ReplyServer server;
  UseServer(server);
  struct Case {
    int status;
    std::string body;
    std::string shown;  // what follows the quoted status line, before the ")"
  };
  const Case cases[] = {
      {413, "request body over 16 MiB\n", ": request body over 16 MiB"},
      {503, R"({"code":14,"msg":"too many bodies at once"})", ": too many bodies at once"},
      {403, R"({"message":"wrong host"})", ": wrong host"},
      {500, "line one\r\n\tline two\x1b[31m", ": line one line two [31m"},
      {502, std::string(300, 'x'), ": " + std::string(200, 'x') + "..."},
      {500, R"({"code":0})", ""},
      {404, "", ""},
  };
  for (const Case& c : cases) {
    server.Reply(c.status, c.body);
    auto rsp = PublishServices(Context::Background(), PublishRequest(), kLimit);
    ASSERT_FALSE(rsp) << c.status;
    EXPECT_THAT(rsp.error(), StartsWith("status code: " + std::to_string(c.status) + " ("));
    EXPECT_THAT(rsp.error(), EndsWith("\"" + c.shown + ")")) << c.status;
  }
}

TEST_F(Transport, DecodesPlainAndEnvelopeResponses) {
  ReplyServer server;
  UseServer(server);
  const auto ctx = Context::Background();
  auto text = [](const auto& r) { return r ? r->ShortDebugString() : "error: " + r.error(); };
  struct Case {
    std::string body;
    std::function<std::string()> call;
    std::string want;
  };
  const Case cases[] = {
      {R"({"PodInfo":{"status":"Running","links":["a"]}})",
       [&] { return text(GetQuonServerStatus(ctx, {}, kLimit)); },
       R"(service_status { status: "Running" links: "a" })"},
      {R"({"service_status":{},"Extra":1})",
       [&] { return text(GetQuonServerStatus(ctx, {}, kLimit)); },
       R"(error: unknown field "Extra" in ov.proto.api.deploy.GetQuonServiceStatusRsp)"},
      {R"({"Status":"DeployPublished","LastDeployVersion":"1.2","VisitLink":"u"})",
       [&] { return text(GetWebsiteDeployStatus(ctx, {}, kLimit)); },
       R"(status: DeployPublished last_deploy_version: "1.2" visit_link: "u")"},
      {"null", [&] { return text(PublishServices(ctx, {}, kLimit)); }, ""},
      {"", [&] { return text(PublishServices(ctx, {}, kLimit)); },
       "error: unexpected end of JSON input"},
      {R"({"status":3} {"status":1})", [&] { return text(GetPipelineStatus(ctx, {}, kLimit)); },
       "status: DeployFailed"},
      {R"({"code":7,"msg":"x","data":{"header":{"code":0}}})",
       [&] { return text(StopPublish(ctx, {}, kLimit)); }, "header { }"},
      {R"({"code":"0","data":{}})", [&] { return text(StopPublish(ctx, {}, kLimit)); },
       "error: json: cannot decode string into the envelope's integer \"code\""},
      {R"({"Data":{"Header":{"Code":2,"Message":"no"},"message":"no"}})",
       [&] { return text(DestroyPublish(ctx, {}, kLimit)); },
       R"(header { code: 2 message: "no" } message: "no")"},
      {R"({"code":1})", [&] { return text(DestroyPublish(ctx, {}, kLimit)); }, ""},
      {R"({"publish_logs":[{"stage_id":"3","TotalSize":10}]})",
       [&] {
         return text(
             sendGetPublishLogHTTPReq({}, defaultMode().httpURL(kPublishLogPath), kLimit, ""));
       },
       "publish_logs { stage_id: 3 total_size: 10 }"},
  };
  for (const Case& c : cases) {
    server.Reply(200, c.body);
    EXPECT_EQ(c.call(), c.want) << c.body;
  }
}

TEST_F(Transport, TimeLimitEndsTheCall) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  FakeService server;
  server.Route("POST", FakeService::kAnyPath, [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    res.set_content("{}", "application/json");
  });
  UseServer(server);

  auto rsp = PublishServices(Context::Background(), PublishRequest(), Duration(200));
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(rsp);
  EXPECT_EQ(rsp.error(), "Post \"" + server.url("/api/deployment/publish") +
                             "\": request time limit of 200ms exceeded");
}

TEST_F(Transport, FailuresNameMethodURLAndCauseButNoSecret) {
  struct Case {
    std::function<void()> setup;
    std::string prefix;
  };
  const Case cases[] = {
      {[&] { UsePort("1"); }, "Post \"http://127.0.0.1:1/api/deployment/publish\": "},
      // With no variables: TLS to the default port of 127.0.0.1.
      {[&] {
         for (const char* name : {"SERVER_USE_SSL", "SERVER_HOST", "SERVER_PORT"}) {
           env_->Unset(name);
         }
         InitEndpoint();
       },
       "Post \"https://127.0.0.1/api/deployment/publish\": "},
      {[&] { UsePort("-1"); }, "parse \"http://127.0.0.1:-1/api/deployment/publish\": "},
      {[&] { UsePort("80", "bad host"); }, "parse \"http://bad host:80/api/deployment/publish\": "},
  };
  for (const Case& c : cases) {
    c.setup();
    auto rsp = PublishServices(Context::Background(), PublishRequest(), kLimit);
    ASSERT_FALSE(rsp) << c.prefix;
    EXPECT_THAT(rsp.error(), StartsWith(c.prefix));
    EXPECT_GT(rsp.error().size(), c.prefix.size());
    EXPECT_THAT(rsp.error(), Not(HasSubstr("secret")));
  }
}

TEST_F(Transport, CookieThatWouldSplitTheHeaderIsRefused) {
  ReplyServer server;
  UseServer(server);
  pb::StopPublishReq req;
  req.mutable_header()->set_cookie("a=secret\r\nX-Injected: 1");
  auto rsp = StopPublish(Context::Background(), req, kLimit);
  ASSERT_FALSE(rsp);
  EXPECT_THAT(rsp.error(), StartsWith("Post \"" + server.url("/api/deployment/publish/stop")));
  EXPECT_THAT(rsp.error(), Not(HasSubstr("secret")));
  EXPECT_TRUE(server.Requests().empty());
}

// A directory of throw-away certificates, made by the openssl commands of a
// case in it (skipped where openssl cannot make them) and removed after.
class Certificates : public Transport {
 protected:
  void Make(const std::string& commands) {
    char tmpl[] = "/tmp/skiff-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string cmd = "(cd " + dir_ + " && " + commands + ") >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make the certificates";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    Transport::TearDown();
  }
  std::string dir_;
};

// A CA-less certificate for 127.0.0.1 that no default trust store accepts,
// as a file and as a hashed directory.
class SelfSigned : public Certificates {
 protected:
  void SetUp() override {
    Make(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem"
        " && mkdir cas && cp cert.pem cas/ && openssl rehash cas");
  }
};

// The trusted CAs come from SSL_CERT_FILE, SSL_CERT_DIR or CURL_CA_BUNDLE;
// without them the private certificate is refused, also after a request that
// trusted it left its connection and TLS session in the shared caches.
TEST_F(SelfSigned, TrustedThroughEachVariableAndRefusedWithout) {
  auto tls = std::make_unique<httplib::SSLServer>((dir_ + "/cert.pem").c_str(),
                                                  (dir_ + "/key.pem").c_str());
  ASSERT_TRUE(tls->is_valid());
  FakeService server(std::move(tls));
  server.Answer("POST", FakeService::kAnyPath, {200, "{}"});
  // With TLS on the URL carries no port, so the host setting holds it.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  env_->Set("SERVER_HOST", host);
  InitEndpoint();

  struct Case {
    const char* variable;  // null: none of the three
    std::string value;
    bool trusted;
  };
  const Case cases[] = {
      {nullptr, "", false},
      {"SSL_CERT_FILE", dir_ + "/cert.pem", true},
      {nullptr, "", false},
      {"CURL_CA_BUNDLE", dir_ + "/cert.pem", true},
      {"SSL_CERT_DIR", dir_ + "/cas", true},
      // A directory that does not hold it.
      {"SSL_CERT_DIR", dir_, false},
      {nullptr, "", false},
  };
  std::size_t reached = 0;
  for (const Case& c : cases) {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) env_->Unset(name);
    if (c.variable != nullptr) env_->Set(c.variable, c.value);
    const std::string label = c.variable != nullptr ? c.variable + ("=" + c.value) : "none";
    auto rsp = PublishServices(Context::Background(), PublishRequest(), kLimit);
    if (c.trusted) {
      ASSERT_TRUE(rsp) << label << ": " << rsp.error();
      ++reached;
    } else {
      ASSERT_FALSE(rsp) << label;
      EXPECT_THAT(rsp.error(),
                  StartsWith("Post \"https://" + host + "/api/deployment/publish\": "));
      EXPECT_THAT(rsp.error(), HasSubstr("certificate")) << label;
    }
    EXPECT_EQ(server.Requests().size(), reached) << label;
  }
}

// A root CA, an intermediate CA it signed and a certificate for 127.0.0.1
// that the intermediate signed, beside the system's CAs. A bundle's
// certificates are decoded only as a chain asks for them, and a chain must be
// accepted or refused exactly as against the whole bundle loaded at once.
class Chain : public Certificates {
 protected:
  void SetUp() override {
    const std::string key = "openssl req -newkey rsa:2048 -nodes";
    const std::string sign = "openssl x509 -req -days 1 -CAcreateserial";
    Make(
        "printf 'basicConstraints=critical,CA:true\\n' >ca.ext"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' >leaf.ext"
        // Two roots of the same name: only the second signed the intermediate.
        " && " +
        key + " -x509 -days 1 -subj '/O=Skiff/CN=Test Root' -keyout old.key -out old.pem" + " && " +
        key + " -x509 -days 1 -subj '/O=Skiff/CN=Test Root' -keyout root.key -out root.pem" +
        " && " + key + " -subj '/CN=Test Intermediate' -keyout int.key -out int.csr" + " && " +
        sign + " -in int.csr -CA root.pem -CAkey root.key -extfile ca.ext -out int.pem" + " && " +
        key + " -subj /CN=127.0.0.1 -keyout leaf.key -out leaf.csr" + " && " + sign +
        " -in leaf.csr -CA int.pem -CAkey int.key -extfile leaf.ext -out leaf.pem" +
        " && cat leaf.pem int.pem >served-chain.pem" +
        " && openssl x509 -in root.pem -trustout -addtrust serverAuth -out root-trusted.pem");
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(name.starts_with("/") ? name : dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Each case has a bundle file of its own: a bundle is read once per process.
// The cases alternate between trusting and refusing the same server, so a
// connection or TLS session kept from a request that trusted it must not
// serve one that does not.
TEST_F(Chain, BundleAcceptsAndRefusesAsAWhole) {
  const std::string system = Read("/etc/ssl/certs/ca-certificates.crt");
  if (system.empty()) GTEST_SKIP() << "no system CA bundle";
  auto serve = [&](const std::string& cert) {
    auto tls = std::make_unique<httplib::SSLServer>((dir_ + "/" + cert).c_str(),
                                                    (dir_ + "/leaf.key").c_str());
    EXPECT_TRUE(tls->is_valid()) << cert;
    auto s = std::make_unique<FakeService>(std::move(tls));
    s->Answer("POST", FakeService::kAnyPath, {200, "{}"});
    return s;
  };
  const auto withChain = serve("served-chain.pem");
  const auto leafOnly = serve("leaf.pem");
  const std::string root = Read("root.pem"), inter = Read("int.pem");
  std::string crlf;
  for (const char c : root) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string broken = root;
  broken.replace(broken.find('\n') + 10, 1, "!");

  struct Case {
    const char* name;
    const FakeService* server;
    std::string bundle;
    const char* refusal;  // null: trusted
  };
  const Case cases[] = {
      {"root, chain served", withChain.get(), system + root, nullptr},
      {"system only", withChain.get(), system, "unable to get local issuer certificate"},
      {"root, leaf served alone", leafOnly.get(), system + root,
       "unable to get local issuer certificate"},
      {"root and intermediate", leafOnly.get(), system + inter + root, nullptr},
      {"intermediate alone", leafOnly.get(), inter, nullptr},
      {"an older root of the same name first", withChain.get(), system + Read("old.pem") + root,
       nullptr},
      {"the older root alone", withChain.get(), Read("old.pem"), "certificate"},
      {"CRLF line ends and text around the blocks", withChain.get(),
       "Test Root\r\n" + crlf + "end of bundle\r\n", nullptr},
      // Held to libcurl's own reading, which knows more than certificates.
      {"trust settings", withChain.get(), system + Read("root-trusted.pem"), nullptr},
      {"a bundle that is not PEM", withChain.get(), system + broken,
       "error setting certificate file"},
      {"no certificate", withChain.get(), "just text\n", "error setting certificate file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir_ + "/bundle-" + std::to_string(n++) + ".pem";
    std::ofstream(path, std::ios::binary) << c.bundle;
    env_->Set("SSL_CERT_FILE", path);
    const std::string host = "127.0.0.1:" + std::to_string(c.server->port());
    env_->Set("SERVER_HOST", host);
    InitEndpoint();
    const std::size_t before = c.server->Requests().size();
    auto rsp = PublishServices(Context::Background(), PublishRequest(), kLimit);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(rsp) << c.name << ": " << rsp.error();
      EXPECT_EQ(c.server->Requests().size(), before + 1) << c.name;
    } else {
      ASSERT_FALSE(rsp) << c.name;
      EXPECT_THAT(rsp.error(),
                  StartsWith("Post \"https://" + host + "/api/deployment/publish\": "));
      EXPECT_THAT(rsp.error(), HasSubstr(c.refusal)) << c.name;
      EXPECT_EQ(c.server->Requests().size(), before) << c.name;
    }
  }
}

// A forward proxy for http:// URLs: it receives absolute-form request lines
// and answers them itself.
class ProxyRule : public Transport {
 protected:
  std::string proxyURL() const { return "http://127.0.0.1:" + std::to_string(proxy_.port()); }

  static std::vector<std::string> Targets(const FakeService& s) {
    std::vector<std::string> out;
    for (const auto& r : s.Requests()) out.push_back(r.target);
    return out;
  }
  std::vector<std::string> ProxiedTargets() const { return Targets(proxy_); }
  std::vector<std::string> DirectTargets() const { return Targets(origin_); }

  ReplyServer proxy_;
  ReplyServer origin_;
};

TEST_F(ProxyRule, DebugProxyCarriesEveryCallButThePoll) {
  env_->Set("DEBUG", "true");
  env_->Set("PROXY", proxyURL());
  env_->Set("no_proxy", "*");
  UseServer(origin_);
  const auto ctx = Context::Background();
  ASSERT_TRUE(PublishServices(ctx, PublishRequest(), kLimit));
  ASSERT_TRUE(GetQuonServerStatus(ctx, {}, kLimit));
  ASSERT_TRUE(StopPublish(ctx, {}, kLimit));
  ASSERT_TRUE(DestroyPublish(ctx, {}, kLimit));
  const std::vector<std::string> proxied = {
      origin_.url("/api/deployment/publish"),
      origin_.url("/api/deployment/quon/status"),
      origin_.url("/api/deployment/publish/stop"),
      origin_.url("/api/deployment/publish/destroy"),
  };
  EXPECT_EQ(ProxiedTargets(), proxied);
  EXPECT_EQ(DirectTargets(), std::vector<std::string>{});

  // The poll takes the default client: loopback goes direct.
  env_->Set("http_proxy", proxyURL());
  ASSERT_TRUE(sendGetPublishLogHTTPReq({}, defaultMode().httpURL(kPublishLogPath), kLimit, ""));
  EXPECT_EQ(DirectTargets(), std::vector<std::string>{"/api/deployment/publish/logs"});
  EXPECT_EQ(ProxiedTargets(), proxied);
}

// A proxy's refusal names the proxy, never its credentials.
TEST_F(ProxyRule, RefusalOfAProxyNamesItWithoutCredentials) {
  proxy_.Reply(407, "{}", {{"Proxy-Authenticate", "Basic realm=\"p\""}});
  env_->Set("DEBUG", "true");
  const std::string port = std::to_string(proxy_.port());
  env_->Set("PROXY", "http://someone:pass-word@127.0.0.1:" + port);
  UsePort("80", "origin.invalid");
  auto rsp = GetPipelineStatus(Context::Background(), {}, kLimit);
  ASSERT_FALSE(rsp);
  EXPECT_EQ(rsp.error(),
            "status code: 407 (Post \"http://origin.invalid:80/api/deployment/pipeline/status\" "
            "answered \"HTTP/1.1 407 Proxy Authentication Required\" by the proxy "
            "http://127.0.0.1:" +
                port + ")");
  EXPECT_EQ(ProxiedTargets().size(), 1u);
}

TEST_F(ProxyRule, DebugWithoutProxyConnectsDirectly) {
  env_->Set("http_proxy", proxyURL());
  UsePort("80", "origin.invalid");
  const auto ctx = Context::Background();

  // The usual rule sends the call to the proxy, which answers it.
  ASSERT_TRUE(GetPipelineStatus(ctx, {}, kLimit));
  EXPECT_EQ(ProxiedTargets(),
            std::vector<std::string>{"http://origin.invalid/api/deployment/pipeline/status"});

  // DEBUG without PROXY: direct, so the made-up host cannot be reached.
  env_->Set("DEBUG", "1");
  auto rsp = GetPipelineStatus(ctx, {}, kLimit);
  ASSERT_FALSE(rsp);
  EXPECT_THAT(rsp.error(),
              StartsWith("Post \"http://origin.invalid:80/api/deployment/pipeline/status\": "));
  EXPECT_EQ(ProxiedTargets(),
            std::vector<std::string>{"http://origin.invalid/api/deployment/pipeline/status"});
}

TEST_F(ProxyRule, UsualVariablesAreReadByOurRules) {
  const auto ctx = Context::Background();
  // The upper-case spelling counts too.
  env_->Set("HTTP_PROXY", proxyURL());
  UsePort("80", "origin.invalid");
  ASSERT_TRUE(StopPublish(ctx, {}, kLimit));
  EXPECT_EQ(ProxiedTargets(),
            std::vector<std::string>{"http://origin.invalid/api/deployment/publish/stop"});

  // An excluded host goes direct and cannot be reached.
  env_->Set("no_proxy", "example.com,.invalid");
  EXPECT_FALSE(StopPublish(ctx, {}, kLimit));

  // Loopback goes direct, which libcurl by itself would proxy.
  env_->Unset("no_proxy");
  env_->Set("http_proxy", proxyURL());
  UseServer(origin_);
  ASSERT_TRUE(StopPublish(ctx, {}, kLimit));
  EXPECT_EQ(DirectTargets(), std::vector<std::string>{"/api/deployment/publish/stop"});
  EXPECT_EQ(ProxiedTargets(),
            std::vector<std::string>{"http://origin.invalid/api/deployment/publish/stop"});
}

}  // namespace
}  // namespace deploy
