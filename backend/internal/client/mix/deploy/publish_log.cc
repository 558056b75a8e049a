#include "internal/client/mix/deploy/publish_log.h"

#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <unordered_set>

#include "internal/client/mix/deploy/curl_shim.h"
#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/http_client.h"
#include "internal/client/mix/deploy/sse.h"
#include "internal/interrupt/interrupt.h"
#include "internal/jsoncodec/jsoncodec.h"

namespace deploy {

bool PrintLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  return interrupt::WriteWhole(stdout, STDOUT_FILENO, text);
}

namespace {

using Rsp = pb::GetPublishLogRsp;
using Clock = std::chrono::steady_clock;

constexpr long kStreamBufferBytes = 64 * 1024;

constexpr std::string_view kRetryLine = "connection disconnect. retry...";
constexpr std::string_view kFallbackLine =
    "connection disconnect, reconnect error. use fallback...";

// The log cursor: stage id -> offset. Entries keep the order in which their
// stage first appeared, so the stream path and the poll bodies are the same
// from one run to the next.
class stageStartMap {
 public:
  stageStartMap() = default;
  explicit stageStartMap(std::vector<std::pair<std::string, std::string>> entries)
      : entries_(std::move(entries)) {}

  void Set(std::string stage, std::string offset) {
    for (auto& [s, o] : entries_) {
      if (s == stage) {
        o = std::move(offset);
        return;
      }
    }
    entries_.emplace_back(std::move(stage), std::move(offset));
  }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  std::vector<std::pair<std::string, std::string>> take() && { return std::move(entries_); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The end test of a log response: some stage logs, and either none of them
// has more to come or every one of them failed. A stage log without a piece
// counts as finished without error.
bool logEnded(const Rsp& rsp) {
  if (rsp.publish_logs().empty()) return false;
  bool anyNext = false;
  bool allError = true;
  for (const pb::PublishLog& log : rsp.publish_logs()) {
    anyNext = anyNext || log.item().has_next();
    allError = allError && log.item().has_error();
  }
  return !anyNext || allError;
}

std::string streamPath(std::string_view httpPath, const pb::GetPublishLogReq& request,
                       const stageStartMap& cursor) {
  // Inserted unescaped: the service splits the query itself and expects the
  // names exactly as they were published.
  std::string path = std::string(httpPath) +
                     "/sse?projectId=" + std::to_string(request.project_id()) +
                     "&env=" + request.env_name() + "&service=" + request.service();
  if (cursor.empty()) {
    path += "&stageStarts=";
    return path;
  }
  for (const auto& [stage, offset] : cursor.entries()) {
    path += "&stageStarts=" + stage + "_" + offset;
  }
  return path;
}

// A header value that could split the request can never be sent.
bool validHeaderText(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// The event ids a log has been handed, to tell a connection that brings
// something new from one that replays what was seen (a server that ignores
// Last-Event-ID). Bounded: a replay starts from the beginning, so the first
// ids are the ones worth keeping.
class seenIDs {
 public:
  // True when id was not seen before.
  bool Insert(const std::string& id) {
    const std::uint64_t h = std::hash<std::string>{}(id);
    if (ids_.contains(h)) return false;
    if (ids_.size() < kMax) ids_.insert(h);
    return true;
  }

 private:
  static constexpr std::size_t kMax = 16384;
  std::unordered_set<std::uint64_t> ids_;
};

}  // namespace

// "<stage>_<offset>" with exactly one "_"; the parts are not checked further,
// the service judges them.
result::Result<std::vector<std::pair<std::string, std::string>>> ParseStageStarts(
    const google::protobuf::RepeatedPtrField<std::string>& starts) {
  stageStartMap cursor;
  for (const std::string& start : starts) {
    const auto sep = start.find('_');
    if (sep == std::string::npos || start.find('_', sep + 1) != std::string::npos) {
      return result::Fail("param stageStart invalid");
    }
    cursor.Set(start.substr(0, sep), start.substr(sep + 1));
  }
  return std::move(cursor).take();
}

enum class State {
  kOpening,    // the first subscription tries to connect
  kStreaming,  // a connection answered 200 and is read
  kReopening,  // the stream broke or ended; a new connection is tried
  kPolling,    // the log is asked for once a second; never back to the stream
  kEnded,      // the sink heard the end
};

// One log: a passive state machine. The loop calls it when its stream has
// bytes or a head line, when one of its transfers finished and when its
// timer fired; it never waits.
struct LogLoop::Log {
  Impl* loop = nullptr;
  Context ctx;
  pb::GetPublishLogReq request;  // its stage_starts follow the cursor once polling
  Duration timeout{0};           // of each poll
  std::string cookie;
  std::unique_ptr<LogSink> sink;
  stageStartMap cursor;
  State state = State::kOpening;

  // The stream.
  std::string streamURL;
  HttpClient streamClient;
  CURL* stream = nullptr;
  struct curl_slist* streamHeaders = nullptr;
  SSEParser parser;              // one per connection; the last id carries over
  bool connected = false;        // this connection was answered 200
  bool deliveredNew = false;     // ... and handed over an event not seen before
  bool overLimit = false;        // ... and broke the size limit of an event
  Clock::time_point subscribed;  // when the current subscription began
  double intervalMs = 0;         // the back-off of its next failed attempt
  int emptyConnections = 0;      // in a row
  seenIDs seen;

  // The poll in flight.
  std::unique_ptr<PostExchange> poll;

  // The one timer: the next attempt, the next poll, or the deadline of the
  // answer to the attempt in flight.
  std::optional<Clock::time_point> due;
};

struct LogLoop::Impl {
  explicit Impl(PublishLogOptions o) : options(o), rng(std::random_device{}()) {}

  ~Impl() {
    for (auto& log : logs) {
      dropStream(*log);
      dropPoll(*log);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // --- the loop ---------------------------------------------------------------

  result::Result<Ending> run();
  void fireTimers();
  void arm(Log& log, Clock::duration after);
  void disarm(Log& log);
  std::optional<Clock::duration> untilNextTimer() const;

  // --- one log ----------------------------------------------------------------

  void start(Log& log);
  void startAttempt(Log& log);
  void attemptFailed(Log& log);
  void streamDone(Log& log);
  bool onEvent(Log& log, SSEEvent ev);
  void fallBack(Log& log, bool loud);
  void startPoll(Log& log);
  void pollDone(Log& log, CURLcode code);
  void pollFailed(Log& log, const std::string& error);
  bool deliver(Log& log, Rsp& rsp);
  void end(Log& log);
  void print(std::string_view line) {
    if (!PrintLine(line)) stop = true;
  }
  void dropStream(Log& log);
  void dropPoll(Log& log);
  void setStageStarts(Log& log);

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* log);
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* log);

  const PublishLogOptions options;
  std::vector<std::unique_ptr<Log>> logs;
  CURLM* multi = nullptr;
  std::set<std::pair<Clock::time_point, Log*>> timers;
  std::size_t open = 0;  // logs started and not ended
  bool stop = false;     // a sink (or the output) asked to stop everything
  std::mt19937_64 rng;
};

// ------------------------------------------------------------------ the loop

result::Result<LogLoop::Ending> LogLoop::Impl::run() {
  if (multi == nullptr && LoadCurl().ok()) multi = curl_multi_init();
  interrupt::Watch watch;
  for (auto& log : logs) {
    if (log->state == State::kOpening && log->stream == nullptr && !log->due) start(*log);
  }
  const int wakeFd = interrupt::WakeFd();
  while (open > 0 && !stop && interrupt::Caught() == 0) {
    fireTimers();
    if (open == 0 || stop || multi == nullptr) break;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* handle = msg->easy_handle;
      const CURLcode code = msg->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(handle, CURLINFO_PRIVATE, &priv);
      Log& log = *reinterpret_cast<Log*>(priv);
      if (handle == log.stream) {
        streamDone(log);
      } else {
        pollDone(log, code);
      }
      // The message is gone once its handle was cleaned up; read the next.
    }
    if (open == 0 || stop) break;
    if (mc != CURLM_OK) return result::Fail(std::string("log loop: ") + curl_multi_strerror(mc));

    // libcurl shortens the wait to its own next timeout; ours are the
    // back-off and the pause between polls.
    int wait_ms = 10'000;
    if (const auto next = untilNextTimer()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next).count();
      wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, wait_ms));
    }
    curl_waitfd extra{wakeFd, CURL_WAIT_POLLIN, 0};
    mc = curl_multi_poll(multi, wakeFd >= 0 ? &extra : nullptr, wakeFd >= 0 ? 1 : 0, wait_ms,
                         nullptr);
    if (mc != CURLM_OK) return result::Fail(std::string("log loop: ") + curl_multi_strerror(mc));
  }
  Ending ending;
  ending.signal = interrupt::Caught();
  ending.stopped = ending.signal == 0 && open > 0;
  return ending;
}

