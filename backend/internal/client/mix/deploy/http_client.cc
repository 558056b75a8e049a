#include "internal/client/mix/deploy/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/client/mix/deploy/ca_bundle.h"
#include "internal/client/mix/deploy/endpoint.h"

namespace deploy {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The first non-empty of the variables; the lower-case spelling comes first.
std::string EnvAny(const char* lower, const char* upper) {
  std::string v = Env(lower);
  return v.empty() ? Env(upper) : v;
}

// Folds ASCII only, whatever the locale, so hosts and no_proxy entries compare alike.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Copies the text and frees libcurl's buffer, so callers have nothing to release. A missing part
// and a failed call both give an empty string.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return {};
  std::string s(p);
  curl_free(p);
  return s;
}

struct Target {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // the scheme's default when not written
};

std::optional<Target> Split(const std::string& url) {
  Url u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  Target t{Lower(Part(u.get(), CURLUPART_SCHEME)), Lower(Part(u.get(), CURLUPART_HOST)),
           Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  // inet_pton takes neither brackets nor a zone id, so both go before ParseIP sees the host: [::1]
  // becomes ::1.
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  if (const auto pct = t.host.find('%'); pct != std::string::npos) t.host.resize(pct);  // zone id
  return t;
}

// An IP address as 16 bytes (IPv4 mapped into IPv6) so that one comparison
// serves both families.
std::optional<std::array<unsigned char, 16>> ParseIP(const std::string& text) {
  std::array<unsigned char, 16> ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xFF;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsMappedV4(const std::array<unsigned char, 16>& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  const auto ip = ParseIP(host);
  if (!ip) return false;
  if (IsMappedV4(*ip)) return (*ip)[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if ((*ip)[i] != 0) return false;
  }
  return (*ip)[15] == 1;
}

// The entry must contain a slash, which Excluded checks before calling.
bool InCIDR(const std::array<unsigned char, 16>& ip, const std::string& cidr) {
  const auto slash = cidr.find('/');
  const auto net = ParseIP(cidr.substr(0, slash));
  if (!net) return false;
  char* end = nullptr;
  const std::string bits_text = cidr.substr(slash + 1);
  long bits = std::strtol(bits_text.c_str(), &end, 10);
  if (bits_text.empty() || *end != '\0' || bits < 0) return false;
  if (IsMappedV4(*net)) {
    if (bits > 32) return false;
    bits += 96;
  }
  // The families must agree, or ::/0 would cover IPv4 addresses too.
  if (bits > 128 || IsMappedV4(*net) != IsMappedV4(ip)) return false;
  for (long i = 0; i < bits; ++i) {
    // Bits count from the high end of each byte: i = 9 is byte 1 with mask 0x40.
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((ip[i / 8] & mask) != ((*net)[i / 8] & mask)) return false;
  }
  return true;
}

// One entry of no_proxy: "*", an IP address or CIDR block, or a domain name
// that matches itself and its subdomains (".name" and "*.name" match the
// subdomains only); an entry may carry a port.
bool Excluded(const Target& t, const std::string& no_proxy) {
  const auto ip = ParseIP(t.host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = Lower(Trim(std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Blocks apply to hosts written as addresses; a host name is not resolved to test it.
    if (entry.find('/') != std::string::npos) {
      if (ip && InCIDR(*ip, entry)) return true;
      continue;
    }
    std::string host = entry, port;
    if (host.front() == '[') {
      const auto close = host.find(']');
      // [::1]:8080 splits into ::1 and 8080; an entry without the closing bracket is skipped.
      if (close == std::string::npos) continue;
      if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    } else if (const auto colon = host.rfind(':');
               colon != std::string::npos && host.find(':') == colon) {
      // A single colon marks a port; an unbracketed address such as fe80::1 has more and stays
      // whole.
      port = host.substr(colon + 1);
      host.resize(colon);
    }
    if (host.empty() || (!port.empty() && port != t.port)) continue;
    if (const auto entry_ip = ParseIP(host)) {
      if (ip && *ip == *entry_ip) return true;
      continue;
    }
    // Turns *.example.com into .example.com, so both spellings take the same branch below.
    if (host.rfind("*.", 0) == 0) host.erase(0, 1);
    // .example.com matches a.example.com but not example.com. Without the dot, example.com matches
    // both, yet not badexample.com, because the suffix is compared with a dot in front.
    if (host.front() == '.') {
      if (t.host.size() > host.size() && t.host.ends_with(host)) return true;
    } else if (t.host == host || t.host.ends_with("." + host)) {
      return true;
    }
  }
  return false;
}

// An empty result means a direct connection. Loopback hosts get it whatever no_proxy says, and so
// do URLs that do not parse or have a scheme other than http and https.
std::string ProxyFromEnvironment(const std::string& url) {
  const auto t = Split(url);
  if (!t) return {};
  std::string proxy;
  if (t->scheme == "http") {
    proxy = EnvAny("http_proxy", "HTTP_PROXY");
  } else if (t->scheme == "https") {
    proxy = EnvAny("https_proxy", "HTTPS_PROXY");
  }
  if (proxy.empty() || IsLoopback(t->host)) return {};
  if (Excluded(*t, EnvAny("no_proxy", "NO_PROXY"))) return {};
  return proxy;
}

// A proxy setting counts when it is a URL with a scheme and a host.
bool IsProxyURL(const std::string& text) {
  Url u(curl_url());
  return u &&
         curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

// libcurl answers IP addresses and the localhost names itself; any other
// name goes to a resolver thread of its own per handle and request.
bool NeedsResolver(const std::string& host) {
  return !host.empty() && !ParseIP(host) && host != "localhost" && !host.ends_with(".localhost");
}

// The libcurl resolve entry of a host, "host:port:address,address", with
// every address the system's resolver gives, in its order (IPv6 in
// brackets); empty when the name does not resolve.
std::string ResolveEntry(const Target& t) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;  // both families, as libcurl asks, for its happy eyeballs
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found) != 0) return {};
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    std::string address;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      address = text;
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      // A link-local address needs its interface, which the entry cannot carry.
      if (in6->sin6_scope_id != 0) continue;
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) continue;
      // Appended rather than added up: g++ 12 at -O3 warns (-Wrestrict) on
      // a literal + std::string here, wrongly.
      address.clear();
      address.append(1, '[').append(text).append(1, ']');
    } else {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  freeaddrinfo(found);
  if (addresses.empty()) return {};
  std::string entry = t.host + ":" + t.port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) entry += (i > 0 ? "," : "") + addresses[i];
  return entry;
}

