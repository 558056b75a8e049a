#include "internal/localdeploy/server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/jsoncodec/jsoncodec.h"
#include "internal/localdeploy/logjson.h"

namespace localdeploy {
namespace {

using namespace std::chrono_literals;

// The client refuses events over 64 KiB, framing included; the data of one
// event stays well below, and its log part below that again so that the
// usual log text fits on the first try.
constexpr std::size_t kMaxEventData = 60000;
constexpr std::size_t kEventLogBudget = 54000;
// Events gathered into one write while the log runs ahead of the client.
constexpr std::size_t kWriteBatch = 256 * 1024;
// Upper bound of serving threads; each open stream holds one.
constexpr std::size_t kMaxThreads = 4096;

// The default pool of the HTTP library serves a fixed handful of connections
// at once, and every followed service holds a stream open for the length of
// its publish: a publish of many services would leave the later streams
// waiting. This pool grows with the demand.
class GrowingPool : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < kMaxThreads) {
      try {
        threads_.emplace_back([this] { work(); });
        return;
      } catch (const std::system_error&) {
        // Out of threads: the job waits for a running one.
      }
    }
    cv_.notify_one();
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (std::thread& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

bool IsIpLiteral(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool IsV6(const std::string& host) { return host.find(':') != std::string::npos; }

std::string HostPort(const std::string& host, int port) {
  return (IsV6(host) ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool IsJson(const std::string& content_type) {
  const std::string media = Trim(Lower(content_type.substr(0, content_type.find(';'))));
  return media == "application/json";
}

// Compares a presented secret without an early exit, so the time taken does
// not tell how much of it was right.
bool SameSecret(std::string_view given, std::string_view want) {
  const std::size_t n = std::max(given.size(), want.size());
  unsigned diff = given.size() == want.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < want.size() ? static_cast<unsigned char>(want[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

// The answer to a request whose cookie is not skiffd's token.
Refusal BadToken() { return {kUnauthenticated, "the cookie does not match the token of skiffd"}; }

template <typename Rsp>
void FillRefusal(Rsp* rsp, const Refusal& refusal) {
  rsp->Clear();
  rsp->mutable_header()->set_code(refusal.code);
  rsp->mutable_header()->set_message(refusal.message);
  // Stop and destroy answers carry their own message, which is what the
  // client shows; log answers carry one that ends the log.
  if constexpr (requires(Rsp r) { r.set_message(std::string()); }) {
    rsp->set_message(refusal.message);
  }
}

std::string Envelope(int code, const std::string& msg, const std::string& data) {
  jsoncodec::Writer w;
  w.BeginObject().Key("code").Int(code).Key("semanticization").String("").Key("msg").String(msg);
  std::string out = w.str();
  out += ",\"data\":";
  out += data;
  out += "}";
  return out;
}

// The body of an answer; log answers, nearly all the bytes sent, have a
// writer of their own.
template <typename Rsp>
result::Result<std::string> EncodeBody(const Rsp& rsp) {
  return jsoncodec::EncodeRequest(rsp);
}
template <>
result::Result<std::string> EncodeBody(const pb::GetPublishLogRsp& rsp) {
  return EncodeLogResponse(rsp);
}

void AppendEvent(std::string* out, const std::string& id, std::string_view name,
                 std::string_view data) {
  out->append("id: ");
  out->append(id);
  out->push_back('\n');
  if (!name.empty()) {
    out->append("event: ");
    out->append(name);
    out->push_back('\n');
  }
  out->append("data: ");
  out->append(data);
  out->append("\n\n");
}

// One open log stream.
struct Stream {
  std::shared_ptr<Pipeline> pipeline;
  StageStarts starts;
  StreamCursor cursor;
  Refusal error;    // a code: answer with this and close
  std::string out;  // kept between writes: large buffers are slow to come by
  std::atomic<int>* open = nullptr;
  ~Stream() {
    if (open != nullptr) --*open;
  }
};

}  // namespace

result::Status ParseListen(const std::string& text, std::string* host, int* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    return result::Fail("--listen wants ADDR:PORT, got \"" + text + "\"");
  std::string h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") h = "127.0.0.1";
  if (!IsIpLiteral(h)) return result::Fail("--listen wants an IP address, got \"" + h + "\"");
  const std::string p = text.substr(colon + 1);
  int value = -1;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value < 0 || value > 65535) {
    return result::Fail("--listen wants a port from 0 to 65535, got \"" + p + "\"");
  }
  *host = h;
  *port = value;
  return {};
}

struct Server::Impl {
  Service* service;
  ServerOptions options;
  httplib::Server http;
  int bound_port = 0;
  int listen_fd = -1;
  std::atomic<int> open_streams{0};
  std::atomic<bool> stopping{false};

  bool HostAllowed(const std::string& host_header) const {
    const std::string host = Lower(host_header);
    const std::string own = Lower(HostPort(options.host, bound_port));
    const std::string local = "localhost:" + std::to_string(bound_port);
    if (host == own || host == local) return true;
    if (bound_port == 80) {
      const std::string bare = Lower(IsV6(options.host) ? "[" + options.host + "]" : options.host);
      if (host == bare || host == "localhost") return true;
    }
    // Bound to every address: any address literal is fine, only names are
    // what DNS rebinding could forge.
    if (options.host == "0.0.0.0" || options.host == "::") {
      const std::size_t colon = host.rfind(':');
      if (colon == std::string::npos || host.substr(colon + 1) != std::to_string(bound_port)) {
        return false;
      }
      std::string h = host.substr(0, colon);
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      return IsIpLiteral(h);
    }
    return false;
  }

  bool TokenOk(const httplib::Request& req) const {
    return options.token.empty() || SameSecret(req.get_header_value("Cookie"), options.token);
  }

  template <typename Req, typename Rsp>
  void Serve(const httplib::Request& hreq, httplib::Response& hres, bool envelope,
             Answer<Rsp> (Service::*op)(const Req&)) {
    Answer<Rsp> answer;
    if (!TokenOk(hreq)) {
      answer.refusal = BadToken();
    } else {
      Req req;
      auto decoded = jsoncodec::DecodePlain(hreq.body, &req);
      if (!decoded.ok()) {
        answer.refusal = Refusal{kBadRequest, "invalid request body: " + decoded.error()};
      } else {
        answer = (service->*op)(req);
      }
    }
    if (answer.refusal.code != 0) FillRefusal(&answer.response, answer.refusal);
    auto body = EncodeBody(answer.response);
    if (!body.ok()) {
      hres.status = 500;
      hres.set_content(body.error() + "\n", "text/plain");
      return;
    }
    hres.set_content(
        envelope ? Envelope(answer.refusal.code, answer.refusal.message, *body) : std::move(*body),
        "application/json");
  }

  // Writes the events that are ready; waits a little when none is.
  bool Pump(Stream& s, httplib::DataSink& sink) {
    if (s.error.code != 0) {
      pb::GetPublishLogRsp rsp;
      FillRefusal(&rsp, s.error);
      auto data = jsoncodec::EncodeRequest(rsp);
      std::string out;
      AppendEvent(&out, "0", "", data.ok() ? *data : "{}");
      AppendEvent(&out, "0", "close", "{}");
      if (!sink.write(out.data(), out.size())) return false;
      sink.done();
      return true;
    }
    const uint64_t seen = s.pipeline->version();
    std::string& out = s.out;
    out.clear();
    bool last = false;
    while (out.size() < kWriteBatch) {
      std::optional<Pipeline::Piece> piece;
      std::string data;
      for (std::size_t budget = kEventLogBudget;; budget /= 2) {
        piece = s.pipeline->NextPiece(s.cursor, s.starts, budget);
        if (!piece) break;
        auto json = EncodeLogResponse(piece->response);
        if (!json.ok()) return false;
        data = std::move(*json);
        if (data.size() <= kMaxEventData || budget < 64) break;
      }
      if (!piece) break;
      s.cursor = piece->next;
      AppendEvent(&out, s.pipeline->EventId(s.cursor), "", data);
      if (piece->last) {
        AppendEvent(&out, s.pipeline->EventId(s.cursor), "close", "{}");
        last = true;
        break;
      }
    }
    if (!out.empty() && !sink.write(out.data(), out.size())) return false;
    if (last) {
      sink.done();
      return true;
    }
    if (out.empty()) {
      if (stopping.load()) {
        sink.done();
        return true;
      }
      s.pipeline->WaitChange(seen, 1s);
      // A client that went away while the log was quiet.
      if (!sink.is_writable()) return false;
    }
    return true;
  }

  void StreamLog(const httplib::Request& req, httplib::Response& res) {
    auto s = std::make_shared<Stream>();
    ++open_streams;
    s->open = &open_streams;
    uint64_t project_id = 0;
    const std::string project = req.get_param_value("projectId");
    const auto [end, ec] =
        std::from_chars(project.data(), project.data() + project.size(), project_id);
    if (!TokenOk(req)) {
      s->error = BadToken();
    } else if (project.empty() || ec != std::errc() || end != project.data() + project.size()) {
      s->error = Refusal{kBadRequest, "invalid projectId \"" + project + "\""};
    }
    const std::size_t n_starts = req.get_param_value_count("stageStarts");
    for (std::size_t i = 0; s->error.code == 0 && i < n_starts; ++i) {
      const std::string text = req.get_param_value("stageStarts", i);
      if (text.empty()) continue;
      auto start = ParseStageStart(text);
      if (!start) {
        s->error = Refusal{kBadRequest, "invalid stageStarts value \"" + text + "\""};
      } else {
        s->starts[start->first] = start->second;
      }
    }
    if (s->error.code == 0) {
      auto pipeline =
          service->FindLog(project_id, req.get_param_value("env"), req.get_param_value("service"));
      if (!pipeline.ok()) {
        s->error = Refusal{kNotFound, pipeline.error()};
      } else {
        s->pipeline = *pipeline;
        s->cursor = s->pipeline->StartCursor(s->starts, req.get_header_value("Last-Event-ID"));
      }
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, s](std::size_t, httplib::DataSink& sink) { return Pump(*s, sink); });
  }

  void Routes() {
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!HostAllowed(req.get_header_value("Host"))) {
        res.status = 403;
        res.set_header("Connection", "close");
        res.set_content("skiffd serves only requests addressed to " +
                            HostPort(options.host, bound_port) +
                            " or localhost:" + std::to_string(bound_port) + "\n",
                        "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method == "POST" && !IsJson(req.get_header_value("Content-Type"))) {
        res.status = 415;
        res.set_header("Connection", "close");
        res.set_content("skiffd accepts only application/json bodies\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.set_content("internal error\n", "text/plain");
        });

    const auto post = [this](const char* path, auto handler) {
      http.Post(path, [handler](const httplib::Request& req, httplib::Response& res) {
        handler(req, res);
      });
    };
    post("/api/deployment/publish",
         [this](auto& q, auto& r) { Serve(q, r, false, &Service::Publish); });
    post("/api/deployment/pipeline/status",
         [this](auto& q, auto& r) { Serve(q, r, false, &Service::PipelineStatus); });
    post("/api/deployment/zorb/status",
         [this](auto& q, auto& r) { Serve(q, r, false, &Service::ZorbStatus); });
    post("/api/deployment/quon/status",
         [this](auto& q, auto& r) { Serve(q, r, false, &Service::QuonStatus); });
    post("/api/deployment/publish/stop",
         [this](auto& q, auto& r) { Serve(q, r, true, &Service::Stop); });
    post("/api/deployment/publish/destroy",
         [this](auto& q, auto& r) { Serve(q, r, true, &Service::Destroy); });
    post("/api/deployment/publish/logs",
         [this](auto& q, auto& r) { Serve(q, r, false, &Service::PollLog); });
    http.Get("/api/deployment/publish/logs/sse",
             [this](const httplib::Request& req, httplib::Response& res) { StreamLog(req, res); });
  }
};

Server::Server(Service* service, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->service = service;
  impl_->options = std::move(options);
  impl_->http.new_task_queue = [] { return new GrowingPool(); };
  impl_->http.set_payload_max_length(impl_->options.max_body);
  impl_->http.set_read_timeout(10s);
  // One request per connection: skiffctl opens a new connection for every
  // call anyway, and an idle kept-alive connection costs a thread that polls
  // its socket every few milliseconds, which adds up after a publish of
  // hundreds of services.
  impl_->http.set_keep_alive_max_count(1);
  // A follower prints at its own pace; a stream waits that long for it.
  impl_->http.set_write_timeout(30s);
  // Only SO_REUSEADDR: the library's default would add SO_REUSEPORT, which
  // lets a second server share the port instead of failing to start.
  impl_->http.set_socket_options([impl = impl_.get()](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl->listen_fd = sock;
  });
  impl_->Routes();
}

Server::~Server() = default;

result::Status Server::Bind() {
  Impl& s = *impl_;
  bool ok = false;
  if (s.options.port == 0) {
    const int port = s.http.bind_to_any_port(s.options.host);
    ok = port > 0;
    s.bound_port = port;
  } else {
    ok = s.http.bind_to_port(s.options.host, s.options.port);
    s.bound_port = s.options.port;
  }
  if (!ok) {
    return result::Fail("cannot listen on " + HostPort(s.options.host, s.options.port) +
                        " (in use, or not an address of this machine)");
  }
  // The library listens with a tiny backlog; a publish of hundreds of
  // services opens as many streams at the same moment.
  if (s.listen_fd >= 0) ::listen(s.listen_fd, SOMAXCONN);
  return {};
}

std::string Server::address() const { return HostPort(impl_->options.host, impl_->bound_port); }

result::Status Server::Run() {
  if (!impl_->http.listen_after_bind() && !impl_->stopping.load()) {
    return result::Fail("the server stopped unexpectedly");
  }
  return {};
}

void Server::Stop() {
  impl_->stopping.store(true);
  // Streams of ended pipelines deliver their last events and close first.
  for (int i = 0; i < 50 && impl_->open_streams.load() > 0; ++i) std::this_thread::sleep_for(100ms);
  impl_->http.stop();
}

}  // namespace localdeploy
