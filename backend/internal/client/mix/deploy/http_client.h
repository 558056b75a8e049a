// The HTTP client of the Deploy service calls and of the log stream: which
// proxy a request takes and how long it may last.
//
// libcurl reads proxy variables by rules of its own (it ignores HTTP_PROXY
// and proxies loopback addresses), so the decision is made here and always
// set on the handle explicitly.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

namespace deploy {

struct HttpClient {
  enum class Proxy {
    kFromEnvironment,  // http_proxy / https_proxy with no_proxy, never for loopback
    kFixed,            // proxy_url for every request
    kNone,             // always direct
  };
  Proxy proxy = Proxy::kFromEnvironment;
  std::string proxy_url;                 // kFixed only
  std::chrono::milliseconds timeout{0};  // overall limit of a request; 0: none

  // The proxy for url under this client's rule; empty means direct.
  std::string ProxyFor(const std::string& url) const;

  // Sets the proxy and the time limit for url on a libcurl handle.
  void Apply(CURL* curl, const std::string& url) const;
};

// The client of the Deploy service calls and the log stream: with DEBUG true
// every request goes through PROXY when that is a URL, or directly when it is
// not; otherwise the proxy comes from the usual environment variables. Read
// from the environment on every call.
HttpClient getHttpClient();

// The platform's default client: proxy from the usual environment variables.
HttpClient defaultHttpClient();

// The text of a failed request: the method, the full URL and the cause.
std::string requestError(std::string_view method, const std::string& url, CURLcode code,
                         const char* errbuf, std::chrono::milliseconds timeout);

}  // namespace deploy