void LogLoop::Impl::disarm(Log& log) {
  if (!log.due) return;
  timers.erase({*log.due, &log});
  log.due.reset();
}

void LogLoop::Impl::arm(Log& log, Clock::duration after) {
  disarm(log);
  log.due = Clock::now() + after;
  timers.emplace(*log.due, &log);
}

std::optional<Clock::duration> LogLoop::Impl::untilNextTimer() const {
  if (timers.empty()) return std::nullopt;
  return std::max(Clock::duration::zero(), timers.begin()->first - Clock::now());
}

void LogLoop::Impl::fireTimers() {
  const auto now = Clock::now();
  while (!timers.empty() && timers.begin()->first <= now && !stop) {
    Log& log = *timers.begin()->second;
    timers.erase(timers.begin());
    log.due.reset();
    if (log.stream != nullptr) {
      // An attempt that has not been answered within the connect time: a
      // server that takes the request and says nothing must not hold the
      // log for ever. Once answered, a stream may stay quiet as long as the
      // publish runs.
      dropStream(log);
      attemptFailed(log);
    } else if (log.state == State::kPolling) {
      startPoll(log);
    } else if (log.state != State::kEnded) {
      startAttempt(log);
    }
  }
}

// ------------------------------------------------------------------ one log

void LogLoop::Impl::start(Log& log) {
  ++open;
  log.subscribed = Clock::now();
  log.intervalMs = static_cast<double>(options.Timings.InitialInterval.count());
  // Without libcurl, or with a cookie no request could carry, no attempt
  // can ever connect: poll at once (and let the poll say why it fails).
  if (multi == nullptr || !validHeaderText(log.cookie)) {
    fallBack(log, false);
    return;
  }
  startAttempt(log);
}

