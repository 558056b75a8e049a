#include "internal/localdeploy/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

extern char** environ;

namespace localdeploy {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a line, and what it started, may take to end after SIGTERM
// before its group is killed.
constexpr auto kTermGrace = 5s;
// How long output of processes that a finished line left behind is still read.
constexpr auto kDrainAfterExit = 2s;
// How often the end of bash, or the cancellation, is looked for when no
// descriptor tells it.
constexpr auto kEndCheck = 50ms;
// How often the group of an ended line is looked at while members remain:
// they are not skiffd's children until their parents end, and no
// descriptor tells their end.
constexpr auto kGroupCheck = 20ms;
// Linux limits one argument of exec to 32 pages.
constexpr std::size_t kMaxScript = 128 * 1024 - 1;

void Stopped(Pipeline& p, std::size_t stage) {
  p.FailStage(stage, "[skiffd] " + p.cancel_reason());
}

// Adds skiffd's own text to the stage's log; when the log cannot be
// written, fails the stage with the reason and returns false.
bool Log(Pipeline& p, std::size_t stage, std::string_view text) {
  if (p.Append(stage, text)) return true;
  p.FailStage(stage, "[skiffd] " + p.LogLost(stage));
  return false;
}

std::string WithNewline(std::string text) {
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

// The lines of the first stage that say what is being published, the same
// in both modes. Values of --var may be credentials: only names are shown.
std::string Prologue(const ServiceJob& job, const RunnerOptions& options, const std::string& dir) {
  const auto shown = [](const std::string& text) { return text.empty() ? "-" : text; };
  std::string out = "[skiffd] build " + job.build_id + " of service " + job.service + " (version " +
                    shown(job.version) + ", runtime " + shown(job.runtime) + ") in env " + job.env +
                    ", project " + shown(job.project) + " (id " + std::to_string(job.project_id) +
                    ")\n";
  out += "[skiffd] work dir: " + dir + "\n";
  out += "[skiffd] SERVICE_NAME=" + job.service + "\n";
  out += "[skiffd] SERVICE_VERSION=" + job.version + "\n";
  out += "[skiffd] PROJ_ENV=" + job.env + "\n";
  out += "[skiffd] PROJ_ID=" + std::to_string(job.project_id) + "\n";
  for (const auto& [name, value] : options.vars) out += "[skiffd] " + name + " set by --var\n";
  for (const auto& [name, value] : job.entries) {
    // The log is shown to whoever follows it and kept on disk: a value
    // named like a secret (the chart credential's password) is not in it.
    const std::string shownValue =
        rules::IsSecretName(name) ? std::string(rules::kRedacted) : value;
    out += WithNewline("[skiffd] entry " + name + "=" + shownValue);
    if (options.exec && !IsShellName(name)) {
      out += "[skiffd] entry " + name + " is not a shell variable name and stays undefined\n";
    }
  }
  return out;
}

void RunPreview(Pipeline& p, const RunnerOptions& options) {
  const ServiceJob& job = p.job();
  const std::size_t n = p.stage_count();
  for (std::size_t i = 0; i < n; ++i) {
    if (p.cancelled()) return Stopped(p, i);
    std::string text = i == 0 ? Prologue(job, options, job.work_dir) : std::string();
    text += job.steps.empty() ? "[preview] no step lines\n"
                              : WithNewline("[preview] would run: " + job.steps[i]);
    if (!Log(p, i, text)) return;
    p.AppendSynthetic(i, options.preview_log_bytes);
    p.CompleteStage(i);
  }
}

// The environment of every line: skiffd's own, then what the remote side
// provides, then --var.
std::vector<std::string> LineEnvironment(const ServiceJob& job, const RunnerOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const std::size_t eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  vars["SERVICE_NAME"] = job.service;
  vars["SERVICE_VERSION"] = job.version;
  vars["PROJ_ENV"] = job.env;
  vars["PROJ_ID"] = std::to_string(job.project_id);
  for (const auto& [name, value] : options.vars) vars[name] = value;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The script of one line: every entry defined first, its value expanded by
// shell rules (an unquoted here-document expands ${...}, $(...) and $((...))
// like a double-quoted word, without any quoting of the value itself), then
// the line.
std::string LineScript(const ServiceJob& job, const std::string& line) {
  std::string end = "SKIFF_ENTRY_END";
  for (bool clash = true; clash;) {
    clash = false;
    for (const auto& [name, value] : job.entries)
      clash = clash || value.find(end) != std::string::npos;
    if (clash) end += "_";
  }
  std::string script;
  for (const auto& [name, value] : job.entries) {
    if (!IsShellName(name)) continue;
    script += "IFS= read -r -d '' " + name + " <<" + end + "\n" + value + "\n" + end + "\n";
    script += name + "=\"${" + name + "%$'\\n'}\"\nexport " + name + "\n";
  }
  script += line;
  script += "\n";
  return script;
}

class CharArgs {
 public:
  explicit CharArgs(const std::vector<std::string>& items) {
    for (const std::string& s : items) ptrs_.push_back(const_cast<char*>(s.c_str()));
    ptrs_.push_back(nullptr);
  }
  char* const* get() { return ptrs_.data(); }

 private:
  std::vector<char*> ptrs_;
};

// skiffd adopts what its lines leave behind (it is their subreaper), so that
// it can tell the live members of a line's group from the dead ones. A
// member that ended still counts for kill(), as a zombie, until whoever
// adopted it reaps it, and the adopter may never do so (an init that does
// not reap, or skiffd itself as a container's first process). Adopted
// processes are reaped here; bash of a running line only by its own Line.
// Every start of a line and every reaping of strays happen under one lock,
// so that no stray reaping takes a line's bash between its start and its
// record.
struct Leaders {
  std::mutex mu;
  std::set<pid_t> running;  // bash of every line not yet reaped
};

Leaders& RunningLeaders() {
  static Leaders leaders;
  return leaders;
}

// Reaps the ended processes skiffd adopted that no Line waits for: members
// of ended groups, and processes that left their line's group.
void ReapStrays() {
  Leaders& leaders = RunningLeaders();
  std::lock_guard<std::mutex> lock(leaders.mu);
  for (;;) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    // A line's bash is reaped by its Line; strays behind it wait for the
    // next line's end.
    if (leaders.running.count(info.si_pid) != 0) return;
    waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

// Whether a process of the group still runs. Ended members skiffd adopted
// are reaped first, so that only live ones (and the rare zombie whose
// parent outside the group still runs) answer.
bool GroupRuns(pid_t group) {
  siginfo_t info{};
  while (waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG) == 0 &&
         info.si_pid != 0) {
    info = siginfo_t{};
  }
  return kill(-group, 0) == 0;
}

// What /proc/PID/stat tells of a process.
struct ProcStat {
  char state = '?';  // 'Z' for a zombie
  pid_t group = 0;
  uint64_t started = 0;  // clock ticks after boot
};

std::optional<ProcStat> ReadStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name, in parentheses, may hold anything: the fields are
  // counted after its last ")". Field 3 is the state, 5 the group, 22 the
  // start time.
  const std::size_t paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t at = paren + 1;
  while (fields.size() < 20) {
    const std::size_t begin = line.find_first_not_of(' ', at);
    if (begin == std::string::npos) return std::nullopt;
    at = line.find(' ', begin);
    fields.push_back(line.substr(begin, at - begin));
  }
  ProcStat out;
  out.state = fields[0].empty() ? '?' : fields[0][0];
  out.group = static_cast<pid_t>(std::strtol(fields[2].c_str(), nullptr, 10));
  out.started = std::strtoull(fields[19].c_str(), nullptr, 10);
  return out;
}

// The id of this boot of the machine: start times count from it.
const std::string& BootId() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(in, text);
    return text;
  }();
  return id;
}

