// The root command of skiffctl: the global options every command inherits,
// the commands, and the checks a command line passes before a command
// runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/skiffctl/cmd/help.h"
#include "internal/result/result.h"

namespace cmd {

class Root {
 public:
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // Runs one command line (the process arguments without the program name):
  // prints help, or checks the line and runs the chosen command. Every failure
  // has been reported to the user when this returns; the error only tells the
  // entry point to end with status 1.
  result::Status Execute(std::vector<std::string> args);

  // The command table and the options, as the help shows them: the source
  // of the shell completions and of the manual page's lists. It points into
  // this root, which must outlive it.
  HelpContext Describe() const;

 private:
  struct State;
  friend std::unique_ptr<Root> NewRootCMD();
  explicit Root(std::unique_ptr<State> state);

  std::unique_ptr<State> s_;
};

// Builds the root command. It sets the option values of unit vars to their
// defaults, so it is meant to be called once per process.
std::unique_ptr<Root> NewRootCMD();

}  // namespace cmd
