/*
 * Keeps one publish's stages, state and logs in step between the runner, which writes them, and
 * readers, which take pieces of the logs by offset. Output passes through keepLines, which
 * shortens heavy lines, then put and writeFile, which move it into the stage's file; readers get
 * it back through read, cut and CutPiece. One mutex guards the stages and the state, and a change
 * raises version_ and notifies cv_, which is how waiting readers learn of it. The runner calls
 * MarkPublishing, then appends to a stage and completes or fails it before going on to the next.
 */
#include "internal/localdeploy/pipeline.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "internal/localdeploy/logjson.h"
#include "internal/localdeploy/store.h"

namespace localdeploy {
namespace {

// UTF-8 bytes after the first of a sequence have the form 10xxxxxx: of E2 80 A6, the last two.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The whole text has to be digits: "12x" stops early and fails on the end check, a number past 64
// bits on ec. *out may have been written even when this returns false, as with "12x".
bool ParseDecimal(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// total_size is the offset the client has reached after this entry, not the size of the whole log:
// callers pass the start plus what they took.
void AddEntry(pb::GetPublishLogRsp* rsp, uint64_t stage_id, const std::string& name,
              uint64_t total_size, std::string_view log, bool has_next, bool has_error) {
  pb::PublishLog* entry = rsp->add_publish_logs();
  entry->set_stage_id(stage_id);
  entry->set_stage_name(name);
  entry->set_total_size(total_size);
  pb::PublishLogItem* item = entry->mutable_item();
  item->set_log(std::string(log));
  item->set_size(log.size());
  item->set_has_next(has_next);
  item->set_has_error(has_error);
}

}  // namespace

pb::DeployStatus ToDeployStatus(PipelineState state) {
  switch (state) {
    case PipelineState::kQueued:
      return pb::DeployQueued;
    case PipelineState::kPublishing:
      return pb::DeployPublishing;
    case PipelineState::kPublished:
      return pb::DeployPublished;
    case PipelineState::kFailed:
      return pb::DeployFailed;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so that a compiler
  // can point out a state added later without a case.
  return pb::DeployFailed;
}

// "12_340" gives {12, 340}. The split is at the first underscore, so "1_2_3" fails because "2_3"
// is not a number.
std::optional<std::pair<uint64_t, uint64_t>> ParseStageStart(std::string_view text) {
  const std::size_t sep = text.find('_');
  if (sep == std::string_view::npos) return std::nullopt;
  uint64_t id = 0;
  uint64_t offset = 0;
  if (!ParseDecimal(text.substr(0, sep), &id) || !ParseDecimal(text.substr(sep + 1), &offset)) {
    return std::nullopt;
  }
  return std::make_pair(id, offset);
}

// Measures how much of window fits max, then steps back to a line feed. With "ab\ncd" unread, a
// large max and a running stage, it returns 3, and "cd" waits for its line feed; once the stage is
// done it returns 5.
std::size_t CutPiece(std::string_view window, uint64_t avail_size, bool stage_done, std::size_t max,
                     bool may_split, std::size_t* taken) {
  std::size_t ignored = 0;
  if (taken == nullptr) taken = &ignored;
  *taken = 0;
  if (avail_size == 0 || max == 0) return 0;
  std::size_t weight = 0;
  const std::size_t fit = FitLogText(window, max, &weight);
  // The piece of the first n bytes of what fits. n ends a unit (it follows a
  // line feed, or is fit), so only the bytes after it are weighed again, not
  // the whole piece: on a busy log they are a partial line, the piece is
  // most of the budget.
  const auto piece = [&](std::size_t n) {
    if (n > 0 && n < fit) {
      std::size_t after = 0;
      FitLogText(window.substr(n, fit - n), max, &after);
      weight -= after;
    }
    *taken = n == 0 ? 0 : std::max<std::size_t>(weight, 1);
    return n;
  };
  // Everything unread fits. While the stage runs, the text after the last line feed may still
  // grow, so it is held back.
  if (fit == avail_size) {
    if (stage_done) return piece(fit);
    const std::size_t lf = window.rfind('\n');
    return piece(lf == std::string_view::npos ? 0 : lf + 1);
  }
  const std::size_t lf = window.substr(0, fit).rfind('\n');
  if (lf != std::string_view::npos) return piece(lf + 1);
  // Returning 0 leaves the line to the next piece, which begins with its budget untouched and so
  // may split.
  if (!may_split) return 0;
  // One line heavier than max: it has to be cut somewhere (a log of an
  // older skiffd, or a budget smaller than one escaped byte).
  if (fit > 0) return piece(fit);
  // Not even the first character fits. It is handed out all the same, lead byte and up to three
  // continuation bytes, since a reader given 0 bytes would ask again at the same offset without
  // end.
  std::size_t unit = 1;
  while (unit < window.size() && unit < 4 && IsContinuation(window[unit])) ++unit;
  // The unit weighs more than the whole budget, which it ends.
  *taken = 1;
  return unit;
}

namespace {

constexpr uint64_t kSyntheticLine = 100;

// Line number (from 0) of the made-up log of a stage: fixed length, so any
// byte range can be produced without the ones before it.
void SyntheticLine(std::size_t stage, uint64_t number, std::string* out) {
  // The text is padded with dots to 99 bytes and the line feed makes 100. Offsets into made-up
  // logs are computed from this length, so it must hold for any line number.
  const std::size_t start = out->size();
  out->append("[preview] step ");
  out->append(std::to_string(stage + 1));
  out->append(" synthetic line ");
  out->append(std::to_string(number + 1));
  out->push_back(' ');
  out->resize(start + kSyntheticLine - 1, '.');
  out->push_back('\n');
}

std::string StageName(std::size_t stage, std::size_t count) {
  return "step " + std::to_string(stage + 1) + "/" + std::to_string(count);
}

// Room for the marker and the line feed after the kept start of a line.
constexpr std::size_t kMarkerRoom = 64;
// 50000 less 64 leaves 49936 for the text kept of a line.
constexpr std::size_t kLineRoom = kMaxLineWeight - kMarkerRoom;

// A number with its thousands grouped, as people read byte counts.
std::string Grouped(uint64_t n) {
  // Written forwards: inserting the commas into the digits makes g++ 12
  // warn (-Wrestrict) at -O3, wrongly.
  const std::string digits = std::to_string(n);
  std::string grouped;
  grouped.reserve(digits.size() + digits.size() / 3);
  // A comma goes in where the digits left are a multiple of three: for 1234567 before the second
  // and the fifth digit, giving 1,234,567. The test on i keeps 123456 from starting with one.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  return grouped;
}

// The first three bytes are the UTF-8 form of the ellipsis. With a 20-digit count and its 6 commas
// the marker is 60 bytes long, which together with the line feed stays within kMarkerRoom.
std::string LeftOutMarker(uint64_t bytes) {
  return "\xE2\x80\xA6 [" + Grouped(bytes) + " bytes of this line left out]";
}

}  // namespace

// stage_count_ is read from job_, not from the moved job, so job_ must stay declared before
// stage_count_ in the class.
Pipeline::Pipeline(ServiceJob job, uint64_t first_stage_id, std::shared_ptr<Store> store)
    : job_(std::move(job)),
      first_stage_id_(first_stage_id),
      stage_count_(std::max<std::size_t>(1, job_.steps.size())),
      store_(std::move(store)),
      queued_ms_(NowMs()) {
  stages_.resize(stage_count_);
  for (std::size_t i = 0; i < stage_count_; ++i) stages_[i].name = StageName(i, stage_count_);
}

// Rebuilds the stages from the stored progress and the sizes of the log files. The times stay 0,
// and no descriptor is opened for writing until something is written.
Pipeline::Pipeline(const StoredPublish& stored, std::shared_ptr<Store> store)
    : job_(stored.job),
      first_stage_id_(stored.first_stage_id),
      stage_count_(static_cast<std::size_t>(stored.stage_count)),
      store_(std::move(store)) {
  const Progress& progress = stored.progress;
  state_ = progress.state;
  message_ = progress.message;
  finished_at_ = progress.finished_at;
  at_stage_ = static_cast<std::size_t>(progress.at_stage);
  ended_ = state_ == PipelineState::kPublished || state_ == PipelineState::kFailed;
  stages_.resize(stage_count_);
  for (std::size_t i = 0; i < stage_count_; ++i) {
    Stage& s = stages_[i];
    s.name = StageName(i, stage_count_);
    // With four stages and a failure at stage 2, all four are done and only stage 2 is failed;
    // view then shows stage 3 as skipped, because it comes after at_stage_.
    s.done = ended_ || i < at_stage_;
    s.failed = state_ == PipelineState::kFailed && i == at_stage_;
    s.file_bytes = store_->LogSize(stage_id(i));
    for (const auto& [id, run] : stored.synthetic) {
      if (id != stage_id(i)) continue;
      // The run cannot begin beyond the end of the file: read takes the first synthetic_at bytes
      // from the file, and size counts file_bytes alone.
      s.synthetic_at = std::min(run.at, s.file_bytes);
      s.synthetic = run.bytes;
    }
    // The last byte tells whether the log ends inside a line, which FailStage needs to put its
    // reason on a line of its own.
    if (s.size() > 0) {
      std::string last;
      read(i, s.size() - 1, 1, &last);
      s.line_open = last != "\n";
    }
  }
}

// Discard only sets a flag; the files go here. readFile opens a log by its id at every read, so
// removing one earlier would turn the text into blanks for a stream still running.
Pipeline::~Pipeline() {
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    if (stages_[i].fd >= 0) ::close(stages_[i].fd);
    if (discarded_.load()) store_->RemoveLog(stage_id(i));
  }
}

// Does nothing on a pipeline that has ended, so one that failed while still queued is not brought
// back to publishing.
void Pipeline::MarkPublishing() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ended_) return;
  state_ = PipelineState::kPublishing;
  started_ms_ = NowMs();
  saveProgress();
  stateChanged();
  ++version_;
  cv_.notify_all();
}

