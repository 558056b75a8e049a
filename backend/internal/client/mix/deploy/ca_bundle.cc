#include "internal/client/mix/deploy/ca_bundle.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace deploy {
namespace {

// The OpenSSL functions used here. libcurl is opened on first use with
// RTLD_LOCAL (curl_shim.h), so its OpenSSL is reached through handles of the
// libraries it loaded, never linked: the tool's start would pay for them.
#define SKIFF_CRYPTO_FUNCTIONS(X)        \
  X(X509_LOOKUP_meth_new)                \
  X(X509_LOOKUP_meth_set_get_by_subject) \
  X(X509_LOOKUP_get_method_data)         \
  X(X509_LOOKUP_set_method_data)         \
  X(X509_LOOKUP_get_store)               \
  X(X509_STORE_add_lookup)               \
  X(X509_STORE_add_cert)                 \
  X(X509_STORE_lock)                     \
  X(X509_STORE_unlock)                   \
  X(X509_STORE_get0_objects)             \
  X(X509_OBJECT_retrieve_by_subject)     \
  X(X509_OBJECT_get0_X509)               \
  X(X509_OBJECT_set1_X509)               \
  X(X509_free)                           \
  X(d2i_X509)                            \
  X(d2i_X509_NAME)                       \
  X(X509_NAME_free)                      \
  X(X509_NAME_cmp)
#define SKIFF_SSL_FUNCTIONS(X) X(SSL_CTX_get_cert_store)

struct OpenSsl {
#define SKIFF_SSL_FIELD(name) decltype(&::name) name = nullptr;
  SKIFF_CRYPTO_FUNCTIONS(SKIFF_SSL_FIELD)
  SKIFF_SSL_FUNCTIONS(SKIFF_SSL_FIELD)
#undef SKIFF_SSL_FIELD
  X509_LOOKUP_METHOD* method = nullptr;  // the lookup below, made once
};

int BySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret);

template <typename Function>
bool Resolve(void* library, const char* symbol, Function& field) {
  field = reinterpret_cast<Function>(dlsym(library, symbol));
  return field != nullptr;
}

// OpenSSL 3 as libcurl uses it, or null when libcurl is built on another TLS
// library (or an older OpenSSL, whose functions differ) or a function is
// missing. Only called once libcurl is loaded.
const OpenSsl* Ssl() {
  static const OpenSsl* const ssl = []() -> const OpenSsl* {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v == nullptr || v->ssl_version == nullptr ||
        !std::string_view(v->ssl_version).starts_with("OpenSSL/3.")) {
      return nullptr;
    }
    // RTLD_NOLOAD: only the copies libcurl already loaded, never others.
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    void* tls = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (crypto == nullptr || tls == nullptr) return nullptr;
    auto* out = new OpenSsl();  // lives as long as the process, as libcurl does
    bool complete = true;
#define SKIFF_SSL_CRYPTO(name) complete = Resolve(crypto, #name, out->name) && complete;
#define SKIFF_SSL_SSL(name) complete = Resolve(tls, #name, out->name) && complete;
    SKIFF_CRYPTO_FUNCTIONS(SKIFF_SSL_CRYPTO)
    SKIFF_SSL_FUNCTIONS(SKIFF_SSL_SSL)
#undef SKIFF_SSL_CRYPTO
#undef SKIFF_SSL_SSL
    if (complete) {
      out->method = out->X509_LOOKUP_meth_new("skiffctl CA bundle, on demand");
      complete = out->method != nullptr &&
                 out->X509_LOOKUP_meth_set_get_by_subject(out->method, &BySubject) == 1;
    }
    if (!complete) {
      delete out;
      return nullptr;
    }
    return out;
  }();
  return ssl;
}

// One certificate of the bundle: its DER, and its subject decoded for the
// comparison OpenSSL makes (names compare in a canonical form, not byte for
// byte).
struct Entry {
  std::string der;
  X509_NAME* subject = nullptr;
};

