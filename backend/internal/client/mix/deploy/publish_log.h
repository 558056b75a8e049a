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
// and write their lines with ordinary blocking writes, and a stream that
// holds its share of unprinted bytes is paused, so a log is never read much
// faster than it is printed and all logs together hold a bounded amount.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/client/mix/deploy/context.h"
#include "internal/client/mix/deploy/transport.h"
#include "internal/jsoncodec/jsoncodec.h"
#include "internal/result/result.h"
#include "proto/api/deploy/deploy.pb.h"

namespace deploy {

// Writes one line and its line feed to standard output with a single write,
// so that the lines of several logs never tear. False when it could not be
// written (the reader is gone, or the user interrupted a blocked write).
bool PrintLine(std::string_view line);

// What keeps a log from its stream or its poll, for the person watching:
// the loop says so once a trouble has lasted (the second refused attempt in
// a row, the first failed poll), and goes on trying.
struct LogTrouble {
  // A sentence without the service: what failed, the status and the
  // server's own words or libcurl's cause, and what the loop does next.
  std::string what;
  // Where nothing answered at the address: which address was tried and
  // what chooses it; empty otherwise.
  std::string hint;
};

// The text of one stage log piece as the loop hands it on: the bytes of a
// poll's decoded text, or the escaped JSON string of a stream event, decoded
// only as it is read, so that a stream's text goes from the bytes read
// straight to where it is printed. Views: valid while the sink is called.
class LogText {
 public:
  LogText() = default;
  explicit LogText(std::string_view plain) : plain_(plain) {}
  explicit LogText(const jsoncodec::RawString& escaped) : raw_(escaped), escaped_(true) {}

  // Of the decoded text; it is what a piece's total_size counts.
  std::size_t size() const { return escaped_ ? raw_.size - skip_ : plain_.size(); }
  // The text without its first n bytes (text printed before).
  LogText From(std::size_t n) const {
    LogText t = *this;
    if (escaped_) {
      t.skip_ += std::min(n, size());
    } else {
      t.plain_.remove_prefix(std::min(n, plain_.size()));
    }
    return t;
  }

  // Calls part(std::string_view) with the text in order, in pieces that hold
  // no line feed, and with each line feed as a part "\n" of its own.
  template <typename F>
  void ForEachPart(F&& part) const {
    if (escaped_) {
      jsoncodec::ForEachPart(raw_, skip_, part);
      return;
    }
    std::string_view s = plain_;
    while (!s.empty()) {
      const std::size_t lf = s.find('\n');
      if (lf != 0) part(s.substr(0, lf));
      if (lf == std::string_view::npos) return;
      part(s.substr(lf, 1));
      s.remove_prefix(lf + 1);
    }
  }

  // The decoded text, copied.
  std::string str() const;

  // For a printer's own decoding loop: whether the bytes are a RawString's
  // escaped text, and the bytes themselves. Only a text with nothing left
  // out (From(0)) is offered this way; else whole() is false and the text
  // is read through ForEachPart.
  bool whole() const { return !escaped_ || skip_ == 0; }
  bool escaped() const { return escaped_; }
  std::string_view bytes() const { return escaped_ ? raw_.escaped : plain_; }

 private:
  std::string_view plain_;
  jsoncodec::RawString raw_;
  bool escaped_ = false;
  std::size_t skip_ = 0;  // decoded bytes of raw_ left out
};

// texts[i] is the text of rsp.publish_logs(i).
using LogTexts = std::span<const LogText>;

// Puts each text into the log field of its piece (a piece without an item
// has none): for sinks that keep responses whole.
void FillTexts(pb::GetPublishLogRsp& rsp, LogTexts texts);

// Receives one log, on the loop's thread.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // One response of the log: the decoded data of a stream event, or a poll
  // response; one with a non-empty message reports an error of the log.
  // The text of each piece is in texts, not in the piece, whose log field
  // may be empty. Only what lies beyond what was already handed on arrives
  // here: a replayed stage log is cut to its new text or left out. Returning
  // false stops the whole loop (the output is gone).
  virtual bool OnResponse(pb::GetPublishLogRsp& rsp, LogTexts texts) = 0;
  // The log has ended; called once, after the last response. error is the
  // message of that last response when it reported an error (the log ended
  // by it: a poll that kept failing, the service's own refusal), else empty.
  virtual void OnEnd(const std::string& error) = 0;
  // The stream or the poll keeps failing; the log is not over.
  virtual void OnTrouble(const LogTrouble& /*trouble*/) {}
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
  // Bounds the TCP and TLS set-up of one attempt and the wait for its
  // answer's head; once answered, the stream has no time limit.
  std::chrono::milliseconds ConnectTimeout{30'000};
  // Whatever a server does, a log opens at most ConnectionBurst connections
  // at once and one per ConnectionEvery after that: a server that takes
  // every connection and ends it at once, with or without new text, gets
  // one a second, not hundreds.
  int ConnectionBurst = 3;
  std::chrono::milliseconds ConnectionEvery{1000};
  // A connection that lived this long is no failed attempt when it ends,
  // even without new text: a front's idle time limit (nginx's is 60 s,
  // haproxy's often 30 s) cuts a quiet step, and the stream resumes at the
  // cursor however long the step stays quiet.
  std::chrono::milliseconds QuietConnection{20'000};
};

// A failed poll is asked again after PollRetryInitial, doubling up to
// PollRetryMax, PollRetries times (1+2+4+8+16+30 s: about a minute) before
// the log ends with the error: a front that answers 502 for a moment, or a
// Deploy service that restarts, must not cost the rest of a log.
struct PollTimings {
  std::chrono::milliseconds Interval{1000};  // pause between two polls
  std::chrono::milliseconds RetryInitial{1000};
  std::chrono::milliseconds RetryMax{30'000};
  int Retries = 6;
};

struct PublishLogOptions {
  SSETimings Timings;  // connection attempts of the stream
  PollTimings Poll;    // the fallback
};

// Connections in a row that were answered but moved the cursor nowhere
// (ended at once, replayed what was printed, carried no log) before a log
// gives up the stream for polling. Each waits out a growing back-off first.
inline constexpr int kFruitlessConnectionsBeforeFallback = 3;

// Refused or unanswered attempts in a row before the user hears of them:
// one is a hiccup, two are a pattern worth a line.
inline constexpr int kRefusalsBeforeNotice = 2;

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
