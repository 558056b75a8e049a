// skiffctl-complete: the shells' helper for skiffctl, and the build's maker
// of the completion scripts and the manual page.
//
//   skiffctl-complete envs FILE              environments of FILE, one a line
//   skiffctl-complete services FILE [ENV]    services of ENV (all when empty)
//   skiffctl-complete script bash|zsh|fish   the completion script
//   skiffctl-complete man TEMPLATE           TEMPLATE with @COMMANDS@ and
//                                            @OPTIONS@ lines and @VERSION@
//                                            filled in
//
// While a user types, a configuration that cannot be read completes to
// nothing: no message, status 1.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cmd/skiffctl/cmd/root.h"
#include "cmd/skiffctl/completion/scripts.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"
#include "internal/version/version.h"

namespace {

int usage() {
  std::fputs(
      "usage: skiffctl-complete envs FILE | services FILE [ENV] | script bash|zsh|fish | "
      "man TEMPLATE\n",
      stderr);
  return 2;
}

int names(const std::string& file, const std::string* env) {
  auto conf = filereader::ReadDeployConf(file);
  if (!conf.ok()) return 1;
  std::set<std::string> seen;
  std::string out;
  auto add = [&](const std::string& name) {
    if (seen.insert(name).second) out += name + "\n";
  };
  for (const auto& [env_name, environment] : conf->Environments) {
    if (env == nullptr) {
      add(env_name);
      continue;
    }
    if (!env->empty() && *env != env_name) continue;
    for (const auto& service : environment.Services) add(service.first);
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

int man(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "skiffctl-complete: cannot read %s\n", path.c_str());
    return 1;
  }
  const auto root = cmd::NewRootCMD();  // the table the context points into
  const auto ctx = root->Describe();
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line == "@COMMANDS@") {
      out += completion::ManCommands(ctx);
    } else if (line == "@OPTIONS@") {
      out += completion::ManOptions(ctx);
    } else {
      for (std::size_t at; (at = line.find("@VERSION@")) != std::string::npos;) {
        line.replace(at, 9, version::kVersion);
      }
      out += line + "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "envs") return names(args[1], nullptr);
  if ((args.size() == 2 || args.size() == 3) && args[0] == "services") {
    const std::string env = args.size() == 3 ? args[2] : "";
    return names(args[1], &env);
  }
  if (args.size() == 2 && args[0] == "script") {
    const auto root = cmd::NewRootCMD();
    const std::string script = completion::Script(root->Describe(), args[1]);
    if (script.empty()) return usage();
    std::fputs(script.c_str(), stdout);
    return 0;
  }
  if (args.size() == 2 && args[0] == "man") return man(args[1]);
  return usage();
}