// The live processes of a group, found in /proc, since a group left by
// another process is no child of skiffd's.
std::vector<pid_t> GroupMembers(pid_t group, uint64_t started_after) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    const auto st = ReadStat(pid);
    if (st && st->group == group && st->state != 'Z' && st->state != 'X' &&
        st->started >= started_after) {
      out.push_back(pid);
    }
  }
  return out;
}

// Whether the group of a line that an earlier skiffd recorded is still that
// line's: its first process, a zombie or not, is the one recorded, or, once
// that was reaped, the group's remaining members started after it. (The
// number of a group is not given to a new process while a member of the
// group lives.)
bool StillTheLine(const LineGroup& g) {
  if (g.pgid <= 1 || g.boot.empty() || g.boot != BootId()) return false;
  const auto leader = ReadStat(static_cast<pid_t>(g.pgid));
  if (leader) return leader->started == g.started;
  return !GroupMembers(static_cast<pid_t>(g.pgid), g.started).empty();
}

// A descriptor that turns readable when the process ends (Linux 5.3 and
// later), or -1.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// One step line: bash in a process group of its own (so that ending the
// line ends everything it started), the pipe of its standard output and
// error, the descriptor that says bash ended, and the deadlines of its end.
// It waits on its descriptors alone, woken by output, by the end of bash and
// by the pipeline's cancellation. However the line ends, by itself or
// stopped, its group then gets SIGTERM, and SIGKILL when something still
// runs after the grace period: a line leaves nothing behind, neither a
// background server nor a process that ignores SIGTERM.
class Line {
 public:
  // Starts bash with the default signal set, whatever skiffd blocks or
  // ignores.
  static result::Result<std::unique_ptr<Line>> Start(const std::string& script, const fs::path& dir,
                                                     const std::vector<std::string>& env);
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Copies the line's output into the stage as it comes until the line and
  // its group have ended. Returns the wait status of bash, or nothing when
  // the pipeline was stopped first.
  std::optional<int> Follow(Pipeline& p, std::size_t stage);
  // Why the line was ended because its output could not be kept; empty when
  // it was not.
  const std::string& lost() const { return lost_; }
  // The group as the store keeps it while the line runs.
  LineGroup group() const { return LineGroup{0, 0, pid_, started_, BootId()}; }

