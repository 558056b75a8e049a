/*
 * Persists the deploy state in a SQLite database inside a state directory that one process at a
 * time may hold, by way of a file lock. Open takes the lock, makes the log directory, opens the
 * database and brings its schema up to date before handing out the store. After that, methods
 * touching the tables hold mu_ throughout, and writes of several statements run in one
 * transaction, so a failure leaves the tables as they were. A deployments row points at the latest
 * publish of its service; deletes and Load find their rows through that pointer, so rows it names
 * must go before it moves.
 */
#include "internal/localdeploy/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace localdeploy {
namespace {

namespace fs = std::filesystem;

// Names inside the state directory. The lock has a file of its own, apart from the locks SQLite
// itself takes on the database file.
constexpr std::string_view kDatabase = "skiffd.db";
constexpr std::string_view kLockFile = "skiffd.lock";
constexpr std::string_view kLogDir = "logs";
// A writer waits this long for the other connection of a checkpoint.
constexpr int kBusyTimeoutMs = 5000;

// The schema, one entry per version: entry i brings a database of version i
// to version i + 1, and PRAGMA user_version records how many were applied.
// Entries are never edited once released, only new ones appended.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE projects (
  id INTEGER PRIMARY KEY,
  workspace TEXT NOT NULL,
  name TEXT NOT NULL,
  UNIQUE (workspace, name)
);
CREATE TABLE publishes (
  generation INTEGER PRIMARY KEY,
  build INTEGER NOT NULL,
  project_id INTEGER NOT NULL REFERENCES projects (id),
  env TEXT NOT NULL,
  service TEXT NOT NULL,
  version TEXT NOT NULL,
  runtime TEXT NOT NULL,
  work_dir TEXT NOT NULL,
  first_stage INTEGER NOT NULL,
  stage_count INTEGER NOT NULL,
  state INTEGER NOT NULL,
  at_stage INTEGER NOT NULL DEFAULT 0,
  message TEXT NOT NULL DEFAULT '',
  finished_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX publishes_unended ON publishes (state) WHERE state < 2;
CREATE TABLE synthetic (
  stage_id INTEGER PRIMARY KEY,
  generation INTEGER NOT NULL,
  at INTEGER NOT NULL,
  bytes INTEGER NOT NULL
);
CREATE INDEX synthetic_generation ON synthetic (generation);
CREATE TABLE deployments (
  workspace TEXT NOT NULL,
  env TEXT NOT NULL,
  service TEXT NOT NULL,
  latest INTEGER NOT NULL REFERENCES publishes (generation),
  deployed INTEGER NOT NULL,
  version TEXT NOT NULL,
  runtime TEXT NOT NULL,
  at TEXT NOT NULL,
  PRIMARY KEY (workspace, env, service)
);
CREATE TABLE counters (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation INTEGER NOT NULL,
  build INTEGER NOT NULL,
  stage INTEGER NOT NULL
);
INSERT INTO counters VALUES (1, 1, 1, 1);
)sql",
};
// The version this program writes and the highest it accepts; it grows by itself with each entry
// appended above.
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// The rows of the latest publish of a (workspace, env, service).
constexpr const char* kDeleteLatestSynthetic =
    "DELETE FROM synthetic WHERE generation = (SELECT latest FROM deployments "
    "WHERE workspace = ? AND env = ? AND service = ?)";
// Both deletes look up the old generation through deployments, so they must run before latest is
// overwritten. For a service never published the subselect is NULL, which equals nothing, and no
// row is deleted.
constexpr const char* kDeleteLatestPublish =
    "DELETE FROM publishes WHERE generation = (SELECT latest FROM deployments "
    "WHERE workspace = ? AND env = ? AND service = ?)";

// Reads errno, so it must run before close or any other call that could overwrite it.
std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// Prints a failed save and drops it; the caller gets no sign that anything went wrong.
void WarnUnsaved(const result::Status& status) {
  if (!status.ok()) std::fprintf(stderr, "skiffd: state not saved: %s\n", status.error().c_str());
}

