// The completion scripts and the manual page against the command table they
// are made from: every command and every option of the table is offered, so
// a command added to the table cannot be forgotten by a shell.
#include "cmd/skiffctl/completion/scripts.h"

#include <gtest/gtest.h>

#include "cmd/skiffctl/cmd/root.h"

namespace completion {
namespace {

TEST(CompletionScripts, OfferEveryCommandAndOptionOfTheTable) {
  const auto root = cmd::NewRootCMD();
  const cmd::HelpContext ctx = root->Describe();
  std::vector<std::string> words;  // what each text must name
  for (const cmd::Command& c : *ctx.commands) {
    words.push_back(c.word);
    for (const cmd::Option& o : c.options) words.push_back("-" + o.long_name);
  }
  for (const auto* list : {&ctx.globals, &ctx.root_only}) {
    for (const cmd::HelpOption& o : *list) words.push_back("-" + o.long_name);
  }
  const std::pair<std::string, std::string> texts[] = {
      {"bash", Script(ctx, "bash")},
      {"zsh", Script(ctx, "zsh")},
      {"fish", Script(ctx, "fish")},
      {"man", ManCommands(ctx) + ManOptions(ctx)},
  };
  for (const auto& [name, text] : texts) {
    ASSERT_FALSE(text.empty()) << name;
    for (std::string word : words) {
      // fish names a long option without its dashes; roff escapes them.
      if (name == "fish" && word.starts_with("-")) word = "-l " + word.substr(1);
      if (name == "man") {
        for (std::size_t at = 0; (at = word.find('-', at)) != std::string::npos; at += 2) {
          word.insert(at, "\\");
        }
      }
      EXPECT_NE(text.find(word), std::string::npos) << name << " lacks " << word;
    }
  }
  EXPECT_EQ(Script(ctx, "tcsh"), "");
}

}  // namespace
}  // namespace completion
