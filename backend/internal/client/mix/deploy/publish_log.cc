#include "internal/client/mix/deploy/publish_log.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/client/mix/deploy/endpoint.h"
#include "internal/client/mix/deploy/http_client.h"
#include "internal/jsoncodec/jsoncodec.h"

namespace deploy {

void PrintLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  std::string_view rest(text);
  flockfile(stdout);
  std::fflush(stdout);
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // nowhere left to report to
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  funlockfile(stdout);
}

namespace {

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

namespace {

using Rsp = pb::GetPublishLogRsp;

result::Result<stageStartMap> parseStageStarts(const pb::GetPublishLogReq& request) {
  auto parsed = ParseStageStarts(request.stage_starts());
  if (!parsed) return parsed.take_error();
  return stageStartMap(std::move(*parsed));
}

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

// One pipeline. Owned by the channel handed to the consumer (see
// GetPublishLog); its threads only borrow it, and its destructor joins them.
class getPublishLogContext {
 public:
  getPublishLogContext(const Context& c, const pb::GetPublishLogReq& req, Duration limit,
                       stageStartMap start, const PublishLogOptions& opts)
      : ctx(c),
        request(req),
        grpSender(serviceMethod("GetPublishLog")),
        httpPath(kPublishLogPath),
        timeout(limit),
        cookie(req.header().cookie()),
        cursor_(std::move(start)),
        options_(opts) {}

  ~getPublishLogContext() {
    abandon();
    if (waiter_.joinable()) waiter_.join();
  }

  getPublishLogContext(const getPublishLogContext&) = delete;
  getPublishLogContext& operator=(const getPublishLogContext&) = delete;

  // Runs on the caller's thread: starts the fallback waiter, opens the
  // stream and returns once the first subscription connected or gave up.
  result::Status start();

  Context ctx;
  pb::GetPublishLogReq request;  // the poller rewrites its stage_starts
  channel::Chan<Rsp> logChan;
  // The service method, for a gRPC transport; never invoked over HTTP.
  const google::protobuf::MethodDescriptor* grpSender;
  std::string httpPath;
  Duration timeout;
  std::string cookie;

 private:
  enum class State {
    kStreaming,  // the stream is open or being reopened (Opening included)
    kPolling,    // the fallback signal was given
    kEnded,      // the log channel is closed (or the consumer left)
  };

  void getPublishLogViaSSE();
  void runPump();
  // The pump has decided about one more event; ended: it ends the log.
  void judged(bool ended);
  void endFromPump();
  void onStreamOver(bool clean, std::uint64_t delivered);
  void fallBack(std::unique_lock<std::mutex>& lock);
  void runWaiter();
  void getPublishLogWithoutSSE();
  void setStageStarts();
  bool pause();
  void abandon();

  stageStartMap cursor_;  // setup, the pump while streaming, then the waiter / poller
  const PublishLogOptions options_;
  channel::Chan<bool> fallbackChan_;

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kStreaming;
  bool setupDone_ = false;  // pump_ and client_ are settled
  bool abandoned_ = false;  // the consumer let go before the end

  // Held by a disconnect handler throughout, its reconnection included;
  // never taken by anyone a handler could be waiting for.
  std::mutex handlerMu_;
  bool lastEndClean_ = false;  // the last connection ended cleanly
  bool reconnecting_ = false;  // under mu_: a handler has not yet reported its reconnection
  // Under mu_: events the pump has decided about, and whether one ended the log.
  std::uint64_t judged_ = 0;
  bool logComplete_ = false;