struct Bundle {
  std::vector<Entry> entries;
  ~Bundle() {
    for (Entry& e : entries) Ssl()->X509_NAME_free(e.subject);
  }
};

// A bundle larger than this is left to libcurl: no trust store is that big.
constexpr off_t kMaxBundleBytes = 16 << 20;

// The whole of a regular file, or nothing (a FIFO or a device is not read
// here, and so cannot hold the request up before libcurl is asked).
std::optional<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxBundleBytes) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file that changed size while it was read is left to libcurl.
    char extra = 0;
    if (got == text.size() && read(fd, &extra, 1) == 0) out = std::move(text);
  }
  close(fd);
  return out;
}

// The value of each base64 character; kSkip for the line ends and blanks
// between them, kBad for the rest ("=" is handled apart).
constexpr unsigned char kSkip = 64, kBad = 65;
constexpr std::array<unsigned char, 256> kBase64 = [] {
  std::array<unsigned char, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<unsigned char>(i);
    t['a' + i] = static_cast<unsigned char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  for (const unsigned char c : {'\n', '\r', ' ', '\t'}) t[c] = kSkip;
  return t;
}();

// Base64 as PEM carries it: line ends and blanks between, "=" at the end.
std::optional<std::string> Base64(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t n = 0;
  unsigned bits = 0;
  int held = 0;
  bool padded = false;
  for (const char c : text) {
    const unsigned char v = kBase64[static_cast<unsigned char>(c)];
    if (v == kSkip) continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    if (v == kBad || padded) return std::nullopt;  // a header line, or not base64
    bits = (bits << 6) | v;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[n++] = static_cast<char>((bits >> held) & 0xFF);
    }
  }
  out.resize(n);
  return out;
}

// One DER element at the front of in, which moves past it.
struct Element {
  unsigned char tag = 0;
  std::string_view whole;
  std::string_view content;
};

std::optional<Element> Take(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  Element e;
  e.tag = byte(0);
  std::size_t head = 2;
  std::size_t length = byte(1);
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | byte(2 + i);
    head += count;
  }
  if (in.size() - head < length) return std::nullopt;
  e.whole = in.substr(0, head + length);
  e.content = in.substr(head, length);
  in.remove_prefix(head + length);
  return e;
}

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kVersionTag = 0xA0;  // [0] EXPLICIT

// The subject name of a certificate whose outline is well formed: a
// certificate, signature algorithm and signature; in the part signed, the
// fields up to the public key in their order.
std::optional<std::string_view> Subject(std::string_view der) {
  const auto cert = Take(der);
  if (!cert || cert->tag != kSequence || !der.empty()) return std::nullopt;
  std::string_view parts = cert->content;
  const auto tbs = Take(parts);
  const auto algorithm = Take(parts);
  const auto signature = Take(parts);
  if (!tbs || tbs->tag != kSequence || !algorithm || algorithm->tag != kSequence || !signature ||
      signature->tag != kBitString || !parts.empty()) {
    return std::nullopt;
  }
  std::string_view fields = tbs->content;
  auto field = Take(fields);
  if (field && field->tag == kVersionTag) field = Take(fields);
  if (!field || field->tag != kInteger) return std::nullopt;  // the serial number
  std::optional<Element> subject;
  for (int i = 0; i < 5; ++i) {  // signature, issuer, validity, subject, public key
    field = Take(fields);
    if (!field || field->tag != kSequence) return std::nullopt;
    if (i == 3) subject = field;
  }
  return subject->whole;
}

