/*
 * Each lookup scans the whole command table and sorts what it finds, so the order of the table
 * does not show in the answer.
 */
#include "cmd/skiffctl/cmd/suggest.h"

#include <algorithm>

#include "internal/textcase/textcase.h"

namespace cmd {
namespace {

constexpr std::size_t kMaxEdits = 2;

}  // namespace

std::vector<std::string> Suggestions(std::string_view typed, const std::vector<Command>& commands) {
  std::vector<std::string> out;
  // A word far longer than any command cannot be close; skip the table.
  for (const Command& c : commands) {
    // The sizes are unsigned, so the smaller is subtracted from the larger; a gap of 3 letters
    // already costs 3 edits.
    const std::size_t gap =
        typed.size() > c.word.size() ? typed.size() - c.word.size() : c.word.size() - typed.size();
    if (gap <= kMaxEdits && textcase::EditDistanceFoldAscii(typed, c.word) <= kMaxEdits)
      out.push_back(c.word);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> PrefixMatches(std::string_view typed,
                                       const std::vector<Command>& commands) {
  std::vector<std::string> out;
  // Every word starts with the empty string, so without this an empty word would match the whole
  // table.
  if (typed.empty()) return out;
  for (const Command& c : commands) {
    if (c.word.starts_with(typed)) out.push_back(c.word);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace cmd
