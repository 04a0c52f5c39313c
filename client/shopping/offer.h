// Shop offers as a client outside the embedded pages collects them from JD, Taobao, Tmall,
// Pinduoduo and Douyin's shop, and the arithmetic of the bridge: what the buyer pays once
// every reduction, the member rate and shipping are counted, the ranking that marks the
// cheapest offer and the steadiest after-sales terms, the shop address check and the
// shops' search pages.
//
//   ShopOffer o{.platform = "jd", .title = "phone", .list_price = 100, .shipping = 6};
//   calcOfferNetPrice(o);                 // o.net_landed_price == 106, three warnings
//   auto ranked = rankShopOffers(offers);  // a copy, cheapest first, with badges
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace base::json {
class Reader;
}

namespace client {

struct ShopOffer {
  std::string id;
  std::string platform;
  std::string title;
  std::string url;
  std::string store;  // left out when empty
  double list_price = 0;
  double cross_store_discount = 0;  // the reductions and shipping are left out when 0
  double subsidy = 0;
  double coupon = 0;
  double member_rate = 0;
  double shipping = 0;
  double net_landed_price = 0;
  bool official_store = false;  // the flags are left out when false
  bool has_return_insurance = false;
  int64_t price_protection_days = 0;  // left out when 0
  std::string promo_text;              // left out when empty
  std::vector<std::string> badges;     // left out when empty
  std::vector<std::string> warnings;   // left out when empty
  std::string captured_at;             // RFC 3339, UTC, whole seconds

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

inline constexpr std::string_view kCheapestBadge = "最低到手价";
inline constexpr std::string_view kSteadiestBadge = "售后最稳";

// Sets the net landed price (to the hundredth, halves away from zero) and replaces the
// warnings.
void calcOfferNetPrice(ShopOffer& o);
// The offers recomputed, sorted by net price (the later capture first on a tie) and
// badged; `offers` itself is not changed.
std::vector<ShopOffer> rankShopOffers(const std::vector<ShopOffer>& offers);
// A platform as the bridge keys it: trimmed and lower-cased.
std::string shopPlatformKey(std::string_view platform);
// Whether `url` is an http or https address on one of the shops' domains or a subdomain.
bool allowedShopURL(std::string_view url);
// The https search page of `platform` for `query`; JD's for a platform it does not know.
std::string shopSearchURL(std::string_view platform, std::string_view query);

}  // namespace client
