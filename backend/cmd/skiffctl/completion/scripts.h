// Shell completion scripts and the manual pages' lists of skiffctl, made from
// the command table the parser and the help are made from, so none of them
// can offer a command or an option the parser does not take, and from the
// table of the built-in actions, so the format's page names every action.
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

// The built-in actions of the configuration format's page, from the actions'
// own table: one .SS per action, then one .TP entry per `with` key, marked
// (required) or (optional).
std::string ManActions();

// A manual page's template with its @COMMANDS@, @OPTIONS@ and @ACTIONS@
// lines replaced by those lists, an @EXAMPLE@ line by the lines of example
// (a file shown as it is, for a no-fill block, without its leading comment)
// and every @VERSION@ by the version.
std::string ManPage(const std::string& page, const cmd::HelpContext& ctx,
                    const std::string& example = "");

}  // namespace completion