// Called with mu_ held, so that the fields saved belong together. A save that fails is passed to
// WarnUnsaved and the publish goes on.
void Pipeline::saveProgress() const {
  WarnUnsaved(
      store_->SaveProgress(job_.generation, Progress{state_, at_stage_, message_, finished_at_}));
}

// Returns how many bytes reached the file, which may be fewer than given. If 60 of 100 are
// written, file_bytes grows by 60 and lost is set, after which further calls return 0.
std::size_t Pipeline::writeFile(std::size_t stage, std::string_view bytes) {
  Stage& s = stages_[stage];
  if (!s.lost.empty() || bytes.empty()) return 0;
  if (s.fd < 0) {
    s.fd = store_->OpenLog(stage_id(stage), true);
  }
  std::size_t done = 0;
  int error = s.fd < 0 ? errno : 0;
  while (s.fd >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(s.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A partial write counts too: those bytes are in the file, and the offsets of later text depend
  // on them.
  s.file_bytes += done;
  if (done < bytes.size()) {
    // A log with a hole in it, or a line that runs on while nothing of it is
    // kept, would pass for a good deployment: the stage fails instead. Said
    // once, since nothing more of this stage is written.
    s.lost = "the log " + store_->LogPath(stage_id(stage)).string() +
             " cannot be written: " + std::strerror(error);
    WarnUnsaved(result::Fail(s.lost));
  }
  return done;
}

// If "ab" of skiffd's own line "abc\n" reaches the file, "c\n" goes to the tail and read joins the
// two again. Command output loses what was not written, and line_open follows what was kept.
void Pipeline::put(std::size_t stage, std::string_view bytes, bool own) {
  Stage& s = stages_[stage];
  const std::size_t done = writeFile(stage, bytes);
  std::string_view added = bytes.substr(0, done);
  if (own && done < bytes.size()) {
    s.tail.append(bytes.substr(done));
    added = bytes;
  }
  if (!added.empty()) s.line_open = added.back() != '\n';
}

// A line may arrive over several calls, so its weight and the count of bytes left out live in the
// stage. A line of 60000 letters x keeps 49936 of them, then the marker for 10,064 bytes. The
// result may point into *scratch, which the caller must keep until it is used.
std::string_view Pipeline::keepLines(Stage& s, std::string_view bytes, std::string* scratch) {
  std::size_t weight = 0;
  const std::size_t last_lf = bytes.rfind('\n');
  if (s.left_out == 0 && s.line_weight + 6 * bytes.size() <= kLineRoom) {
    // No line here can grow too heavy, whatever its bytes: only the weight
    // of the line the bytes end in is needed.
    const std::size_t open = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    FitLogText(bytes.substr(open), kLineRoom, &weight);
    // Without a line feed the bytes continue the open line and add to its weight; after one, the
    // count starts afresh.
    s.line_weight = (open == 0 ? s.line_weight : 0) + weight;
    return bytes;
  }
  // Copied only from the first change on: most output keeps every byte.
  bool changed = false;
  const auto change_from = [&](std::size_t at) {
    if (!changed) scratch->assign(bytes.substr(0, at));
    changed = true;
  };
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t lf = bytes.find('\n', at);
    const std::string_view part = bytes.substr(at, lf == std::string_view::npos ? lf : lf - at);
    // Once bytes of a line were left out, the rest of it is too, even if a short part would fit:
    // the marker stands for one gap at the end. line_weight stays within kLineRoom, so the
    // subtraction cannot wrap.
    const std::size_t kept =
        s.left_out > 0 ? 0 : FitLogText(part, kLineRoom - s.line_weight, &weight);
    if (changed) {
      scratch->append(part.substr(0, kept));
    } else if (kept < part.size()) {
      change_from(at + kept);
    }
    // Must come before left_out is raised: the test asks whether this part was weighed at all, and
    // weight is stale when it was not.
    s.line_weight += s.left_out > 0 ? 0 : weight;
    s.left_out += part.size() - kept;
    // The line goes on in a later call. Its marker waits, since the count can still grow.
    if (lf == std::string_view::npos) break;
    if (s.left_out > 0) {
      // Needed when the cut happened in an earlier call and this one starts with the line feed:
      // nothing was dropped here, yet the marker has to be inserted.
      change_from(lf);
      scratch->append(LeftOutMarker(s.left_out));
    }
    if (changed) scratch->push_back('\n');
    s.line_weight = 0;
    s.left_out = 0;
    at = lf + 1;
  }
  return changed ? std::string_view(*scratch) : bytes;
}

// For a stage that ends inside a shortened line, whose line feed will not come. It has to run
// before endStage closes the file. The marker leaves the line open, so FailStage then starts its
// reason on a new one.
void Pipeline::endCutLine(std::size_t stage) {
  Stage& s = stages_[stage];
  if (s.left_out == 0) return;
  put(stage, LeftOutMarker(s.left_out), true);
  s.left_out = 0;
}

// Leaves ended_ms alone, so that stages ended unrun keep 0. Readers open descriptors of their own
// and are not disturbed by the close.
void Pipeline::endStage(Stage& s) {
  s.done = true;
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

// Bytes for a stage already done are dropped, and the result still tells only whether the log was
// lost. An index past the last stage throws, from at().
bool Pipeline::Append(std::size_t stage, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  Stage& s = stages_.at(stage);
  if (s.done || bytes.empty() || !s.lost.empty()) return s.lost.empty();
  std::string scratch;
  put(stage, keepLines(s, bytes, &scratch), false);
  ++version_;
  cv_.notify_all();
  return s.lost.empty();
}

std::string Pipeline::LogLost(std::size_t stage) const {
  std::lock_guard<std::mutex> lock(mu_);
  return stages_.at(stage).lost;
}

// Takes no lock: it uses only members that are const after construction. The generation and stage
// id in group are overwritten, so the caller need not fill them.
void Pipeline::SaveLineGroup(std::size_t stage, LineGroup group) {
  group.generation = job_.generation;
  group.stage_id = stage_id(stage);
  WarnUnsaved(store_->SaveLineGroup(group));
}

void Pipeline::ForgetLineGroup() { WarnUnsaved(store_->ForgetLineGroup(job_.generation)); }

// A stage holds a single made-up run. The first call fixes its place at the current end of the
// file and later calls lengthen it; once real output follows the run, further calls change
// nothing, since the run could no longer grow without moving that output.
void Pipeline::AppendSynthetic(std::size_t stage, uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  Stage& s = stages_.at(stage);
  if (s.synthetic == 0) s.synthetic_at = s.file_bytes;
  if (s.done || s.file_bytes > s.synthetic_at) return;
  s.synthetic += bytes;
  // 250 bytes are two whole lines and half of a third, so the line is open.
  s.line_open = s.synthetic % kSyntheticLine != 0;
  WarnUnsaved(store_->SaveSynthetic(job_.generation, stage_id(stage),
                                    SyntheticRun{s.synthetic_at, s.synthetic}));
  ++version_;
  cv_.notify_all();
}

// Appends exactly n bytes to out, whatever the file gives: if it cannot be opened, all of them are
// spaces. pread names its offset, so no file position is shared with the writer.
void Pipeline::readFile(std::size_t stage, uint64_t from, uint64_t n, std::string* out) const {
  const std::size_t want = out->size() + static_cast<std::size_t>(n);
  const int fd = store_->OpenLog(stage_id(stage), false);
  while (fd >= 0 && out->size() < want) {
    char buf[65536];
    const std::size_t ask = std::min(sizeof buf, want - out->size());
    const ssize_t got = ::pread(fd, buf, ask, static_cast<off_t>(from));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out->append(buf, static_cast<std::size_t>(got));
    from += static_cast<uint64_t>(got);
  }
  if (fd >= 0) ::close(fd);
  // A file cut short behind skiffd's back still reads at the size it had,
  // so offsets handed out stay valid.
  out->resize(want, ' ');
}

// Called with mu_ held, save in the constructor. With 300 file bytes, a run of 500 at 200 and a
// tail of 10, offsets 0-199 come from the file, 200-699 are made up, 700-799 are file bytes
// 200-299, and 800-809 are the tail. Each part moves at forward, so a range may span all four.
void Pipeline::read(std::size_t stage, uint64_t from, std::size_t n, std::string* out) const {
  const Stage& s = stages_[stage];
  out->clear();
  const uint64_t end = std::min<uint64_t>(s.size(), from + n);
  if (from >= end) return;
  out->reserve(static_cast<std::size_t>(end - from));
  const uint64_t head = s.synthetic == 0 ? s.file_bytes : s.synthetic_at;
  uint64_t at = from;
  if (at < head) {
    const uint64_t upto = std::min(end, head);
    readFile(stage, at, upto - at, out);
    at = upto;
  }
  const uint64_t synth_end = head + s.synthetic;
  if (at < end && at < synth_end) {
    const uint64_t upto = std::min(end, synth_end);
    std::string line;
    for (uint64_t pos = at; pos < upto;) {
      const uint64_t rel = pos - head;
      line.clear();
      SyntheticLine(stage, rel / kSyntheticLine, &line);
      const uint64_t in_line = rel % kSyntheticLine;
      const uint64_t take = std::min<uint64_t>(kSyntheticLine - in_line, upto - pos);
      out->append(line, static_cast<std::size_t>(in_line), static_cast<std::size_t>(take));
      pos += take;
    }
    at = upto;
  }
  const uint64_t file_end = s.file_bytes + s.synthetic;
  if (at < end && at < file_end) {
    const uint64_t upto = std::min(end, file_end);
    // File bytes after the run sit further on in the log by the run's length, which is taken off
    // to get the file offset.
    readFile(stage, at - s.synthetic, upto - at, out);
    at = upto;
  }
  if (at < end) {
    out->append(s.tail, static_cast<std::size_t>(at - file_end),
                static_cast<std::size_t>(end - at));
  }
}

// A second call for the same stage does nothing. at_stage_ moves to the next stage, and equals the
// number of stages after the last.
void Pipeline::CompleteStage(std::size_t stage) {
  std::lock_guard<std::mutex> lock(mu_);
  Stage& s = stages_.at(stage);
  if (s.done) return;
  endCutLine(stage);
  endStage(s);
  s.ended_ms = NowMs();
  at_stage_ = stage + 1;
  ++version_;
  // Comes before saveProgress, so that the end of the last stage and the published state are
  // stored together.
  if (stage + 1 == stages_.size()) {
    endLocked(PipelineState::kPublished, "build " + job_.build_id + " published");
  }
  saveProgress();
  stateChanged();
  cv_.notify_all();
}

// The reason is written before endStage closes the file, and everything happens under one lock, so
// no reader sees the failed stage with later ones still open.
void Pipeline::FailStage(std::size_t stage, std::string_view why) {
  std::lock_guard<std::mutex> lock(mu_);
  Stage& s = stages_.at(stage);
  if (s.done) return;
  endCutLine(stage);
  // After "abc" without a line feed, the reason "boom" is added as "\nboom\n"; after a finished
  // line, as "boom\n".
  std::string line = s.line_open ? "\n" : "";
  line.append(why);
  line.push_back('\n');
  put(stage, line, true);
  endStage(s);
  s.ended_ms = NowMs();
  s.failed = true;
  for (std::size_t i = stage + 1; i < stages_.size(); ++i) endStage(stages_[i]);
  at_stage_ = stage;
  ++version_;
  endLocked(PipelineState::kFailed,
            "build " + job_.build_id + " failed at " + s.name + ": " + std::string(why));
  saveProgress();
  stateChanged();
  cv_.notify_all();
}

// mu_ is held. The caller must still raise version_, save and notify, or those in WaitEnded would
// sleep on until their limit.
void Pipeline::endLocked(PipelineState state, std::string message) {
  state_ = state;
  message_ = std::move(message);
  finished_at_ = NowText();
  ended_ms_ = NowMs();
  ended_ = true;
}

// Only records the request: the pipeline ends when a stage is failed or the last one completed.
// The reason is stored before the flag, so whoever sees cancelled() can read it.
void Pipeline::Cancel(const std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ended_ || cancelled_.load()) return;
  cancel_reason_ = why;
  cancelled_.store(true);
  signalCancelled();
  ++version_;
  cv_.notify_all();
}

void Pipeline::signalCancelled() {
  // Written once at most (a pipeline is cancelled once, its descriptor made
  // once), so the counter cannot fill.
  if (cancel_fd_ >= 0) ::eventfd_write(cancel_fd_, 1);
}

int Pipeline::CancelFd() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancel_fd_ < 0) {
    cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The pipeline may have been cancelled before anyone asked for the descriptor; without this, a
    // runner waiting on it would not wake.
    if (cancelled_.load()) signalCancelled();
  }
  return cancel_fd_;
}

