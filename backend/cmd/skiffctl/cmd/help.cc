/*
 * Builds the usage and help texts as plain strings; printing them is left to the caller. UsageText
 * turns commands or options into rows of a Table, which measures its left column over all sections
 * before it renders the first. HelpText puts the long description in front of that text and, for
 * the root alone, adds examples and environment variables in a two-line layout of their own. A
 * null command stands for the root throughout.
 */
#include "cmd/skiffctl/cmd/help.h"

#include <algorithm>

namespace cmd {
namespace {

// Without a short name, four blanks fill the place of "-f, ", so the long names line up: "-f,
// --file <text>" above "    --color <when>".
std::string optionLabel(const HelpOption& o) {
  std::string label = o.short_name != 0 ? std::string("-") + o.short_name + ", --" + o.long_name
                                        : "    --" + o.long_name;
  if (!o.value_name.empty()) label += " <" + o.value_name + ">";
  return label;
}

// Two-column rows whose second column starts at the same place in all
// sections of one text.
struct Table {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;

  std::string render() const {
    std::size_t width = 0;
    for (const auto& [title, rows] : sections) {
      for (const auto& row : rows) width = std::max(width, row.first.size());
    }
    std::string out;
    for (const auto& [title, rows] : sections) {
      // An empty section loses its title too, as "Options" does for a command that has none of its
      // own.
      if (rows.empty()) continue;
      out += "\n" + title + ":\n";
      for (const auto& [left, right] : rows) {
        // width is the largest left cell, so the subtraction cannot wrap below zero. With a width
        // of 17, a cell of 6 is followed by 17 - 6 + 3 = 14 blanks and the widest one by 3.
        out += "  " + left + std::string(width - left.size() + 3, ' ') + right + "\n";
      }
    }
    return out;
  }
};

std::vector<std::pair<std::string, std::string>> optionRows(const std::vector<HelpOption>& opts) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const HelpOption& o : opts) rows.emplace_back(optionLabel(o), o.help);
  return rows;
}

}  // namespace

std::string UsageText(const HelpContext& ctx, const Command* command) {
  Table table;
  std::string out = "Usage:\n";
  if (command == nullptr) {
    out += "  " + ctx.root_word + " <command> [options]\n";
    std::vector<const Command*> sorted;
    // Pointers are sorted, not the commands: the root finds a command's parsed options by its
    // index in this same vector.
    for (const Command& c : *ctx.commands) sorted.push_back(&c);
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->word < b->word; });
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command* c : sorted) rows.emplace_back(c->word, c->short_text);
    table.sections.emplace_back("Commands", std::move(rows));
    std::vector<HelpOption> options = ctx.globals;
    options.insert(options.end(), ctx.root_only.begin(), ctx.root_only.end());
    table.sections.emplace_back("Options", optionRows(options));
    out += table.render();
    out += "\nRun '" + ctx.root_word + " <command> --help' for the options of a command.\n";
    return out;
  }
  out += "  " + ctx.root_word + " " + command->word + " [options]\n";
  std::vector<HelpOption> own;
  // An option with a flag pointer is a switch and shows no value; any other is shown as taking
  // <text>.
  for (const Option& o : command->options)
    own.push_back({o.short_name, o.long_name, o.flag != nullptr ? "" : "text", o.help});
  table.sections.emplace_back("Options", optionRows(own));
  table.sections.emplace_back("Global options", optionRows(ctx.globals));
  out += table.render();
  return out;
}

std::string HelpText(const HelpContext& ctx, const Command* command) {
  const std::string& lead = command == nullptr ? ctx.root_long_text : command->long_text;
  std::string out = lead + "\n\n" + UsageText(ctx, command);
  if (command != nullptr) return out;
  for (const auto& [title, rows] :
       {std::pair{"Examples", &ctx.examples}, std::pair{"Environment", &ctx.environment}}) {
    if (rows->empty()) continue;
    out.append("\n").append(title).append(":\n");
    for (const auto& [left, right] : *rows) {
      // An example is a whole command line, too wide for a column, so its description goes on the
      // next line, indented by six.
      out.append("  ").append(left).append("\n      ").append(right).append("\n");
    }
  }
  return out;
}

}  // namespace cmd
