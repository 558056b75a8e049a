/*
 * Describes the logs command to the root, which stores the option values in vars before RunLogs
 * starts. The project id stays text until RunLogs passes it to ParseProjectID, so its syntax and
 * its error message are decided here.
 */
#include "cmd/skiffctl/cmd/logs/logs.h"

#include <charconv>

#include "cmd/skiffctl/internal/vars/vars.h"

namespace cmd::logs {

Command NewLogsCMD() {
  return Command{
      .word = "logs",
      .short_text = "Follow the publish log of services again",
      .long_text =
          "Follow the publish log of services of a publish again, from the beginning of "
          "every stage,\nuntil every log has ended (the project id is the one printed "
          "when the publish started)",
      .options =
          {
              {'p', "project-id", "project id of the publish", &vars::ProjectID, nullptr, true},
              {'e', "env", "environment of the publish", &vars::Env, nullptr, true},
              {'s', "services", "services to follow, comma-separated", &vars::Services, nullptr,
               true},
              {0, "timestamps", "start every log line with the local time it was printed", nullptr,
               &vars::Timestamps},
          },
      .run = RunLogs,
  };
}

result::Result<std::uint64_t> ParseProjectID(const std::string& text) {
  std::uint64_t id = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, id);
  // from_chars stops at the first character that is no digit and still reports success, so "12x"
  // is caught only by ptr not reaching the end. A number of 20 digits can be too large as well:
  // 18446744073709551615 passes, one more sets ec.
  if (text.empty() || text[0] == '+' || ec != std::errc() || ptr != end) {
    return result::Fail("invalid project id \"" + text + "\": not a decimal number of at most " +
                        "20 digits");
  }
  return id;
}

}  // namespace cmd::logs
