#include "internal/client/mix/deploy/transport.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/test_support.h"
#include "internal/jsoncodec/jsoncodec.h"

namespace deploy {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackServer;
using ::testing::Not;
using testing::Recorded;
using ::testing::StartsWith;

constexpr Duration kLimit{5000};
constexpr char kCookie[] = "sid=secret-cookie-value";

// A server that answers every POST with the reply currently set.
class ReplyServer : public LoopbackServer {
 public:
  ReplyServer() {
    server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::lock_guard<std::mutex> lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
  }
  void Reply(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
};

std::string HeaderOf(const Recorded& r, const std::string& name) {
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
  void UseServer(const LoopbackServer& s) { UsePort(std::to_string(s.port())); }

  std::unique_ptr<testing::ScopedEnv> env_ = std::make_unique<testing::ScopedEnv>();
};

TEST_F(Transport, PostsTheRequestAsJSON) {
  ReplyServer server;
  server.Reply(200, R"({"header":{"code":0},"BuildId":"b-7","project_id":"42"})");
  ASSERT_TRUE(server.Start());
  UseServer(server);

  const pb::PublishServiceReq req = PublishRequest();
  auto rsp = PublishServices(Context::Background(), req, kLimit);
  ASSERT_TRUE(rsp) << rsp.error();
  EXPECT_EQ(rsp->build_id(), "b-7");
  EXPECT_EQ(rsp->project_id(), 42u);

  const auto got = server.requests();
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
  ASSERT_TRUE(server.Start());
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
  const auto got = server.requests();
  ASSERT_EQ(got.size(), std::size(ops));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].target, ops[i].path);
    EXPECT_EQ(got[i].body,
              i == got.size() - 1 ? R"({"header":{"cookie":"sid=secret-cookie-value"}})" : "{}");
  }
}

// Accepts one connection, keeps the request head as sent and answers 200.
// (cpp-httplib drops headers with empty values, so it cannot show them.)
class RawServer {
 public:
  RawServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string data;
      while (data.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      head_ = data.substr(0, data.find("\r\n\r\n") + 2);
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)write(c, reply.data(), reply.size());
      close(c);
    });
  }
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // The request line and headers, each ending in CR LF; valid after the call.
  std::string head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

TEST_F(Transport, EmptyCookieIsSentAsAnEmptyHeader) {
  RawServer server;
  ASSERT_NE(server.port(), 0);
  UsePort(std::to_string(server.port()));
  ASSERT_TRUE(GetPipelineStatus(Context::Background(), {}, kLimit));
  const std::string head = server.head();
  EXPECT_THAT(head, StartsWith("POST /api/deployment/pipeline/status HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nCookie:\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Expect:")));
}

TEST_F(Transport, AnyStatusButOKFails) {
  ReplyServer server;
  ASSERT_TRUE(server.Start());
  UseServer(server);
  for (const int status : {201, 204, 301, 404, 500}) {
    server.Reply(status, R"({"header":{"code":0}})");
    auto rsp = PublishServices(Context::Background(), PublishRequest(), kLimit);
    ASSERT_FALSE(rsp) << status;
    EXPECT_EQ(rsp.error(), "status code: " + std::to_string(status));
    auto stop = StopPublish(Context::Background(), {}, kLimit);
    ASSERT_FALSE(stop) << status;
    EXPECT_EQ(stop.error(), "status code: " + std::to_string(status));
  }
}

TEST_F(Transport, DecodesPlainAndEnvelopeResponses) {
  ReplyServer server;
  ASSERT_TRUE(server.Start());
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
  LoopbackServer server;
  server.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(server.Start());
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
  ASSERT_TRUE(server.Start());
  UseServer(server);
  pb::StopPublishReq req;
  req.mutable_header()->set_cookie("a=secret\r\nX-Injected: 1");
  auto rsp = StopPublish(Context::Background(), req, kLimit);
  ASSERT_FALSE(rsp);
  EXPECT_THAT(rsp.error(), StartsWith("Post \"" + server.url("/api/deployment/publish/stop")));
  EXPECT_THAT(rsp.error(), Not(HasSubstr("secret")));
  EXPECT_TRUE(server.requests().empty());
}

// A throw-away certificate that no default trust store accepts.
class SelfSigned : public Transport {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/skiff-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    Transport::TearDown();
  }
  std::string dir_;
};

TEST_F(SelfSigned, CertificateIsRefused) {
  auto tls = std::make_unique<httplib::SSLServer>((dir_ + "/cert.pem").c_str(),
                                                  (dir_ + "/key.pem").c_str());
  ASSERT_TRUE(tls->is_valid());
  LoopbackServer server(std::move(tls));
  server.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    server.Record(req);
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(server.Start());
  // With TLS on the URL carries no port, so the host setting holds it.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  env_->Set("SERVER_HOST", host);
  InitEndpoint();

  auto rsp = PublishServices(Context::Background(), PublishRequest(), kLimit);
  ASSERT_FALSE(rsp);
  EXPECT_THAT(rsp.error(), StartsWith("Post \"https://" + host + "/api/deployment/publish\": "));
  EXPECT_THAT(rsp.error(), HasSubstr("certificate"));
  EXPECT_TRUE(server.requests().empty());
}

// A forward proxy for http:// URLs: it receives absolute-form request lines
// and answers them itself.
class ProxyRule : public Transport {
 protected:
  void SetUp() override {
    ASSERT_TRUE(proxy_.Start());
    ASSERT_TRUE(origin_.Start());
  }
  std::string proxyURL() const { return "http://127.0.0.1:" + std::to_string(proxy_.port()); }

  static std::vector<std::string> Targets(const LoopbackServer& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests()) out.push_back(r.target);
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
