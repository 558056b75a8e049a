// Where the Deploy service is: settled once at start from the environment,
// read-only afterwards (the log pipelines read it from many threads).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace deploy {

struct requestMode {
  std::string Host;
  std::string Port;
  bool GRPC = false;  // never set: every call goes over HTTP
  bool UseSSL = false;
  std::string BaseURL;

  // "https://host<base><path>" with TLS (the port plays no part), else
  // "http://host:port<base><path>". Nothing is escaped.
  std::string httpURL(std::string_view path) const;
};

// The settings after start-up selection.
const std::string& ServerHost();
const std::string& ServerPort();
bool UseSSL();
const requestMode& localHttpMode();
const requestMode& remoteHttpMode();
const requestMode& defaultMode();

// Runs the start-up selection from USE_LOCAL_SERVER, SERVER_HOST, SERVER_PORT
// and SERVER_USE_SSL. Called once by the entry point before the command line
// is parsed; tests call it again after changing the environment.
void InitEndpoint();

// The boolean forms of the environment: 1 t T TRUE true True and
// 0 f F FALSE false False; anything else does not parse.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace deploy