// One prepared statement; reset for reuse by its owner.
class Store::Statement {
 public:
  // A failed prepare is not reported here but kept in rc_, where it turns the later Bind and Row
  // calls into no-ops until Check or Run returns it. That is what lets callers chain calls and
  // test once at the end.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Fills the next "?" from the left, so the order of the Bind calls must match the SQL. The value
  // is stored as a signed 64-bit integer: Int casts it back unchanged, but SQL comparisons and MAX
  // would see anything above INT64_MAX as negative.
  Statement& Bind(uint64_t value) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(st_, ++bound_, static_cast<int64_t>(value));
    return *this;
  }
  // SQLITE_TRANSIENT has SQLite copy the text at once, so a temporary may be passed. A view whose
  // data() is null binds SQL NULL instead of an empty text, which the NOT NULL columns refuse.
  Statement& Bind(std::string_view text) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text(st_, ++bound_, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
    }
    return *this;
  }

  // Steps once: true with a row at hand, false at the end or on an error.
  bool Row() {
    // After SQLITE_DONE this returns without stepping: another sqlite3_step would start the
    // statement over and could apply a write twice.
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW) return false;
    rc_ = sqlite3_step(st_);
    return rc_ == SQLITE_ROW;
  }
  // Runs a statement that returns no rows.
  result::Status Run() {
    // A plain write ends on the first step; rows that do turn up are skipped.
    while (Row()) {
    }
    return Check();
  }
  // OK, ROW and DONE are the codes that are not errors. The message belongs to the connection, not
  // the statement, so it has to be read before another call on the same handle replaces it.
  result::Status Check() const {
    if (rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE) return {};
    return result::Fail(sqlite3_errmsg(db_));
  }

  // Columns count from 0, while parameters count from 1. Valid only after Row returned true; SQL
  // NULL reads as 0.
  uint64_t Int(int col) const { return static_cast<uint64_t>(sqlite3_column_int64(st_, col)); }
  // The text is fetched before its byte count, the order SQLite asks for, since fetching may
  // convert the value. Using the count keeps text with embedded zero bytes whole.
  std::string Text(int col) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return text == nullptr
               ? std::string()
               : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
  }

 private:
  // Borrowed from the store, which must outlive the statement.
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  // Result of the latest SQLite call; once it is an error it stays, as no further call is made.
  int rc_ = SQLITE_OK;
  // Parameters bound so far, which is also the index of the last one.
  int bound_ = 0;
};

// Takes ownership of both the handle and the descriptor; the destructor releases them.
Store::Store(fs::path dir, sqlite3* db, int lock_fd)
    : dir_(std::move(dir)), db_(db), lock_fd_(lock_fd) {}

Store::~Store() {
  // The database is closed before the lock is let go, so that the next holder of the lock does not
  // find this handle still open. A null handle is a harmless no-op here.
  sqlite3_close_v2(db_);
  ::close(lock_fd_);
}