  std::thread waiter_;
  std::thread pump_;  // joined by the waiter
  // Last, so it is destroyed first: its handlers point into this object.
  std::unique_ptr<SSEClient> client_;
};

result::Status getPublishLogContext::start() {
  try {
    waiter_ = std::thread(&getPublishLogContext::runWaiter, this);
  } catch (const std::system_error& e) {
    return result::Fail(std::string("cannot start the publish log: ") + e.what());
  }
  getPublishLogViaSSE();
  return {};
}

void getPublishLogContext::getPublishLogViaSSE() {
  const std::string url = defaultMode().httpURL(streamPath(httpPath, request, cursor_));
  const HttpClient http = getHttpClient();  // no time limit: the stream lasts as long as the log
  client_ = std::make_unique<SSEClient>(
      url, SSEClient::Headers{{"Cookie", cookie}},
      [http](CURL* handle, const std::string& target) { http.Apply(handle, target); },
      options_.Timings);
  client_->OnDisconnect([this](const result::Error&) { onStreamOver(false, 0); });
  client_->OnEnd([this](std::uint64_t delivered) { onStreamOver(true, delivered); });

  bool streaming = client_->Subscribe().ok();
  if (streaming) {
    try {
      pump_ = std::thread(&getPublishLogContext::runPump, this);
    } catch (const std::system_error&) {
      streaming = false;  // no thread to read the stream: poll instead
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  setupDone_ = true;
  cv_.notify_all();
  // A handler of a connection that broke at once may have fallen back first.
  if (!streaming && state_ == State::kStreaming) {
    // Nothing is printed when the first subscription gives up.
    state_ = State::kPolling;
    lock.unlock();
    fallbackChan_.Send(true);
  }
}

void getPublishLogContext::runPump() {
  while (!ctx.Done()) {
    std::optional<SSEEvent> ev = client_->Events().Recv();
    if (!ev) break;
    if (ev->Event == "close") break;
    {
      // An event that comes while a handler still reports its reconnection
      // belongs to the new connection: it waits for the report, so that the
      // line is printed before the log it resumes.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !reconnecting_ || state_ != State::kStreaming; });
    }
    Rsp rsp;
    if (auto st = jsoncodec::DecodeStreamEvent(ev->Data, &rsp); !st) {
      PrintLine("unmarshal sse event error. err: " + st.error());
      judged(false);
      continue;
    }
    // The event's text is not needed once decoded; with hundreds of logs
    // followed at once, holding it while the send waits would add up.
    ev.reset();
    const bool ended = logEnded(rsp);
    judged(ended);
    // What the stream delivered advances the cursor too, so that a fallback
    // to polling resumes after it instead of showing those lines again. The
    // waiter reads the cursor only after it has joined this pump.
    std::vector<std::pair<std::string, std::string>> reached;
    for (const auto& log : rsp.publish_logs()) {
      reached.emplace_back(std::to_string(log.stage_id()), std::to_string(log.total_size()));
    }
    if (!logChan.Send(std::move(rsp))) break;
    for (auto& [stage, offset] : reached) cursor_.Set(std::move(stage), std::move(offset));
    if (ended) break;
  }
  endFromPump();
}

void getPublishLogContext::judged(bool ended) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++judged_;
    if (ended) logComplete_ = true;
  }
  cv_.notify_all();
}

void getPublishLogContext::endFromPump() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After a fallback the poller's side ends the log; after abandon nobody.
    if (state_ != State::kStreaming) return;
    state_ = State::kEnded;
  }
  // From here a break of the stream reaches no handler, so it can neither
  // reconnect nor give the fallback signal.
  client_->Unsubscribe();
  fallbackChan_.Close();  // the waiter ends without polling
  logChan.Close();
}

// Runs on the stream client's reading task once a connection is over.
void getPublishLogContext::onStreamOver(bool clean, std::uint64_t delivered) {
  // One handler at a time: the connection a handler opens may be over before
  // that handler has reported it, and the lines must come in their order.
  std::lock_guard<std::mutex> serial(handlerMu_);
  std::unique_lock<std::mutex> lock(mu_);
  // A server that ends the stream right after the last event of the log
  // reaches us while the pump still holds that event: wait until the pump
  // has judged every event of the connection, or the complete log would be
  // reopened and a spurious "retry" line printed.
  const std::uint64_t delivered_total = client_->Delivered();
  cv_.wait(lock, [&] { return judged_ >= delivered_total || state_ != State::kStreaming; });
  if (state_ != State::kStreaming || logComplete_) return;  // the pump ends the log
  if (clean) {
    // A server that keeps ending the stream cleanly with nothing new would
    // have us reconnect for ever: the second such end in a row falls back.
    if (delivered == 0 && lastEndClean_) {
      fallBack(lock);
      return;
    }
    lastEndClean_ = true;
  } else {
    lastEndClean_ = false;
  }
  reconnecting_ = true;
  lock.unlock();

  // Same client, so the new attempt carries Last-Event-ID.
  const bool reconnected = client_->Subscribe().ok();

  lock.lock();
  reconnecting_ = false;
  cv_.notify_all();
  if (state_ != State::kStreaming) return;  // the log ended meanwhile
  if (reconnected) {
    PrintLine("connection disconnect. retry...");
    return;
  }
  fallBack(lock);
}

