// The shopping bridge's routes of the page server, under "/api/shopping", for a client
// outside the embedded pages (no page calls them): collecting an offer, the ranked list,
// deleting an offer, and opening the shops' search pages in the user's browser. They sit
// behind the page server's guard like every route, so such a client on this computer takes
// the page session the way the command line does: it loads "/" for the cookie and sends
// `X-Tamsel` with it. No cross-origin headers are sent: the guard refuses other sites, and
// a wildcard origin would open these routes to every web page the day the guard changed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/mux.h"
#include "client/shopping/store.h"

namespace client {

// Opens a web address in the user's browser.
using BrowserOpener = std::function<base::Result<void>(const std::string& url)>;

// The real opener: the desktop's handler for web addresses.
base::Result<void> openBrowserURL(const std::string& url);

// Registers the five routes over `store`; the searches open through `open`.
void registerShoppingBridgeRoutes(base::http::Mux& mux, std::shared_ptr<shopStore> store,
                                  BrowserOpener open = openBrowserURL);

}  // namespace client