 private:
  // Where the group stands: untouched while bash runs, then SIGTERM and its
  // grace period, then SIGKILL; over once bash is reaped and nothing of the
  // group runs (or it was killed).
  enum class Group { kRunning, kTerminated, kKilled, kOver };

  Line(pid_t pid, int out, int exit_fd)
      : pid_(pid),
        started_(ReadStat(pid).value_or(ProcStat{}).started),
        out_(out),
        exit_fd_(exit_fd) {}
  void readOutput(Pipeline& p, std::size_t stage, Clock::time_point now);
  void reapIfEnded(Clock::time_point now);
  void terminate(Clock::time_point now);
  void settleGroup(Pipeline& p, std::size_t stage, Clock::time_point now);
  bool finished(Clock::time_point now) const;
  // How long to wait for a descriptor before a deadline or a check is due;
  // -1 for as long as it takes.
  int timeoutMs(Clock::time_point now, bool cancel_wakes) const;

  const pid_t pid_;  // bash, and the id of its group
  // When bash started. Read before bash is reaped: until then its pid stays
  // its own, zombie or not.
  const uint64_t started_;
  int out_;  // -1 once it reached its end
  const int exit_fd_;
  std::optional<int> status_;  // set when bash is reaped
  Clock::time_point ended_at_;
  Group group_ = Group::kRunning;
  Clock::time_point term_at_;
  bool stopped_ = false;
  std::string lost_;
};

result::Result<std::unique_ptr<Line>> Line::Start(const std::string& script, const fs::path& dir,
                                                  const std::vector<std::string>& env) {
  static std::once_flag adopt;
  std::call_once(adopt, [] { prctl(PR_SET_CHILD_SUBREAPER, 1); });
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result::Fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);

  const std::vector<std::string> argv = {"bash", "--noprofile", "--norc", "-c", script};
  CharArgs args(argv);
  CharArgs envp(env);
  pid_t pid = -1;
  int rc = 0;
  {
    Leaders& leaders = RunningLeaders();
    std::lock_guard<std::mutex> lock(leaders.mu);
    rc = posix_spawnp(&pid, "bash", &actions, &attr, args.get(), envp.get());
    if (rc == 0) leaders.running.insert(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return result::Fail("cannot start bash in " + dir.string() + ": " + std::strerror(rc));
  }
  // Without a pidfd (an older kernel, a filter that refuses the call) the
  // end of bash is looked for now and then instead.
  return std::unique_ptr<Line>(new Line(pid, fds[0], OpenPidfd(pid)));
}

