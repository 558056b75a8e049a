// The records a publish is made of, as the pipeline keeps them in memory and
// the store keeps them on disk. They sit below both, so that the store needs
// nothing of the pipeline above it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace localdeploy {

// What one service of a publish asks for.
struct ServiceJob {
  std::string workspace;
  std::string project;
  uint64_t project_id = 0;
  std::string build_id;
  uint64_t generation = 0;  // orders the publishes of the process
  std::string env;
  std::string service;
  std::string version;
  std::string runtime;
  std::string work_dir;
  std::vector<std::pair<std::string, std::string>> entries;  // sorted by name
  std::vector<std::string> steps;
};

// The store keeps these by their numbers: new states go at the end.
enum class PipelineState { kQueued, kPublishing, kPublished, kFailed };

// Where a pipeline stands: its state, the first stage not yet done (the
// failed one once it failed) and the end message and time.
struct Progress {
  PipelineState state = PipelineState::kQueued;
  uint64_t at_stage = 0;
  std::string message;
  std::string finished_at;
};

// A run of made-up log bytes inside a stage's log: at `at` (bytes of the
// file before it), `bytes` long. The file holds only the real bytes.
struct SyntheticRun {
  uint64_t at = 0;
  uint64_t bytes = 0;
};

// The process group of a step line while it runs, kept in the store so that
// a skiffd started after this one died can end what the line left running.
// The group is named by the pid of its first process (bash); that process's
// start time (clock ticks after boot, field 22 of /proc/PID/stat) and the
// boot it belongs to tell it from a later process that got the same number.
struct LineGroup {
  uint64_t generation = 0;  // the publish, which runs one line at a time
  uint64_t stage_id = 0;
  int64_t pgid = 0;
  uint64_t started = 0;
  std::string boot;
};

// The current time as RFC 3339 text in UTC, the form of every end time.
inline std::string NowText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

}  // namespace localdeploy