// The directory itself must exist already; only the files and the log directory in it are created.
// Each failure before the store is built has to close lock_fd by hand, later ones leave that to
// the destructor.
result::Result<std::shared_ptr<Store>> Store::Open(const fs::path& dir) {
  const fs::path lock_path = dir / kLockFile;
  // O_CLOEXEC keeps programs started from this process from inheriting the descriptor, which would
  // hold the lock after this process is gone. The file stays on disk; the lock on it, not its
  // existence, marks the directory as in use.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return result::Fail(ErrnoText("state directory " + dir.string()));
  // LOCK_NB fails at once instead of waiting for the holder. The lock belongs to this open of the
  // file, so a second Open in the same process is refused too.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    // The text is made before close, which may change errno.
    std::string error = busy ? "state directory " + dir.string() + " is in use by another skiffd"
                             : ErrnoText("state directory " + dir.string());
    ::close(lock_fd);
    return result::Fail(std::move(error));
  }
  const fs::path logs = dir / kLogDir;
  // An existing directory is the normal case on a restart.
  if (::mkdir(logs.c_str(), 0700) != 0 && errno != EEXIST) {
    std::string error = ErrnoText("log directory " + logs.string());
    ::close(lock_fd);
    return result::Fail(std::move(error));
  }
  const fs::path path = dir / kDatabase;
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The store owns the handle from here, even a failed one.
  std::shared_ptr<Store> store(new Store(dir, db, lock_fd));
  auto fail = [&](const std::string& why) {
    return result::Fail("state database " + path.string() + ": " + why);
  };
  // SQLite leaves db null only when it could not allocate the handle, and then only the code can
  // be turned into a text. The message is copied into the result before store goes out of scope
  // and closes db.
  if (rc != SQLITE_OK) return fail(db == nullptr ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL: readers never block the writer and a commit is one append; with
  // synchronous=NORMAL a commit survives a crash of skiffd (not of the
  // machine), which is what a workstation's stand-in needs.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
    if (auto st = store->exec(pragma); !st.ok()) return fail(st.error());
  }
  if (auto st = store->migrate(); !st.ok()) return fail(st.error());
  return store;
}

// Runs one or more statements without parameters. It does not take mu_: callers hold it already,
// and locking again would deadlock; Open calls it before the store is shared.
result::Status Store::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) return {};
  std::string text = error != nullptr ? error : sqlite3_errmsg(db_);
  // SQLite allocated the message, so its own free must release it; null is allowed.
  sqlite3_free(error);
  return result::Fail(std::move(text));
}

// A new database reports version 0 and runs all entries. With the single entry above, i = 0
// creates the tables and sets user_version to 1; the next Open reads 1 and the loop does nothing.
result::Status Store::migrate() {
  std::lock_guard<std::mutex> lock(mu_);
  Statement version(db_, "PRAGMA user_version");
  if (!version.Row()) return version.Check();
  const uint64_t at = version.Int(0);
  // A database written by a newer program is refused rather than used with a schema this one does
  // not know.
  if (at > static_cast<uint64_t>(kSchemaVersion)) {
    return result::Fail("schema version " + std::to_string(at) +
                        " is newer than this skiffd knows (" + std::to_string(kSchemaVersion) +
                        ")");
  }
  for (auto i = static_cast<int>(at); i < kSchemaVersion; ++i) {
    // The version number is this program's own constant, never input.
    const std::string bump = "PRAGMA user_version = " + std::to_string(i + 1);
    // The entry and its version number commit together, so a crash in between cannot leave tables
    // whose version says they are still to be created. Entries already committed stay when a later
    // one fails.
    if (auto st = exec("BEGIN IMMEDIATE"); !st.ok()) return st;
    auto st = exec(kMigrations[i]);
    if (st.ok()) st = exec(bump.c_str());
    if (st.ok()) st = exec("COMMIT");
    if (!st.ok()) {
      (void)exec("ROLLBACK");
      return result::Fail("migration to schema version " + std::to_string(i + 1) + ": " +
                          st.error());
    }
  }
  return {};
}

// Only builds the path: stage 7 gives logs/7.log under the state directory.
fs::path Store::LogPath(uint64_t stage_id) const {
  return dir_ / kLogDir / (std::to_string(stage_id) + ".log");
}

// Best effort: with ec given, a log directory that cannot be opened yields no entries, and a file
// that cannot be removed is passed over.
void Store::RemoveLogsExcept(const std::set<uint64_t>& keep) const {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_ / kLogDir, ec)) {
    const std::string name = entry.path().filename().string();
    uint64_t id = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), id);
    // Only names made of a number and exactly ".log" are candidates: "12.log" goes unless 12 is in
    // keep, while "12.log.old", "notes.txt" or a number too large for 64 bits stay. Building a
    // view from end relies on the zero that terminates name.
    if (err != std::errc() || std::string_view(end) != ".log" || keep.count(id) != 0) continue;
    fs::remove(entry.path(), ec);
  }
}