Line::~Line() {
  if (!status_) {
    // Only when following failed half-way: nothing of the line may stay.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  {
    Leaders& leaders = RunningLeaders();
    std::lock_guard<std::mutex> lock(leaders.mu);
    leaders.running.erase(pid_);
  }
  if (out_ >= 0) close(out_);
  if (exit_fd_ >= 0) close(exit_fd_);
  ReapStrays();
}

void Line::readOutput(Pipeline& p, std::size_t stage, Clock::time_point now) {
  char buf[64 * 1024];
  const ssize_t n = read(out_, buf, sizeof buf);
  if (n > 0) {
    // Output that cannot be kept ends the line; what it prints meanwhile is
    // read and dropped, so that nothing of it blocks on a full pipe.
    if (!p.Append(stage, std::string_view(buf, static_cast<std::size_t>(n))) && lost_.empty()) {
      lost_ = p.LogLost(stage);
      terminate(now);
    }
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close(out_);
    out_ = -1;
  }
}

void Line::terminate(Clock::time_point now) {
  if (group_ != Group::kRunning) return;
  kill(-pid_, SIGTERM);
  group_ = Group::kTerminated;
  term_at_ = now;
}

void Line::reapIfEnded(Clock::time_point now) {
  // Peeked at before reaping: while bash is a zombie its pid, which names
  // the group, cannot be reused. Later, the group's live members keep the
  // number taken.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid_) {
    return;
  }
  terminate(now);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = status;
  ended_at_ = now;
}

void Line::settleGroup(Pipeline& p, std::size_t stage, Clock::time_point now) {
  if (group_ == Group::kTerminated) {
    if (status_ && !GroupRuns(pid_)) {
      group_ = Group::kOver;
    } else if (now - term_at_ > kTermGrace) {
      kill(-pid_, SIGKILL);
      group_ = Group::kKilled;
      p.Append(stage, "[skiffd] processes of the line outlived SIGTERM by " +
                          std::to_string(std::chrono::seconds(kTermGrace).count()) +
                          " s and were killed\n");
    }
  } else if (group_ == Group::kKilled && status_) {
    group_ = Group::kOver;
  }
}

bool Line::finished(Clock::time_point now) const {
  // Output of processes that left the group does not keep the stage open.
  return group_ == Group::kOver && (out_ < 0 || now - ended_at_ > kDrainAfterExit);
}

int Line::timeoutMs(Clock::time_point now, bool cancel_wakes) const {
  std::optional<Clock::duration> wait;
  const auto at_most = [&](Clock::duration d) {
    if (!wait || d < *wait) wait = d;
  };
  if (!status_ && exit_fd_ < 0) at_most(kEndCheck);
  if (!status_ && !stopped_ && !cancel_wakes) at_most(kEndCheck);
  if (group_ == Group::kTerminated) {
    at_most(term_at_ + kTermGrace - now);
    // The group's other members are not watched by any descriptor.
    if (status_) at_most(kGroupCheck);
  }
  if (group_ == Group::kOver && out_ >= 0) at_most(ended_at_ + kDrainAfterExit - now);
  if (!wait) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60'000));
}

