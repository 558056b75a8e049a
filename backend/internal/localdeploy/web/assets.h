// The files of skiffd's live page, embedded at build time (embed.cmake), and
// the headers every answer of the page carries. Nothing here knows HTTP's
// library or the service: the routes that serve these are the server's.
#pragma once

#include <span>
#include <string_view>

namespace localdeploy::web {

struct Asset {
  std::string_view path;  // "/page.js"; the page itself is "/index.html"
  std::string_view body;
  std::string_view etag;  // a quoted hash of the body
};

// Every file, in the order embed.cmake was given them.
std::span<const Asset> Assets();

// The file served at path ("/" is the page), or null.
const Asset* FindAsset(std::string_view path);

// The media type of a file, by its name.
std::string_view ContentType(std::string_view path);

// The page loads nothing but skiffd's own files and cannot be framed,
// redirected by a base element, or post a form anywhere.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

}  // namespace localdeploy::web
