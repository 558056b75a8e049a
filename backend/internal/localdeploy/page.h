// The routes of skiffd's live page: its own files (internal/localdeploy/web)
// at "/", and the JSON the page reads: the publishes, one publish's services
// and stages, where to start showing a long log, and Stop. The log itself
// comes through the API's event stream, as the client reads it.
//
// The page's script sends skiffd's token as "Authorization: Bearer TOKEN"
// (a script cannot set the Cookie header the API takes). The files carry no
// data and are served without it; every JSON route wants it, and refuses a
// request another site's page makes (Origin, Sec-Fetch-Site); Stop wants
// the page's own Origin. The server's Host check comes before all of these.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "internal/localdeploy/service.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace localdeploy {

inline constexpr char kPageApi[] = "/page/";

// Whether a request comes from skiffd's own page, or from no page at all (a
// client of the API, curl): its Origin, when it has one, is the origin of
// the address it was sent to, and the browser does not say it crosses sites.
bool SameOrigin(const httplib::Request& req);

struct PageOptions {
  bool token_required = false;
  // Whether the request carries the token in its Authorization header.
  std::function<bool(const httplib::Request&)> bearer_ok;
};

// Adds the routes to http; the paths it takes POSTs on go into post_paths.
void AddPageRoutes(httplib::Server& http, Service* service, PageOptions options,
                   std::set<std::string>* post_paths);

}  // namespace localdeploy
