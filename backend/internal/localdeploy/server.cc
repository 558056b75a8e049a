#include "internal/localdeploy/server.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "internal/jsoncodec/jsoncodec.h"
#include "internal/localdeploy/body_buffer.h"
#include "internal/localdeploy/head_waiter.h"
#include "internal/localdeploy/http_adapter.h"
#include "internal/localdeploy/logjson.h"
#include "internal/localdeploy/oplog.h"
#include "internal/localdeploy/page.h"
#include "internal/rules/rules.h"

namespace localdeploy {
namespace {

using namespace std::chrono_literals;

// The client refuses events over 64 KiB, framing included; the data of one
// event stays well below, and its log part below that again so that the
// usual log text fits on the first try.
constexpr std::size_t kMaxEventData = 60000;
constexpr std::size_t kEventLogBudget = 54000;
// A piece weighs its log as JSON text: every line a log keeps fits in one
// event whole, so that it prints as one line.
static_assert(kMaxLineWeight < kEventLogBudget);
// Events gathered into one write while the log runs ahead of the client.
constexpr std::size_t kWriteBatch = 256 * 1024;
// Threads that serve requests and log streams: one for each stream and
// kSpareWorkers more, so that requests are still served while the streams
// are at their cap. Of those, kReserveWorkers serve only requests that came
// whole (a publish, a stop, a status query): clients that hold their bodies
// back cannot take them.
constexpr std::size_t kSpareWorkers = 256;
constexpr std::size_t kReserveWorkers = 64;
// Descriptors kept for what is not a stream: connections waiting for their
// head, the database, stage logs, the lines' pipes. Half of the rest may be
// streams.
constexpr rlim_t kFilesKept = 256;
// At shutdown, streams of ended pipelines get this long to deliver their
// last events and close before the connections are closed under them.
constexpr auto kStreamDrain = 5s;

// Bytes of request bodies held at once, all requests together: 16 bodies
// at the limit. One more is refused for a while (503) rather than let many
// large bodies at once take the machine's memory. What a body holds of its
// first kEagerBody bytes is not counted (see BodyBudget).
constexpr std::size_t kMaxBodyBytes = 256u << 20;
// Descriptors skiffd asks for, within the hard limit.
constexpr rlim_t kMaxFiles = 65536;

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

// The log line of a refused request: what was asked, the status (HTTP's, or
// the code of the answer's header) and the first line of the reason.
void LogRefused(const httplib::Request& req, int status, std::string_view reason) {
  LogLine("refused " + req.method + " " + req.path + ": " + std::to_string(status) + " " +
          std::string(reason.substr(0, reason.find('\n'))));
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

// The log streams open at once: bounded, and waited for at shutdown. Each
// running publish keeps one for each of its services, so that its own
// follower finds room however many other clients follow logs; a publish
// whose services cannot all be kept for is refused before it starts.
class StreamSlots {
 public:
  explicit StreamSlots(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }

  // Keeps n streams for a publish about to start. False, with the number
  // that could be kept in *room, when there is no room for all.
  bool Reserve(std::size_t n, std::size_t* room) {
    std::lock_guard<std::mutex> lock(mu_);
    sweepLocked();
    const std::size_t used = usedLocked();
    if (used + n > limit_) {
      *room = limit_ - std::min(used, limit_);
      return false;
    }
    pending_ += n;
    return true;
  }
  // Hands the n streams Reserve kept to the pipelines of the publish; those
  // it has none for (it was refused) are let go.
  void Assign(std::size_t n, const std::vector<std::shared_ptr<Pipeline>>& pipelines) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ -= n;
    for (const auto& p : pipelines) kept_.push_back({p, false});
  }

  // A place for a stream of pipeline (null when it has none): the one kept
  // for it when that is free, else one not kept; nullopt when none is left.
  // The value is what Leave takes.
  std::optional<const Pipeline*> Enter(const std::shared_ptr<Pipeline>& pipeline) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pipeline != nullptr) {
      for (Kept& k : kept_) {
        if (!k.held && k.pipeline.lock() == pipeline) {
          k.held = true;
          ++held_;
          return pipeline.get();
        }
      }
    }
    if (usedLocked() >= limit_) sweepLocked();
    if (usedLocked() >= limit_) return std::nullopt;
    ++free_open_;
    return nullptr;
  }
  void Leave(const Pipeline* kept) {
    std::lock_guard<std::mutex> lock(mu_);
    if (kept == nullptr) {
      --free_open_;
    } else {
      for (Kept& k : kept_) {
        if (k.held && k.pipeline.lock().get() == kept) {
          k.held = false;
          --held_;
          break;
        }
      }
    }
    if (free_open_ == 0 && held_ == 0) none_.notify_all();
  }
  // How many streams are kept for running publishes.
  std::size_t kept() {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_.size() + pending_;
  }
  // Until none is open or the limit has passed.
  void WaitNone(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    none_.wait_for(lock, limit, [&] { return free_open_ == 0 && held_ == 0; });
  }

