/*
 * Turns environment variables into the address of the Deploy service and builds request URLs from
 * it. One process-wide record holds the local preset, the remote mode and the mode in use;
 * InitEndpoint fills it and the accessors hand out references into it. Nothing here locks, so the
 * selection has to finish before other threads read.
 */
#include "internal/client/mix/deploy/endpoint.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace deploy {
namespace {

struct Settings {
  std::string server_host = "127.0.0.1";
  std::string server_port = "80";
  bool use_ssl = true;
  requestMode local{"127.0.0.1", "25012", false, false, ""};
  requestMode remote{"127.0.0.1", "80", false, true, ""};
  // Declared after remote because members initialize in declaration order and this one copies it.
  requestMode current = remote;
};

Settings& settings() {
  static Settings s;
  return s;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A signed decimal 64-bit integer: optional sign, digits only, in range.
bool IsInt64(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return false;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  // strtoll reports overflow through errno, so it is cleared first: 99999999999999999999 passes
  // the digit loop and is refused by ERANGE.
  errno = 0;
  char* end = nullptr;
  (void)std::strtoll(text.c_str(), &end, 10);
  return errno != ERANGE && end == text.c_str() + text.size();
}

}  // namespace

std::string requestMode::httpURL(std::string_view path) const {
  std::string url;
  if (UseSSL) {
    url = "https://" + Host;
  } else {
    url = "http://" + Host + ":" + Port;
  }
  url += BaseURL;
  url += path;
  return url;
}

std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return std::nullopt;
}

void InitEndpoint() {
  Settings& s = settings();
  // Starting from the defaults keeps a repeated call free of values from an earlier environment.
  s = Settings{};
  const std::string local = Env("USE_LOCAL_SERVER");
  if (!local.empty()) {
    // A true value returns before the SERVER_ variables are read; false or unparsable text goes on
    // to the remote selection.
    if (auto b = ParseBool(local); b && *b) {
      s.current = s.local;
      return;
    }
  }
  if (std::string host = Env("SERVER_HOST"); !host.empty()) s.server_host = host;
  if (std::string port = Env("SERVER_PORT"); !port.empty() && IsInt64(port)) {
    s.server_port = port;
  }
  if (std::string ssl = Env("SERVER_USE_SSL"); !ssl.empty()) {
    if (auto b = ParseBool(ssl)) s.use_ssl = *b;
  }
  s.remote = requestMode{s.server_host, s.server_port, false, s.use_ssl, ""};
  s.current = s.remote;
}

const std::string& ServerHost() { return settings().server_host; }
const std::string& ServerPort() { return settings().server_port; }
bool UseSSL() { return settings().use_ssl; }
const requestMode& localHttpMode() { return settings().local; }
const requestMode& remoteHttpMode() { return settings().remote; }
const requestMode& defaultMode() { return settings().current; }

}  // namespace deploy
