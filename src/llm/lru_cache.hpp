#pragma once
// A bounded memoising cache with least-recently-used eviction.
//
// Not synchronised: the owner serialises every call (the extension modules call it only while
// holding the interpreter lock and never release it inside a call). Values that fall out are
// handed back to the caller rather than destroyed here, so that a value whose destruction runs
// foreign code (a Python object's finaliser) is dropped after the cache is consistent again.

#include <cstddef>
#include <list>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace korvel::llm {

template <class Key, class Value, class Hash = std::hash<Key>>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("LruCache capacity must be at least 1");
  }

  // Moves keep the list nodes, and so the index's iterators, valid; a copy would not.
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;
  LruCache(LruCache&&) noexcept = default;
  LruCache& operator=(LruCache&&) noexcept = default;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return index_.size(); }

  // The cached value, now the most recently used; nullptr when absent.
  Value* get(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Stores the value unless the key is already present (a concurrent build that finished
  // first wins). Returns the entry evicted to make room, if any.
  std::optional<Value> put(const Key& key, Value value) {
    if (get(key) != nullptr) return std::nullopt;
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (index_.size() <= capacity_) return std::nullopt;
    auto last = std::prev(order_.end());
    std::optional<Value> evicted(std::move(last->second));
    index_.erase(last->first);
    order_.erase(last);
    return evicted;
  }

  // Empties the cache, handing the values back.
  std::list<std::pair<Key, Value>> clear() {
    index_.clear();
    return std::exchange(order_, {});
  }

 private:
  std::size_t capacity_;
  std::list<std::pair<Key, Value>> order_;  // most recently used first
  std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator, Hash> index_;
};

}  // namespace korvel::llm