std::string Pipeline::cancel_reason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancel_reason_;
}

bool Pipeline::WaitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

// Until an end has set message_, the text is made from the state, such as "build 1 queued".
Pipeline::Status Pipeline::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  Status out;
  out.state = state_;
  out.message = message_.empty() ? "build " + job_.build_id + " " +
                                       (state_ == PipelineState::kQueued ? "queued" : "publishing")
                                 : message_;
  out.finished_at = finished_at_;
  return out;
}

bool Pipeline::ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

int64_t Pipeline::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Pipeline::View Pipeline::view() const {
  View out;
  // status() locks mu_ itself and the mutex is not recursive, so this call has to stay above the
  // lock.
  out.status = status();
  std::lock_guard<std::mutex> lock(mu_);
  out.queued_ms = queued_ms_;
  out.started_ms = started_ms_;
  out.ended_ms = ended_ms_;
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    const Stage& s = stages_[i];
    StageView v;
    v.id = stage_id(i);
    v.name = s.name;
    v.size = s.size();
    // Tested first because a failed stage is also marked done.
    if (s.failed) {
      v.state = StageState::kFailed;
    } else if (s.done) {
      // Stages after a failed one are ended at once, without running.
      v.state = state_ == PipelineState::kFailed && i > at_stage_ ? StageState::kSkipped
                                                                  : StageState::kDone;
    } else if (i == at_stage_ && state_ == PipelineState::kPublishing) {
      v.state = StageState::kRunning;
    }
    // No start time is stored per stage: it is the end of the stage before, or the pipeline's
    // start for the first.
    if (v.state != StageState::kQueued && v.state != StageState::kSkipped) {
      v.started_ms = i == 0 ? started_ms_ : stages_[i - 1].ended_ms;
      v.ended_ms = s.ended_ms;
    }
    out.stages.push_back(std::move(v));
  }
  return out;
}

