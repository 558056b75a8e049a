// A command of skiffctl as data: its word, texts, own options and work. The
// root registers every command from this record, so adding a command is one
// New...CMD function and one row in the root's list.
#pragma once

#include <string>
#include <vector>

#include "internal/result/result.h"

namespace cmd {

// An option of a command's own. A text option writes its value into a
// process-wide value of unit vars; a switch (value null, flag set) takes no
// value and sets its flag.
struct Option {
  char short_name;        // 'e' for -e; 0 for a long form only
  std::string long_name;  // "env" for --env
  std::string help;
  std::string* value;
  bool* flag = nullptr;
  bool required = false;  // a command line without it fails the required-option check
};

struct Command;

// The work of a command, started once the command line has passed every
// check. A failing command has already told the user (its "Failed: " line on
// standard output) when it returns; the error it returns only makes the
// process end with status 1.
using RunFunc = result::Status (*)(const Command& command);

struct Command {
  std::string word;
  std::string short_text;  // its line in the root's list of commands
  std::string long_text;   // heads its own help
  std::vector<Option> options;
  RunFunc run = nullptr;
};

}  // namespace cmd
