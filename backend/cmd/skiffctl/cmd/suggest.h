// Close command words for a word that names no command, so that a typing
// slip ("deplyo") is answered with the word that was meant, and the commands
// a shortened word ("stop") stands for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/skiffctl/cmd/command.h"

namespace cmd {

// The words of the commands within two edits (insertion, deletion or
// substitution of one letter, letter case ignored) of typed, sorted.
std::vector<std::string> Suggestions(std::string_view typed, const std::vector<Command>& commands);

// The words of the commands that start with typed (letter case counts, as it
// does for a whole word), sorted; none for an empty word. One word: typed
// stands for that command; more: typed is ambiguous, and these are what it
// may have meant.
std::vector<std::string> PrefixMatches(std::string_view typed,
                                       const std::vector<Command>& commands);

}  // namespace cmd
