#include <gtest/gtest.h>

#include "garnock/controller/controller.h"

namespace garnock {
namespace {

constexpr int64_t kGiB = int64_t(1) << 30;

OwnModel own(const std::string& name, int64_t size = 4 * kGiB, char hash = 'a', bool shared = false) {
  return {.Name = name, .File = name + ".gguf", .SHA256 = std::string(64, hash), .Size = size, .Shared = shared};
}

TEST(OwnModels, EntriesBuiltFromTheReport) {
  auto c = NewController({});
  CatalogModel cat;
  cat.Name = "catalogued";
  cat.Serves = {"alias"};
  c->Catalog = {cat};
  c->nodes["n"].OwnModels = {own("mine"), own("eight", 8 * kGiB), own("more", 8 * kGiB + 1), own("alias"),
                             own("catalogued")};
  for (int i = 0; i < 30; i++) c->nodes["n"].OwnModels.push_back(own("filler" + std::to_string(i)));
  c->nodes["n"].OwnModels.push_back(own("late"));  // the 36th report

  EXPECT_FALSE(c->ownModelLocked("n", "mine")) << "a node without an owner runs no own model";
  c->owners["n"] = "alice";
  auto m = c->ownModelLocked("n", "mine");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->own);
  EXPECT_DOUBLE_EQ(m->VRAMGiB, 5.4);
  EXPECT_TRUE(m->CPUOK);
  EXPECT_EQ(m->Nodes, std::vector<std::string>{"n"});
  EXPECT_EQ(m->Replicas, 1);
  EXPECT_TRUE(c->ownModelLocked("n", "eight")->CPUOK);
  EXPECT_FALSE(c->ownModelLocked("n", "more")->CPUOK);
  EXPECT_FALSE(c->ownModelLocked("n", "alias")) << "a name the catalog serves is the catalog's";
  EXPECT_FALSE(c->ownModelLocked("n", "catalogued"));
  EXPECT_FALSE(c->ownModelLocked("n", "late")) << "only the first 32 reports count";

  EXPECT_TRUE(c->modelOfLocked("n", {.Model = "mine", .Own = true}));
  EXPECT_FALSE(c->modelOfLocked("n", {.Model = "mine"})) << "without the own flag the catalog decides";
  EXPECT_TRUE(c->modelOfLocked("other", {.Model = "catalogued"}));
}

TEST(OwnModels, PrivateRows) {
  auto c = NewController({});
  for (const char* n : {"a", "b", "c", "d"}) {
    c->owners[n] = "alice";
    c->assigned[n] = {.Model = "m", .Own = true};
  }
  c->nodes["a"].OwnModels = {own("m", kGiB, 'a', true)};
  c->nodes["b"].OwnModels = {own("m", kGiB, 'a', true)};
  c->nodes["c"].OwnModels = {own("m", kGiB, 'c', true)};
  c->nodes["d"].OwnModels = {own("m", kGiB, 'a', false)};
  EXPECT_FALSE(c->privateLocked("a")) << "the lowest shared copy defines the public model";
  EXPECT_FALSE(c->privateLocked("b")) << "the same file joins it";
  EXPECT_TRUE(c->privateLocked("c")) << "another file of the same name stays with its owner";
  EXPECT_TRUE(c->privateLocked("d")) << "an unshared copy is private";
  c->assigned["e"] = {.Model = "m"};
  EXPECT_FALSE(c->privateLocked("e")) << "a catalog model is never private";
}

}  // namespace
}  // namespace garnock