// The resolve entry of a host and port as a libcurl list, looked up once
// per process: the log loop starts a stream per service at once, and
// without an answer in the shared DNS cache each would start a resolver
// thread of its own (thousands for thousands of services). The lists live
// as long as the process, since every handle given one points at it. Null
// when the name did not resolve: libcurl then tries it itself and reports
// the failure in its own words.
curl_slist* ResolvedOnce(const Target& t) {
  static std::mutex mu;
  static auto& lists = *new std::map<std::string, curl_slist*>();
  std::lock_guard<std::mutex> lock(mu);
  const auto [it, added] = lists.try_emplace(t.host + ":" + t.port, nullptr);
  if (added) {
    if (const std::string entry = ResolveEntry(t); !entry.empty()) {
      it->second = curl_slist_append(nullptr, entry.c_str());
    }
  }
  return it->second;
}

}  // namespace

std::string HttpClient::ProxyFor(const std::string& url) const {
  switch (proxy) {
    case Proxy::kFixed:
      return proxy_url;
    case Proxy::kNone:
      return {};
    case Proxy::kFromEnvironment:
      break;
  }
  return ProxyFromEnvironment(url);
}

void HttpClient::Apply(CURL* curl, const std::string& url) const {
  // Both options are always set: unset, libcurl would consult the environment
  // by its own rules.
  const std::string proxy = ProxyFor(url);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  // The service's name, resolved once and handed to libcurl as the answer.
  // Through a proxy libcurl resolves the proxy's name instead, and the
  // service's may be one that only the proxy knows.
  if (const auto target = Split(url); proxy.empty() && target && NeedsResolver(target->host)) {
    if (curl_slist* entry = ResolvedOnce(*target)) curl_easy_setopt(curl, CURLOPT_RESOLVE, entry);
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // libcurl copies the strings it is given, so the temporaries may go.
  const TrustedCAs cas = trustedCAs();
  // Only a request that makes TLS connections reads the bundle; for the
  // others it would be read for nothing.
  const bool tls = Lower(url.substr(0, 8)) == "https://" || Lower(proxy.substr(0, 8)) == "https://";
  if (!(tls && TrustBundleOnDemand(curl, cas.bundle)) && !cas.bundle.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, cas.bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, cas.bundle.c_str());
  }
  if (!cas.directory.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, cas.directory.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, cas.directory.c_str());
  }
  if (CURLSH* share = sharedCaches(cas)) curl_easy_setopt(curl, CURLOPT_SHARE, share);
}

