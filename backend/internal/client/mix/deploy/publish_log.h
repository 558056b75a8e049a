// The publish logs of the services of one publish, all followed by one event
// loop on the caller's thread.
//
// A log is first read from the Deploy service's server-sent event stream,
// reopened with back-off when it breaks, and asked for once a second when the
// stream cannot be (re)opened. Every log is a small passive state machine
// (Opening, Streaming, Reopening, Polling, Ended) driven by one libcurl multi
// handle: the loop tells a log that bytes arrived, that its transfer
// finished, or that its timer fired, and the log decides what comes next.
// Responses go to the log's sink in the order they arrive, then the end, once.
//
// Nothing here waits on another thread: the sinks run on the loop's thread
// and write their lines with ordinary blocking writes, so a log is never
// read faster than it is printed, and memory per log stays at about one
// network buffer and one event.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/client/mix/deploy/context.h"
#include "internal/client/mix/deploy/transport.h"
#include "internal/result/result.h"
#include "proto/api/deploy/deploy.pb.h"

namespace deploy {

// Writes one line and its line feed to standard output with a single write,
// so that the lines of several logs never tear. False when it could not be
// written (the reader is gone, or the user interrupted a blocked write).
bool PrintLine(std::string_view line);

// Receives one log, on the loop's thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // One response of the log: the decoded data of a stream event, or a poll
  // response; one with a non-empty message reports an error of the log.
  // Returning false stops the whole loop (the output is gone).
  virtual bool OnResponse(pb::GetPublishLogRsp& rsp) = 0;
  // The log has ended; called once, after the last response.
  virtual void OnEnd() = 0;
};

// The timing of the stream's connection attempts. The product always uses
// the defaults; tests shorten them so that no test waits out a real back-off.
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

struct PublishLogOptions {
  SSETimings Timings;                            // connection attempts of the stream
  std::chrono::milliseconds PollInterval{1000};  // pause between two polls
};

// Connections in a row that end without a new event before a log gives up
// the stream for polling: a server that keeps closing at once, or replays
// what was seen, must not be asked again for ever.
inline constexpr int kEmptyConnectionsBeforeFallback = 3;

class LogLoop {
 public:
  explicit LogLoop(PublishLogOptions options = {});
  ~LogLoop();
  LogLoop(const LogLoop&) = delete;
  LogLoop& operator=(const LogLoop&) = delete;

  // Adds the log of request's service; it starts when Run does. Fails only
  // with "param stageStart invalid" when a stage start is not
  // "<stage>_<offset>", and then adds nothing. timeout bounds each single
  // poll request; the stream has no time limit.
  result::Status GetPublishLog(const Context& ctx, const pb::GetPublishLogReq& request,
                               Duration timeout, std::unique_ptr<LogSink> sink);

  // How Run ended.
  struct Ending {
    int signal = 0;        // SIGINT or SIGTERM stopped it (logs left unended)
    bool stopped = false;  // a sink stopped it
    bool allEnded() const { return signal == 0 && !stopped; }
  };

  // Follows every log added so far until all have ended, a sink stops the
  // loop, or SIGINT or SIGTERM comes (caught only while Run runs). Logs that
  // did not end are dropped with their transfers; their sinks hear no end.
  // Fails only when libcurl's multi handle fails.
  result::Result<Ending> Run();

 private:
  struct Log;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The log cursor that a list of stage starts asks for: (stage, offset) pairs
// in the order the stages first appear, a later start for the same stage
// replacing the earlier one. Fails with "param stageStart invalid" unless
// every start holds exactly one "_".
result::Result<std::vector<std::pair<std::string, std::string>>> ParseStageStarts(
    const google::protobuf::RepeatedPtrField<std::string>& starts);

}  // namespace deploy
