// skiffctl-complete: the shells' helper for skiffctl, and the build's maker
// of the completion scripts and the manual pages.
//
//   skiffctl-complete envs FILE                     environments of FILE, one a line
//   skiffctl-complete services FILE [ENV]           services of ENV (all when empty)
//   skiffctl-complete jobs FILE [ENV [SERVICES]]    jobs of those services (SERVICES
//                                                   comma-separated, all when empty)
//   skiffctl-complete script bash|zsh|fish          the completion script
//   skiffctl-complete man TEMPLATE [EXAMPLE]        TEMPLATE with its lists,
//                                                   @VERSION@ and the file
//                                                   EXAMPLE filled in
//
// While a user types, a configuration that cannot be read completes to
// nothing: no message, status 1.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/skiffctl/cmd/root.h"
#include "cmd/skiffctl/completion/scripts.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"

namespace {

int usage() {
  std::fputs(
      "usage: skiffctl-complete envs FILE | services FILE [ENV] | jobs FILE [ENV [SERVICES]] | "
      "script bash|zsh|fish | man TEMPLATE [EXAMPLE]\n",
      stderr);
  return 2;
}

enum class Names { kEnvs, kServices, kJobs };

// An empty filter takes everything; SERVICES is the comma-separated list of -s.
bool selected(const std::string& filter, const std::string& name, bool list = false) {
  if (filter.empty()) return true;
  if (!list) return filter == name;
  return ("," + filter + ",").find("," + name + ",") != std::string::npos;
}

// The names of one level, each once, in the order the file first gives them.
int names(Names level, const std::vector<std::string>& args) {
  auto conf = filereader::ReadDeployConf(args[0]);
  if (!conf.ok()) return 1;
  const std::string env = args.size() > 1 ? args[1] : "";
  const std::string services = args.size() > 2 ? args[2] : "";
  std::set<std::string> seen;
  std::string out;
  auto add = [&](const std::string& name) {
    if (seen.insert(name).second) out += name + "\n";
  };
  for (const auto& [env_name, environment] : conf->Environments) {
    if (level == Names::kEnvs) {
      add(env_name);
      continue;
    }
    if (!selected(env, env_name)) continue;
    for (const auto& [service_name, service] : environment.Services) {
      if (level == Names::kServices) {
        add(service_name);
      } else if (selected(services, service_name, true)) {
        for (const auto& job : service.Jobs) add(job.first);
      }
    }
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

bool slurp(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "skiffctl-complete: cannot read %s\n", path.c_str());
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

int man(const std::vector<std::string>& paths) {
  std::string page, example;
  if (!slurp(paths[0], page) || (paths.size() > 1 && !slurp(paths[1], example))) return 1;
  const auto root = cmd::NewRootCMD();  // the table the context points into
  std::fputs(completion::ManPage(page, root->Describe(), example).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::size_t n = args.size();
  const std::vector<std::string> rest(args.begin() + (n > 0 ? 1 : 0), args.end());
  if (n == 2 && args[0] == "envs") return names(Names::kEnvs, rest);
  if ((n == 2 || n == 3) && args[0] == "services") return names(Names::kServices, rest);
  if (n >= 2 && n <= 4 && args[0] == "jobs") return names(Names::kJobs, rest);
  if (n == 2 && args[0] == "script") {
    const auto root = cmd::NewRootCMD();
    const std::string script = completion::Script(root->Describe(), args[1]);
    if (script.empty()) return usage();
    std::fputs(script.c_str(), stdout);
    return 0;
  }
  if ((n == 2 || n == 3) && args[0] == "man") return man(rest);
  return usage();
}