 private:
  struct Kept {
    std::weak_ptr<Pipeline> pipeline;
    bool held;  // by a stream open now
  };

  std::size_t usedLocked() const { return free_open_ + kept_.size() + pending_; }
  // Lets go of the places of ended pipelines that no stream holds: a
  // follower that comes later finds a place among the others.
  void sweepLocked() {
    std::erase_if(kept_, [](const Kept& k) {
      if (k.held) return false;
      const auto p = k.pipeline.lock();
      return p == nullptr || p->ended();
    });
  }

  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable none_;
  std::size_t free_open_ = 0;  // streams open on places not kept
  std::size_t held_ = 0;       // streams open on kept places
  std::size_t pending_ = 0;    // kept for publishes being started
  std::vector<Kept> kept_;
};

// One open log stream; it leaves its place when its answer is done with.
struct Stream {
  explicit Stream(StreamSlots* o) : open(o) {}
  ~Stream() {
    if (place) open->Leave(*place);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::shared_ptr<Pipeline> pipeline;
  StageStarts starts;
  StreamCursor cursor;
  Refusal error;    // a code: answer with this and close
  std::string out;  // kept between writes: large buffers are slow to come by
  StreamSlots* const open;
  std::optional<const Pipeline*> place;  // Enter's, once it has one
};

// Raises the soft descriptor limit (every connection, waiting or served, is
// a descriptor, and the usual 1024 would refuse clients below the stream
// cap), and sizes the stream cap by it: asked (0: the default), or fewer
// when the descriptors would run out first. Step lines inherit the limit,
// and some programs close every possible descriptor: it is raised only so
// far.
std::size_t StreamLimit(std::size_t asked) {
  const std::size_t want = asked == 0 ? kDefaultMaxStreams : asked;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return want;
  if (files.rlim_cur < kMaxFiles) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kMaxFiles);
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur == RLIM_INFINITY) return want;
  const std::size_t room = files.rlim_cur > 2 * kFilesKept
                               ? static_cast<std::size_t>(files.rlim_cur - kFilesKept) / 2
                               : kFilesKept / 2;
  if (want <= room) return want;
  LogLine("serving at most " + std::to_string(room) + " log streams at once, not " +
          std::to_string(want) + ": the descriptor limit (ulimit -n) is " +
          std::to_string(files.rlim_cur));
  return room;
}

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
  Impl(Service* s, ServerOptions o)
      : service(s),
        options(std::move(o)),
        open_streams(StreamLimit(options.max_streams)),
        http(options.max_body, open_streams.limit() + kSpareWorkers, kReserveWorkers) {}

  Service* service;
  ServerOptions options;
  int bound_port = 0;
  int listen_fd = -1;
  StreamSlots open_streams;
  BodyBudget body_budget{kMaxBodyBytes, kEagerBody};
  // Set at shutdown: streams with nothing more to send end.
  std::atomic<bool> stopping{false};
  std::set<std::string> post_paths;  // filled before serving

  // Whether Run has begun or ended, so that the shutdown waits for the end
  // of a run under way and a later Run returns at once.
  std::mutex run_mu;
  std::condition_variable run_cv;
  bool running = false;
  bool shut = false;
  std::once_flag shutdown_once;

  // Last: destroyed first, it ends its workers, which use everything above.
  Gateway http;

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
  // The token as the page's script sends it.
  bool BearerOk(const httplib::Request& req) const {
    return !options.token.empty() &&
           SameSecret(req.get_header_value("Authorization"), "Bearer " + options.token);
  }

  // Reads the body as far as the limit: a longer one is refused as soon
  // as it passes, whatever its framing, and nothing of it is kept.
  bool ReadBody(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader, BodyBuffer* body) {
    const std::size_t max = options.max_body;
    bool over = req.get_header_value<uint64_t>("Content-Length") > max;
    const bool read = !over && reader([&](const char* data, std::size_t n) {
      over = n > max - body->size();
      return !over && body->Append(data, n);
    });
    if (read) return true;
    if (over) {
      Refuse(req, res, 413,
             "skiffd accepts request bodies of at most " + std::to_string(max) + " bytes\n");
    } else if (body->busy()) {
      Refuse(req, res, 503,
             "skiffd is reading too many large request bodies at once; try again later\n");
    } else {
      Refuse(req, res, 400, "the request body could not be read\n");
    }
    return false;
  }

  // Answers before the body is read, and closes the connection after it.
  void Refuse(const httplib::Request& req, httplib::Response& res, int status,
              const std::string& text) {
    http.AnswerBeforeBody(req);
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(text, "text/plain");
  }

  template <typename Owner, typename Req, typename Rsp>
  void Serve(std::string_view text, const httplib::Request& hreq, httplib::Response& hres,
             bool envelope, Owner* owner, Answer<Rsp> (Owner::*op)(const Req&)) {
    Answer<Rsp> answer;
    if (!TokenOk(hreq)) {
      answer.refusal = BadToken();
    } else {
      Req req;
      auto decoded = jsoncodec::DecodePlain(text, &req);
      if (!decoded.ok()) {
        answer.refusal = Refusal{kBadRequest, "invalid request body: " + decoded.error()};
      } else {
        answer = (owner->*op)(req);
      }
    }
    if (answer.refusal.code != 0) {
      LogRefused(hreq, answer.refusal.code, answer.refusal.message);
      FillRefusal(&answer.response, answer.refusal);
    }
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

  // A publish keeps a log stream for each of its services first: one that
  // cannot have them all is refused, rather than started with logs nobody
  // can follow.
  Answer<pb::PublishServiceRsp> Publish(const pb::PublishServiceReq& req) {
    const auto n = static_cast<std::size_t>(req.publish_service_infos_size());
    const std::size_t limit = open_streams.limit();
    std::size_t room = 0;
    if (!open_streams.Reserve(n, &room)) {
      Answer<pb::PublishServiceRsp> refused;
      const std::string services = std::to_string(n) + (n == 1 ? " service" : " services");
      refused.refusal.code = kUnavailable;
      refused.refusal.message =
          n > limit ? "this publish has " + services + ", more than the " + std::to_string(limit) +
                          " log streams skiffd serves at once (--max-streams), so their logs "
                          "could not all be followed; publish fewer services at a time"
                    : "this publish has " + services + ", but only " + std::to_string(room) +
                          " of the " + std::to_string(limit) +
                          " log streams skiffd serves at once are free (the others are "
                          "followed or kept for running publishes); try again later";
      return refused;
    }
    auto answer = service->Publish(req);
    std::vector<std::shared_ptr<Pipeline>> pipelines;
    for (int i = 0; answer.refusal.code == 0 && i < req.publish_service_infos_size(); ++i) {
      auto p = service->FindLog(answer.response.project_id(), req.env_name(),
                                req.publish_service_infos(i).service_name());
      if (p.ok()) pipelines.push_back(std::move(*p));
    }
    open_streams.Assign(n, pipelines);
    return answer;
  }

  void StreamLog(const httplib::Request& req, httplib::Response& res) {
    auto s = std::make_shared<Stream>(&open_streams);
    uint64_t project_id = 0;
    const std::string project = req.get_param_value("projectId");
    const auto [end, ec] =
        std::from_chars(project.data(), project.data() + project.size(), project_id);
    // The page follows logs through this stream too, with the token in its
    // own header.
    if (!TokenOk(req) && !(BearerOk(req) && SameOrigin(req))) {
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
    s->place = open_streams.Enter(s->pipeline);
    if (!s->place) {
      res.status = 503;
      res.set_content("skiffd serves at most " + std::to_string(open_streams.limit()) +
                          " log streams at once (" + std::to_string(open_streams.kept()) +
                          " of them kept for the services of running publishes); try again "
                          "later\n",
                      "text/plain");
      return;
    }
    if (s->error.code != 0) LogRefused(req, s->error.code, s->error.message);
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, s](std::size_t, httplib::DataSink& sink) { return Pump(*s, sink); });
  }

  void Routes() {
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!HostAllowed(req.get_header_value("Host"))) {
        Refuse(req, res, 403,
               "skiffd serves only requests addressed to " + HostPort(options.host, bound_port) +
                   " or localhost:" + std::to_string(bound_port) + "\n");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method == "POST" && !IsJson(req.get_header_value("Content-Type"))) {
        Refuse(req, res, 415, "skiffd accepts only application/json bodies\n");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Refused before the library reads a body into memory for a request
      // no handler takes.
      if (req.method == "POST" && post_paths.count(req.path) == 0) {
        Refuse(req, res, 404, "no such path: " + req.path + "\n");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method != "POST" && req.method != "GET" && req.method != "HEAD") {
        Refuse(req, res, 405, "skiffd serves GET and POST only\n");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Refusals of the HTTP layer itself (host, media type, size, load).
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      if (res.status >= 400) LogRefused(req, res.status, res.body);
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.set_content("internal error\n", "text/plain");
        });

    const auto post = [this](std::string_view route, bool envelope, auto* owner, auto op) {
      const std::string path(route);
      http.Post(path,
                [this, envelope, owner, op](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
                  BodyBuffer body(options.max_body, &body_budget);
                  if (ReadBody(req, res, reader, &body))
                    Serve(body.view(), req, res, envelope, owner, op);
                });
      post_paths.insert(path);
    };
    post(rules::kPublishPath, false, this, &Impl::Publish);
    post(rules::kPipelineStatusPath, false, service, &Service::PipelineStatus);
    post(rules::kWebsiteStatusPath, false, service, &Service::ZorbStatus);
    post(rules::kQuonStatusPath, false, service, &Service::QuonStatus);
    post(rules::kStopPublishPath, true, service, &Service::Stop);
    post(rules::kDestroyPublishPath, true, service, &Service::Destroy);
    post(rules::kPublishLogPath, false, service, &Service::PollLog);
    http.Get(std::string(rules::kPublishLogPath) + std::string(rules::kPublishLogStreamSuffix),
             [this](const httplib::Request& req, httplib::Response& res) { StreamLog(req, res); });
    AddPageRoutes(http, service,
                  PageOptions{!options.token.empty(),
                              [this](const httplib::Request& req) { return BearerOk(req); }},
                  &post_paths);
  }
};