// A repeated id, or a name already present in the workspace, fails on the table's constraints and
// changes nothing.
result::Status Store::AddProject(const StoredProject& project) {
  std::lock_guard<std::mutex> lock(mu_);
  return Statement(db_, "INSERT INTO projects (id, workspace, name) VALUES (?, ?, ?)")
      .Bind(project.id)
      .Bind(project.workspace)
      .Bind(project.name)
      .Run();
}

// Stores the whole batch or none of it. The caller assigns the generation, build and stage
// numbers, and each job pointer must be set.
result::Status Store::AddPublishes(const std::vector<NewPublish>& publishes) {
  std::lock_guard<std::mutex> lock(mu_);
  // IMMEDIATE takes the write lock now, so that a wait for another connection happens here and not
  // halfway through the batch.
  if (auto st = exec("BEGIN IMMEDIATE"); !st.ok()) return st;
  result::Status st;
  for (const NewPublish& p : publishes) {
    const ServiceJob& job = *p.job;
    // The publish this one replaces can no longer be asked for: its rows go,
    // so that the database keeps its size however often a service is
    // published.
    for (const char* sql : {kDeleteLatestSynthetic, kDeleteLatestPublish}) {
      st = Statement(db_, sql).Bind(job.workspace).Bind(job.env).Bind(job.service).Run();
      // Leaves only the inner loop; the check after it ends the outer one.
      if (!st.ok()) break;
    }
    if (!st.ok()) break;
    // Columns not named here start from the schema's defaults: stage 0, no message, no finish
    // time.
    st = Statement(db_,
                   "INSERT INTO publishes (generation, build, project_id, env, service, version, "
                   "runtime, work_dir, first_stage, stage_count, state) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
             .Bind(job.generation)
             .Bind(p.build)
             .Bind(job.project_id)
             .Bind(job.env)
             .Bind(job.service)
             .Bind(job.version)
             .Bind(job.runtime)
             .Bind(job.work_dir)
             .Bind(p.first_stage_id)
             .Bind(p.stage_count)
             .Bind(static_cast<uint64_t>(PipelineState::kQueued))
             .Run();
    if (!st.ok()) break;
    // On a conflict the deployed columns are overwritten without the generation guard of
    // SaveDeployed, so the caller must pass on what is in place now, or that record is lost.
    st = Statement(db_,
                   "INSERT INTO deployments (workspace, env, service, latest, deployed, version, "
                   "runtime, at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                   "ON CONFLICT (workspace, env, service) DO UPDATE SET latest = excluded.latest, "
                   "deployed = excluded.deployed, version = excluded.version, "
                   "runtime = excluded.runtime, at = excluded.at")
             .Bind(job.workspace)
             .Bind(job.env)
             .Bind(job.service)
             .Bind(job.generation)
             .Bind(p.deployed.generation)
             .Bind(p.deployed.version)
             .Bind(p.deployed.runtime)
             .Bind(p.deployed.at)
             .Run();
    if (!st.ok()) break;
    // The numbers go on from here after a restart, even once the rows that
    // used them are gone.
    st = Statement(db_,
                   "UPDATE counters SET generation = MAX(generation, ?), build = MAX(build, ?), "
                   "stage = MAX(stage, ?)")
             .Bind(job.generation + 1)
             .Bind(p.build + 1)
             .Bind(p.first_stage_id + p.stage_count)
             .Run();
    if (!st.ok()) break;
  }
  if (st.ok()) st = exec("COMMIT");
  // Also covers a failed COMMIT, which can leave the transaction open and would make the next
  // BEGIN fail. The rollback's own result is ignored so that st keeps the first error.
  if (!st.ok()) (void)exec("ROLLBACK");
  return st;
}

// If a later publish has already removed the row, the update matches nothing and still returns ok.
result::Status Store::SaveProgress(uint64_t generation, const Progress& progress) {
  std::lock_guard<std::mutex> lock(mu_);
  return Statement(db_,
                   "UPDATE publishes SET state = ?, at_stage = ?, message = ?, finished_at = ? "
                   "WHERE generation = ?")
      .Bind(static_cast<uint64_t>(progress.state))
      .Bind(progress.at_stage)
      .Bind(progress.message)
      .Bind(progress.finished_at)
      .Bind(generation)
      .Run();
}

// A second save for the same stage replaces its time and size instead of failing on the key.
result::Status Store::SaveSynthetic(uint64_t generation, uint64_t stage_id,
                                    const SyntheticRun& run) {
  std::lock_guard<std::mutex> lock(mu_);
  return Statement(db_,
                   "INSERT INTO synthetic (stage_id, generation, at, bytes) VALUES (?, ?, ?, ?) "
                   "ON CONFLICT (stage_id) DO UPDATE SET at = excluded.at, bytes = excluded.bytes")
      .Bind(stage_id)
      .Bind(generation)
      .Bind(run.at)
      .Bind(run.bytes)
      .Run();
}

// The last condition keeps a late save from undoing a newer one: with generation 7 recorded,
// saving 5 matches no row and still returns ok, while saving 7 again is fine. A row deleted
// meanwhile is not created anew.
result::Status Store::SaveDeployed(const ServiceJob& job, const Deployed& deployed) {
  std::lock_guard<std::mutex> lock(mu_);
  return Statement(db_,
                   "UPDATE deployments SET deployed = ?, version = ?, runtime = ?, at = ? "
                   "WHERE workspace = ? AND env = ? AND service = ? AND deployed <= ?")
      .Bind(deployed.generation)
      .Bind(deployed.version)
      .Bind(deployed.runtime)
      .Bind(deployed.at)
      .Bind(job.workspace)
      .Bind(job.env)
      .Bind(job.service)
      .Bind(deployed.generation)
      .Run();
}

// The deployments rows go last, because the first two deletes find their generations through them.
// Projects and counters are left alone, so numbers already used are not handed out again.
result::Status Store::DeleteDeployments(const std::string& workspace, const std::string& env) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto st = exec("BEGIN IMMEDIATE"); !st.ok()) return st;
  result::Status st;
  for (const char* sql : {"DELETE FROM synthetic WHERE generation IN "
                          "(SELECT latest FROM deployments WHERE workspace = ? AND env = ?)",
                          "DELETE FROM publishes WHERE generation IN "
                          "(SELECT latest FROM deployments WHERE workspace = ? AND env = ?)",
                          "DELETE FROM deployments WHERE workspace = ? AND env = ?"}) {
    st = Statement(db_, sql).Bind(workspace).Bind(env).Run();
    if (!st.ok()) break;
  }
  if (st.ok()) st = exec("COMMIT");
  if (!st.ok()) (void)exec("ROLLBACK");
  return st;
}

