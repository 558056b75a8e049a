// skiffd's state on disk: one SQLite database (WAL mode) in the state
// directory holds the projects, the latest publish of every service with its
// pipeline's progress, what each service has deployed, and the counters that
// number builds and stages; the stage logs are append-only files in logs/
// beside it, one per stage, named by the stage id.
//
// One connection serves the whole process behind a mutex of its own; no
// other lock is taken while it is held, so any thread may call in while
// holding its own. Every statement that carries a value is prepared with
// bound parameters; only constant text (pragmas, the schema) runs as is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/localdeploy/records.h"
#include "internal/result/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace localdeploy {

// What the last successful publish of a service put in place.
struct Deployed {
  uint64_t generation = 0;  // 0: nothing deployed
  std::string version;
  std::string runtime;
  std::string at;
};

// A publish as stored: the job without its step lines and entries (which
// may hold secrets and are never run again), its stages and progress.
struct StoredPublish {
  ServiceJob job;
  uint64_t first_stage_id = 0;
  uint64_t stage_count = 0;
  Progress progress;
  std::vector<std::pair<uint64_t, SyntheticRun>> synthetic;  // by stage id
};

struct StoredDeployment {
  StoredPublish latest;
  Deployed deployed;
};

struct StoredProject {
  uint64_t id = 0;
  std::string workspace;
  std::string name;
};

// Everything a restarted skiffd needs, and where its counters go on.
struct StoredState {
  std::vector<StoredProject> projects;
  std::vector<StoredDeployment> deployments;
  uint64_t next_generation = 1;
  uint64_t next_build = 1;
  uint64_t next_stage_id = 1;
  // The process groups of the lines that were running when it ended.
  std::vector<LineGroup> line_groups;
};

// A new publish of one service and what its predecessor left deployed.
struct NewPublish {
  const ServiceJob* job = nullptr;
  uint64_t build = 0;  // job->build_id as a number
  uint64_t first_stage_id = 0;
  uint64_t stage_count = 0;
  Deployed deployed;
};

// Says on the standard error that some state was not saved (a full disk, a
// damaged database). skiffd goes on serving from memory: a deployment under
// way matters more than its record.
void WarnUnsaved(const result::Status& status);

class Store {
 public:
  // Opens (creating when absent) the state in dir, which must exist, and
  // brings its schema to the current version. Only one process may hold a
  // state directory at a time. The directory and logs/ must be this user's
  // and writable by nobody else, nothing in them is opened through a link,
  // and a damaged database is refused.
  static result::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The path of a stage's log, for messages; the log itself is reached
  // through the calls below, relative to the directory opened at the start.
  std::filesystem::path LogPath(uint64_t stage_id) const;
  // A stage's log opened for appending (created 0600) or for reading; -1
  // with errno set when it cannot be, a link (ELOOP) or anything but a
  // regular file of this user's (EPERM) included.
  int OpenLog(uint64_t stage_id, bool append) const;
  // Its size, 0 when it has none.
  uint64_t LogSize(uint64_t stage_id) const;
  void RemoveLog(uint64_t stage_id) const;
  // Removes the log files of every stage not in keep.
  void RemoveLogsExcept(const std::set<uint64_t>& keep) const;

  result::Result<StoredState> Load();

  result::Status AddProject(const StoredProject& project);
  // The publishes of one request and the deployments they become the
  // latest of, all or nothing.
  result::Status AddPublishes(const std::vector<NewPublish>& publishes);
  result::Status SaveProgress(uint64_t generation, const Progress& progress);
  result::Status SaveSynthetic(uint64_t generation, uint64_t stage_id, const SyntheticRun& run);
  result::Status SaveDeployed(const ServiceJob& job, const Deployed& deployed);
  result::Status DeleteDeployments(const std::string& workspace, const std::string& env);
  // Fails every publish that never ended (their process died under them).
  result::Status FailUnended(std::string_view message);
  // The process group of the line a publish runs now, in place of the one
  // before; forgotten once nothing of it runs.
  result::Status SaveLineGroup(const LineGroup& group);
  result::Status ForgetLineGroup(uint64_t generation);

 private:
  Store(std::filesystem::path dir, sqlite3* db, int dir_fd, int logs_fd);
  class Statement;
  result::Status migrate();
  result::Status quickCheck();
  result::Status exec(const char* sql);

  const std::filesystem::path dir_;
  std::mutex mu_;
  sqlite3* const db_;
  // The state directory, which also carries the lock, and its logs/.
  const int dir_fd_;
  const int logs_fd_;
};

}  // namespace localdeploy
