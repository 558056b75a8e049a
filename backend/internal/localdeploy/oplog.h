// skiffd's own log: one line on standard error for each thing a person
// watching skiffd wants to see (a publish, a stop, a destroy, a refused
// request, an ended pipeline). Lines carry no colour and, by default, no
// time: the journal stamps every line itself, and a terminal's reader asks
// for stamps with --log-timestamps or gets them on a terminal (main decides).
// Nothing secret is ever passed in: callers name workspaces, projects,
// environments, services and reasons, never a cookie, token or entry value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace localdeploy {

// Whether each line starts with the local time ("2006-01-02 15:04:05.000 ").
// Set once by main before serving.
void SetLogTimestamps(bool on);

// Writes "skiffd: " and the text as one whole line: control characters in
// it (names and paths a client sent) are shown escaped, so that a client
// cannot forge or break lines of the log.
void LogLine(std::string_view text);

// Names for a log line: the first few, then how many more, so that a
// publish of a thousand services stays one readable line.
std::string LogNames(const std::vector<std::string>& names);

}  // namespace localdeploy
