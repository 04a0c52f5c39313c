/*
 * Prices, ranks and filters shop offers and builds search links. rankShopOffers copies its input,
 * has calcOfferNetPrice work out the net price and warnings of each copy, then sorts by that price
 * and hands out badges. Net price, warnings and badges are thus derived: values read in by
 * ReadJSON are replaced when ranking. The URL check and the search links need no offer.
 */
#include "client/shopping/offer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "base/http/url.h"
#include "base/json_write.h"
#include "base/strings.h"

namespace client {
namespace {

// One registrable domain per role: JD, Taobao, Tmall, Pinduoduo and its mobile site,
// Douyin's video site and its shop.
constexpr std::array<std::string_view, 7> kShopDomains = {"jd.com",       "taobao.com", "tmall.com", "pinduoduo.com",
                                                          "yangkeduo.com", "douyin.com", "jinritemai.com"};

// The unsigned parameter matters: std::tolower is undefined for negative values, which bytes above
// 127 can be as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

std::string shopPlatformKey(std::string_view platform) { return lower(base::TrimSpace(platform)); }

// The keys have to match those in ReadJSON, or a field is lost between writing and reading.
nlohmann::ordered_json ShopOffer::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "id", id);
  base::json::Put(o, "platform", platform);
  base::json::Put(o, "title", title);
  base::json::Put(o, "url", url);
  base::json::PutUnlessEmpty(o, "store", store);
  base::json::Put(o, "list_price", list_price);
  base::json::PutUnlessEmpty(o, "cross_store_discount", cross_store_discount);
  base::json::PutUnlessEmpty(o, "subsidy", subsidy);
  base::json::PutUnlessEmpty(o, "coupon", coupon);
  base::json::PutUnlessEmpty(o, "member_rate", member_rate);
  base::json::PutUnlessEmpty(o, "shipping", shipping);
  base::json::Put(o, "net_landed_price", net_landed_price);
  base::json::PutUnlessEmpty(o, "official_store", official_store);
  base::json::PutUnlessEmpty(o, "has_return_insurance", has_return_insurance);
  base::json::PutUnlessEmpty(o, "price_protection_days", price_protection_days);
  base::json::PutUnlessEmpty(o, "promo_text", promo_text);
  base::json::PutUnlessEmpty(o, "badges", badges);
  base::json::PutUnlessEmpty(o, "warnings", warnings);
  base::json::Put(o, "captured_at", captured_at);
  return o;
}

void ShopOffer::ReadJSON(const base::json::Reader& r) {
  r.get("id", id);
  r.get("platform", platform);
  r.get("title", title);
  r.get("url", url);
  r.get("store", store);
  r.get("list_price", list_price);
  r.get("cross_store_discount", cross_store_discount);
  r.get("subsidy", subsidy);
  r.get("coupon", coupon);
  r.get("member_rate", member_rate);
  r.get("shipping", shipping);
  r.get("net_landed_price", net_landed_price);
  r.get("official_store", official_store);
  r.get("has_return_insurance", has_return_insurance);
  r.get("price_protection_days", price_protection_days);
  r.get("promo_text", promo_text);
  r.get("badges", badges);
  r.get("warnings", warnings);
  r.get("captured_at", captured_at);
}

// The member rate applies after the reductions but not to shipping. A list price of 100 less 10, 5
// and 5 leaves 80; a rate of 0.95 makes 76, and shipping of 6 gives 82.
void calcOfferNetPrice(ShopOffer& o) {
  // A rate outside 0 to 1, or 0 itself, counts as no member price, so 95 is not read as 95
  // percent.
  const double rate = o.member_rate > 0 && o.member_rate <= 1 ? o.member_rate : 1;
  // Reductions beyond the list price stop at zero and do not eat into shipping: 20 less a coupon
  // of 30, plus 6, costs 6.
  const double base = std::max(0.0, o.list_price - o.cross_store_discount - o.subsidy - o.coupon);
  const double paid = std::max(0.0, rate * base + o.shipping);
  o.net_landed_price = std::round(paid * 100) / 100;  // std::round takes halves away from zero
  // Cleared first so that pricing an offer twice does not repeat its warnings.
  o.warnings.clear();
  if (!o.official_store) o.warnings.emplace_back("非官方/自营店，注意核对店铺评分与售后");
  if (!o.has_return_insurance) o.warnings.emplace_back("未确认运费险");
  if (o.price_protection_days < 7) o.warnings.emplace_back("价保天数偏短或无价保");
}

std::vector<ShopOffer> rankShopOffers(const std::vector<ShopOffer>& offers) {
  std::vector<ShopOffer> ranked = offers;
  for (ShopOffer& o : ranked) {
    calcOfferNetPrice(o);
    o.badges.clear();
  }
  // Prices are already rounded to two decimals, so equal ones compare equal. Such ties go to the
  // greater captured_at, and full ties keep their input order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const ShopOffer& a, const ShopOffer& b) {
    if (a.net_landed_price != b.net_landed_price) return a.net_landed_price < b.net_landed_price;
    return a.captured_at > b.captured_at;
  });
  if (ranked.empty()) return ranked;
  ranked.front().badges.emplace_back(kCheapestBadge);
  // Starting below zero lets an offer scoring 0 win.
  int64_t best = -1;
  ShopOffer* steadiest = nullptr;
  for (ShopOffer& o : ranked) {
    // Official with 7 days scores 107, insured with 30 days 50. The strict comparison leaves a tie
    // with the earlier, cheaper offer, which may hold both badges.
    const int64_t score = o.price_protection_days + (o.official_store ? 100 : 0) + (o.has_return_insurance ? 20 : 0);
    if (score > best) {
      best = score;
      steadiest = &o;
    }
  }
  if (steadiest != nullptr) steadiest->badges.emplace_back(kSteadiestBadge);
  return ranked;
}

bool allowedShopURL(std::string_view url) {
  auto u = base::http::ParseURL(base::TrimSpace(url));
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  const std::string host = lower(u->hostname());
  return std::any_of(kShopDomains.begin(), kShopDomains.end(), [&](std::string_view d) {
    // The dot test keeps to real subdomains: "item.jd.com" passes, "notjd.com" does not.
    return host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
  });
}

std::string shopSearchURL(std::string_view platform, std::string_view query) {
  const std::string q = base::http::QueryEscape(base::TrimSpace(query));
  // " PDD " becomes "pdd". Unknown or empty platforms fall through to the JD search.
  const std::string p = shopPlatformKey(platform);
  if (p == "pdd") return "https://mobile.yangkeduo.com/search_result.html?search_key=" + q;
  if (p == "tmall") return "https://list.tmall.com/search_product.htm?q=" + q;
  if (p == "douyin") return "https://www.douyin.com/search/" + q;
  if (p == "taobao") return "https://s.taobao.com/search?q=" + q;
  return "https://search.jd.com/Search?keyword=" + q;
}

}  // namespace client
