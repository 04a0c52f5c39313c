// The hashed index beside the sorted map: after every way of changing the map, each key the
// map holds is found at its own entry and no key it lost is found.
#include "garnock/controller/indexed_map.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace garnock {
namespace {

// Every entry of the map is found by the index and nothing else is.
void expectConsistent(indexedMap<int>& m, const std::vector<std::string>& gone) {
  for (auto it = m.begin(); it != m.end(); ++it) {
    auto found = m.find(it->first);
    ASSERT_TRUE(found == it) << it->first;
    EXPECT_EQ(&m[it->first], &it->second) << it->first;
  }
  for (const std::string& k : gone) {
    EXPECT_TRUE(m.find(k) == m.end()) << k;
    EXPECT_EQ(m.count(k), 0u) << k;
  }
  EXPECT_EQ(m.size(), m.sorted().size());
}

TEST(IndexedMap, EveryChangeKeepsTheIndexTrue) {
  struct change {
    const char* name;
    std::function<void(indexedMap<int>&)> apply;
    std::vector<std::string> keys;  // in order, after the change
    std::vector<std::string> gone;
  };
  const std::vector<change> changes = {
      {"subscript adds", [](auto& m) { m["d"] = 4; }, {"a", "b", "c", "d"}, {}},
      {"erase by key", [](auto& m) { EXPECT_EQ(m.erase("b"), 1u); }, {"a", "c"}, {"b"}},
      {"erase a missing key", [](auto& m) { EXPECT_EQ(m.erase("x"), 0u); }, {"a", "b", "c"}, {"x"}},
      {"erase by iterator", [](auto& m) { m.erase(m.find("a")); }, {"b", "c"}, {"a"}},
      {"erase_if", [](auto& m) { EXPECT_EQ(erase_if(m, [](const auto& kv) { return kv.second != 2; }), 2u); }, {"b"}, {"a", "c"}},
      {"emplace and insert_or_assign",
       [](auto& m) {
         m.emplace("e", 5);
         m.insert_or_assign("a", 9);
         EXPECT_FALSE(m.try_emplace("e", 7).second);
       },
       {"a", "b", "c", "e"},
       {}},
      {"clear, then refill", [](auto& m) { m.clear(); m["z"] = 1; }, {"z"}, {"a", "b", "c"}},
      {"copied", [](auto& m) { indexedMap<int> c = m; c.erase("a"); m = c; }, {"b", "c"}, {"a"}},
      {"moved", [](auto& m) { indexedMap<int> c = std::move(m); m = std::move(c); m.erase("c"); }, {"a", "b"}, {"c"}},
      {"assigned from a sorted map", [](auto& m) { m = std::map<std::string, int>{{"q", 1}}; }, {"q"}, {"a", "b", "c"}},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    indexedMap<int> m;
    m["c"] = 3;
    m["a"] = 1;
    m["b"] = 2;
    c.apply(m);
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    expectConsistent(m, c.gone);
  }
}

}  // namespace
}  // namespace garnock
