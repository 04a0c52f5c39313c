// The collected offers of one process, newest first, kept in "shopping_offers.json" of
// "~/.duvra" when there is a home folder and in memory only otherwise. The file is read
// once, at the first use; every change is written back at once. A file that cannot be read
// or parsed starts the list empty, and the next change overwrites it; a failed write
// leaves the list in memory only.
//
//   shopStore store(homeStorePath());
//   auto [stored, count] = store.collect(offer);
//   auto ranked = store.ranked();
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/shopping/offer.h"

namespace client {

// The store's file under $HOME, or empty when the home folder is not known.
std::string homeStorePath();

class shopStore {
 public:
  static constexpr size_t kMaxOffers = 200;

  // `path` empty: memory only.
  explicit shopStore(std::string path) : path_(std::move(path)) {}

  // Stores `offer`: in the place of a stored offer with the same non-empty "url", taking
  // its "id", or else in front, the oldest dropped beyond kMaxOffers. Answers the offer
  // as stored and the number of offers.
  std::pair<ShopOffer, size_t> collect(ShopOffer offer);
  // The stored offers ranked.
  std::vector<ShopOffer> ranked();
  // Drops every offer with `id`; nothing matching is not an error.
  void remove(const std::string& id);

 private:
  void ensureLoaded();
  void saveLocked();

  std::mutex mu_;
  const std::string path_;
  std::vector<ShopOffer> offers_;  // guarded by mu_
  bool loaded_ = false;            // guarded by mu_
};

}  // namespace client
