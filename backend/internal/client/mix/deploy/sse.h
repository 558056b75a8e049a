// The server-sent event client of the publish log stream.
//
// SSEParser turns the bytes of an event stream into events; it is pure and
// incremental, so it can be fed whatever chunks the network hands over.
// SSEClient subscribes to a stream URL with libcurl, reconnects with back-off
// when asked to, and hands every event to an unbuffered channel, so the
// connection is read only as fast as the log is printed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "internal/channel/channel.h"
#include "internal/result/result.h"

namespace deploy {

// One event of the stream. A field the block did not carry is empty; ID is
// the last id seen on the stream when the block carried none.
struct SSEEvent {
  std::string ID;
  std::string Data;   // the data lines joined with "\n"
  std::string Event;  // the event name ("close" ends a publish log)
  std::string Retry;  // the text of the retry field; kept, never acted on

  bool operator==(const SSEEvent&) const = default;
};

// Incremental event-stream parser.
//
// Lines end at CR, LF or CRLF, in any mix and split across chunks anywhere
// (a CR closing one chunk and the LF opening the next are one line end). An
// empty line ends a block. Fields: "id", "data", "event", "retry"; one blank
// after the colon is dropped; a line without a colon is a field with an empty
// value; comments (":" first) and other fields are ignored. A field counts
// only with a non-empty value (data: the joined data), and a block that
// counts for none of the four is dropped. A block without an id takes the
// last id seen, so once an id has been seen every block becomes an event,
// one holding only comments included. An id containing NUL is ignored (it
// could not travel back in a Last-Event-ID header).
//
// One event, all its lines with their line ends up to the empty line, may
// hold kMaxEventBytes; beyond that Feed fails and keeps failing, so hostile
// input never makes the parser hold more than about that much.
class SSEParser {
 public:
  static constexpr std::size_t kMaxEventBytes = 65536;

  // Receives each event; returns false to stop at once (the rest of the
  // bytes of that Feed call are then left unread).
  using Emit = std::function<bool(SSEEvent)>;

  // last_id: the id seen before these bytes (a reconnection resumes with it).
  explicit SSEParser(std::string last_id = {});

  // Feeds the next bytes of the stream, emitting every event they complete.
  result::Status Feed(std::string_view bytes, const Emit& emit);

  // The last id seen, carried forward by events without one.
  const std::string& LastID() const { return last_id_; }

 private:
  // Takes one complete line (held in line_ or in the bytes being fed);
  // returns false when emit asked to stop.
  bool EndLine(std::string_view line, const Emit& emit);
  // A data line that goes on past the bytes fed so far (the data of a large
  // event) is not gathered in line_ but appended to data_ as it comes, so
  // that the event's text is held once: StartDataLine switches to that
  // when line_ holds the start of a data line, AppendData takes its bytes.
  void StartDataLine();
  void AppendData(std::string_view value);
  bool EndBlock(const Emit& emit);
  result::Status Count(std::size_t n);