void getPublishLogContext::fallBack(std::unique_lock<std::mutex>& lock) {
  state_ = State::kPolling;
  PrintLine("connection disconnect, reconnect error. use fallback...");
  lock.unlock();
  fallbackChan_.Send(true);
}

void getPublishLogContext::runWaiter() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return setupDone_; });
  }
  const std::optional<bool> signal = fallbackChan_.Recv();
  // Either way the stream is over: stop it and let the pump finish, so that
  // the poller is the only writer of the log channel from here on.
  client_->Unsubscribe();
  if (pump_.joinable()) pump_.join();
  if (!signal) return;  // the pump ended the log, or the consumer left

  setStageStarts();
  getPublishLogWithoutSSE();

  bool mine;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mine = state_ == State::kPolling;
    state_ = State::kEnded;
  }
  if (mine) logChan.Close();
}

void getPublishLogContext::setStageStarts() {
  request.clear_stage_starts();
  for (const auto& [stage, offset] : cursor_.entries()) {
    request.add_stage_starts(stage + "_" + offset);
  }
}

void getPublishLogContext::getPublishLogWithoutSSE() {
  const std::string url = defaultMode().httpURL(httpPath);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (abandoned_) return;
    }
    auto rsp = sendGetPublishLogHTTPReq(request, url, timeout, cookie);
    if (!rsp) {
      PrintLine("request publish log error. err: " + rsp.error());
      Rsp last;
      last.set_message(rsp.error());
      logChan.Send(std::move(last));
      return;
    }
    const bool failed = !rsp->message().empty();
    for (const pb::PublishLog& log : rsp->publish_logs()) {
      cursor_.Set(std::to_string(log.stage_id()), std::to_string(log.total_size()));
    }
    const bool ended = logEnded(*rsp);
    if (!logChan.Send(std::move(*rsp))) return;
    if (failed || ended) return;
    setStageStarts();
    if (!pause()) return;
  }
}

// False when the consumer let go during the pause.
bool getPublishLogContext::pause() {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, options_.PollInterval, [&] { return abandoned_; });
}

// The consumer dropped the channel before the end: release every thread
// that could be waiting on it, so that the destructor's join returns.
void getPublishLogContext::abandon() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == State::kEnded) return;  // an ended pipeline winds down alone
    state_ = State::kEnded;
    abandoned_ = true;
  }
  cv_.notify_all();
  logChan.Close();
  fallbackChan_.Close();
  if (client_) client_->Unsubscribe();
}

}  // namespace

result::Result<PublishLogChan> GetPublishLog(const Context& ctx,
                                             const pb::GetPublishLogReq& request,
                                             Duration timeout) {
  return GetPublishLog(ctx, request, timeout, PublishLogOptions{});
}

result::Result<PublishLogChan> GetPublishLog(const Context& ctx,
                                             const pb::GetPublishLogReq& request, Duration timeout,
                                             const PublishLogOptions& options) {
  auto cursor = parseStageStarts(request);
  if (!cursor) return cursor.take_error();
  auto pipeline =
      std::make_shared<getPublishLogContext>(ctx, request, timeout, std::move(*cursor), options);
  if (auto st = pipeline->start(); !st) return st.take_error();
  // The channel shares ownership of the whole pipeline.
  return PublishLogChan(pipeline, &pipeline->logChan);
}

}  // namespace deploy