TrustedCAs trustedCAs() {
  std::string bundle = Env("CURL_CA_BUNDLE");
  if (bundle.empty()) bundle = Env("SSL_CERT_FILE");
  return {std::move(bundle), Env("SSL_CERT_DIR")};
}

namespace {

struct ShareDeleter {
  void operator()(CURLSH* share) const {
    // Fails (and keeps the share) while a handle still uses it, which only a
    // thread that ends in the middle of a request leaves behind.
    curl_share_cleanup(share);
  }
};

std::unique_ptr<CURLSH, ShareDeleter> makeShare() {
  std::unique_ptr<CURLSH, ShareDeleter> share(curl_share_init());
  if (!share) return share;
  for (const curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    // All three caches are shared or none: on a refusal the unique_ptr releases the share and the
    // thread goes without.
    if (curl_share_setopt(share.get(), CURLSHOPT_SHARE, data) != CURLSHE_OK) return nullptr;
  }
  return share;
}

// Once set it stays set. Relaxed order is enough because no other data is published through it.
std::atomic<bool> connectFailed{false};

}  // namespace

CURLSH* sharedCaches(const TrustedCAs& cas) {
  thread_local std::map<std::pair<std::string, std::string>, std::unique_ptr<CURLSH, ShareDeleter>>
      shares;
  auto [it, added] = shares.try_emplace({cas.bundle, cas.directory});
  if (added) it->second = makeShare();
  return it->second.get();
}

std::string proxyForDisplay(const std::string& proxy) {
  if (proxy.empty()) return {};
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return "(a proxy that is not a URL)";
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string shown = Part(u.get(), CURLUPART_URL);
  if (shown.ends_with("/")) shown.pop_back();
  return shown;
}

void noteConnectFailure(CURLcode code) {
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) {
    connectFailed.store(true, std::memory_order_relaxed);
  }
}

std::string connectHint() {
  if (!connectFailed.load(std::memory_order_relaxed)) return {};
  return "skiffctl: could not connect to the Deploy service at " + defaultMode().httpURL("") +
         "; USE_LOCAL_SERVER, SERVER_HOST, SERVER_PORT and SERVER_USE_SSL choose where it is";
}

// PROXY matters only when DEBUG parses as true. The usual proxy variables are then ignored, and an
// empty or unusable PROXY means a direct connection.
HttpClient getHttpClient() {
  const auto debug = ParseBool(Env("DEBUG"));
  if (!debug || !*debug) return defaultHttpClient();
  const std::string proxy = Env("PROXY");
  if (!proxy.empty() && IsProxyURL(proxy)) return {HttpClient::Proxy::kFixed, proxy};
  return {HttpClient::Proxy::kNone, {}};
}

HttpClient defaultHttpClient() { return {}; }

// 250 gives 250ms, 5000 gives 5s and 1500 gives 1.5s.
std::string FormatDuration(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms % 1000 != 0 && ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: for 1050 ms the text 1050 loses its first digit, 050 is
    // trimmed to 05, and the result is 1.05s.
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + "s";
}

// The proxy is printed as given, so pass the form that proxyForDisplay returns.
std::string requestError(std::string_view method, const std::string& url, CURLcode code,
                         const char* errbuf, std::chrono::milliseconds timeout,
                         const std::string& proxy) {
  std::string cause;
  // A timeout names the configured limit ahead of libcurl's own text; without a limit it is worded
  // like other errors.
  if (code == CURLE_OPERATION_TIMEDOUT && timeout.count() > 0) {
    cause = "request time limit of " + FormatDuration(timeout) + " exceeded";
  } else if (errbuf != nullptr && errbuf[0] != '\0') {
    cause = errbuf;
  } else {
    cause = curl_easy_strerror(code);
  }
  if (!proxy.empty()) cause += " (through the proxy " + proxy + ")";
  return std::string(method) + " \"" + url + "\": " + cause;
}

}  // namespace deploy
