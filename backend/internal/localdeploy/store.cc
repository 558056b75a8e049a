#include "internal/localdeploy/store.h"

#include <dirent.h>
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

#include "internal/fd/fd.h"

namespace localdeploy {
namespace {

namespace fs = std::filesystem;
using fd::Fd;

constexpr std::string_view kDatabase = "skiffd.db";
// The files SQLite keeps beside the database, which it opens by their names.
constexpr const char* kDatabaseCompanions[] = {"skiffd.db-wal", "skiffd.db-shm",
                                               "skiffd.db-journal"};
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
    R"sql(
CREATE TABLE line_groups (
  generation INTEGER PRIMARY KEY,
  stage_id INTEGER NOT NULL,
  pgid INTEGER NOT NULL,
  started INTEGER NOT NULL,
  boot TEXT NOT NULL
);
)sql",
};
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

// Why what (a directory or a file of the state, at path) is not fit to keep
// state in, or nothing. As ssh wants of ~/.ssh, it must be this user's and
// writable by nobody else: whoever can write the state directory can plant
// links in it that make skiffd append a stage log to, or serve as one, any
// file this user may read.
std::string Unsafe(const struct stat& st, const std::string& what, const fs::path& path) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return what + " " + path.string() + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to uid " + std::to_string(me) + " that skiffd runs as: give --state-dir a " +
           "directory of your own, or `chown " + std::to_string(me) + " " + path.string() + "`";
  }
  if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return what + " " + path.string() + " can be written by other users (mode " + mode +
           "): `chmod 700 " + path.string() + "`";
  }
  return {};
}

// The same for the entry name of the directory dir_fd, which must be a
// directory or a regular file, and is never followed when it is a link; an
// entry that is not there is fine.
std::string UnsafeEntry(int dir_fd, const char* name, bool directory, const std::string& what,
                        const fs::path& path) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::string() : ErrnoText(what + " " + path.string());
  }
  if (S_ISLNK(st.st_mode)) {
    return what + " " + path.string() +
           " is a symbolic link, which skiffd does not follow: remove it";
  }
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return what + " " + path.string() + " is not a " + (directory ? "directory" : "regular file");
  }
  return Unsafe(st, what, path);
}

// Opens name in the directory dir_fd as everything in the state is opened:
// never through a link (O_NOFOLLOW), never waiting on a FIFO (O_NONBLOCK),
// and only when it is a regular file of this user's. A file opened for
// writing is made 0600 whatever the umask was, or an older skiffd left.
int OpenOwnFile(int dir_fd, const char* name, int flags) {
  Fd fd(::openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    errno = EPERM;
    return -1;
  }
  if ((flags & O_ACCMODE) != O_RDONLY && (st.st_mode & 07777) != 0600 &&
      ::fchmod(fd.get(), 0600) != 0) {
    return -1;
  }
  return fd.release();
}

std::string LogName(uint64_t stage_id) { return std::to_string(stage_id) + ".log"; }

std::string Damaged(const std::string& found) {
  return "the database is damaged: " + found +
         "; move it away to start with an empty state, or put back a copy";
}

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

Store::Store(fs::path dir, sqlite3* db, int dir_fd, int logs_fd)
    : dir_(std::move(dir)), db_(db), dir_fd_(dir_fd), logs_fd_(logs_fd) {}

Store::~Store() {
  sqlite3_close_v2(db_);
  ::close(logs_fd_);
  ::close(dir_fd_);
}

