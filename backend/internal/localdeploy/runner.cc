#include "internal/localdeploy/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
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
// Linux limits one argument of exec to 32 pages.
constexpr std::size_t kMaxScript = 128 * 1024 - 1;

void Stopped(Pipeline& p, std::size_t stage) {
  p.FailStage(stage, "[skiffd] " + p.cancel_reason());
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
    out += WithNewline("[skiffd] entry " + name + "=" + value);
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
    p.Append(i, text);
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

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts bash in a process group of its own (so that stopping a line ends
// everything it started), with standard output and error on one pipe and
// the default signal set, whatever skiffd blocks or ignores.
result::Result<Child> SpawnLine(const std::string& script, const fs::path& dir,
                                const std::vector<std::string>& env) {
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
  const int rc = posix_spawnp(&pid, "bash", &actions, &attr, args.get(), envp.get());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return result::Fail("cannot start bash in " + dir.string() + ": " + std::strerror(rc));
  }
  return Child{pid, fds[0]};
}

// Whether a process of the group still runs. Members that ended but are
// not reaped yet (they went to whoever adopts orphans) do not count.
bool GroupRuns(pid_t group) {
  if (kill(-group, 0) != 0) return false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold anything but ')'.
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(text.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
        pgrp == group && state != 'Z') {
      return true;
    }
  }
  return false;
}

// Copies the line's output into the stage as it comes and waits for the
// line to end. However it ends, by itself or cancelled, its process group
// then gets SIGTERM, and SIGKILL when something still runs after the grace
// period: a line leaves nothing behind, neither a background server nor a
// process that ignores SIGTERM. Returns the wait status, or nothing when
// the line was stopped.
std::optional<int> FollowLine(Pipeline& p, std::size_t stage, const Child& child) {
  std::string buf(64 * 1024, '\0');
  const pid_t group = child.pid;
  bool eof = false;
  bool exited = false;
  bool stopped = false;
  bool killed = false;
  bool group_over = false;
  int status = 0;
  Clock::time_point exited_at;
  std::optional<Clock::time_point> term_at;
  const auto terminate = [&] {
    if (term_at) return;
    kill(-group, SIGTERM);
    term_at = Clock::now();
  };
  for (;;) {
    if (!eof) {
      pollfd pfd{child.out, POLLIN, 0};
      if (poll(&pfd, 1, 100) > 0) {
        const ssize_t n = read(child.out, buf.data(), buf.size());
        if (n > 0) {
          p.Append(stage, std::string_view(buf.data(), static_cast<std::size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          eof = true;
        }
      }
    } else {
      std::this_thread::sleep_for(50ms);
    }
    if (!exited) {
      // Peeked at before reaping: while bash is a zombie its pid, which
      // names the group, cannot be reused. Later, the group's live members
      // keep the number taken.
      siginfo_t info{};
      if (waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child.pid) {
        terminate();
        waitpid(child.pid, &status, 0);
        exited = true;
        exited_at = Clock::now();
      }
    }
    if (!exited && p.cancelled()) {
      stopped = true;
      terminate();
    }
    if (term_at && !group_over) {
      if (exited && (killed || !GroupRuns(group))) {
        group_over = true;
      } else if (!killed && Clock::now() - *term_at > kTermGrace) {
        kill(-group, SIGKILL);
        killed = true;
        p.Append(stage, "[skiffd] processes of the line outlived SIGTERM by " +
                            std::to_string(std::chrono::seconds(kTermGrace).count()) +
                            " s and were killed\n");
      }
    }
    // Output of processes that left the group does not keep the stage open.
    if (exited && group_over && (eof || Clock::now() - exited_at > kDrainAfterExit)) break;
  }
  close(child.out);
  if (stopped) return std::nullopt;
  return status;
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
  p.Append(0, Prologue(job, options, dir->string()));
  if (job.steps.empty()) {
    p.Append(0, "[skiffd] no step lines\n");
    return p.CompleteStage(0);
  }
  const std::vector<std::string> env = LineEnvironment(job, options);
  for (std::size_t i = 0; i < job.steps.size(); ++i) {
    if (p.cancelled()) return Stopped(p, i);
    p.Append(i, WithNewline("$ " + job.steps[i]));
    const std::string script = LineScript(job, job.steps[i]);
    if (script.size() > kMaxScript) {
      return p.FailStage(i, "[skiffd] the step line and its entries exceed " +
                                std::to_string(kMaxScript) + " bytes");
    }
    auto child = SpawnLine(script, *dir, env);
    if (!child.ok()) return p.FailStage(i, "[skiffd] " + child.error());
    const std::optional<int> status = FollowLine(p, i, *child);
    if (!status) return Stopped(p, i);
    if (*status != 0) return p.FailStage(i, "[skiffd] step failed: " + ExitText(*status));
    p.CompleteStage(i);
  }
}

}  // namespace

bool IsShellName(std::string_view name) {
  if (name.empty()) return false;
  const auto alpha = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (!alpha(name[0])) return false;
  for (char c : name) {
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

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