std::optional<int> Line::Follow(Pipeline& p, std::size_t stage) {
  const int cancel_fd = p.CancelFd();
  for (Clock::time_point now = Clock::now(); !finished(now); now = Clock::now()) {
    pollfd fds[] = {
        {out_, POLLIN, 0},
        {status_ ? -1 : exit_fd_, POLLIN, 0},
        {status_ || stopped_ ? -1 : cancel_fd, POLLIN, 0},
    };
    if (poll(fds, std::size(fds), timeoutMs(now, cancel_fd >= 0)) < 0 && errno != EINTR) {
      // Out of memory for the moment: the deadlines still hold, the
      // descriptors are looked at again shortly.
      std::this_thread::sleep_for(kEndCheck);
    }
    now = Clock::now();
    if (fds[0].revents != 0) readOutput(p, stage, now);
    if (!status_) reapIfEnded(now);
    if (!status_ && !stopped_ && p.cancelled()) {
      stopped_ = true;
      terminate(now);
    }
    settleGroup(p, stage, now);
  }
  if (stopped_) return std::nullopt;
  return status_;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

void RunExec(Pipeline& p, const RunnerOptions& options) {
  const ServiceJob& job = p.job();
  auto dir = WorkDirUnder(options.root, job.work_dir);
  if (!dir.ok()) return p.FailStage(0, "[skiffd] " + dir.error());
  if (!Log(p, 0, Prologue(job, options, dir->string()))) return;
  if (job.steps.empty()) {
    if (Log(p, 0, "[skiffd] no step lines\n")) p.CompleteStage(0);
    return;
  }
  const std::vector<std::string> env = LineEnvironment(job, options);
  for (std::size_t i = 0; i < job.steps.size(); ++i) {
    if (p.cancelled()) return Stopped(p, i);
    if (!Log(p, i, WithNewline("$ " + job.steps[i]))) return;
    const std::string script = LineScript(job, job.steps[i]);
    if (script.size() > kMaxScript) {
      return p.FailStage(i, "[skiffd] the step line and its entries exceed " +
                                std::to_string(kMaxScript) + " bytes");
    }
    auto line = Line::Start(script, *dir, env);
    if (!line.ok()) return p.FailStage(i, "[skiffd] " + line.error());
    // A start time that could not be read would tell nothing.
    if ((*line)->group().started != 0) p.SaveLineGroup(i, (*line)->group());
    const std::optional<int> status = (*line)->Follow(p, i);
    p.ForgetLineGroup();
    if (!(*line)->lost().empty()) {
      return p.FailStage(i, "[skiffd] " + (*line)->lost() + "; the line was ended");
    }
    if (!status) return Stopped(p, i);
    if (*status != 0) return p.FailStage(i, "[skiffd] step failed: " + ExitText(*status));
    p.CompleteStage(i);
  }
}

}  // namespace

result::Result<fs::path> WorkDirUnder(const fs::path& root, const std::string& work_dir) {
  const fs::path wanted = (root / fs::path(work_dir)).lexically_normal();
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(wanted, ec);
  const fs::path& checked = ec ? wanted : real;
  const fs::path rel = checked.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") {
    return result::Fail("work dir \"" + work_dir + "\" is outside the root " + root.string());
  }
  return checked;
}

std::map<uint64_t, std::string> EndLeftLines(const std::vector<LineGroup>& groups) {
  std::vector<std::pair<const LineGroup*, std::size_t>> left;  // and how many processes
  for (const LineGroup& g : groups) {
    const std::size_t count =
        StillTheLine(g) ? GroupMembers(static_cast<pid_t>(g.pgid), g.started).size() : 0;
    if (count == 0) continue;
    left.emplace_back(&g, count);
    kill(-static_cast<pid_t>(g.pgid), SIGTERM);
  }
  const auto runs = [](const LineGroup& g) {
    return !GroupMembers(static_cast<pid_t>(g.pgid), g.started).empty();
  };
  const auto any_runs = [&] {
    return std::any_of(left.begin(), left.end(), [&](const auto& l) { return runs(*l.first); });
  };
  for (const auto until = Clock::now() + kTermGrace; Clock::now() < until && any_runs();) {
    std::this_thread::sleep_for(kEndCheck);
  }
  std::map<uint64_t, std::string> out;
  for (const auto& [g, count] : left) {
    const bool killed = runs(*g);
    if (killed) kill(-static_cast<pid_t>(g->pgid), SIGKILL);
    const bool one = count == 1;
    out[g->stage_id] =
        "[skiffd] " + std::to_string(count) + (one ? " process" : " processes") +
        " of this line ran on after skiffd stopped: " +
        (killed ? std::string("killed after ") + (one ? "it" : "they") + " outlived SIGTERM by " +
                      std::to_string(std::chrono::seconds(kTermGrace).count()) + " s"
                : std::string("ended by SIGTERM")) +
        "\n";
  }
  return out;
}

void RunPipeline(Pipeline& pipeline, const RunnerOptions& options) {
  if (pipeline.cancelled()) return Stopped(pipeline, 0);
  pipeline.MarkPublishing();
  if (options.exec) {
    RunExec(pipeline, options);
  } else {
    RunPreview(pipeline, options);
  }
}

}  // namespace localdeploy
