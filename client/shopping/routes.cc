/*
 * Turns HTTP requests into calls on one shared shopStore and, except for the OPTIONS request,
 * answers with a JSON object whose "ok" tells success from failure. A posted offer is decoded,
 * trimmed and checked before it is stamped, priced and stored, so a refused one never reaches the
 * store. The handlers hold the store by shared pointer, which keeps it alive as long as they are.
 */
#include "client/shopping/routes.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "base/time.h"
#include "client/api/reply.h"
#include "client/system/browser.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

constexpr int64_t kCollectLimit = 32 * 1024;
constexpr int64_t kSearchLimit = 4096;

void fail(ResponseWriter& w, std::string_view error) {
  writeJSON(w, 400, nlohmann::ordered_json{{"ok", false}, {"error", error}});
}

// Decodes the body into `out`: false when it is longer than `limit`, cannot be read, or
// is not an object of the record's member types.
template <typename T>
bool decodeBody(Request& r, int64_t limit, T& out) {
  // A declared length over the limit is refused before any of the body is read. ReadBody gets the
  // limit as well, so the cap does not rest on the header alone.
  if (r.contentLength() > limit) return false;
  auto body = r.ReadBody(limit);
  // A value that is not an object fails the record's read.
  return body && bool(base::json::Decode(*body, out));
}

struct searchRequest {
  std::string query;
  std::vector<std::string> platforms;
  void ReadJSON(const base::json::Reader& r) {
    r.get("query", query);
    r.get("platforms", platforms);
  }
};

}  // namespace

base::Result<void> openBrowserURL(const std::string& url) { return openBrowser(url); }

void registerShoppingBridgeRoutes(base::http::Mux& mux, std::shared_ptr<shopStore> store, BrowserOpener open) {
  mux.Handle("OPTIONS /api/shopping/collect", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });

  mux.Handle("POST /api/shopping/collect", [store](ResponseWriter& w, Request& r) {
    ShopOffer offer;
    if (!decodeBody(r, kCollectLimit, offer)) return fail(w, "invalid json");
    offer.title = std::string(base::TrimSpace(offer.title));
    offer.platform = shopPlatformKey(offer.platform);
    // Written as !(x > 0) so that a NaN, for which x <= 0 is false too, is refused as well.
    if (offer.title.empty() || !(offer.list_price > 0)) return fail(w, "title and positive list_price are required");
    if (!offer.url.empty() && !allowedShopURL(offer.url)) {
      return fail(w, "url must be an official JD/Taobao/Tmall/PDD/Douyin domain");
    }
    // Six random bytes give twelve hex digits. An id sent by the client is kept, but collect
    // replaces either one when the address is already stored.
    if (offer.id.empty()) offer.id = "shop-" + base::HexEncode(base::crypto::RandomBytes(6));
    // Overwrites any time the client sent, since ranking breaks price ties by it.
    offer.captured_at = base::SystemClock().Now().Truncate(base::Duration::Seconds(1)).RFC3339();
    calcOfferNetPrice(offer);
    // The offer is moved away here, so the answer is built from what the store returns.
    auto [stored, count] = store->collect(std::move(offer));
    writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"offer", stored.ToJSON()}, {"count", count}});
  });

  mux.Handle("GET /api/shopping/offers", [store](ResponseWriter& w, Request&) {
    writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"offers", base::json::ToValue(store->ranked())}});
  });

  mux.Handle("DELETE /api/shopping/offers/{id}", [store](ResponseWriter& w, Request& r) {
    store->remove(r.PathValue("id"));
    writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
  });

  mux.Handle("POST /api/shopping/open-search", [open](ResponseWriter& w, Request& r) {
    searchRequest req;
    // A body that does not decode and a query of blanks get the same answer.
    if (!decodeBody(r, kSearchLimit, req) || base::TrimSpace(req.query).empty()) return fail(w, "query is required");
    if (req.platforms.empty()) req.platforms = {"jd", "taobao", "tmall"};
    nlohmann::ordered_json opened = nlohmann::ordered_json::array();
    for (const std::string& p : req.platforms) {
      std::string url = shopSearchURL(p, req.query);
      opened.push_back(url);
      (void)open(url);  // a browser that does not open still leaves the address in the answer
    }
    writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"opened", opened}});
  });
}

}  // namespace client
