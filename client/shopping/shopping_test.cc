/*
 * Checks the pricing, ranking, address check, search addresses, JSON form and store of the shop
 * offers. The helper priced is the base builder: offer adds the members that ranking reads, while
 * collected adds an id and an address and prices the result for the store tests. Ranking cases
 * compare ids or badges instead of whole offers. The store cases run in memory with an empty path,
 * or on a file in a temporary folder, where a second store on the same path shows what was really
 * written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "client/shopping/offer.h"
#include "client/shopping/store.h"

namespace client {
namespace {

// The vectors are compared element by element, so the order of the warnings is checked too.
const std::vector<std::string> kAllWarnings = {"非官方/自营店，注意核对店铺评分与售后", "未确认运费险",
                                               "价保天数偏短或无价保"};

// All arguments are plain doubles in the order of the price sum, so a swapped pair compiles
// without a complaint.
ShopOffer priced(double list, double cross, double subsidy, double coupon, double member, double shipping) {
  ShopOffer o;
  o.list_price = list;
  o.cross_store_discount = cross;
  o.subsidy = subsidy;
  o.coupon = coupon;
  o.member_rate = member;
  o.shipping = shipping;
  return o;
}

TEST(ShopNetPrice, Table) {
  struct Case {
    const char* name;
    ShopOffer in;
    double net;
  };
  // In the first case 100 - 10 - 5 - 5 leaves 80, the rate 0.95 makes it 76 and shipping of 6
  // gives 82. In the second the floor at 0 comes before shipping: 10 - 20 counts as 0, then 3 is
  // added. The value 0.125 is exact in binary, so that case tests the rounding rule and not a
  // representation error.
  const Case cases[] = {
      {"every reduction, member rate and shipping", priced(100, 10, 5, 5, 0.95, 6), 82},
      {"reductions beyond the price count as 0", priced(10, 0, 0, 20, 0, 3), 3},
      {"member rate 0 counts as 1", priced(50, 0, 0, 0, 0, 0), 50},
      {"member rate above 1 counts as 1", priced(50, 0, 0, 0, 1.5, 0), 50},
      {"member rate 1 applies", priced(50, 0, 0, 0, 1, 0), 50},
      {"a half hundredth goes up", priced(0.125, 0, 0, 0, 0, 0), 0.13},
      {"negative shipping never makes a negative price", priced(1, 0, 0, 0, 0, -5), 0},
  };
  for (const Case& c : cases) {
    ShopOffer o = c.in;
    calcOfferNetPrice(o);
    EXPECT_DOUBLE_EQ(o.net_landed_price, c.net) << c.name;
  }
}

TEST(ShopNetPrice, WarningsAreReplacedOnEachCall) {
  ShopOffer o = priced(10, 0, 0, 0, 0, 0);
  o.warnings = {"stale"};
  calcOfferNetPrice(o);
  EXPECT_EQ(o.warnings, kAllWarnings);
  o.official_store = true;
  o.has_return_insurance = true;
  o.price_protection_days = 7;
  calcOfferNetPrice(o);
  EXPECT_TRUE(o.warnings.empty());
  // Seven days gave no warning above and six do, which pins the limit between them.
  o.price_protection_days = 6;
  calcOfferNetPrice(o);
  EXPECT_EQ(o.warnings, std::vector<std::string>{"价保天数偏短或无价保"});
}

// The capture time is plain text, so the tests on badges can pass "t1" for every offer.
ShopOffer offer(std::string id, double price, std::string captured, bool official = false, bool insured = false,
                int64_t days = 0) {
  ShopOffer o = priced(price, 0, 0, 0, 0, 0);
  o.id = std::move(id);
  o.official_store = official;
  o.has_return_insurance = insured;
  o.price_protection_days = days;
  o.captured_at = std::move(captured);
  return o;
}

std::vector<std::string> ids(const std::vector<ShopOffer>& offers) {
  std::vector<std::string> out;
  for (const auto& o : offers) out.push_back(o.id);
  return out;
}

TEST(ShopRanking, CheapestFirstLaterCaptureOnATie) {
  std::vector<ShopOffer> in = {offer("early", 20, "2026-12-01T10:00:00Z"), offer("dear", 30, "2026-12-03T10:00:00Z"),
                               offer("late", 20, "2026-12-02T10:00:00Z")};
  in[0].badges = {"sent"};
  auto ranked = rankShopOffers(in);
  // The two offers at 20 are ordered by capture, 12-02 before 12-01, and "dear" stays last
  // although it was captured latest.
  EXPECT_EQ(ids(ranked), (std::vector<std::string>{"late", "early", "dear"}));
  // All score 0 after sales, so the first also carries the steadiest mark.
  EXPECT_EQ(ranked[0].badges, (std::vector<std::string>{std::string(kCheapestBadge), std::string(kSteadiestBadge)}));
  EXPECT_TRUE(ranked[1].badges.empty()) << "badges sent with an offer are cleared by the ranking";
  // The stored offers are not touched.
  EXPECT_EQ(in[0].badges, std::vector<std::string>{"sent"});
  // The input was never priced, so a net price of 0 and no warnings show that the ranking computed
  // on copies.
  EXPECT_EQ(in[0].net_landed_price, 0);
  EXPECT_TRUE(in[0].warnings.empty());
}

TEST(ShopRanking, SteadiestAfterSales) {
  // An id that is not in the list answers "missing", so a lost offer fails the comparison instead
  // of passing for one without badges.
  auto badgesOf = [](const std::vector<ShopOffer>& ranked, std::string_view id) {
    for (const auto& o : ranked)
      if (o.id == id) return o.badges;
    return std::vector<std::string>{"missing"};
  };
  const std::string steadiest(kSteadiestBadge), cheapest(kCheapestBadge);
  // 107 against 120: the higher score wins though it ranks later.
  auto r = rankShopOffers({offer("a", 10, "t1", true, false, 7), offer("b", 20, "t1", true, true, 0)});
  EXPECT_EQ(badgesOf(r, "a"), std::vector<std::string>{cheapest});
  EXPECT_EQ(badgesOf(r, "b"), std::vector<std::string>{steadiest});
  // A negative score never wins, so nobody gets the mark.
  r = rankShopOffers({offer("neg", 10, "t1", false, false, -5)});
  EXPECT_EQ(badgesOf(r, "neg"), std::vector<std::string>{cheapest});
  // One offer can carry both; on equal scores the earlier in rank order wins.
  r = rankShopOffers({offer("x", 20, "t1", true, false, 0), offer("y", 10, "t1", true, false, 0)});
  EXPECT_EQ(badgesOf(r, "y"), (std::vector<std::string>{cheapest, steadiest}));
  EXPECT_TRUE(badgesOf(r, "x").empty());
  EXPECT_TRUE(rankShopOffers({}).empty());
}

TEST(ShopAddress, Check) {
  // The refused hosts cover both ways a plain text match goes wrong: notjd.com ends in jd.com
  // without being a subdomain, and jd.com.evil.example only begins with it. Blanks around the
  // address, an upper-case host and a port are accepted, while a user part, another scheme or no
  // scheme is not.
  const std::pair<const char*, bool> cases[] = {
      {"https://item.jd.com/100.html", true},
      {"  http://JD.COM/x  ", true},
      {"https://detail.tmall.com:443/item.htm?id=1", true},
      {"https://mobile.yangkeduo.com/goods.html", true},
      {"https://haohuo.jinritemai.com/x", true},
      {"https://www.douyin.com/x", true},
      {"https://item.taobao.com/x", true},
      {"https://notjd.com/x", false},
      {"https://jd.com.evil.example/x", false},
      {"ftp://jd.com/x", false},
      {"jd.com/x", false},
      {"https://user@jd.com/x", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(allowedShopURL(url), ok) << url;
}

TEST(ShopSearch, AddressPerPlatform) {
  // The platforms carry stray blanks and capitals to show that they are normalized before the
  // lookup, and "xyz" falls back to JD.
  const std::pair<const char*, const char*> cases[] = {
      {"PDD ", "https://mobile.yangkeduo.com/search_result.html?search_key=red+phone"},
      {"tmall", "https://list.tmall.com/search_product.htm?q=red+phone"},
      {"douyin", "https://www.douyin.com/search/red+phone"},
      {" Taobao", "https://s.taobao.com/search?q=red+phone"},
      {"jd", "https://search.jd.com/Search?keyword=red+phone"},
      {"xyz", "https://search.jd.com/Search?keyword=red+phone"},
  };
  for (auto [platform, url] : cases) EXPECT_EQ(shopSearchURL(platform, " red phone "), url) << platform;
  // The ampersand, equals sign and slash are escaped, so the query cannot start a second
  // parameter; the two Chinese characters become their six UTF-8 bytes.
  EXPECT_EQ(shopSearchURL("jd", "a&b=c/手机"), "https://search.jd.com/Search?keyword=a%26b%3Dc%2F%E6%89%8B%E6%9C%BA");
}

TEST(ShopOfferJSON, KeyOrderAndLeftOutKeys) {
  ShopOffer bare = priced(10, 0, 0, 0, 0, 0);
  bare.id = "shop-1";
  bare.platform = "jd";
  bare.title = "t";
  bare.net_landed_price = 10;
  bare.captured_at = "2026-12-01T00:00:00Z";
  // The empty "url" is still written, unlike "store", and the two prices are always there.
  EXPECT_EQ(base::json::Canonical(bare.ToJSON()),
            R"({"id":"shop-1","platform":"jd","title":"t","url":"","list_price":10,"net_landed_price":10,"captured_at":"2026-12-01T00:00:00Z"})");
  // Every member that may be left out gets a value other than its default here, so the text below
  // must show every key.
  ShopOffer full = priced(1, 0.5, 2, 3, 0.9, 4);
  full.id = "i";
  full.platform = "p";
  full.title = "t";
  full.url = "u";
  full.store = "s";
  full.net_landed_price = 5;
  full.official_store = true;
  full.has_return_insurance = true;
  full.price_protection_days = 30;
  full.promo_text = "p";
  full.badges = {"b"};
  full.warnings = {"w"};
  full.captured_at = "c";
  const std::string text = base::json::Canonical(full.ToJSON());
  EXPECT_EQ(text,
            R"({"id":"i","platform":"p","title":"t","url":"u","store":"s","list_price":1,"cross_store_discount":0.5,)"
            R"("subsidy":2,"coupon":3,"member_rate":0.9,"shipping":4,"net_landed_price":5,"official_store":true,)"
            R"("has_return_insurance":true,"price_protection_days":30,"promo_text":"p","badges":["b"],"warnings":["w"],)"
            R"("captured_at":"c"})");
  // Reading the text back and writing it again catches a member that ToJSON writes but ReadJSON
  // does not read.
  ShopOffer back;
  ASSERT_TRUE(base::json::Decode(text, back));
  EXPECT_EQ(base::json::Canonical(back.ToJSON()), text);
}

// The price is i + 1, so that offer 0 still has a positive price and the cheapest offer is the one
// with the lowest number.
ShopOffer collected(int i, std::string url = "") {
  ShopOffer o = priced(i + 1, 0, 0, 0, 0, 0);
  o.id = "shop-" + std::to_string(i);
  o.title = "t";
  o.url = std::move(url);
  calcOfferNetPrice(o);
  return o;
}

TEST(ShopStore, SameAddressReplacesInPlaceAndTheListKeeps200) {
  shopStore store("");  // memory only
  EXPECT_EQ(store.collect(collected(1, "https://jd.com/a")).second, 1u);
  EXPECT_EQ(store.collect(collected(2, "https://jd.com/b")).second, 2u);
  ShopOffer again = collected(3, "https://jd.com/a");
  again.title = "new title";
  auto [stored, count] = store.collect(again);
  // The id of the first capture stays, so a client that remembers "shop-1" can still delete the
  // offer.
  EXPECT_EQ(stored.id, "shop-1");
  EXPECT_EQ(stored.title, "new title");
  EXPECT_EQ(count, 2u);
  auto ranked = store.ranked();
  ASSERT_EQ(ranked.size(), 2u);
  // Offers without an address never match each other.
  store.collect(collected(4));
  EXPECT_EQ(store.collect(collected(5)).second, 4u);

  shopStore full("");
  for (int i = 0; i < 201; ++i) full.collect(collected(i));
  auto all = full.ranked();
  ASSERT_EQ(all.size(), 200u);
  // At a price of 1 "shop-0" would rank first, so its absence shows that the cap goes by age and
  // not by price.
  for (const auto& o : all) EXPECT_NE(o.id, "shop-0") << "the oldest offer is dropped";
}

TEST(ShopStore, KeptInAFileOfTheOwnerAlone) {
  base::fs::TempDir home;
  const std::string dir = home.Path(".duvra"), path = dir + "/shopping_offers.json";
  {
    // The second removal matches nothing and must leave "shop-1" in the file.
    shopStore store(path);
    store.collect(collected(1, "https://jd.com/a"));
    store.collect(collected(2, "https://jd.com/b"));
    store.remove("shop-2");
    store.remove("unknown");
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::fs::ReadFile(path);
  ASSERT_TRUE(text);
  // Pins the file's layout: a top-level array, an indent of two spaces and "id" as the first key.
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"id\": \"shop-1\",")) << *text;
  shopStore again(path);
  EXPECT_EQ(ids(again.ranked()), std::vector<std::string>{"shop-1"});
}

TEST(ShopStore, ADamagedFileStartsEmptyAndIsOverwritten) {
  base::fs::TempDir home;
  const std::string path = home.Path("shopping_offers.json");
  // One text has a member of the wrong type, one is not JSON, and one is valid JSON with an object
  // where the list should be.
  for (const char* damaged : {"[{\"id\": \"x\", \"title\": 5}]", "not json", "{\"id\": \"x\"}"}) {
    ASSERT_TRUE(base::fs::WriteAtomic(path, damaged));
    shopStore store(path);
    EXPECT_TRUE(store.ranked().empty()) << damaged;
    EXPECT_EQ(store.collect(collected(7)).second, 1u);
    // Another store on the path must find only the new offer, which proves that the damaged text
    // was replaced and not added to.
    shopStore reread(path);
    EXPECT_EQ(ids(reread.ranked()), std::vector<std::string>{"shop-7"}) << damaged;
  }
}

}  // namespace
}  // namespace client
