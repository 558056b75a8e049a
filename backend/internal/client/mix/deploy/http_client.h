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

  // Sets on a libcurl handle, for url: the proxy, the time limit, the
  // trusted CAs (trustedCAs), the caches shared by every request of the
  // thread (sharedCaches) and, for a direct request to a host name, its
  // addresses as the system's resolver gave them the first time the process
  // asked (so that many handles started at once start no resolver threads).
  void Apply(CURL* curl, const std::string& url) const;
};

// The CAs a TLS peer (the Deploy service or an https proxy) is checked
// against, as curl, git and most tools read them: a PEM bundle from
// CURL_CA_BUNDLE, or else SSL_CERT_FILE, replaces the default bundle, and a
// hashed directory from SSL_CERT_DIR replaces the default directory. Empty:
// the default. Verification itself is never turned off.
struct TrustedCAs {
  std::string bundle;
  std::string directory;
};
TrustedCAs trustedCAs();

// The libcurl share handle of the calling thread for requests that trust
// cas: connections, DNS answers and TLS sessions kept from one request to the
// next, so that the calls of one command (the status queries of list, the
// publish and its logs) make one connection and one TLS handshake instead of
// one each. Every request of the tool is made on its main thread, so that is
// one for the process; a share per thread keeps libcurl's connection cache,
// which is not made for use by concurrent threads, to one thread. A share per
// set of trusted CAs: libcurl tells connections apart by the CA file it was
// given, which is not given when the bundle is read on demand (ca_bundle.h),
// and a connection or TLS session checked against one set of CAs must never
// serve a request that trusts another. Null when libcurl is missing.
CURLSH* sharedCaches(const TrustedCAs& cas);

// A proxy URL as it may be shown: without user name and password.
std::string proxyForDisplay(const std::string& proxy);

// The client of the Deploy service calls and the log stream: with DEBUG true
// every request goes through PROXY when that is a URL, or directly when it is
// not; otherwise the proxy comes from the usual environment variables. Read
// from the environment on every call.
HttpClient getHttpClient();

// The platform's default client: proxy from the usual environment variables.
HttpClient defaultHttpClient();

// A duration as the messages show it: "30s", "1.5s", "250ms".
std::string FormatDuration(std::chrono::milliseconds d);

// The text of a failed request: the method, the full URL and the cause, and
// the proxy (as proxyForDisplay shows it) when one was used.
std::string requestError(std::string_view method, const std::string& url, CURLcode code,
                         const char* errbuf, std::chrono::milliseconds timeout,
                         const std::string& proxy = {});

// A request that could not reach the Deploy service (no connection, a name
// that does not resolve) notes it here; once the command is over the entry
// point shows connectHint() on standard error, so that the user learns which
// address was tried and which settings choose it. Empty when nothing failed
// that way.
void noteConnectFailure(CURLcode code);
std::string connectHint();

}  // namespace deploy
