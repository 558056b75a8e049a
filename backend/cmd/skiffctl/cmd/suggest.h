// Close command words for a word that names no command, so that a typing
// slip ("deplyo") is answered with the word that was meant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/skiffctl/cmd/command.h"

namespace cmd {

// The words of the commands within two edits (insertion, deletion or
// substitution of one letter, letter case ignored) of typed, sorted.
std::vector<std::string> Suggestions(std::string_view typed, const std::vector<Command>& commands);

}  // namespace cmd
