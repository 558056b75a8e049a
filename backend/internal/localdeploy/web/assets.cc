/*
 * Looks up an embedded file by its exact path and picks a media type from the name's suffix alone;
 * neither function keeps state.
 */
#include "internal/localdeploy/web/assets.h"

namespace localdeploy::web {

const Asset* FindAsset(std::string_view path) {
  // Only the bare root is rewritten; an empty path stays empty.
  if (path == "/") path = "/index.html";
  for (const Asset& asset : Assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string_view ContentType(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".LICENSE")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace localdeploy::web
