// Runs a built program with its standard input on a pseudo-terminal, as a
// person at a terminal runs it: what the program does only for a person
// (asking before it acts) shows there and nowhere else. Standard output and
// standard error stay pipes, read whole, so their bytes can be compared.
#pragma once

#include "support/process.h"

namespace testsupport {

// Runs spawn to its end. spawn.input is what the person types; an end of
// input (Ctrl-D) follows it, so a program that reads more than was typed
// sees the end instead of waiting. The child is killed when spawn.limit passes.
result::Result<Outcome> RunTyping(const Spawn& spawn);

}  // namespace testsupport