// The comparison relies on the states that have not ended sorting below kPublished. The message
// gets the row's own build number in front: build 12 with "interrupted" reads "build 12:
// interrupted". at_stage stays where the publish stood.
result::Status Store::FailUnended(std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  return Statement(db_,
                   "UPDATE publishes SET state = ?, message = 'build ' || build || ': ' || ?, "
                   "finished_at = ? WHERE state < ?")
      .Bind(static_cast<uint64_t>(PipelineState::kFailed))
      .Bind(message)
      .Bind(NowText())
      .Bind(static_cast<uint64_t>(PipelineState::kPublished))
      .Run();
}

// Holds mu_ for all the queries, so no write through this store falls between them and the parts
// agree with each other.
result::Result<StoredState> Store::Load() {
  std::lock_guard<std::mutex> lock(mu_);
  StoredState out;
  Statement projects(db_, "SELECT id, workspace, name FROM projects ORDER BY id");
  while (projects.Row())
    out.projects.push_back({projects.Int(0), projects.Text(1), projects.Text(2)});
  if (auto st = projects.Check(); !st.ok()) return st.take_error();

  Statement next(db_, "SELECT generation, build, stage FROM counters");
  // The first migration inserts this row, so its absence is an error rather than a reason to start
  // again from 1.
  if (!next.Row())
    return next.Check().ok() ? result::Fail("the counters are missing") : next.Check().take_error();
  // Each is the next unused number: a publish of generation 5 and build 3 with stages 10 to 13
  // left at least 6, 4 and 14 here.
  out.next_generation = next.Int(0);
  out.next_build = next.Int(1);
  out.next_stage_id = next.Int(2);

  // The d columns describe what is in place, the p columns the latest publish, and the two may
  // differ. Int and Text below go by position, so a change to this list must be matched there. The
  // inner joins leave out a deployment whose publish or project row is absent.
  Statement deployments(
      db_,
      "SELECT d.deployed, d.version, d.runtime, d.at, j.workspace, j.name, p.project_id, p.build, "
      "p.generation, p.env, p.service, p.version, p.runtime, p.work_dir, p.first_stage, "
      "p.stage_count, p.state, p.at_stage, p.message, p.finished_at "
      "FROM deployments d JOIN publishes p ON p.generation = d.latest "
      "JOIN projects j ON j.id = p.project_id ORDER BY p.generation");
  while (deployments.Row()) {
    StoredDeployment d;
    d.deployed =
        Deployed{deployments.Int(0), deployments.Text(1), deployments.Text(2), deployments.Text(3)};
    StoredPublish& p = d.latest;
    p.job.workspace = deployments.Text(4);
    p.job.project = deployments.Text(5);
    p.job.project_id = deployments.Int(6);
    p.job.build_id = std::to_string(deployments.Int(7));
    p.job.generation = deployments.Int(8);
    p.job.env = deployments.Text(9);
    p.job.service = deployments.Text(10);
    p.job.version = deployments.Text(11);
    p.job.runtime = deployments.Text(12);
    p.job.work_dir = deployments.Text(13);
    p.first_stage_id = deployments.Int(14);
    p.stage_count = deployments.Int(15);
    // Kept as a number until the range check below has passed; only then is it cast to the enum.
    const uint64_t state = deployments.Int(16);
    p.progress.at_stage = deployments.Int(17);
    p.progress.message = deployments.Text(18);
    p.progress.finished_at = deployments.Text(19);
    // A publish has a stage per step line; the request body limit keeps
    // that far below this.
    constexpr uint64_t kMostStages = 1 << 20;
    // Only a published pipeline stands after its last stage.
    const bool published = state == static_cast<uint64_t>(PipelineState::kPublished);
    // With 4 stages a published pipeline may stand at 0 to 4, another one at 0 to 3. A count of 0
    // is caught first, so stage_count - 1 cannot wrap around. One bad row fails the whole load.
    if (state > static_cast<uint64_t>(PipelineState::kFailed) || p.stage_count == 0 ||
        p.stage_count > kMostStages ||
        p.progress.at_stage > (published ? p.stage_count : p.stage_count - 1)) {
      return result::Fail("publish " + std::to_string(p.job.generation) + " is damaged");
    }
    p.progress.state = static_cast<PipelineState>(state);
    out.deployments.push_back(std::move(d));
  }
  if (auto st = deployments.Check(); !st.ok()) return st.take_error();

  // A second pass, run once per deployment; a publish without synthetic rows just keeps an empty
  // list.
  for (StoredDeployment& d : out.deployments) {
    Statement synthetic(db_, "SELECT stage_id, at, bytes FROM synthetic WHERE generation = ?");
    synthetic.Bind(d.latest.job.generation);
    while (synthetic.Row()) {
      d.latest.synthetic.emplace_back(synthetic.Int(0),
                                      SyntheticRun{synthetic.Int(1), synthetic.Int(2)});
    }
    if (auto st = synthetic.Check(); !st.ok()) return st.take_error();
  }
  return out;
}

}  // namespace localdeploy