void LogLoop::Impl::startAttempt(Log& log) {
  log.connected = false;
  log.deliveredNew = false;
  log.overLimit = false;
  log.parser = SSEParser(log.parser.LastID());  // what a broken event left behind goes

  std::vector<std::string> lines = {"Cache-Control: no-cache", "Accept: text/event-stream",
                                    "Connection: keep-alive"};
  if (!log.parser.LastID().empty()) lines.push_back("Last-Event-ID: " + log.parser.LastID());
  // "Name;" is how libcurl is told to send a header with an empty value.
  lines.push_back(log.cookie.empty() ? "Cookie;" : "Cookie: " + log.cookie);
  struct curl_slist* headers = nullptr;
  for (const auto& line : lines) {
    struct curl_slist* longer = curl_slist_append(headers, line.c_str());
    if (longer == nullptr) {
      curl_slist_free_all(headers);
      headers = nullptr;
      break;
    }
    headers = longer;
  }
  CURL* handle = headers != nullptr ? curl_easy_init() : nullptr;
  if (handle == nullptr) {
    curl_slist_free_all(headers);
    attemptFailed(log);
    return;
  }
  log.stream = handle;
  log.streamHeaders = headers;
  curl_easy_setopt(handle, CURLOPT_URL, log.streamURL.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // No overall time limit and no low-speed limit: a publish may stay quiet
  // for a long time on a healthy stream. Only connecting is bounded, and TCP
  // keep-alive probes (answered by any live peer) find a vanished one.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.Timings.ConnectTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 30L);
  // A proxy tunnel's own head must not be taken for the stream's answer.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Fewer, larger reads of a fast log: one call back per 64 KiB, about one
  // event of the largest kind, instead of four.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kStreamBufferBytes);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &log);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &log);
  curl_easy_setopt(handle, CURLOPT_PRIVATE, &log);
  log.streamClient.Apply(handle, log.streamURL);
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
    dropStream(log);
    attemptFailed(log);
    return;
  }
  arm(log, options.Timings.ConnectTimeout);
}

