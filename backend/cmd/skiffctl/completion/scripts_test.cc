// The completion scripts and the manual pages against the tables they are
// made from: every command and every option of the table is offered, so a
// command added to the table cannot be forgotten by a shell, and the format's
// page documents exactly the keys the reader knows and the actions' keys.
#include "cmd/skiffctl/completion/scripts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "cmd/skiffctl/actions/steps.h"
#include "cmd/skiffctl/cmd/root.h"
#include "cmd/skiffctl/models/keys.h"
#include "internal/textcase/textcase.h"

namespace completion {
namespace {

namespace keys = models::keys;

// One .TP entry of a page: its name (the first word of the line after .TP,
// given as ".B name" or ".BR name ...") and the rest of that line.
struct Entry {
  std::string name;
  std::string rest;
  bool operator==(const Entry&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << e.name << e.rest;
  }
};

std::string unroff(std::string s) {
  for (std::size_t at; (at = s.find("\\-")) != std::string::npos;) s.erase(at, 1);
  for (std::size_t at; (at = s.find("\\&")) != std::string::npos;) s.erase(at, 2);
  return s;
}

// The entries of the .SH section of a page, by the .SS they stand under
// (every .SS, with entries or none).
std::map<std::string, std::vector<Entry>> entries(const std::string& page,
                                                  const std::string& section) {
  std::map<std::string, std::vector<Entry>> out;
  std::istringstream in(page);
  bool inside = false;
  std::string sub;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH ")) inside = line == ".SH " + section;
    if (!inside) continue;
    if (line.starts_with(".SS ")) out[sub = unroff(line.substr(4))];
    if (line != ".TP" || !std::getline(in, line)) continue;
    for (const char* macro : {".B ", ".BR "}) {
      if (!line.starts_with(macro)) continue;
      line = unroff(line.substr(std::string_view(macro).size()));
      const std::size_t end = std::min(line.find(' '), line.size());
      out[sub].push_back({line.substr(0, end), line.substr(end)});
    }
  }
  return out;
}

TEST(FormatPage, DocumentsEveryKeyAndActionOfTheTablesAndNoOther) {
  std::ifstream in(SKIFF_SOURCE_DIR "/docs/deploy.yml.5.in");
  ASSERT_TRUE(in);
  std::ostringstream text;
  text << in.rdbuf();
  const auto root = cmd::NewRootCMD();
  const std::string page = ManPage(text.str(), root->Describe());

  std::map<std::string, std::vector<Entry>> want_keys;
  for (const keys::Level& level : keys::kLevels) {
    auto& list = want_keys["Keys of " + std::string(level.where)];
    for (const keys::Key& key : level.keys) list.push_back({std::string(key.name), ""});
  }
  auto got_keys = entries(page, "KEYS");
  for (auto& [level, list] : got_keys) {
    for (Entry& e : list) {
      // The page spells keys as files do (isDev); the reader folds them,
      // except in a step, whose keys it reads only as spelled.
      if (level != "Keys of a step") e.name = textcase::ToLower(e.name);
      EXPECT_EQ(e.rest, "") << e.name;
      e.rest = "";
    }
  }
  EXPECT_EQ(got_keys, want_keys);

  std::map<std::string, std::vector<Entry>> want_actions;
  for (const actions::ActionInfo& action : actions::BuiltInActions()) {
    auto& list = want_actions[std::string(action.name)];
    for (const actions::ActionArgument& arg : action.with) {
      list.push_back(
          {std::string(arg.key), arg.required ? " \" (required)\"" : " \" (optional)\""});
    }
  }
  EXPECT_EQ(entries(page, "ACTIONS"), want_actions);
}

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