Pipeline::LineMark Pipeline::LineStart(std::size_t stage, uint64_t at) const {
  // Read a piece at a time, the lock taken for each: the runner goes on
  // writing while a long log is counted.
  constexpr uint64_t kChunk = 1 << 20;
  std::string chunk;
  uint64_t lines = 0;
  for (uint64_t from = 0;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      at = std::min(at, stages_.at(stage).size());
      if (from >= at) break;
      read(stage, from, static_cast<std::size_t>(std::min(kChunk, at - from)), &chunk);
    }
    lines += static_cast<uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    from += chunk.size();
  }
  if (at == 0) return LineMark{};
  // at starts a line when the byte before it ends one; else the next line
  // is the start.
  for (uint64_t from = at - 1;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      const uint64_t size = stages_.at(stage).size();
      if (from >= size) return LineMark{size, lines};
      read(stage, from, static_cast<std::size_t>(kChunk), &chunk);
    }
    const std::size_t lf = chunk.find('\n');
    if (lf != std::string::npos) {
      // A line feed at at - 1 was counted by the first loop already; one further on was not.
      return LineMark{from + lf + 1, lines + (from + lf >= at ? 1 : 0)};
    }
    from += chunk.size();
  }
}

uint64_t Pipeline::version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

// The condition is checked before sleeping, so a change made after the caller read seen is not
// missed. Read the version before the log, not after.
uint64_t Pipeline::WaitChange(uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, limit, [&] { return version_ != seen; });
  return version_;
}

