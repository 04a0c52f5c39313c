/*
 * Keeps the offers in memory and mirrors them to a JSON file. Each public method of the store
 * takes the mutex, loads the file if that has not been tried yet and then works on the list; the
 * two that change it write the whole list back before the lock is released. The private helpers
 * take no lock, so they must be called with it held.
 */
#include "client/shopping/store.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_write.h"
#include "client/settings/write_file.h"

namespace client {

std::string homeStorePath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return base::fs::Join(base::fs::Join(home, ".duvra"), "shopping_offers.json");
}

void shopStore::ensureLoaded() {
  if (loaded_) return;
  // Set before the read, so a missing or damaged file is tried once and a later call cannot
  // overwrite offers collected since.
  loaded_ = true;
  if (path_.empty()) return;
  auto text = base::fs::ReadFile(path_);
  if (!text) return;
  // Decoding into a separate list keeps a half-read file out of offers_.
  std::vector<ShopOffer> read;
  if (base::json::Decode(*text, read)) offers_ = std::move(read);
}

void shopStore::saveLocked() {
  if (path_.empty()) return;
  if (!base::fs::MkdirAll(path_.substr(0, path_.rfind('/')), 0700)) return;
  (void)writeFileAtomic(path_, base::json::Indented(base::json::ToValue(offers_), "  "), 0600);
}

std::pair<ShopOffer, size_t> shopStore::collect(ShopOffer offer) {
  std::lock_guard lock(mu_);
  ensureLoaded();
  auto same = offer.url.empty() ? offers_.end()
                                : std::find_if(offers_.begin(), offers_.end(),
                                               [&](const ShopOffer& o) { return o.url == offer.url; });
  if (same != offers_.end()) {
    offer.id = same->id;
    *same = offer;
  } else {
    offers_.insert(offers_.begin(), offer);
    if (offers_.size() > kMaxOffers) offers_.resize(kMaxOffers);
  }
  saveLocked();
  return {std::move(offer), offers_.size()};
}

std::vector<ShopOffer> shopStore::ranked() {
  std::lock_guard lock(mu_);
  ensureLoaded();
  return rankShopOffers(offers_);
}

void shopStore::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  ensureLoaded();
  std::erase_if(offers_, [&](const ShopOffer& o) { return o.id == id; });
  saveLocked();
}

}  // namespace client
