/*
 * Pins the text forms that Text builds and the promise that a printed line arrives whole. The text
 * cases only compare returned strings. The thread case points descriptor 1 at a temporary file,
 * prints through ErrorFailed, restores the descriptor and then checks the file line by line.
 */
#include "cmd/skiffctl/utils/console/console.h"

#include <cstdint>
#include <cstdio>
#include <latch>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(ConsoleText, ValuesInTheirDefaultForm) {
  EXPECT_EQ(console::Text(), "");
  EXPECT_EQ(console::Text("service api not found "), "service api not found ");
  EXPECT_EQ(console::Text(std::string("a"), std::string_view("b"), 'c'), "a b c");
  EXPECT_EQ(console::Text(true, false), "true false");
  EXPECT_EQ(console::Text(-7, 0u, std::numeric_limits<std::uint64_t>::max()),
            "-7 0 18446744073709551615");
  // int8_t is a signed char, a type distinct from char, so it takes the integer branch and prints
  // as a number.
  EXPECT_EQ(console::Text(static_cast<std::int8_t>(-3)), "-3");
  EXPECT_EQ(console::Text(result::Fail("connection refused")), "connection refused");
}

TEST(ConsoleText, ListsInSquareBrackets) {
  EXPECT_EQ(console::Text(std::vector<std::string>{"api", "web"}), "[api web]");
  // Empty items keep their separators: nothing, blank, x, blank, nothing.
  EXPECT_EQ(console::Text(std::vector<std::string>{"", "x", ""}), "[ x ]");
  EXPECT_EQ(console::Text(std::vector<int>{}), "[]");
  EXPECT_EQ(console::Text(std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]");
}

TEST(ConsoleText, FloatingPointShortestForm) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain digits cover decimal exponents -4 to 5: 123456 has exponent 5 and stays plain, 1e6 has 6
  // and does not.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001234, "1.234e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {-2.5e-7, "-2.5e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(console::Text(c.v), c.want) << c.v;
}

// Lines printed from several threads at once must arrive whole: one thread's
// line never splits another's.
TEST(ConsoleErrorFailed, LinesFromManyThreadsStayWhole) {
  // Text already queued in stdio must reach the real output before the descriptor changes, or it
  // would land in the sink.
  std::fflush(stdout);
  FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(sink), STDOUT_FILENO), 0);

  // Holds all four threads until the last is ready, so that their writes overlap.
  std::latch start(4);
  std::vector<std::thread> threads;
  for (char c = 'a'; c < 'e'; ++c) {
    threads.emplace_back([c, &start] {
      const std::string body(3000, c);
      start.arrive_and_wait();
      for (int i = 0; i < 1000; ++i) console::ErrorFailed(body, i);
    });
  }
  for (std::thread& t : threads) t.join();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  std::string written;
  // The duplicated descriptor shares its file offset with sink, so the writes left it at the end.
  std::rewind(sink);
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink)) > 0;) written.append(buf, n);
  std::fclose(sink);

  ASSERT_FALSE(written.empty());
  ASSERT_EQ(written.back(), '\n');
  std::istringstream lines(written);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.rfind("Failed: ", 0), 0u) << line.substr(0, 40);
    const std::string rest = line.substr(8);
    // 3000 letters, a blank and at least one digit.
    ASSERT_GT(rest.size(), 3001u);
    const char c = rest[0];
    ASSERT_EQ(rest.substr(0, 3000), std::string(3000, c));
    ASSERT_EQ(rest[3000], ' ');
    // A line spliced into this one would bring letters in after the blank.
    ASSERT_EQ(rest.find_first_not_of("0123456789", 3001), std::string::npos) << rest.substr(3000);
  }
}

}  // namespace
