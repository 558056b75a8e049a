#include "internal/client/mix/deploy/publish_log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <tuple>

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

std::string LogText::str() const {
  std::string out;
  out.reserve(size());
  ForEachPart([&](std::string_view part) { out.append(part); });
  return out;
}

void FillTexts(pb::GetPublishLogRsp& rsp, LogTexts texts) {
  for (std::size_t i = 0; i < texts.size() && i < std::size_t(rsp.publish_logs_size()); ++i) {
    pb::PublishLog& piece = *rsp.mutable_publish_logs(static_cast<int>(i));
    if (piece.has_item()) piece.mutable_item()->set_log(texts[i].str());
  }
}

namespace {

using Rsp = pb::GetPublishLogRsp;
using Clock = std::chrono::steady_clock;

// The receive buffer of a stream, and what a stream may read and not yet
// hand on before its transfer is paused. The loop acts on a read only once
// libcurl's step is over, and libcurl reads a busy socket many times in one
// step; every busy log then holds what it read, plus one more read that
// libcurl keeps while the transfer is paused. Pausing costs a copy and a
// resumption, so a log may hold several reads, and the memory of all logs
// is shared out: one fast log keeps 64 KiB reads (about one event of the
// largest kind, at curl's pace) and holds up to 512 KiB; many logs get
// smaller reads, down to 4 KiB (libcurl's buffer and its copy of a paused
// read are per stream), and each holds one.
constexpr long kStreamBufferBytes = 64 * 1024;
constexpr long kStreamBufferMinBytes = 4 * 1024;
constexpr long kStreamBuffersBytes = 4 * 1024 * 1024;  // shared by the reads of all logs
constexpr long kHeldBytes = 8 * 1024 * 1024;           // shared by what all logs hold
constexpr long kHeldMaxBytes = 512 * 1024;
// Room taken up front for the data of an event about to arrive, shared the
// same way: a few logs take their last event's size at once (no doublings
// as the bytes come), many grow theirs as the bytes come, so that logs in
// the middle of an event hold about what they have read of it.
constexpr std::size_t kEventRoomBytes = 8 * 1024 * 1024;
// The kernel's receive buffer of a stream, shared out the same way. Left to
// the kernel, it starts small and grows with the pace a stream is read at;
// with many busy streams each is read slowly, its window stays small, and
// the sender waits for every window update, which on a local connection
// makes the reader's side send the sender's data (measured: 40 streams read
// from a local server took a third less CPU with 4 MiB each). Below the
// share's floor, the kernel's own tuning is kept.
constexpr long kReceiveWindowsBytes = 128 * 1024 * 1024;
constexpr long kReceiveWindowMaxBytes = 4 * 1024 * 1024;
constexpr long kReceiveWindowMinBytes = 256 * 1024;

constexpr std::string_view kRetryLine = "connection disconnect. retry...";
constexpr std::string_view kFallbackLine =
    "connection disconnect, reconnect error. use fallback...";

std::optional<std::uint64_t> parseOffset(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The log cursor: per stage, how far its log has been handed on. It is what
// a reconnection and a poll resume from, and it alone decides what of a
// piece is new: servers may leave out event ids, repeat them, invent new
// ones after a cut or ignore Last-Event-ID, but a piece says where its text
// ends (total_size), and text at or before the cursor was handed on already.
//
// Entries keep the order in which their stage first appeared, so the
// stream path and the poll bodies are the same from one run to the next. An
// offset is kept as given (a stage start is not checked further; the
// service judges it) and, where it is a number, as that number.
class logCursor {
 public:
  logCursor() = default;
  explicit logCursor(const std::vector<std::pair<std::string, std::string>>& starts) {
    for (const auto& [stage, offset] : starts) {
      Stage& s = find(stage);
      s.offset = offset;
      s.at = parseOffset(offset).value_or(0);
    }
  }

  bool empty() const { return stages_.empty(); }

  // "<stage>_<offset>" for each stage, as the stream path and the poll ask.
  template <typename F>
  void ForEachStart(F&& f) const {
    for (const Stage& s : stages_) f(s.id + "_" + s.offset);
  }

  // What a piece brought, once cut to what is beyond the cursor.
  struct Admission {
    bool keep = false;      // hand it on: it is not all a replay of what was
    bool progress = false;  // it moved the cursor: new text, or a stage's end or failure
    std::size_t skip = 0;   // bytes at the start of its text that were handed on before
  };

  // Says what of piece's text (len bytes, decoded) lies beyond the cursor
  // and moves the cursor to its end. A piece whose text was all handed on
  // before, or that repeats a stage's known end or failure and brings
  // nothing else, is a replay.
  //
  // A piece's text is the bytes [total_size - size, total_size) of its
  // stage's log, counted as the server counts them: decoded, not as the
  // JSON escapes them. One whose total_size is smaller than its text cannot
  // be placed: its text is handed on as it is and is no progress.
  Admission Admit(const pb::PublishLog& piece, std::uint64_t len) {
    Stage& s = find(piece.stage_id());
    const std::uint64_t end = piece.total_size();
    bool newText = false;
    bool oldText = false;
    Admission a;
    if (piece.has_item() && len > 0) {
      if (end >= len) {
        const std::uint64_t start = end - len;
        if (s.at >= end) {
          a.skip = static_cast<std::size_t>(len);
          oldText = true;
        } else {
          if (s.at > start) a.skip = static_cast<std::size_t>(s.at - start);
          newText = true;
        }
      }
    }
    if (end > s.at) {
      s.at = end;
      s.offset = std::to_string(end);
    }
    // A stage log without a piece counts as finished without error.
    const bool finished = !piece.has_item() || !piece.item().has_next();
    const bool failed = piece.has_item() && piece.item().has_error();
    const bool repeated = (finished && s.finished) || (failed && s.failed);
    bool news = false;
    if (finished && !s.finished) news = s.finished = true;
    if (failed && !s.failed) news = s.failed = true;
    a.progress = newText || news;
    a.keep = a.progress || (!oldText && !repeated);
    return a;
  }

 private:
  struct Stage {
    std::string id;
    std::optional<std::uint64_t> number;  // the id, when it is one
    std::string offset;                   // as sent back
    std::uint64_t at = 0;                 // the offset as a number; 0 when it is none
    bool finished = false;                // a piece said no more follows
    bool failed = false;                  // a piece said the stage failed
  };

  Stage& find(const std::string& id) {
    for (Stage& s : stages_) {
      if (s.id == id) return s;
    }
    Stage& s = stages_.emplace_back();
    s.id = id;
    s.number = parseOffset(id);
    return s;
  }
  Stage& find(std::uint64_t id) {
    for (Stage& s : stages_) {
      if (s.number == id) return s;
    }
    return stages_.emplace_back(Stage{.id = std::to_string(id), .number = id, .offset = "0"});
  }

  std::vector<Stage> stages_;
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
                       const logCursor& cursor) {
  // Inserted unescaped: the service splits the query itself and expects the
  // names exactly as they were published.
  std::string path = std::string(httpPath) + std::string(rules::kPublishLogStreamSuffix) +
                     "?projectId=" + std::to_string(request.project_id()) +
                     "&env=" + request.env_name() + "&service=" + request.service();
  if (cursor.empty()) {
    path += "&stageStarts=";
    return path;
  }
  cursor.ForEachStart([&](const std::string& start) { path += "&stageStarts=" + start; });
  return path;
}

// A header value that could split the request can never be sent.
bool validHeaderText(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

// "<stage>_<offset>" with exactly one "_"; the parts are not checked further,
// the service judges them.
result::Result<std::vector<std::pair<std::string, std::string>>> ParseStageStarts(
    const google::protobuf::RepeatedPtrField<std::string>& starts) {
  std::vector<std::pair<std::string, std::string>> cursor;
  for (const std::string& start : starts) {
    const auto sep = start.find('_');
    if (sep == std::string::npos || start.find('_', sep + 1) != std::string::npos) {
      return result::Fail("param stageStart invalid");
    }
    std::string stage = start.substr(0, sep);
    std::string offset = start.substr(sep + 1);
    const auto same = std::find_if(cursor.begin(), cursor.end(),
                                   [&](const auto& entry) { return entry.first == stage; });
    if (same != cursor.end()) {
      same->second = std::move(offset);
    } else {
      cursor.emplace_back(std::move(stage), std::move(offset));
    }
  }
  return cursor;
}

enum class State {
  kOpening,    // the first subscription tries to connect
  kStreaming,  // a connection answered 200 and is read
  kReopening,  // the stream broke or ended; a new connection is tried
  kPolling,    // the log is asked for once a second; never back to the stream
  kEnded,      // the sink heard the end
};

// What a log waits for when nothing arrives. A log waits for at most one of
// these at a time.
enum class Deadline {
  kAnswer,   // the head of the attempt in flight is due
  kAttempt,  // the next stream attempt may start (back-off, connection rate)
  kPoll,     // the next poll may start (the pause, or a failed poll's back-off)
};

namespace {

// One connection attempt of the stream: its libcurl handle and header list,
// in the loop's multi handle for as long as this lives, and what libcurl's
// callbacks saw of it, kept until the loop acts on it.
class streamAttempt {
 public:
  streamAttempt(CURLM* multi, CURL* handle, struct curl_slist* headers)
      : multi_(multi), handle_(handle), headers_(headers) {}
  ~streamAttempt() {
    if (added_) curl_multi_remove_handle(multi_, handle_);
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  streamAttempt(const streamAttempt&) = delete;
  streamAttempt& operator=(const streamAttempt&) = delete;

  CURL* handle() const { return handle_; }
  bool Add() { return added_ = curl_multi_add_handle(multi_, handle_) == CURLM_OK; }

  // Seen by the callbacks.
  long status = 0;         // of the answer's head, once it is complete
  std::string refusal;     // the start of the body of an answer other than 200
  std::string unread;      // bytes read and not yet fed to the parser
  bool overLimit = false;  // an event broke the size limit
  bool paused = false;     // bytes wait in libcurl until events is empty
  // Seen by the loop.
  bool finished = false;  // the transfer is over
  CURLcode result = CURLE_OK;
  bool open = false;      // the answer 200 was taken in
  bool progress = false;  // the connection moved the cursor
  Clock::time_point openedAt;
  char errbuf[CURL_ERROR_SIZE] = {};

 private:
  CURLM* multi_;
  CURL* handle_;
  struct curl_slist* headers_;
  bool added_ = false;
};

// A poll in flight, in the loop's multi handle for as long as this lives.
struct pollInFlight {
  pollInFlight(CURLM* m, std::unique_ptr<PostExchange> e) : multi(m), exchange(std::move(e)) {}
  ~pollInFlight() {
    if (added) curl_multi_remove_handle(multi, exchange->handle());
  }
  pollInFlight(const pollInFlight&) = delete;
  pollInFlight& operator=(const pollInFlight&) = delete;

  CURLM* multi;
  std::unique_ptr<PostExchange> exchange;
  bool added = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
};

}  // namespace

// One log: a passive state machine. libcurl's callbacks only record what
// they see in it; the loop then calls advance, the one place that acts.
struct LogLoop::Log {
  Impl* loop = nullptr;
  Context ctx;
  pb::GetPublishLogReq request;  // its stage_starts follow the cursor once polling
  Duration timeout{0};           // of each poll
  std::string cookie;
  std::unique_ptr<LogSink> sink;
  logCursor cursor;
  State state = State::kOpening;
  std::string lastError;  // the message of the last response handed on, if it had one
  bool ready = false;     // queued for advance

  // The stream.
  HttpClient streamClient;
  std::unique_ptr<streamAttempt> attempt;
  SSEParser parser;              // one per connection; the last id carries over
  Clock::time_point subscribed;  // when the current subscription began
  double intervalMs = 0;         // the back-off of its next failed attempt
  int fruitless = 0;             // answered connections in a row that moved nothing
  int refused = 0;               // attempts in a row refused or unanswered
  // The connection rate (a virtual schedule): an attempt may start once
  // the clock reaches rateDue less the burst's slack.
  Clock::time_point rateDue;

  // The poll.
  std::unique_ptr<pollInFlight> poll;
  int pollFailures = 0;  // in a row

  // What the log waits for, if anything.
  std::optional<std::pair<Clock::time_point, Deadline>> due;
};

struct LogLoop::Impl {
  explicit Impl(PublishLogOptions o) : options(o), rng(std::random_device{}()) {}

  ~Impl() {
    for (auto& log : logs) {
      log->attempt.reset();
      log->poll.reset();
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // --- the loop ---------------------------------------------------------------

  result::Result<Ending> run();
  void fireDeadlines();
  void arm(Log& log, Deadline what, Clock::duration after);
  void disarm(Log& log);
  std::optional<Clock::duration> untilNextDeadline() const;
  void markReady(Log& log) {
    if (log.ready) return;
    log.ready = true;
    ready.push_back(&log);
  }
  void advanceReady();

  // --- one log ----------------------------------------------------------------

  void start(Log& log);
  void advance(Log& log);
  void readStream(Log& log);
  void streamFinished(Log& log);
  void scheduleAttempt(Log& log, Clock::duration wait);
  void startAttempt(Log& log);
  void attemptRefused(Log& log, const std::string& what, CURLcode code);
  void backOff(Log& log);
  void restartSubscription(Log& log);
  bool onEvent(Log& log, SSEEvent& ev);
  LogText textOf(const pb::PublishLog& piece) const;
  void fallBack(Log& log, bool loud);
  void startPoll(Log& log);
  void pollFinished(Log& log);
  void pollFailed(Log& log, const std::string& error, bool passing);
  bool deliver(Log& log, Rsp& rsp);  // its texts in raws, or in its pieces
  void end(Log& log);
  void print(std::string_view line) {
    if (!PrintLine(line)) stop = true;
  }
  void setStageStarts(Log& log);

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* log);
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* log);
  static int onSocket(void* loop, curl_socket_t fd, curlsocktype purpose);

  const PublishLogOptions options;
  std::vector<std::unique_ptr<Log>> logs;
  CURLM* multi = nullptr;
  std::set<std::tuple<Clock::time_point, Log*, Deadline>> deadlines;
  std::vector<Log*> ready;                            // logs whose transfers have news for advance
  long bufferBytes = kStreamBufferBytes;              // of each stream, for the number of logs
  std::size_t holdBytes = kStreamBufferBytes;         // what a stream may read before it is paused
  std::size_t eventRoom = SSEParser::kMaxEventBytes;  // see kEventRoomBytes
  int receiveWindow = 0;  // SO_RCVBUF of each stream, 0: the kernel's (kReceiveWindowsBytes)
  std::size_t open = 0;   // logs started and not ended
  bool stop = false;      // a sink (or the output) asked to stop everything
  std::mt19937_64 rng;
  // Of the event being handed on: its log texts, left raw by the decoder,
  // and the texts of its pieces. Kept for their room.
  std::vector<jsoncodec::RawField> raws;
  std::vector<LogText> texts;
};

// ------------------------------------------------------------------ the loop

result::Result<LogLoop::Ending> LogLoop::Impl::run() {
  if (multi == nullptr && LoadCurl().ok()) multi = curl_multi_init();
  interrupt::Watch watch;
  const long n = static_cast<long>(std::max<std::size_t>(logs.size(), 1));
  bufferBytes = std::clamp(kStreamBuffersBytes / n, kStreamBufferMinBytes, kStreamBufferBytes);
  holdBytes = static_cast<std::size_t>(std::clamp(kHeldBytes / n, bufferBytes, kHeldMaxBytes));
  eventRoom = kEventRoomBytes / static_cast<std::size_t>(n);
  receiveWindow = static_cast<int>(std::min(kReceiveWindowsBytes / n, kReceiveWindowMaxBytes));
  if (receiveWindow < kReceiveWindowMinBytes) receiveWindow = 0;
  for (auto& log : logs) {
    if (log->state == State::kOpening && !log->attempt && !log->due) start(*log);
  }
  const int wakeFd = interrupt::WakeFd();
  while (open > 0 && !stop && interrupt::Caught() == 0) {
    fireDeadlines();
    advanceReady();
    if (open == 0 || stop || multi == nullptr) break;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    // The callbacks only recorded what they saw; the logs act on it now,
    // each in the order its transfers saw things (bytes before their end).
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      Log& log = *reinterpret_cast<Log*>(priv);
      if (log.attempt && msg->easy_handle == log.attempt->handle()) {
        log.attempt->finished = true;
        log.attempt->result = msg->data.result;
      } else if (log.poll && msg->easy_handle == log.poll->exchange->handle()) {
        log.poll->finished = true;
        log.poll->result = msg->data.result;
      }
      markReady(log);
    }
    advanceReady();
    if (open == 0 || stop) break;
    if (mc != CURLM_OK) return result::Fail(std::string("log loop: ") + curl_multi_strerror(mc));

    // libcurl shortens the wait to its own next timeout; ours are the
    // deadlines of the logs.
    int wait_ms = 10'000;
    if (const auto next = untilNextDeadline()) {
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

// Resuming a paused transfer hands its waiting bytes to the callbacks at
// once, which makes the log ready again; the round ends when no log is.
void LogLoop::Impl::advanceReady() {
  while (!ready.empty() && !stop) {
    std::vector<Log*> now;
    now.swap(ready);
    for (Log* log : now) {
      log->ready = false;
      if (!stop) advance(*log);
    }
  }
}

void LogLoop::Impl::disarm(Log& log) {
  if (!log.due) return;
  deadlines.erase({log.due->first, &log, log.due->second});
  log.due.reset();
}

void LogLoop::Impl::arm(Log& log, Deadline what, Clock::duration after) {
  disarm(log);
  log.due.emplace(Clock::now() + after, what);
  deadlines.emplace(log.due->first, &log, what);
}

std::optional<Clock::duration> LogLoop::Impl::untilNextDeadline() const {
  if (!ready.empty()) return Clock::duration::zero();
  if (deadlines.empty()) return std::nullopt;
  return std::max(Clock::duration::zero(), std::get<0>(*deadlines.begin()) - Clock::now());
}

void LogLoop::Impl::fireDeadlines() {
  const auto now = Clock::now();
  while (!deadlines.empty() && std::get<0>(*deadlines.begin()) <= now && !stop) {
    const auto [at, logp, what] = *deadlines.begin();
    Log& log = *logp;
    deadlines.erase(deadlines.begin());
    log.due.reset();
    if (log.state == State::kEnded) continue;
    switch (what) {
      case Deadline::kAnswer:
        // A server that takes the request and says nothing must not hold
        // the log for ever. Once answered, a stream may stay quiet as long
        // as the publish runs.
        log.attempt.reset();
        attemptRefused(log,
                       "the log stream gave no answer within " +
                           FormatDuration(options.Timings.ConnectTimeout),
                       CURLE_OPERATION_TIMEDOUT);
        break;
      case Deadline::kAttempt:
        startAttempt(log);
        break;
      case Deadline::kPoll:
        startPoll(log);
        break;
    }
  }
}

// ------------------------------------------------------------------ one log

void LogLoop::Impl::start(Log& log) {
  ++open;
  log.rateDue = Clock::now();
  restartSubscription(log);
  // Without libcurl, or with a cookie no request could carry, no attempt
  // can ever connect: poll at once (and let the poll say why it fails).
  if (multi == nullptr || !validHeaderText(log.cookie)) {
    fallBack(log, false);
    return;
  }
  startAttempt(log);
}

// The one place where a log acts on what its transfers saw.
void LogLoop::Impl::advance(Log& log) {
  switch (log.state) {
    case State::kOpening:
    case State::kStreaming:
    case State::kReopening:
      if (log.attempt) readStream(log);
      break;
    case State::kPolling:
      if (log.poll && log.poll->finished) pollFinished(log);
      break;
    case State::kEnded:
      log.attempt.reset();
      log.poll.reset();
      break;
  }
}

void LogLoop::Impl::readStream(Log& log) {
  streamAttempt& a = *log.attempt;
  if (a.status == 200 && !a.open) {
    a.open = true;
    a.openedAt = Clock::now();
    log.refused = 0;
    disarm(log);  // the answer came
    if (log.state == State::kReopening) print(kRetryLine);
    log.state = State::kStreaming;
  }
  if (!a.unread.empty()) {
    auto st = log.parser.Feed(a.unread, [&](SSEEvent ev) { return onEvent(log, ev) && !stop; });
    if (!st) a.overLimit = true;
  }
  if (log.state == State::kEnded || stop) {
    log.attempt.reset();
    return;
  }
  a.unread.clear();  // its room serves the next reads
  if (a.overLimit) {
    // The stream cannot carry this event; the poll has no such limit and
    // resumes at the cursor, so nothing is lost.
    log.attempt.reset();
    fallBack(log, true);
    return;
  }
  if (a.finished) {
    streamFinished(log);
    return;
  }
  if (a.paused) {
    a.paused = false;
    curl_easy_pause(a.handle(), CURLPAUSE_CONT);
  }
}

// The attempt's transfer is over and every event it read was handed on.
void LogLoop::Impl::streamFinished(Log& log) {
  const std::unique_ptr<streamAttempt> a = std::move(log.attempt);
  disarm(log);
  if (!a->open) {
    if (a->status != 0) {
      std::string what = "the log stream was refused with status " + std::to_string(a->status);
      if (const std::string words = refusalWords(a->refusal); !words.empty()) {
        what += " (" + words + ")";
      }
      attemptRefused(log, what, CURLE_OK);
    } else {
      const std::string cause = a->errbuf[0] != '\0' ? a->errbuf : curl_easy_strerror(a->result);
      attemptRefused(log, "the log stream could not be opened: " + cause, a->result);
    }
    return;
  }
  // The connection broke or ended cleanly before the log did: both mean
  // reconnect, at the cursor.
  log.state = State::kReopening;
  if (a->progress || Clock::now() - a->openedAt >= options.Timings.QuietConnection) {
    // It brought new text, or it lived long enough to be a front's idle
    // cut of a quiet step: neither counts against the stream.
    if (a->progress) log.fruitless = 0;
    restartSubscription(log);
    scheduleAttempt(log, Clock::duration::zero());
    return;
  }
  if (++log.fruitless >= kFruitlessConnectionsBeforeFallback) {
    fallBack(log, true);
    return;
  }
  backOff(log);
}

void LogLoop::Impl::restartSubscription(Log& log) {
  log.subscribed = Clock::now();
  log.intervalMs = static_cast<double>(options.Timings.InitialInterval.count());
}

// Waits out wait, and the connection rate, before the next attempt.
void LogLoop::Impl::scheduleAttempt(Log& log, Clock::duration wait) {
  const auto every = options.Timings.ConnectionEvery;
  const auto slack = every * std::max(0, options.Timings.ConnectionBurst - 1);
  const auto now = Clock::now();
  const auto earliest = std::max(now + wait, log.rateDue - slack);
  arm(log, Deadline::kAttempt, earliest - now);
}

// An attempt that got no answer 200: wait out the back-off, unless the
// subscription is too old.
void LogLoop::Impl::attemptRefused(Log& log, const std::string& what, CURLcode code) {
  if (++log.refused == kRefusalsBeforeNotice) {
    LogTrouble trouble;
    trouble.what = what + "; trying again, then polling";
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) {
      if (log.streamClient.ProxyFor(defaultMode().httpURL("")).empty()) {
        noteConnectFailure(code);
        trouble.hint = connectHint();
      }
    }
    log.sink->OnTrouble(trouble);
  }
  backOff(log);
}

void LogLoop::Impl::backOff(Log& log) {
  if (Clock::now() - log.subscribed > options.Timings.GiveUpAfter) {
    // The first subscription gives up silently; a reconnection says so.
    fallBack(log, log.state != State::kOpening);
    return;
  }
  const double wait_ms = log.intervalMs * std::uniform_real_distribution<double>(0.5, 1.5)(rng);
  scheduleAttempt(log, std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double, std::milli>(wait_ms)));
  log.intervalMs = std::min(log.intervalMs * options.Timings.Multiplier,
                            static_cast<double>(options.Timings.MaxInterval.count()));
}

void LogLoop::Impl::startAttempt(Log& log) {
  log.rateDue = std::max(log.rateDue, Clock::now()) + options.Timings.ConnectionEvery;
  log.parser = SSEParser(log.parser.LastID(), eventRoom);  // what a broken event left behind goes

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
    attemptRefused(log, "the log stream could not be opened: out of memory", CURLE_OUT_OF_MEMORY);
    return;
  }
  log.attempt = std::make_unique<streamAttempt>(multi, handle, headers);
  // Every attempt carries the cursor in its path as well as the last id:
  // a server that ignores Last-Event-ID still resumes where the log is.
  const std::string url =
      defaultMode().httpURL(streamPath(kPublishLogPath, log.request, log.cursor));
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, log.attempt->errbuf);
  // No overall time limit and no low-speed limit: a publish may stay quiet
  // for a long time on a healthy stream. Only connecting is bounded, and TCP
  // keep-alive probes (answered by any live peer) find a vanished one.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.Timings.ConnectTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 30L);
  if (receiveWindow > 0) {
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &Impl::onSocket);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, this);
  }
  // A proxy tunnel's own head must not be taken for the stream's answer.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Fewer, larger reads of a fast log (see kStreamBufferBytes).
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, bufferBytes);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &log);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &log);
  curl_easy_setopt(handle, CURLOPT_PRIVATE, &log);
  log.streamClient.Apply(handle, url);
  if (!log.attempt->Add()) {
    log.attempt.reset();
    attemptRefused(log, "the log stream could not be opened: cannot add it to the log loop",
                   CURLE_FAILED_INIT);
    return;
  }
  arm(log, Deadline::kAnswer, options.Timings.ConnectTimeout);
}

