// One service's pipeline of one publish: its stages (one per step line), the
// append-only log of every stage, and the pipeline's state. The runner writes
// it from its own thread; the status queries, the log poll and any number of
// log streams read it at the same time, from offsets of their own. The logs
// live in files of the store and only their sizes in memory, so a pipeline
// costs the same whatever its stages print; its progress is saved in the
// store at every change of state.
//
// The client decides that a log has ended from the pieces themselves: a
// response in which no stage has "has_next" set, or in which every stage has
// "has_error" set, ends it. So every answer here keeps one stage marked
// "has_next" while anything is still to come, a failed stage is reported as
// such only in the piece that completes it, and a failure ends all later
// stages at the same instant.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/localdeploy/records.h"
#include "proto/api/deploy/deploy.pb.h"

namespace localdeploy {

namespace pb = ov::proto::api::deploy;

class Store;
struct StoredPublish;

pb::DeployStatus ToDeployStatus(PipelineState state);

// Where a log stream stands: everything of the stages before `stage` has been
// delivered, and `stage` itself up to `offset`.
struct StreamCursor {
  std::size_t stage = 0;
  uint64_t offset = 0;
};

// Stage id to byte offset, as the client's "<stage id>_<offset>" texts give it.
using StageStarts = std::map<uint64_t, uint64_t>;

// Parses one "<stage id>_<offset>" text (two decimal numbers).
std::optional<std::pair<uint64_t, uint64_t>> ParseStageStart(std::string_view text);

// How much of `avail` (the unread part of a stage log) to hand out now:
// bytes whose text in a JSON string is at most max bytes long, since that is
// what an event carries. Pieces end at a line feed, because the client prints
// every piece's lines as lines of their own: a line cut in two would print as
// two. Only a line heavier than max is cut, when may_split (the piece holds
// nothing else yet; else it waits for a piece of its own), and never inside a
// UTF-8 sequence; the last, unterminated line goes out once the stage is
// done. window holds the first min(avail_size, max + 1) bytes of what is
// unread. *taken, when given, receives what the piece takes of max: the
// length of its text in a JSON string, at least 1 for a piece of anything.
std::size_t CutPiece(std::string_view window, uint64_t avail_size, bool stage_done, std::size_t max,
                     bool may_split = true, std::size_t* taken = nullptr);
inline std::size_t CutPiece(std::string_view avail, bool stage_done, std::size_t max) {
  return CutPiece(avail, avail.size(), stage_done, max);
}

// The heaviest line a log keeps, by the length of its text in a JSON string,
// its line feed and the marker below included: below what one event of a log
// stream carries (the server's event budget), so that every line reaches the
// client in one piece, and prints as one line. Of a heavier line the log
// keeps the start, then "… [N bytes of this line left out]".
inline constexpr std::size_t kMaxLineWeight = 50000;

class Pipeline {
 public:
  // Stage ids are first_stage_id, first_stage_id + 1, ...; a service without
  // step lines still gets one stage, since a log without stages never ends
  // for the client.
  Pipeline(ServiceJob job, uint64_t first_stage_id, std::shared_ptr<Store> store);
  // A publish of an earlier run of skiffd as the store kept it. One that had
  // not ended is still running here: the caller fails it, since its runner
  // died with that process.
  Pipeline(const StoredPublish& stored, std::shared_ptr<Store> store);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  const ServiceJob& job() const { return job_; }
  std::size_t stage_count() const { return stage_count_; }
  uint64_t stage_id(std::size_t stage) const { return first_stage_id_ + stage; }

  // --- the runner's side ---
  void MarkPublishing();
  // Adds output to the stage's log. False once the log cannot be written (a
  // full disk): these bytes and all the stage's later output are lost, and
  // the runner ends the line and fails the stage with LogLost's reason.
  bool Append(std::size_t stage, std::string_view bytes);
  // Why the stage's log cannot be written; empty while it can.
  std::string LogLost(std::size_t stage) const;
  // Adds bytes of made-up log lines of fixed length (load tests). They are
  // generated when read, so a huge log costs no memory.
  void AppendSynthetic(std::size_t stage, uint64_t bytes);
  // Ends the stage successfully; ending the last one publishes the pipeline.
  void CompleteStage(std::size_t stage);
  // Appends why (as its own line), fails the stage and the pipeline, and ends
  // every later stage unrun, all at once. When the log's file cannot be
  // written, why is kept in memory, so that the client still reads it.
  void FailStage(std::size_t stage, std::string_view why);
  // Keeps the process group of the line running now in the store (see
  // LineGroup), and forgets it once nothing of the line runs.
  void SaveLineGroup(std::size_t stage, LineGroup group);
  void ForgetLineGroup();

  // Asks the runner to stop, for the reason given; a no-op once the
  // pipeline has ended. The first reason stays.
  void Cancel(const std::string& why);
  bool cancelled() const { return cancelled_.load(); }
  std::string cancel_reason() const;
  // A descriptor that turns readable once the pipeline is cancelled, so that
  // a runner waiting on the descriptors of its line wakes at once; -1 when
  // none can be made (the runner then looks at cancelled() now and then).
  // The pipeline owns it.
  int CancelFd();
  // Waits until the pipeline has ended; false when the limit passed first.
  bool WaitEnded(std::chrono::milliseconds limit) const;

  // --- the readers' side ---
  struct Status {
    PipelineState state = PipelineState::kQueued;
    std::string message;
    std::string finished_at;  // RFC 3339, UTC; empty while it runs
  };
  Status status() const;
  bool ended() const;