// An attempt that got no answer 200, or a connection that brought nothing
// new: wait out the back-off, unless the subscription is too old.
void LogLoop::Impl::attemptFailed(Log& log) {
  if (Clock::now() - log.subscribed > options.Timings.GiveUpAfter) {
    // The first subscription gives up silently; a reconnection says so.
    fallBack(log, log.state != State::kOpening);
    return;
  }
  const double wait_ms = log.intervalMs * std::uniform_real_distribution<double>(0.5, 1.5)(rng);
  arm(log, std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double, std::milli>(wait_ms)));
  log.intervalMs = std::min(log.intervalMs * options.Timings.Multiplier,
                            static_cast<double>(options.Timings.MaxInterval.count()));
}

void LogLoop::Impl::streamDone(Log& log) {
  dropStream(log);
  disarm(log);
  if (log.state == State::kEnded) return;
  if (log.overLimit) {
    // The stream cannot carry this event; the poll has no such limit and
    // resumes at the cursor, so nothing is lost.
    fallBack(log, true);
    return;
  }
  if (!log.connected) {
    attemptFailed(log);
    return;
  }
  // The connection broke or ended cleanly before the log did: both mean
  // reconnect, at once after a connection that brought something new.
  log.state = State::kReopening;
  if (log.deliveredNew) {
    log.emptyConnections = 0;
    log.subscribed = Clock::now();
    log.intervalMs = static_cast<double>(options.Timings.InitialInterval.count());
    startAttempt(log);
    return;
  }
  if (++log.emptyConnections >= kEmptyConnectionsBeforeFallback) {
    fallBack(log, true);
    return;
  }
  attemptFailed(log);
}

std::size_t LogLoop::Impl::onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  Log& log = *static_cast<Log*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  // Only the blank line that closes a head matters; trailers after the body
  // end the same way and are ignored.
  if (log.connected || (line != "\r\n" && line != "\n")) return len;
  long status = 0;
  curl_easy_getinfo(log.stream, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;  // an interim answer; the real one follows
  if (status != 200) return 0;   // returning short drops the response unread
  if (log.state == State::kEnded) return 0;
  log.connected = true;
  log.loop->disarm(log);
  if (log.state == State::kReopening) log.loop->print(kRetryLine);
  log.state = State::kStreaming;
  return log.loop->stop ? 0 : len;
}

std::size_t LogLoop::Impl::onBody(char* data, std::size_t size, std::size_t n, void* user) {
  Log& log = *static_cast<Log*>(user);
  Impl& loop = *log.loop;
  const std::size_t len = size * n;
  if (!log.connected || log.state != State::kStreaming) return 0;
  auto st = log.parser.Feed(std::string_view(data, len),
                            [&](SSEEvent ev) { return loop.onEvent(log, std::move(ev)); });
  if (!st) log.overLimit = true;
  // Anything short of len ends the transfer; streamDone sorts out why.
  if (!st || loop.stop || log.state != State::kStreaming) return 0;
  return len;
}

// One event of the stream; false stops reading the connection.
bool LogLoop::Impl::onEvent(Log& log, SSEEvent ev) {
  if (log.ctx.Done() || ev.Event == "close") {
    end(log);
    return false;
  }
  if (ev.ID.empty() || log.seen.Insert(ev.ID)) log.deliveredNew = true;
  Rsp rsp;
  if (auto st = jsoncodec::DecodeStreamEvent(ev.Data, &rsp); !st) {
    print("unmarshal sse event error. err: " + st.error());
    return !stop;
  }
  // The event's text is not needed once decoded.
  ev = SSEEvent();
  const bool ended = logEnded(rsp);
  if (!deliver(log, rsp)) return false;
  if (ended) {
    end(log);
    return false;
  }
  return true;
}

// Hands a response to the sink. What it reports advances the cursor, so a
// poll after a fallback resumes after it instead of showing it again.
bool LogLoop::Impl::deliver(Log& log, Rsp& rsp) {
  for (const pb::PublishLog& piece : rsp.publish_logs()) {
    log.cursor.Set(std::to_string(piece.stage_id()), std::to_string(piece.total_size()));
  }
  if (!log.sink->OnResponse(rsp)) stop = true;
  return !stop;
}