// The certificates of a PEM bundle, or nothing when it holds anything else
// (trust settings, CRLs, keys) or anything malformed: libcurl then loads it
// itself and says what is wrong with it. Text outside the blocks is ignored,
// as OpenSSL ignores it.
std::unique_ptr<Bundle> Split(const std::string& text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kCertEnd = "-----END CERTIFICATE-----";
  const OpenSsl* ssl = Ssl();
  auto bundle = std::make_unique<Bundle>();
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string::npos) {
    if (text.compare(at, kCertBegin.size(), kCertBegin) != 0) return nullptr;
    const std::size_t body = at + kCertBegin.size();
    const std::size_t end = text.find(kCertEnd, body);
    if (end == std::string::npos) return nullptr;
    auto der = Base64(std::string_view(text).substr(body, end - body));
    if (!der) return nullptr;
    const auto subject = Subject(*der);
    if (!subject) return nullptr;
    auto p = reinterpret_cast<const unsigned char*>(subject->data());
    X509_NAME* name = ssl->d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size()));
    if (name == nullptr) return nullptr;
    bundle->entries.push_back(Entry{std::move(*der), name});
    at = end + kCertEnd.size();
  }
  if (bundle->entries.empty()) return nullptr;
  return bundle;
}

// The bundle of a path, split the first time the process asks; null when
// it is left to libcurl. Never freed: the TLS contexts of every request
// point at it.
const Bundle* BundleOf(const std::string& path) {
  static std::mutex mu;
  static auto& bundles = *new std::map<std::string, std::unique_ptr<Bundle>>();
  std::lock_guard<std::mutex> lock(mu);
  auto [it, added] = bundles.try_emplace(path);
  if (added) {
    if (auto text = ReadFile(path)) it->second = Split(*text);
  }
  return it->second.get();
}

// OpenSSL asks for the certificates whose subject is name when it looks for
// an issuer it does not hold yet. Every certificate of the bundle with that
// name goes into the store, as OpenSSL's own hashed-directory lookup does,
// so that later questions are answered from the store.
int BySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  const OpenSsl* ssl = Ssl();
  const auto* bundle = static_cast<const Bundle*>(ssl->X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || bundle == nullptr || name == nullptr) return 0;
  X509_STORE* store = ssl->X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (const Entry& e : bundle->entries) {
    if (ssl->X509_NAME_cmp(e.subject, name) != 0) continue;
    auto p = reinterpret_cast<const unsigned char*>(e.der.data());
    X509* cert = ssl->d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
    if (cert == nullptr) continue;
    added = ssl->X509_STORE_add_cert(store, cert) == 1 || added;
    ssl->X509_free(cert);  // the store holds its own reference
  }
  if (!added) return 0;
  int found = 0;
  ssl->X509_STORE_lock(store);
  X509_OBJECT* held =
      ssl->X509_OBJECT_retrieve_by_subject(ssl->X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held != nullptr ? ssl->X509_OBJECT_get0_X509(held) : nullptr;
  // The caller takes its own reference of what ret points at and never
  // frees ret, so ret gets the store's certificate without one of its own,
  // as OpenSSL's lookups give it.
  if (cert != nullptr && ssl->X509_OBJECT_set1_X509(ret, cert) == 1) {
    ssl->X509_free(cert);
    found = 1;
  }
  ssl->X509_STORE_unlock(store);
  return found;
}

// libcurl's call when it has made the TLS context of a connection (to the
// service or to a TLS proxy): the lookup is added to the context's store.
CURLcode OnTlsContext(CURL* /*curl*/, void* context, void* bundle) {
  const OpenSsl* ssl = Ssl();
  X509_STORE* store = ssl->SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  X509_LOOKUP* lookup = store != nullptr ? ssl->X509_STORE_add_lookup(store, ssl->method) : nullptr;
  if (lookup == nullptr || ssl->X509_LOOKUP_set_method_data(lookup, bundle) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

bool TrustBundleOnDemand(CURL* curl, const std::string& bundle) {
  if (Ssl() == nullptr) return false;
  std::string path = bundle;
  if (path.empty()) {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v == nullptr || v->age < CURLVERSION_NINTH || v->cainfo == nullptr) return false;
    path = v->cainfo;
  }
  const Bundle* split = BundleOf(path);
  if (split == nullptr) return false;
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &OnTlsContext) != CURLE_OK) return false;
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<Bundle*>(split));
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, nullptr);
  // A store libcurl kept from an earlier connection would already hold the
  // lookup, for whichever bundle that connection trusted.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  return true;
}

}  // namespace deploy
