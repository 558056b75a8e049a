#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <string>

#include "cmd/skiffctl/cmd/destroy/destroy.h"
#include "cmd/skiffctl/external/api.h"
#include "cmd/skiffctl/internal/filereader/filereader.h"
#include "cmd/skiffctl/internal/vars/vars.h"
#include "cmd/skiffctl/utils/console/console.h"

namespace cmd::destroy {
namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The services destroy is about to remove, as far as this side knows them.
// The Deploy service removes everything the environment holds and has no
// question to list it first; the configuration's services of the
// environment are what was deployed from here, and reading them sends
// nothing. The configuration is not needed otherwise, so a file that cannot
// be read only leaves the services unnamed.
std::string ServicesLine() {
  auto conf = filereader::ReadDeployConf(vars::DeployConf);
  if (!conf.ok()) return "skiffctl: its services cannot be named: " + conf.error() + "\n";
  const models::Environment* env = conf->Environments.find(vars::Env);
  if (env == nullptr) {
    return "skiffctl: " + vars::DeployConf + " names no environment " + Quoted(vars::Env) + "\n";
  }
  std::string names;
  for (const auto& [name, service] : env->Services) names += (names.empty() ? "" : ", ") + name;
  if (names.empty()) return "skiffctl: " + vars::DeployConf + " names no service in it\n";
  return "skiffctl: its services in " + vars::DeployConf + ": " + names + "\n";
}

bool IsYes(std::string answer) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  answer.erase(answer.begin(), std::find_if_not(answer.begin(), answer.end(), blank));
  answer.erase(std::find_if_not(answer.rbegin(), answer.rend(), blank).base(), answer.end());
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return answer == "y" || answer == "yes";
}

// Asks on standard error and reads the answer from the terminal. Only a
// person at a terminal is asked: a script, or a pipe on standard input,
// destroys as it always did, and --yes skips the question.
bool Confirmed() {
  if (vars::Yes || isatty(STDIN_FILENO) == 0) return true;
  console::WriteErr("skiffctl: destroy removes everything environment " + Quoted(vars::Env) +
                    " of workspace " + Quoted(vars::Workspace) + " has deployed\n" +
                    ServicesLine() + "Destroy environment " + Quoted(vars::Env) + "? [y/N] ");
  std::string answer;
  if (!std::getline(std::cin, answer)) console::WriteErr("\n");
  return IsYes(answer);
}

}  // namespace

result::Status RunDestroy(const Command& /*command*/) {
  if (!Confirmed()) {
    console::WriteErr("skiffctl: destroy cancelled: nothing was sent\n");
    return result::Fail("destroy cancelled");
  }
  external::API& api = external::New(vars::UserID, vars::Cookie, vars::Workspace);
  result::Status status =
      api.DestroyPublish(external::Context::Background(), vars::Env, std::chrono::seconds(30));
  if (!status.ok()) {
    console::WriteOut("destroy publish error. err: " + status.error() + "\n");
    console::ErrorFailed(status.error());
    return status;
  }
  console::WriteOut("destroy publish success.\n");
  return {};
}

}  // namespace cmd::destroy
