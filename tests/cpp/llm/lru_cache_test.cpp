/*
 * Checks LruCache: put returns the evicted value when a new key overflows capacity, get refreshes
 * recency and returns null for a missing key, a moved cache keeps working, and clear hands back
 * every value.
 */
#include "llm/lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::llm {
namespace {

TEST(LruCache, EvictsTheLeastRecentlyUsed) {
  LruCache<std::string, int> cache(3);
  EXPECT_FALSE(cache.put("a", 1));
  EXPECT_FALSE(cache.put("b", 2));
  EXPECT_FALSE(cache.put("c", 3));
  ASSERT_NE(cache.get("a"), nullptr);  // "b" is now the least recently used
  const auto evicted = cache.put("d", 4);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(*evicted, 2);
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_EQ(*cache.get("a"), 1);
  EXPECT_EQ(cache.size(), 3u);
}

// A put for a key already present keeps the first value, evicts nothing and returns no value.
TEST(LruCache, KeepsTheFirstValueOfAKey) {
  LruCache<std::string, int> cache(2);
  cache.put("a", 1);
  EXPECT_FALSE(cache.put("a", 9));
  EXPECT_EQ(*cache.get("a"), 1);
}

TEST(LruCache, CapacityOneHoldsOneEntry) {
  LruCache<std::string, int> cache(1);
  // The empty string is an ordinary key.
  cache.put("", 1);
  EXPECT_EQ(*cache.put("x", 2), 1);
  EXPECT_EQ(cache.get(""), nullptr);
}

TEST(LruCache, ClearHandsValuesBackAndSurvivesAMove) {
  LruCache<std::string, int> cache(8);
  for (int i = 0; i < 8; ++i) cache.put(std::to_string(i), i);
  LruCache<std::string, int> moved(std::move(cache));
  EXPECT_EQ(*moved.get("3"), 3);  // the index still points into the moved list
  EXPECT_EQ(moved.clear().size(), 8u);
  EXPECT_EQ(moved.size(), 0u);
  using Cache = LruCache<std::string, int>;
  // A capacity of zero is rejected at construction.
  EXPECT_THROW(Cache(0), std::invalid_argument);
}

}  // namespace
}  // namespace korvel::llm