  std::string last_id_;
  std::string line_;            // the line read so far
  bool line_colon_ = false;     // ... holds a colon
  bool after_cr_ = false;       // the last byte was a CR that ended a line
  bool cr_ended_text_ = false;  // ... and that line was not empty
  bool failed_ = false;
  std::size_t block_bytes_ = 0;
  bool block_has_lines_ = false;
  std::string id_, data_, event_, retry_;
  bool has_data_ = false;
  bool in_data_line_ = false;       // the current line is data, its value going to data_
  bool blank_pending_ = false;      // ... and the blank after its colon may still come
  std::size_t last_data_size_ = 0;  // the data size of the last event
};

// The timing of the connection attempts. The product always uses the
// defaults; tests shorten them.
struct SSETimings {
  // Back-off: each wait is drawn evenly from [0.5, 1.5] times the interval,
  // which starts at InitialInterval and grows by Multiplier up to MaxInterval.
  std::chrono::milliseconds InitialInterval{500};
  double Multiplier = 1.5;
  std::chrono::milliseconds MaxInterval{60'000};
  // A failed attempt this long after the subscription began ends it.
  std::chrono::milliseconds GiveUpAfter{15 * 60'000};
  // Bounds the TCP and TLS set-up of one attempt only; once connected, the
  // stream has no time limit.
  std::chrono::milliseconds ConnectTimeout{30'000};
};

// Streams one URL as server-sent events into Events().
//
// Threads: each subscription runs on one task of the client's own, which
// makes the connection attempts and then reads the connection it got; the
// handlers run on that task. Every task is joined by Unsubscribe or by the
// destructor, so destroy the client from a thread of your own, never from
// inside a handler.
//
// Typical use by a log pipeline:
//   SSEClient client(url, {{"Cookie", cookie}}, configureProxy);
//   client.OnDisconnect([&](const result::Error&) {
//     auto st = client.Subscribe();            // back-off; Last-Event-ID set
//     if (client.Unsubscribed()) return;       // the log has ended meanwhile
//     ... st.ok() ? "retry" : fall back ...
//   });
//   client.OnEnd([&](std::uint64_t delivered) { ... });
//   if (!client.Subscribe()) ... fall back ...
//   while (auto ev = client.Events().Recv()) ...   // then client.Unsubscribe()
class SSEClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Called on every attempt's handle after the client set its own options,
  // e.g. to choose the proxy of the stream. Default: nothing.
  using Configure = std::function<void(CURL* handle, const std::string& url)>;
  using DisconnectHandler = std::function<void(const result::Error& why)>;
  using EndHandler = std::function<void(std::uint64_t delivered)>;

  // extra_headers are sent with every attempt after the fixed ones
  // ("Cache-Control", "Accept", "Connection", "Last-Event-ID").
  SSEClient(std::string url, Headers extra_headers, Configure configure = {},
            SSETimings timings = {});
  ~SSEClient();
  SSEClient(const SSEClient&) = delete;
  SSEClient& operator=(const SSEClient&) = delete;

  // Install before the first Subscribe; they must not wait for the reader of
  // Events(). OnDisconnect: the connection broke (reset, body cut off, an
  // event over the limit). OnEnd: the server ended the body normally;
  // `delivered` counts the events this connection handed over. Neither is
  // called for a connection that Unsubscribe ended.
  void OnDisconnect(DisconnectHandler handler) { on_disconnect_ = std::move(handler); }
  void OnEnd(EndHandler handler) { on_end_ = std::move(handler); }

  // Tries to connect until an attempt gets status 200, with back-off between
  // attempts, and returns then; the connection's events then flow into
  // Events(). Fails with the last attempt's error when it gives up, or when
  // Unsubscribe ends it. Allowed when no connection of this client is live:
  // first, and from a handler (whose connection is over).
  result::Status Subscribe();

  // Ends the client for good, promptly, from any thread, handlers included:
  // stops the attempts and the back-off, drops the connection, closes
  // Events() (which releases a delivery blocked on it) and joins every task
  // but the caller's own. Afterwards nothing reconnects and no handler is
  // called again. Idempotent.
  void Unsubscribe();
  bool Unsubscribed() const;

  // Unbuffered: a delivery waits until the reader takes the event.
  channel::Chan<SSEEvent>& Events() { return events_; }

  // The events taken from Events() so far, over all connections. Read from
  // a handler it counts every event of the handler's own connection.
  std::uint64_t Delivered() const { return delivered_.load(); }

 private:
  // One subscription's task; `done` is set under mu_ as its last act.
  struct Task {
    std::thread thread;
    bool done = false;
  };
  struct Transfer;
  enum class Ending { kFailed, kStopped, kBroken, kClean };
  struct Outcome {
    Ending ending;
    std::string error;
    std::uint64_t delivered = 0;
    bool connected = false;  // the subscriber has had its answer
  };

  void Run(std::promise<result::Status> outcome, Task* self);
  Outcome Attempt(std::promise<result::Status>& outcome);
  // False when Unsubscribe cut the wait short.
  bool WaitBackoff(double interval_ms);
  bool Connected(std::promise<result::Status>& outcome);
  void SawID(const std::string& id);
  struct curl_slist* RequestHeaders() const;

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* transfer);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* transfer);

  const std::string url_;
  const Headers extra_headers_;
  const Configure configure_;
  const SSETimings timings_;
  DisconnectHandler on_disconnect_;
  EndHandler on_end_;
  channel::Chan<SSEEvent> events_;
  std::atomic<std::uint64_t> delivered_{0};

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool unsubscribed_ = false;
  bool live_ = false;  // a subscription is trying or reading
  std::string last_id_;
  std::set<CURLM*> multis_;  // the handles to wake on Unsubscribe
  std::list<Task> tasks_;
  std::mt19937_64 rng_;
};

}  // namespace deploy
