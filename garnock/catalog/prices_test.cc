/*
 * These tests check the size-scaled price formula on its own, and then the controller's
 * pricesLocked, which merges such prices into the loaded list. The controller cases build a
 * priceRig, register own models through serves and read the result back through price. The rig
 * writes the controller's owners, nodes and assigned maps directly, so each case controls exactly
 * the state that pricing depends on.
 */
#include "garnock/catalog/prices.h"

#include <functional>

#include <gtest/gtest.h>

#include "garnock/controller/controller.h"

namespace garnock {
namespace {

constexpr int64_t kGiB = int64_t(1) << 30;

TEST(Prices, AutoPriceScalesWithTheFileWithinItsBounds) {
  const ModelPrice base{.InPerM = 2, .OutPerM = 3, .PerImage = 7, .PerVideoSecond = 8, .PerAudioSecond = 9};
  struct tc {
    int64_t size;
    double factor;
  };
  // At 1 GiB the raw factor 1/20 = 0.05 is raised to 0.1, which 2 GiB reaches exactly. 30 GiB
  // gives 30/20 = 1.5, 80 GiB gives exactly 4, and 200 GiB would give 10 but is held at 4.
  for (const tc& t : {tc{1 * kGiB, 0.1}, tc{2 * kGiB, 0.1}, tc{20 * kGiB, 1}, tc{30 * kGiB, 1.5},
                      tc{80 * kGiB, 4}, tc{200 * kGiB, 4}}) {
    const ModelPrice p = autoPrice(t.size, base);
    EXPECT_DOUBLE_EQ(p.InPerM, 2 * t.factor) << t.size / kGiB << " GiB";
    EXPECT_DOUBLE_EQ(p.OutPerM, 3 * t.factor) << t.size / kGiB << " GiB";
    EXPECT_EQ(p.PerImage + p.PerVideoSecond + p.PerAudioSecond, 0) << t.size / kGiB << " GiB";
  }
  // 20 GiB makes the factor 1, which leaves just the rounding to see: 0.1234567 is 123456.7
  // millionths and becomes 123457.
  const ModelPrice fine = autoPrice(20 * kGiB, {.InPerM = 0.1234567, .OutPerM = -0.1234567});
  EXPECT_DOUBLE_EQ(fine.InPerM, 0.123457) << "rounded to millionths";
  EXPECT_DOUBLE_EQ(fine.OutPerM, -0.123457) << "away from zero";
}

// A controller with billing on (default 0.3 in, 0.6 out) and owned nodes that serve own
// models.
struct priceRig {
  std::unique_ptr<Controller> c = NewController({});
  priceRig() {
    c->Prices = std::make_shared<const garnock::Prices>(
        garnock::Prices{.CreditUSD = 0.01, .Default = {.InPerM = 0.3, .OutPerM = 0.6}, .Models = {{"listed", {.InPerM = 9}}}});
  }
  void serves(const std::string& node, const std::string& model, int64_t size, double discount = 0,
              bool shared = true, char hash = 'a') {
    c->owners[node] = "alice";
    c->nodes[node].OwnModels.push_back(
        {.Name = model, .File = "x.gguf", .SHA256 = std::string(64, hash), .Size = size, .Shared = shared,
         .Discount = discount});
    c->assigned[node] = {.Model = model, .File = "x.gguf", .Own = true};
  }
  // None means either no price list or a list that does not name the model. The default price is
  // not filled in, so an unpriced model can be told from one priced at the default.
  std::optional<ModelPrice> price(const std::string& model) {
    // The local pointer keeps a merged list alive while the iterator into it is in use.
    auto p = c->pricesLocked();
    if (!p) return std::nullopt;
    auto it = p->Models.find(model);
    if (it == p->Models.end()) return std::nullopt;
    return it->second;
  }
};

TEST(Prices, OwnModelsServedToTheNetworkArePricedFromTheirNodesRecord) {
  struct tc {
    const char* name;
    std::function<void(priceRig&)> setup;
    std::optional<double> in;  // the price of "m" per million input tokens; none: not priced
  };
  // 30 GiB scales the default 0.3 by 1.5 to 0.45, and a discount of 0.5 halves that to 0.225.
  // Discounts of 0 and 1 lie outside the open range that pricesLocked multiplies by, so they leave
  // 0.45.
  const tc cases[] = {
      {"30 GiB", [](priceRig& r) { r.serves("n", "m", 30 * kGiB); }, 0.45},
      {"half off", [](priceRig& r) { r.serves("n", "m", 30 * kGiB, 0.5); }, 0.225},
      {"discount 0", [](priceRig& r) { r.serves("n", "m", 30 * kGiB, 0); }, 0.45},
      {"discount 1", [](priceRig& r) { r.serves("n", "m", 30 * kGiB, 1); }, 0.45},
      // Such a report breaks the entry rules, so the node serves no own model to price.
      {"negative discount", [](priceRig& r) { r.serves("n", "m", 30 * kGiB, -0.2); }, std::nullopt},
      {"the lower node ID's record",
       [](priceRig& r) {
         // Node b is registered first to show that insertion order does not count: a's 30 GiB
         // gives 0.45, while b's record would give 0.3 * 0.5 = 0.15.
         r.serves("b", "m", 20 * kGiB, 0.5);
         r.serves("a", "m", 30 * kGiB);
       },
       0.45},
      {"private", [](priceRig& r) { r.serves("n", "m", 30 * kGiB, 0, false); }, std::nullopt},
      {"not own",
       [](priceRig& r) {
         r.serves("n", "m", 30 * kGiB);
         r.c->assigned["n"].Own = false;
       },
       std::nullopt},
      {"no record", [](priceRig& r) {
         r.serves("n", "m", 30 * kGiB);
         // The node's record and its Own assignment stay in place; losing the owner alone must
         // leave the model unpriced.
         r.c->owners.erase("n");
       },
       std::nullopt},
  };
  for (const tc& t : cases) {
    priceRig r;
    t.setup(r);
    auto p = r.price("m");
    // A mismatch ends the test here, so past the next check *t.in is known to hold a value.
    ASSERT_EQ(p.has_value(), t.in.has_value()) << t.name;
    if (!p) continue;
    EXPECT_DOUBLE_EQ(p->InPerM, *t.in) << t.name;
    EXPECT_DOUBLE_EQ(p->OutPerM, *t.in * 2) << t.name;
    // A priced model means pricesLocked built a merged copy, so the loaded list's other contents
    // must have been carried into it.
    auto list = r.c->pricesLocked();
    EXPECT_EQ(list->CreditUSD, 0.01) << t.name;
    EXPECT_EQ(list->Default, r.c->Prices->Default) << t.name;
    EXPECT_EQ(list->Models.at("listed").InPerM, 9) << t.name << ": the loaded entries stay";
  }
}

TEST(Prices, NothingToPriceGivesTheLoadedList) {
  priceRig r;
  r.serves("n", "listed", 30 * kGiB);
  r.serves("p", "mine", 30 * kGiB, 0, false);
  // Comparing shared pointers compares addresses, so an equal copy of the loaded list would fail
  // here.
  EXPECT_EQ(r.c->pricesLocked(), r.c->Prices);
  EXPECT_EQ(r.c->pricesLocked(), r.c->pricesLocked()) << "the same list object on every call";
  EXPECT_EQ(r.price("listed")->InPerM, 9) << "a listed name keeps its price";

  r.c->Prices = nullptr;
  // This model would be priced under a loaded list, so the null result below comes from the
  // missing list alone.
  r.serves("q", "m", 30 * kGiB);
  EXPECT_FALSE(r.c->pricesLocked()) << "billing off";
}

}  // namespace
}  // namespace garnock