void LogLoop::Impl::fallBack(Log& log, bool loud) {
  if (loud) print(kFallbackLine);
  log.state = State::kPolling;
  setStageStarts(log);
  startPoll(log);
}

void LogLoop::Impl::setStageStarts(Log& log) {
  log.request.clear_stage_starts();
  for (const auto& [stage, offset] : log.cursor.entries()) {
    log.request.add_stage_starts(stage + "_" + offset);
  }
}

void LogLoop::Impl::startPoll(Log& log) {
  if (log.ctx.Done()) {
    end(log);
    return;
  }
  auto exchange = newGetPublishLogHTTPReq(log.request, defaultMode().httpURL(kPublishLogPath),
                                          log.timeout, log.cookie);
  if (!exchange) {
    pollFailed(log, exchange.error());
    return;
  }
  log.poll = std::move(*exchange);
  curl_easy_setopt(log.poll->handle(), CURLOPT_PRIVATE, &log);
  if (multi == nullptr || curl_multi_add_handle(multi, log.poll->handle()) != CURLM_OK) {
    log.poll.reset();
    pollFailed(log, "Post \"" + defaultMode().httpURL(kPublishLogPath) +
                        "\": cannot add the request to the log loop");
  }
}

void LogLoop::Impl::pollDone(Log& log, CURLcode code) {
  auto body = log.poll->Finish(code);
  dropPoll(log);
  if (log.state == State::kEnded) return;
  if (!body) {
    pollFailed(log, body.error());
    return;
  }
  auto decoded = decodeGetPublishLogRsp(*body);
  if (!decoded) {
    pollFailed(log, decoded.error());
    return;
  }
  Rsp& rsp = *decoded;
  const bool failed = !rsp.message().empty();
  const bool ended = logEnded(rsp);
  if (!deliver(log, rsp)) return;
  if (failed || ended) {
    end(log);
    return;
  }
  setStageStarts(log);
  arm(log, options.PollInterval);
}

// No poll failure is retried: the log ends with the error as its message.
void LogLoop::Impl::pollFailed(Log& log, const std::string& error) {
  print("request publish log error. err: " + error);
  if (stop) return;
  Rsp last;
  last.set_message(error);
  if (!deliver(log, last)) return;
  end(log);
}

void LogLoop::Impl::end(Log& log) {
  if (log.state == State::kEnded) return;
  log.state = State::kEnded;
  disarm(log);
  --open;
  log.sink->OnEnd();
}

void LogLoop::Impl::dropStream(Log& log) {
  if (log.stream == nullptr) return;
  if (multi != nullptr) curl_multi_remove_handle(multi, log.stream);
  curl_easy_cleanup(log.stream);
  curl_slist_free_all(log.streamHeaders);
  log.stream = nullptr;
  log.streamHeaders = nullptr;
}

void LogLoop::Impl::dropPoll(Log& log) {
  if (!log.poll) return;
  if (multi != nullptr) curl_multi_remove_handle(multi, log.poll->handle());
  log.poll.reset();
}

// ------------------------------------------------------------------ LogLoop

LogLoop::LogLoop(PublishLogOptions options) : impl_(std::make_unique<Impl>(options)) {}

LogLoop::~LogLoop() = default;

result::Status LogLoop::GetPublishLog(const Context& ctx, const pb::GetPublishLogReq& request,
                                      Duration timeout, std::unique_ptr<LogSink> sink) {
  auto cursor = ParseStageStarts(request.stage_starts());
  if (!cursor) return cursor.take_error();
  auto log = std::make_unique<Log>();
  log->loop = impl_.get();
  log->ctx = ctx;
  log->request = request;
  log->timeout = timeout;
  log->cookie = request.header().cookie();
  log->sink = std::move(sink);
  log->cursor = stageStartMap(std::move(*cursor));
  // The stream's URL is settled once: reconnections resume through
  // Last-Event-ID, not through the path.
  log->streamURL = defaultMode().httpURL(streamPath(kPublishLogPath, request, log->cursor));
  log->streamClient = getHttpClient();  // no time limit: the stream lasts as long as the log
  impl_->logs.push_back(std::move(log));
  return {};
}

result::Result<LogLoop::Ending> LogLoop::Run() { return impl_->run(); }

}  // namespace deploy
