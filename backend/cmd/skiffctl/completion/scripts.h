// Shell completion scripts and the manual page's lists of skiffctl, made from
// the command table the parser and the help are made from, so none of them
// can offer a command or an option the parser does not take.
#pragma once

#include <string>

#include "cmd/skiffctl/cmd/help.h"

namespace completion {

// The completion script for "bash", "zsh" or "fish"; empty for another shell.
// The scripts complete -e from the environments and -s from the services of
// the configuration file on the line (-f, default deploy.yml) through
// skiffctl-complete, looked up beside skiffctl as ../libexec/skiffctl/.
std::string Script(const cmd::HelpContext& ctx, const std::string& shell);

// The manual page's COMMANDS and OPTIONS sections, in roff.
std::string ManCommands(const cmd::HelpContext& ctx);
std::string ManOptions(const cmd::HelpContext& ctx);

}  // namespace completion