void Pipeline::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  // The counter has to move although nothing changed: the waiters in WaitChange test it and would
  // otherwise go back to sleep.
  ++version_;
  cv_.notify_all();
}

// from must not lie past the end of the log, or avail wraps; callers clamp it first. One byte more
// than max is read, so CutPiece can see that the text goes on beyond the budget.
std::size_t Pipeline::cut(std::size_t stage, uint64_t from, std::size_t max, bool may_split,
                          std::string* window, std::size_t* taken) const {
  const Stage& s = stages_[stage];
  const uint64_t avail = s.size() - from;
  *taken = 0;
  if (max == 0 || avail == 0) return 0;
  read(stage, from, max + 1, window);
  return CutPiece(*window, avail, s.done, max, may_split, taken);
}

uint64_t Pipeline::startOf(std::size_t stage, const StageStarts& starts) const {
  auto it = starts.find(stage_id(stage));
  return it == starts.end() ? 0 : it->second;
}

// Gives every stage an entry, even an empty one, and shares the budget in stage order. A line may
// be split only while nothing of the budget is used.
pb::GetPublishLogRsp Pipeline::Poll(const StageStarts& starts, std::size_t budget) const {
  pb::GetPublishLogRsp rsp;
  std::string window;
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t remaining = budget;
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    const Stage& s = stages_[i];
    const uint64_t from = std::min<uint64_t>(startOf(i, starts), s.size());
    std::size_t taken = 0;
    const std::size_t take = cut(i, from, remaining, remaining == budget, &window, &taken);
    remaining -= taken;
    // A done stage stays has_next until its last byte is handed out, and its failure is reported
    // only then.
    const bool final = s.done && from + take == s.size();
    AddEntry(&rsp, stage_id(i), s.name, from + take, std::string_view(window).substr(0, take),
             !final, final && s.failed);
  }
  return rsp;
}

