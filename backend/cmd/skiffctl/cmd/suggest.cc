#include "cmd/skiffctl/cmd/suggest.h"

#include <algorithm>
#include <cctype>

namespace cmd {
namespace {

constexpr std::size_t kMaxEdits = 2;

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Levenshtein distance with one row of the table.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t swap = diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, swap});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> Suggestions(std::string_view typed, const std::vector<Command>& commands) {
  std::vector<std::string> out;
  // A word far longer than any command cannot be close; skip the table.
  for (const Command& c : commands) {
    const std::size_t gap =
        typed.size() > c.word.size() ? typed.size() - c.word.size() : c.word.size() - typed.size();
    if (gap <= kMaxEdits && distance(typed, c.word) <= kMaxEdits) out.push_back(c.word);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace cmd
