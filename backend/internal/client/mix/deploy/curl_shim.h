// libcurl, loaded when a command first needs the network.
//
// Linking libcurl directly makes every start of the tool map and relocate it
// and the three dozen libraries it depends on (TLS, HTTP/2, IDN, LDAP,
// Kerberos, ...), which costs many times what `version` or a configuration
// error does itself. The unit skiff_curl defines the libcurl functions this
// project calls, with C linkage, so code keeps calling curl_easy_init() and
// friends as usual; the first call opens "libcurl.so.4" with dlopen and every
// call forwards to the real function.
//
// When the library cannot be loaded (or lacks a function we call), the
// functions fail the way libcurl reports that resources are missing:
// curl_easy_init(), curl_multi_init(), curl_url() and curl_slist_append()
// return NULL, the others return their "failed to init" or "bad handle"
// code, and the strerror functions return the reason. Callers that want the
// reason in their own message ask LoadCurl().
#pragma once

#include "internal/result/result.h"

namespace deploy {

// The shared object opened on first use.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// Loads libcurl once per process (further calls return the first outcome).
// Fails with "cannot load libcurl.so.4: <reason>".
result::Status LoadCurl();

}  // namespace deploy
