// The trusted CA bundle of TLS requests, read once per process and decoded
// one certificate at a time as a chain asks for it.
//
// libcurl hands a CA file to OpenSSL, which decodes every certificate of it
// (about 150 in the system's bundle) each time it sets up a TLS context; with
// OpenSSL 3 that costs more than everything else a short command does over
// TLS, one handshake included, although a chain needs one or two of them.
// OpenSSL already works this way for hashed CA directories; this gives a
// bundle file the same treatment: the file is split into certificates and
// their subject names once, and OpenSSL asks by subject when it builds a
// chain. The certificates trusted stay exactly those of the file.
#pragma once

#include <curl/curl.h>

#include <string>

namespace deploy {

// Sets up curl (a request, possibly through a TLS proxy) to trust the
// certificates of the PEM file bundle, or of libcurl's default bundle when
// bundle is empty, through the lookup above, in place of CURLOPT_CAINFO and
// CURLOPT_PROXY_CAINFO. Returns false, having set nothing, when that cannot
// be done (libcurl is not built on OpenSSL 3, the file cannot be read or
// holds anything but well-formed certificates); the caller then gives
// libcurl the file as usual, and libcurl reports its faults in its own words.
bool TrustBundleOnDemand(CURL* curl, const std::string& bundle);

}  // namespace deploy
