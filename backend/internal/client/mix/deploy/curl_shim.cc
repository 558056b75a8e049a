// The libcurl functions of this project, forwarding to libcurl.so.4 opened on
// first use (see curl_shim.h for why).
//
// The declarations come from <curl/curl.h>, so a signature that does not
// match the real one fails to compile. Its type-checking macros for the two
// variadic functions are switched off here only, where the functions are
// defined rather than called.
#define CURL_DISABLE_TYPECHECK 1
#include "internal/client/mix/deploy/curl_shim.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace deploy {
namespace {

// Every function defined below; each must exist in the loaded library.
#define SKIFF_CURL_FUNCTIONS(X) \
  X(curl_global_init)           \
  X(curl_easy_init)             \
  X(curl_easy_cleanup)          \
  X(curl_easy_setopt)           \
  X(curl_easy_perform)          \
  X(curl_easy_pause)            \
  X(curl_easy_getinfo)          \
  X(curl_easy_strerror)         \
  X(curl_slist_append)          \
  X(curl_slist_free_all)        \
  X(curl_free)                  \
  X(curl_url)                   \
  X(curl_url_cleanup)           \
  X(curl_url_set)               \
  X(curl_url_get)               \
  X(curl_url_strerror)          \
  X(curl_multi_init)            \
  X(curl_multi_cleanup)         \
  X(curl_multi_add_handle)      \
  X(curl_multi_remove_handle)   \
  X(curl_multi_perform)         \
  X(curl_multi_info_read)       \
  X(curl_multi_poll)            \
  X(curl_multi_wakeup)          \
  X(curl_multi_strerror)        \
  X(curl_share_init)            \
  X(curl_share_setopt)          \
  X(curl_share_cleanup)         \
  X(curl_version_info)

struct Api {
#define SKIFF_CURL_FIELD(name) decltype(&::name) name = nullptr;
  SKIFF_CURL_FUNCTIONS(SKIFF_CURL_FIELD)
#undef SKIFF_CURL_FIELD
};

struct Library {
  Api api;
  bool loaded = false;
  std::string error;  // why it is not loaded; lives as long as the process
};

Library Open() {
  Library lib;
  // RTLD_LOCAL: libcurl's own dependencies (OpenSSL among them) stay out of
  // the global namespace, where they could interpose on anything else.
  void* handle = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    lib.error = std::string("cannot load ") + kCurlLibrary + ": " +
                (why != nullptr ? why : "unknown error");
    return lib;
  }
  std::string missing;
#define SKIFF_CURL_RESOLVE(name)                                            \
  lib.api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (lib.api.name == nullptr && missing.empty()) missing = #name;
  SKIFF_CURL_FUNCTIONS(SKIFF_CURL_RESOLVE)
#undef SKIFF_CURL_RESOLVE
  if (!missing.empty()) {
    // An older libcurl than the one we are built against.
    dlclose(handle);
    lib.api = Api{};
    lib.error = std::string("cannot load ") + kCurlLibrary + ": it has no " + missing;
    return lib;
  }
  // libcurl's set-up must run once before any thread makes a handle; here it
  // does, since every use of libcurl waits for this function to return.
  lib.api.curl_global_init(CURL_GLOBAL_DEFAULT);
  // Never closed: libcurl and OpenSSL register exit handlers of their own.
  lib.loaded = true;
  return lib;
}

const Library& Lib() {
  static const Library lib = Open();  // once, whichever thread comes first
  return lib;
}

// The real functions, or nullptr when libcurl could not be loaded.
const Api* Curl() {
  const Library& lib = Lib();
  return lib.loaded ? &lib.api : nullptr;
}

const char* LoadError() { return Lib().error.c_str(); }

// A callback argument of curl_easy_setopt is read as this type and passed on
// unchanged: every function pointer has the same representation, and libcurl
// reads it back as the callback type of the option.
using AnyFunction = void (*)();

}  // namespace

result::Status LoadCurl() {
  if (Curl() == nullptr) return result::Fail(LoadError());
  return {};
}

}  // namespace deploy

using deploy::Curl;
using deploy::LoadError;

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  // A handle exists only when the library was loaded.
  if (const auto* api = Curl()) api->curl_easy_cleanup(curl);
}

// The header fixes the last named parameter of the two variadic functions as
// an enum, and clang warns about va_start on a parameter whose type changes
// under promotion. These enums are int-sized, so the variadic arguments begin
// where they would after an int; libcurl's own definitions do the same.
static_assert(sizeof(CURLoption) == sizeof(int) && sizeof(CURLINFO) == sizeof(int) &&
              sizeof(CURLSHoption) == sizeof(int));
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto* api = Curl();
  if (api == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api->curl_easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    // Object, string, list and callback-data pointers.
    rc = api->curl_easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = api->curl_easy_setopt(curl, option, va_arg(args, deploy::AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = api->curl_easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    // struct curl_blob*, and a pointer for anything newer than we know of.
    rc = api->curl_easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_easy_pause(curl, bitmask) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_perform(CURL* curl) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto* api = Curl();
  if (api == nullptr) return CURLE_FAILED_INIT;
  // Every kind of information (string, long, double, list, socket, off_t)
  // is returned through a pointer.
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return api->curl_easy_getinfo(curl, info, out);
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto* api = Curl();
  if (api == nullptr) return CURLSHE_INVALID;
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = api->curl_share_setopt(share, option, va_arg(args, int));  // a curl_lock_data
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = api->curl_share_setopt(share, option, va_arg(args, deploy::AnyFunction));
      break;
    default:
      rc = api->curl_share_setopt(share, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

const char* curl_easy_strerror(CURLcode code) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_easy_strerror(code) : LoadError();
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (const auto* api = Curl()) api->curl_slist_free_all(list);
}

void curl_free(void* p) {
  if (const auto* api = Curl()) api->curl_free(p);
}

CURLU* curl_url(void) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (const auto* api = Curl()) api->curl_url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_url_strerror(code) : LoadError();
}

CURLM* curl_multi_init(void) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret)
                        : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLSH* curl_share_init(void) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_share_init() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_share_cleanup(share) : CURLSHE_INVALID;
}

const char* curl_multi_strerror(CURLMcode code) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_multi_strerror(code) : LoadError();
}

curl_version_info_data* curl_version_info(CURLversion age) {
  const auto* api = Curl();
  return api != nullptr ? api->curl_version_info(age) : nullptr;
}

}  // extern "C"
