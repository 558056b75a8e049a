#include "cmd/skiffctl/cmd/list/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cmd::list {
namespace {

// The cut of the link column at its edges: a row that fits to the column
// stays whole, one column more is cut, a cut never splits a character, and
// the column keeps ten columns however wide the others are.
TEST(RenderTable, CutsTheLinkColumnOnlyAsFarAsTheWidthNeeds) {
  struct Case {
    std::string name;
    std::string link;
    std::size_t width;
    std::string row;
  };
  // The head row is the widest: "ENV  SERVICE  VERSION  STATUS    DEPLOYED  "
  // is 43 columns, the link comes next, then "  LAST DEPLOY", 13 more.
  const std::vector<Case> cases = {
      {"a", "http://x/12345", 70, "e    a        1        deployed  2         http://x/12345  -"},
      {"a", "http://x/12345", 69, "e    a        1        deployed  2         http://x/1...  -"},
      {"a", "http://x/ééééé", 69, "e    a        1        deployed  2         http://x/é...  -"},
      {"long-service-name-that-takes-the-room", "http://x/12345", 80,
       "e    long-service-name-that-takes-the-room  1        deployed  2         http://...  -"},
      {"a", "http://x/\x1b[31m", 80,
       "e    a        1        deployed  2         http://x/?[31m  -"},
  };
  for (const Case& c : cases) {
    DeployInfo info{"p",
                    {{"e", "", {{c.name, "1", "ombra-zorb", {"deployed", "", "2", c.link, ""}}}}}};
    const std::string table = RenderTable(info, c.width);
    EXPECT_EQ(table.substr(table.find('\n') + 1), c.row + "\n") << c.link << " " << c.width;
  }
}

}  // namespace
}  // namespace cmd::list
