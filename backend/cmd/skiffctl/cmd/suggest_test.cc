#include "cmd/skiffctl/cmd/suggest.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

std::vector<Command> table() {
  std::vector<Command> commands;
  for (const char* w : {"build", "info", "version", "list", "deploy", "destroy", "stop-deploy"}) {
    commands.push_back(Command{.word = w, .short_text = "", .long_text = "", .options = {}});
  }
  return commands;
}

TEST(Suggestions, AreTheCommandsWithinTwoEdits) {
  struct Case {
    std::string typed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"deplyo", {"deploy"}},             // two substitutions
      {"deploy", {"deploy"}},             // the word itself is its own suggestion
      {"LIST", {"list"}},                 // letter case is not an edit
      {"destoy", {"deploy", "destroy"}},  // sorted; deploy is two edits away too
      {"buld", {"build"}},                // one deletion
      {"versions", {"version"}},          // one insertion
      {"stop", {}},                       // a prefix alone is no suggestion
      {"foo", {}},
      {"", {}},
      {std::string(1000, 'x'), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Suggestions(c.typed, table()), c.want) << c.typed;
}

}  // namespace
}  // namespace cmd