// The callbacks only record: the status of a complete head, the bytes of
// the stream, the start of a refusal's body. They never print, end a
// log or start anything; the loop does that once libcurl has returned.
std::size_t LogLoop::Impl::onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  Log& log = *static_cast<Log*>(user);
  streamAttempt& a = *log.attempt;
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  // Only the blank line that closes a head matters; trailers after the body
  // end the same way and are ignored.
  if (a.status != 0 || (line != "\r\n" && line != "\n")) return len;
  long status = 0;
  curl_easy_getinfo(a.handle(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;  // an interim answer; the real one follows
  a.status = status;
  log.loop->markReady(log);
  return log.state == State::kEnded || log.loop->stop ? 0 : len;
}

std::size_t LogLoop::Impl::onBody(char* data, std::size_t size, std::size_t n, void* user) {
  Log& log = *static_cast<Log*>(user);
  streamAttempt& a = *log.attempt;
  const std::size_t len = size * n;
  if (log.state == State::kEnded || log.loop->stop) return 0;
  log.loop->markReady(log);
  if (a.status != 200) {
    // A refusal: its first words are the server's reason; the rest is not
    // read (returning short ends the transfer).
    return takeRefusal(a.refusal, data, len);
  }
  // Past what a log may hold, libcurl keeps the bytes and hands them over
  // again once the transfer is resumed (see kHeldBytes).
  if (!a.unread.empty() && a.unread.size() + len > log.loop->holdBytes) {
    a.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Exactly what a log may hold: doubling past a read would take twice that.
  if (a.unread.capacity() < log.loop->holdBytes) a.unread.reserve(log.loop->holdBytes);
  a.unread.append(data, len);
  return len;
}

// A new stream socket gets its share of receive buffer (see
// kReceiveWindowsBytes); a refusal leaves the kernel's, which still works.
int LogLoop::Impl::onSocket(void* loop, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const int bytes = static_cast<Impl*>(loop)->receiveWindow;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  return CURL_SOCKOPT_OK;
}

// One event of the stream; false stops handing on the rest of this read.
bool LogLoop::Impl::onEvent(Log& log, SSEEvent& ev) {
  if (log.ctx.Done() || ev.Event == "close") {
    end(log);
    return false;
  }
  // The text of a piece stays in the event, escaped, until it is printed.
  static const auto* const kLogField = pb::PublishLogItem::descriptor()->FindFieldByName("log");
  Rsp rsp;
  if (auto st = jsoncodec::DecodeStreamEvent(ev.Data, &rsp, kLogField, &raws); !st) {
    print("unmarshal sse event error. err: " + st.error());
    return !stop;
  }
  const bool ended = logEnded(rsp);
  const bool delivered = deliver(log, rsp);
  raws.clear();  // they point into the event
  if (!delivered) return false;
  if (ended) {
    end(log);
    return false;
  }
  return true;
}

// A piece's text: left escaped in the event when the decoder took it out,
// else the piece's own (a poll's, or an event the quick check did not take).
LogText LogLoop::Impl::textOf(const pb::PublishLog& piece) const {
  if (!piece.has_item()) return LogText();
  for (const jsoncodec::RawField& raw : raws) {
    if (raw.holder == &piece.item()) return LogText(raw.text);
  }
  return LogText(piece.item().log());
}

// Hands on what of a response is beyond the cursor, and moves the cursor:
// a reconnection or a poll resumes after it, and a replay of it is not
// shown again. False when the loop is to stop.
bool LogLoop::Impl::deliver(Log& log, Rsp& rsp) {
  texts.clear();
  if (!rsp.publish_logs().empty()) {
    auto& pieces = *rsp.mutable_publish_logs();
    int kept = 0;
    bool progress = false;
    for (int i = 0; i < pieces.size(); ++i) {
      const LogText text = textOf(pieces[i]);
      const auto admitted = log.cursor.Admit(pieces[i], text.size());
      progress = progress || admitted.progress;
      if (!admitted.keep) continue;
      // Swapping moves the pieces' pointers, not the texts they hold.
      texts.push_back(text.From(admitted.skip));
      if (kept != i) pieces.SwapElements(kept, i);
      ++kept;
    }
    if (progress && log.attempt) log.attempt->progress = true;
    if (kept == 0) return true;  // all of it was handed on before
    if (kept < pieces.size()) pieces.DeleteSubrange(kept, pieces.size() - kept);
  }
  log.lastError = rsp.message();
  if (!log.sink->OnResponse(rsp, texts)) stop = true;
  return !stop;
}

void LogLoop::Impl::fallBack(Log& log, bool loud) {
  if (loud) print(kFallbackLine);
  log.attempt.reset();
  log.state = State::kPolling;
  startPoll(log);
}

void LogLoop::Impl::setStageStarts(Log& log) {
  log.request.clear_stage_starts();
  log.cursor.ForEachStart([&](const std::string& start) { log.request.add_stage_starts(start); });
}

void LogLoop::Impl::startPoll(Log& log) {
  if (log.ctx.Done()) {
    end(log);
    return;
  }
  setStageStarts(log);
  auto exchange = newGetPublishLogHTTPReq(log.request, defaultMode().httpURL(kPublishLogPath),
                                          log.timeout, log.cookie);
  if (!exchange) {
    // Nothing was sent, and asking again would fail the same way.
    pollFailed(log, exchange.error(), false);
    return;
  }
  log.poll = std::make_unique<pollInFlight>(multi, std::move(*exchange));
  curl_easy_setopt(log.poll->exchange->handle(), CURLOPT_PRIVATE, &log);
  log.poll->added =
      multi != nullptr && curl_multi_add_handle(multi, log.poll->exchange->handle()) == CURLM_OK;
  if (!log.poll->added) {
    log.poll.reset();
    pollFailed(log,
               "Post \"" + defaultMode().httpURL(kPublishLogPath) +
                   "\": cannot add the request to the log loop",
               false);
  }
}

void LogLoop::Impl::pollFinished(Log& log) {
  const CURLcode code = log.poll->result;
  long status = 0;
  curl_easy_getinfo(log.poll->exchange->handle(), CURLINFO_RESPONSE_CODE, &status);
  auto body = log.poll->exchange->Finish(code);
  log.poll.reset();
  if (!body) {
    // A refusal, a cut, a time limit or no connection may pass; a body the
    // exchange would not take (over the size limit, in a coding nobody
    // asked for) would come the same way again.
    const bool refused = status != 0 && status != 200;
    const bool notTaken = code == CURLE_WRITE_ERROR || code == CURLE_FILESIZE_EXCEEDED;
    pollFailed(log, body.error(), refused || (code != CURLE_OK && !notTaken));
    return;
  }
  auto decoded = decodeGetPublishLogRsp(*body);
  if (!decoded) {
    pollFailed(log, decoded.error(), false);  // the same answer would not decode either
    return;
  }
  log.pollFailures = 0;
  Rsp& rsp = *decoded;
  // The service's own error ends the log: asking again would be answered
  // the same way.
  const bool failed = !rsp.message().empty();
  const bool ended = logEnded(rsp);
  if (!deliver(log, rsp)) return;
  if (failed || ended) {
    end(log);
    return;
  }
  arm(log, Deadline::kPoll, options.Poll.Interval);
}

// A poll that failed in a way that may pass is asked again with a growing
// pause; once the retries are spent, or when asking again cannot help, the
// log ends with the error as its message.
void LogLoop::Impl::pollFailed(Log& log, const std::string& error, bool passing) {
  if (passing && log.pollFailures < options.Poll.Retries) {
    auto wait = options.Poll.RetryInitial;
    for (int i = 0; i < log.pollFailures && wait < options.Poll.RetryMax; ++i) wait *= 2;
    wait = std::min(wait, options.Poll.RetryMax);
    if (log.pollFailures == 0) {
      log.sink->OnTrouble({"asking for the log failed: " + error + "; trying again", ""});
    }
    ++log.pollFailures;
    arm(log, Deadline::kPoll, wait);
    return;
  }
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
  // The transfers go once the loop is back from libcurl (advance): this
  // may run while libcurl still holds the stream's handle.
  markReady(log);
  log.sink->OnEnd(log.lastError);
}

// ------------------------------------------------------------------ LogLoop

LogLoop::LogLoop(PublishLogOptions options) : impl_(std::make_unique<Impl>(options)) {}

LogLoop::~LogLoop() = default;

result::Status LogLoop::GetPublishLog(const Context& ctx, const pb::GetPublishLogReq& request,
                                      Duration timeout, std::unique_ptr<LogSink> sink) {
  auto starts = ParseStageStarts(request.stage_starts());
  if (!starts) return starts.take_error();
  auto log = std::make_unique<Log>();
  log->loop = impl_.get();
  log->ctx = ctx;
  log->request = request;
  log->timeout = timeout;
  log->cookie = request.header().cookie();
  log->sink = std::move(sink);
  log->cursor = logCursor(*starts);
  log->streamClient = getHttpClient();  // no time limit: the stream lasts as long as the log
  impl_->logs.push_back(std::move(log));
  return {};
}

result::Result<LogLoop::Ending> LogLoop::Run() { return impl_->run(); }

}  // namespace deploy
