// The rules the tool and skiffd share: which names an environment or service
// may have, which words a shell takes as variable names, where each endpoint
// of the Deploy service is, and the runtime words the status queries go by.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace rules {

// An environment or service name: a lower-case letter, then lower-case
// letters, digits and underscores (^[a-z][a-z0-9_]*$). The Deploy service
// builds its own names from them.
constexpr bool IsName(std::string_view name) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  return !name.empty() && lower(name.front()) &&
         std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return lower(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// A name the shell takes in NAME=value as an assignment: [A-Za-z_][A-Za-z0-9_]*.
constexpr bool IsShellName(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  return !name.empty() && letter(name.front()) &&
         std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The endpoints of the Deploy service, below its base path.
inline constexpr std::string_view kPublishPath = "/api/deployment/publish";
inline constexpr std::string_view kPipelineStatusPath = "/api/deployment/pipeline/status";
inline constexpr std::string_view kWebsiteStatusPath = "/api/deployment/zorb/status";
inline constexpr std::string_view kQuonStatusPath = "/api/deployment/quon/status";
inline constexpr std::string_view kStopPublishPath = "/api/deployment/publish/stop";
inline constexpr std::string_view kDestroyPublishPath = "/api/deployment/publish/destroy";
inline constexpr std::string_view kPublishLogPath = "/api/deployment/publish/logs";
// The event stream of a log: kPublishLogPath followed by this.
inline constexpr std::string_view kPublishLogStreamSuffix = "/sse";

// The runtime words whose status queries differ: a website's and a quon
// service's; the status of any other runtime is not asked for.
inline constexpr std::string_view kZorbRuntime = "ombra-zorb";
inline constexpr std::string_view kQuonRuntime = "ombra-quon";

// What stands in for a secret wherever one would be shown.
inline constexpr std::string_view kRedacted = "<redacted>";

namespace detail {
constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool SameUpper(std::string_view text, std::string_view upper) {
  return std::equal(text.begin(), text.end(), upper.begin(), upper.end(),
                    [](char a, char b) { return Upper(a) == b; });
}
}  // namespace detail

// Whether a variable's name says that its value is a secret: the chart
// action's CHART_CREDENTIAL_PASSWORD, and the names people give their own
// (NPM_TOKEN, dbPassword, which the reader folds to DBPASSWORD, API_KEY).
// Letter case does not count.
constexpr bool IsSecretName(std::string_view name) {
  for (const std::string_view word : {"PASSWORD", "PASSWD", "SECRET", "TOKEN", "COOKIE"}) {
    for (std::size_t at = 0; at + word.size() <= name.size(); ++at) {
      if (detail::SameUpper(name.substr(at, word.size()), word)) return true;
    }
  }
  const auto endsWith = [name](std::string_view word) {
    return name.size() >= word.size() &&
           detail::SameUpper(name.substr(name.size() - word.size()), word);
  };
  return detail::SameUpper(name, "KEY") || endsWith("_KEY") || endsWith("APIKEY");
}

}  // namespace rules
