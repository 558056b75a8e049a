// Help and usage texts of skiffctl, made from the same records the parser is
// set up from, so a text can never promise an option the parser does not take.
#pragma once

#include <string>
#include <vector>

#include "cmd/skiffctl/cmd/command.h"

namespace cmd {

// One option line: "-f, --file <text>" and its help text.
struct HelpOption {
  char short_name;
  std::string long_name;
  std::string value_name;  // empty for a switch such as --help
  std::string help;
};

struct HelpContext {
  std::string root_word;
  std::string root_long_text;
  std::vector<HelpOption> globals;  // inherited by every command
  const std::vector<Command>* commands;
  std::vector<HelpOption> root_only = {};  // taken before any command word only
  // Shown in the root's full help only: command lines with what they do,
  // and the environment variables with what they choose.
  std::vector<std::pair<std::string, std::string>> examples = {};
  std::vector<std::pair<std::string, std::string>> environment = {};
};

// The usage text of a command (nullptr: the root), ending in a line end.
std::string UsageText(const HelpContext& ctx, const Command* command);

// The full help: the long description, an empty line, the usage text.
std::string HelpText(const HelpContext& ctx, const Command* command);

}  // namespace cmd
