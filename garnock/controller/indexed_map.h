// A map by ID that keeps its entries in key order, for the readers that walk it (the state
// file, the reports, the rewrite's slices), with a hashed index beside it, for the charge
// of a usage batch that looks up a thousand of its entries under mu: at a hundred thousand
// entries a look-up in the tree alone costs some twenty key comparisons, most of them a
// cache miss each.
//
// It offers the parts of std::map's interface that the controller uses. The index holds
// the tree's iterators, keyed by views of the keys inside the tree's nodes, which neither
// an insertion nor a move of the tree invalidates; every erasure goes through this class.
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace garnock {

template <typename V>
class indexedMap {
 public:
  using map_type = std::map<std::string, V>;
  using key_type = std::string;
  using mapped_type = V;
  using value_type = typename map_type::value_type;
  using iterator = typename map_type::iterator;
  using const_iterator = typename map_type::const_iterator;
  using size_type = size_t;

  indexedMap() = default;
  indexedMap(const indexedMap& o) : m_(o.m_) { reindex(); }
  indexedMap(indexedMap&& o) noexcept : m_(std::move(o.m_)), idx_(std::move(o.idx_)) { o.clear(); }
  indexedMap(map_type m) : m_(std::move(m)) { reindex(); }  // NOLINT: a sorted map converts
  indexedMap& operator=(const indexedMap& o) {
    if (this != &o) {
      m_ = o.m_;
      reindex();
    }
    return *this;
  }
  indexedMap& operator=(indexedMap&& o) noexcept {
    if (this != &o) {
      m_ = std::move(o.m_);
      idx_ = std::move(o.idx_);
      o.clear();
    }
    return *this;
  }
  indexedMap& operator=(map_type m) {
    m_ = std::move(m);
    reindex();
    return *this;
  }

  // The entries in key order, for reading.
  const map_type& sorted() const { return m_; }
  operator const map_type&() const { return m_; }  // NOLINT: read as the map it is

  iterator begin() { return m_.begin(); }
  iterator end() { return m_.end(); }
  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }
  const_iterator cbegin() const { return m_.cbegin(); }
  const_iterator cend() const { return m_.cend(); }
  auto rbegin() { return m_.rbegin(); }
  auto rend() { return m_.rend(); }
  auto rbegin() const { return m_.rbegin(); }
  auto rend() const { return m_.rend(); }

  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }

  iterator find(std::string_view key) {
    auto it = idx_.find(key);
    return it == idx_.end() ? m_.end() : it->second;
  }
  const_iterator find(std::string_view key) const {
    auto it = idx_.find(key);
    return it == idx_.end() ? m_.end() : const_iterator(it->second);
  }
  size_t count(std::string_view key) const { return idx_.count(key); }
  bool contains(std::string_view key) const { return idx_.count(key) != 0; }
  V& at(std::string_view key) {
    auto it = find(key);
    if (it == m_.end()) throw std::out_of_range("indexedMap::at");
    return it->second;
  }
  const V& at(std::string_view key) const {
    auto it = find(key);
    if (it == m_.end()) throw std::out_of_range("indexedMap::at");
    return it->second;
  }

  iterator lower_bound(const std::string& key) { return m_.lower_bound(key); }
  const_iterator lower_bound(const std::string& key) const { return m_.lower_bound(key); }
  iterator upper_bound(const std::string& key) { return m_.upper_bound(key); }
  const_iterator upper_bound(const std::string& key) const { return m_.upper_bound(key); }

  V& operator[](const std::string& key) { return try_emplace(key).first->second; }

  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const std::string& key, Args&&... args) {
    if (auto it = find(key); it != m_.end()) return {it, false};
    auto it = m_.try_emplace(key, std::forward<Args>(args)...).first;
    idx_.emplace(std::string_view(it->first), it);
    return {it, true};
  }
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::string&& key, Args&&... args) {
    if (auto it = find(key); it != m_.end()) return {it, false};
    auto it = m_.try_emplace(std::move(key), std::forward<Args>(args)...).first;
    idx_.emplace(std::string_view(it->first), it);
    return {it, true};
  }
  template <typename K, typename M>
  std::pair<iterator, bool> emplace(K&& key, M&& value) {
    return try_emplace(std::string(std::forward<K>(key)), std::forward<M>(value));
  }
  std::pair<iterator, bool> insert(value_type v) { return try_emplace(v.first, std::move(v.second)); }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(const std::string& key, M&& value) {
    auto [it, made] = try_emplace(key, std::forward<M>(value));
    if (!made) it->second = std::forward<M>(value);
    return {it, made};
  }

  size_t erase(std::string_view key) {
    auto it = idx_.find(key);
    if (it == idx_.end()) return 0;
    auto at = it->second;
    idx_.erase(it);
    m_.erase(at);
    return 1;
  }
  iterator erase(const_iterator at) {
    idx_.erase(std::string_view(at->first));
    return m_.erase(at);
  }
  iterator erase(iterator at) { return erase(const_iterator(at)); }
  void clear() {
    idx_.clear();
    m_.clear();
  }
  void swap(indexedMap& o) noexcept {
    m_.swap(o.m_);
    idx_.swap(o.idx_);
  }

  friend bool operator==(const indexedMap& a, const indexedMap& b) { return a.m_ == b.m_; }

  template <typename P>
  friend size_t erase_if(indexedMap& m, P pred) {
    size_t n = 0;
    for (auto it = m.m_.begin(); it != m.m_.end();) {
      if (pred(*it)) {
        it = m.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

 private:
  void reindex() {
    idx_.clear();
    idx_.reserve(m_.size());
    for (auto it = m_.begin(); it != m_.end(); ++it) idx_.emplace(std::string_view(it->first), it);
  }

  map_type m_;
  std::unordered_map<std::string_view, iterator> idx_;
};

}  // namespace garnock