  // What the page shows of a pipeline: its status, its times and each
  // stage's state, times and log size. Times are milliseconds since the
  // epoch, 0 when not known (not reached yet, or a publish of an earlier
  // run of skiffd, whose times were not kept).
  enum class StageState { kQueued, kRunning, kDone, kFailed, kSkipped };
  struct StageView {
    uint64_t id = 0;
    std::string name;
    StageState state = StageState::kQueued;
    uint64_t size = 0;
    int64_t started_ms = 0;
    int64_t ended_ms = 0;
  };
  struct View {
    Status status;
    int64_t queued_ms = 0;
    int64_t started_ms = 0;
    int64_t ended_ms = 0;
    std::vector<StageView> stages;
  };
  View view() const;
  // The clock of a view's times, for whoever compares them with the present.
  static int64_t NowMs();

  // Where a reader of a long log starts when it shows only its end: the
  // first line start at or after `at` (the end of the log at most), and the
  // number of lines before it, so that lines keep their numbers.
  struct LineMark {
    uint64_t offset = 0;
    uint64_t line = 0;
  };
  LineMark LineStart(std::size_t stage, uint64_t at) const;

  // The poll: every stage from its offset in starts (0 when absent), at most
  // budget log bytes in all.
  pb::GetPublishLogRsp Poll(const StageStarts& starts, std::size_t budget) const;

  // Where a stream starts: after the event named by last_event_id when it
  // names a stage of this pipeline, else at the first stage at its offset in
  // starts.
  StreamCursor StartCursor(const StageStarts& starts, std::string_view last_event_id) const;

  // The next event of a stream at cursor, with at most budget log bytes, or
  // nothing when no new piece is ready yet.
  struct Piece {
    pb::GetPublishLogRsp response;
    StreamCursor next;
    bool last = false;  // the log of this pipeline is complete with it
  };
  std::optional<Piece> NextPiece(const StreamCursor& cursor, const StageStarts& starts,
                                 std::size_t budget) const;
  // The id of the event that left the stream at cursor.
  std::string EventId(const StreamCursor& cursor) const;

  // A counter that grows with every change of the log or the state.
  uint64_t version() const;
  // Waits until version() differs from seen, the pipeline is cancelled, or
  // the limit passes; returns the version.
  uint64_t WaitChange(uint64_t seen, std::chrono::milliseconds limit) const;
  // Wakes every waiter (used when the service shuts down).
  void Wake();

  // Called whenever the pipeline's state or a stage's changes, with the
  // pipeline's lock held: briefly, and without calling back into it. Set
  // once, before the runner starts.
  void OnStateChange(std::function<void()> notify) { on_state_ = std::move(notify); }

  // The publish can no longer be asked for (replaced or destroyed): its log
  // files go once the last reader lets go of the pipeline.
  void Discard() { discarded_.store(true); }

 private:
  // The log of a stage is the first synthetic_at bytes of its file, then
  // `synthetic` made-up bytes, then the rest of the file, then the tail.
  struct Stage {
    std::string name;
    int fd = -1;  // the runner's, open from its first write until the stage ends
    uint64_t file_bytes = 0;
    uint64_t synthetic_at = 0;
    uint64_t synthetic = 0;
    bool line_open = false;  // the log ends inside a line
    int64_t ended_ms = 0;    // 0 while it runs, and for a stage ended unrun
    bool done = false;
    bool failed = false;
    // The line the log ends in: the weight of its text so far (see
    // kMaxLineWeight) and how many of its bytes were left out.
    uint64_t line_weight = 0;
    uint64_t left_out = 0;
    // Once the file could not be written: why, and the last lines of skiffd
    // itself, kept in memory instead.
    std::string lost;
    std::string tail;
    uint64_t size() const { return file_bytes + synthetic + tail.size(); }
  };

  uint64_t startOf(std::size_t stage, const StageStarts& starts) const;
  // Copies at most n bytes of the stage's log from offset from into out.
  void read(std::size_t stage, uint64_t from, std::size_t n, std::string* out) const;
  void readFile(std::size_t stage, uint64_t from, uint64_t n, std::string* out) const;
  // Adds bytes to the log's file; once it cannot be written, skiffd's own
  // lines (own) to the tail, the rest nowhere.
  void put(std::size_t stage, std::string_view bytes, bool own);
  std::size_t writeFile(std::size_t stage, std::string_view bytes);
  // What the log keeps of output: lines up to kMaxLineWeight whole, the rest
  // of a heavier line left out, the marker in its place where it ends. Either
  // bytes or *scratch.
  static std::string_view keepLines(Stage& s, std::string_view bytes, std::string* scratch);
  // Puts the marker after a line cut short that the stage's log ends in.
  void endCutLine(std::size_t stage);
  void endStage(Stage& s);
  void saveProgress() const;
  // CutPiece on the stage's log from offset from; window receives the bytes,
  // *taken what the piece takes of max.
  std::size_t cut(std::size_t stage, uint64_t from, std::size_t max, bool may_split,
                  std::string* window, std::size_t* taken) const;
  void endLocked(PipelineState state, std::string message);
  void stateChanged() const {
    if (on_state_) on_state_();
  }
  // Makes the cancel descriptor readable; mu_ is held.
  void signalCancelled();

  const ServiceJob job_;
  const uint64_t first_stage_id_;
  const std::size_t stage_count_;
  const std::shared_ptr<Store> store_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Stage> stages_;
  PipelineState state_ = PipelineState::kQueued;
  std::string message_;
  std::string finished_at_;
  std::string cancel_reason_;
  std::size_t at_stage_ = 0;  // the first stage not done, the failed one after a failure
  int64_t queued_ms_ = 0;
  int64_t started_ms_ = 0;
  int64_t ended_ms_ = 0;
  bool ended_ = false;
  uint64_t version_ = 0;
  int cancel_fd_ = -1;  // an eventfd, made on first use
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> discarded_{false};
  std::function<void()> on_state_;
};

}  // namespace localdeploy