// With first id 10 and four stages, "12_340" resumes at stage 2, offset 340, while "14_0" falls
// back to the start. Checking id against the first id beforehand keeps the subtraction from
// wrapping. The offset is not checked here; NextPiece clamps it.
StreamCursor Pipeline::StartCursor(const StageStarts& starts,
                                   std::string_view last_event_id) const {
  if (auto resume = ParseStageStart(last_event_id)) {
    const auto [id, offset] = *resume;
    if (id >= first_stage_id_ && id - first_stage_id_ < stage_count_) {
      return StreamCursor{static_cast<std::size_t>(id - first_stage_id_), offset};
    }
  }
  return StreamCursor{0, startOf(0, starts)};
}

// The text StartCursor reads back: stage 2 at offset 340 with first id 10 gives "12_340".
std::string Pipeline::EventId(const StreamCursor& cursor) const {
  return std::to_string(stage_id(cursor.stage)) + "_" + std::to_string(cursor.offset);
}

// Walks on from the cursor through stages it can finish and stops at the first with something
// still to come, so text goes out in stage order. The caller passes piece.next to the following
// call and must stop at last: asking again there yields another empty final entry.
std::optional<Pipeline::Piece> Pipeline::NextPiece(const StreamCursor& cursor,
                                                   const StageStarts& starts,
                                                   std::size_t budget) const {
  Piece piece;
  std::string window;
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t i = std::min(cursor.stage, stages_.size() - 1);
  uint64_t offset = cursor.offset;
  std::size_t remaining = budget;
  bool growing = false;  // an entry of this piece says more follows
  for (;;) {
    const Stage& s = stages_[i];
    offset = std::min<uint64_t>(offset, s.size());
    std::size_t taken = 0;
    const std::size_t take = cut(i, offset, remaining, remaining == budget, &window, &taken);
    const bool final = s.done && offset + take == s.size();
    // A done stage gets an entry even without new text, since that is what tells the client it
    // ended.
    if (take > 0 || final) {
      AddEntry(&piece.response, stage_id(i), s.name, offset + take,
               std::string_view(window).substr(0, take), !final, final && s.failed);
      remaining -= taken;
      offset += take;
      growing = growing || !final;
    }
    if (!final) break;
    if (s.failed || i + 1 == stages_.size()) {
      piece.last = true;
      break;
    }
    ++i;
    offset = startOf(i, starts);
  }
  // Nothing is ready: the stage at the cursor is still running, with at most part of a line
  // unread.
  if (piece.response.publish_logs_size() == 0) return std::nullopt;
  if (!piece.last && !growing) {
    // Only finished stages so far: the next stage stands in to say that the
    // log goes on, or the client would take the piece for the end.
    AddEntry(&piece.response, stage_id(i), stages_[i].name, offset, {}, true, false);
  }
  piece.next = StreamCursor{i, offset};
  return piece;
}

}  // namespace localdeploy