Server::Server(Service* service, ServerOptions options)
    : impl_(std::make_unique<Impl>(service, std::move(options))) {
  // Read and write deadlines are the connections' own (DeadlineStream).
  impl_->http.set_payload_max_length(impl_->options.max_body);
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
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.run_mu);
    if (s.shut) return {};
    s.running = true;
  }
  const bool ok = s.http.listen_after_bind();
  std::lock_guard<std::mutex> lock(s.run_mu);
  s.running = false;
  s.run_cv.notify_all();
  if (!ok && !s.shut) return result::Fail("the server stopped unexpectedly");
  return {};
}

void Server::Shutdown() {
  Impl& s = *impl_;
  std::call_once(s.shutdown_once, [&s] {
    // 1. The service refuses publishes and ends its pipelines: their logs
    //    get their last lines.
    s.service->Shutdown();
    // 2. Streams deliver those and close: from here on a stream with nothing
    //    more to send ends. They get a while for it, however many there are.
    s.stopping.store(true);
    s.open_streams.WaitNone(kStreamDrain);
    // 3. Connections still waiting for their request are closed.
    s.http.StopWaiting();
    // 4. No connection is accepted any more: Run returns.
    std::unique_lock<std::mutex> lock(s.run_mu);
    s.shut = true;
    s.http.StopListening();
    s.run_cv.wait(lock, [&s] { return !s.running; });
    lock.unlock();
    // 5. The requests and streams being served end.
    s.http.StopServing();
  });
}

}  // namespace localdeploy