result::Result<std::shared_ptr<Store>> Store::Open(const fs::path& dir) {
  // SQLite opens the database by its path and is told to refuse a link
  // anywhere on it (SQLITE_OPEN_NOFOLLOW): it gets the path without links
  // that names the directory opened here.
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return result::Fail("state directory " + dir.string() + ": " + ec.message());
  Fd dir_fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (dir_fd.get() < 0 || ::fstat(dir_fd.get(), &st) != 0) {
    return result::Fail(ErrnoText("state directory " + dir.string()));
  }
  if (std::string why = Unsafe(st, "state directory", dir); !why.empty()) {
    return result::Fail(std::move(why));
  }
  // The lock is held on the directory itself, which cannot be removed from
  // under it the way a lock file can (after which a second skiffd took a
  // new one). Descriptors are close-on-exec, so no line a skiffd started,
  // nor one that outlives it, holds the lock.
  if (::flock(dir_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return result::Fail(errno == EWOULDBLOCK
                            ? "state directory " + dir.string() + " is in use by another skiffd"
                            : ErrnoText("state directory " + dir.string()));
  }
  const fs::path logs = dir / kLogDir;
  const std::string log_dir(kLogDir);
  const bool made_logs = ::mkdirat(dir_fd.get(), log_dir.c_str(), 0700) == 0;
  if (!made_logs && errno != EEXIST) {
    return result::Fail(ErrnoText("log directory " + logs.string()));
  }
  if (std::string why = UnsafeEntry(dir_fd.get(), log_dir.c_str(), true, "log directory", logs);
      !why.empty()) {
    return result::Fail(std::move(why));
  }
  Fd logs_fd(
      ::openat(dir_fd.get(), log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // mkdir's mode is cut by the umask; the directory is 0700 whatever it was.
  if (logs_fd.get() < 0 || (made_logs && ::fchmod(logs_fd.get(), 0700) != 0)) {
    return result::Fail(ErrnoText("log directory " + logs.string()));
  }
  const fs::path path = dir / kDatabase;
  const std::string database(kDatabase);
  for (const char* name : kDatabaseCompanions) {
    if (std::string why = UnsafeEntry(dir_fd.get(), name, false, "state database file", dir / name);
        !why.empty()) {
      return result::Fail(std::move(why));
    }
  }
  if (std::string why = UnsafeEntry(dir_fd.get(), database.c_str(), false, "state database", path);
      !why.empty()) {
    return result::Fail(std::move(why));
  }
  // Made here, 0600, rather than by SQLite, which makes a new database 0644;
  // its -wal and -shm files take the database's mode.
  if (Fd made(OpenOwnFile(dir_fd.get(), database.c_str(), O_RDWR | O_CREAT)); made.get() < 0) {
    return result::Fail(ErrnoText("state database " + path.string()));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2((real / kDatabase).c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // The store owns the handles from here, even a failed one.
  std::shared_ptr<Store> store(new Store(dir, db, dir_fd.release(), logs_fd.release()));
  auto fail = [&](const std::string& why) {
    const bool damaged = db != nullptr && sqlite3_errcode(db) == SQLITE_CORRUPT;
    return result::Fail("state database " + path.string() + ": " + (damaged ? Damaged(why) : why));
  };
  if (rc != SQLITE_OK) return fail(db == nullptr ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL: readers never block the writer and a commit is one append; with
  // synchronous=NORMAL a commit survives a crash of skiffd (not of the
  // machine), which is what a workstation's stand-in needs.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
    if (auto st = store->exec(pragma); !st.ok()) return fail(st.error());
  }
  if (auto st = store->quickCheck(); !st.ok()) return fail(st.error());
  if (auto st = store->migrate(); !st.ok()) return fail(st.error());
  return store;
}

// A damaged page is found at the start, not by the first write that needs
// it: that publish would be acknowledged while its record is lost.
result::Status Store::quickCheck() {
  std::lock_guard<std::mutex> lock(mu_);
  Statement check(db_, "PRAGMA quick_check");
  std::string found;
  int more = 0;
  while (check.Row()) {
    std::string row = check.Text(0);
    if (row == "ok") continue;
    if (!found.empty()) {
      ++more;
      continue;
    }
    for (char& c : row) c = c == '\n' ? ' ' : c;
    found = std::move(row);
  }
  if (auto st = check.Check(); !st.ok()) return st;
  if (found.empty()) return {};
  if (more > 0) found += " (and " + std::to_string(more) + " more)";
  return result::Fail(Damaged(found));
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

int Store::OpenLog(uint64_t stage_id, bool append) const {
  return OpenOwnFile(logs_fd_, LogName(stage_id).c_str(),
                     append ? O_WRONLY | O_CREAT | O_APPEND : O_RDONLY);
}

uint64_t Store::LogSize(uint64_t stage_id) const {
  struct stat st {};
  const bool file = ::fstatat(logs_fd_, LogName(stage_id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode);
  return file ? static_cast<uint64_t>(st.st_size) : 0;
}

void Store::RemoveLog(uint64_t stage_id) const {
  ::unlinkat(logs_fd_, LogName(stage_id).c_str(), 0);
}

void Store::RemoveLogsExcept(const std::set<uint64_t>& keep) const {
  // A descriptor of its own for the listing: the directory's is shared.
  const int fd = ::openat(logs_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* list = fd < 0 ? nullptr : ::fdopendir(fd);
  if (list == nullptr) {
    if (fd >= 0) ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(list)) {
    const std::string_view name = entry->d_name;
    uint64_t id = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (err != std::errc() || std::string_view(end) != ".log" || keep.count(id) != 0) continue;
    RemoveLog(id);
  }
  ::closedir(list);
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

result::Status Store::SaveLineGroup(const LineGroup& group) {
  std::lock_guard<std::mutex> lock(mu_);
  return Statement(db_,
                   "INSERT INTO line_groups (generation, stage_id, pgid, started, boot) "
                   "VALUES (?, ?, ?, ?, ?) ON CONFLICT (generation) DO UPDATE SET "
                   "stage_id = excluded.stage_id, pgid = excluded.pgid, "
                   "started = excluded.started, boot = excluded.boot")
      .Bind(group.generation)
      .Bind(group.stage_id)
      .Bind(static_cast<uint64_t>(group.pgid))
      .Bind(group.started)
      .Bind(group.boot)
      .Run();
}

result::Status Store::ForgetLineGroup(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  return Statement(db_, "DELETE FROM line_groups WHERE generation = ?").Bind(generation).Run();
}

result::Result<StoredState> Store::Load() {
  std::lock_guard<std::mutex> lock(mu_);
  StoredState out;
  Statement projects(db_, "SELECT id, workspace, name FROM projects ORDER BY id");
  while (projects.Row())
    out.projects.push_back({projects.Int(0), projects.Text(1), projects.Text(2)});
  if (auto st = projects.Check(); !st.ok()) return st.take_error();

  Statement next(db_, "SELECT generation, build, stage FROM counters");
  if (!next.Row())
    return next.Check().ok() ? result::Fail("the counters are missing") : next.Check().take_error();
  out.next_generation = next.Int(0);
  out.next_build = next.Int(1);
  out.next_stage_id = next.Int(2);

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
    const uint64_t state = deployments.Int(16);
    p.progress.at_stage = deployments.Int(17);
    p.progress.message = deployments.Text(18);
    p.progress.finished_at = deployments.Text(19);
    // A publish has a stage per step line; the request body limit keeps
    // that far below this.
    constexpr uint64_t kMostStages = 1 << 20;
    // Only a published pipeline stands after its last stage.
    const bool published = state == static_cast<uint64_t>(PipelineState::kPublished);
    if (state > static_cast<uint64_t>(PipelineState::kFailed) || p.stage_count == 0 ||
        p.stage_count > kMostStages ||
        p.progress.at_stage > (published ? p.stage_count : p.stage_count - 1)) {
      return result::Fail("publish " + std::to_string(p.job.generation) + " is damaged");
    }
    p.progress.state = static_cast<PipelineState>(state);
    out.deployments.push_back(std::move(d));
  }
  if (auto st = deployments.Check(); !st.ok()) return st.take_error();

  for (StoredDeployment& d : out.deployments) {
    Statement synthetic(db_, "SELECT stage_id, at, bytes FROM synthetic WHERE generation = ?");
    synthetic.Bind(d.latest.job.generation);
    while (synthetic.Row()) {
      d.latest.synthetic.emplace_back(synthetic.Int(0),
                                      SyntheticRun{synthetic.Int(1), synthetic.Int(2)});
    }
    if (auto st = synthetic.Check(); !st.ok()) return st.take_error();
  }

  Statement groups(db_, "SELECT generation, stage_id, pgid, started, boot FROM line_groups");
  while (groups.Row()) {
    out.line_groups.push_back(LineGroup{groups.Int(0), groups.Int(1),
                                        static_cast<int64_t>(groups.Int(2)), groups.Int(3),
                                        groups.Text(4)});
  }
  if (auto st = groups.Check(); !st.ok()) return st.take_error();
  return out;
}

}  // namespace localdeploy
