// The scan behind VectorStore::search against FAISS's own exact search on the same vectors.

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <faiss/impl/IDSelector.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../case_name.hpp"
#include "vector/vector_search.hpp"
#include "vector/vector_store.hpp"

namespace korvel::vector {
namespace {

using idx_t = faiss::Index::idx_t;

// Reference dot product summed in float from column 0 upward; the scan must reproduce it bit for
// bit.
float sequential_dot(const float* x, const float* q, std::size_t d) {
  float s = 0;
  for (std::size_t j = 0; j < d; ++j) s += x[j] * q[j];
  return s;
}

// ---- inner products: every row summed in column order, whatever the block and tail sizes ----

struct ProductCase {
  std::size_t rows;
  std::size_t d;
};

class InnerProducts
    : public ::testing::TestWithParam<std::tuple<ProductCase, SimdLevel>> {};

// Compares inner_products with the sequential sum through memcmp, so any difference in rounding,
// or even +0 against -0, fails.
TEST_P(InnerProducts, EqualTheSequentialSumBitForBit) {
  const auto [n, d] = std::get<0>(GetParam());
  const SimdLevel level = std::get<1>(GetParam());
  // Only the AVX2 cases depend on best_simd_level; the SSE2 cases run on every machine.
  if (level == SimdLevel::kAvx2 && best_simd_level() != SimdLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> x(n * d), q(d);
  for (auto& v : x) v = normal(rng);
  for (auto& v : q) v = normal(rng);
  // The scan takes one pointer per row, so rows need not be contiguous; here they lie d floats
  // apart.
  std::vector<const float*> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = x.data() + i * d;
  std::vector<float> out(n);
  inner_products(rows.data(), n, q.data(), d, out.data(), level);
  for (std::size_t i = 0; i < n; ++i) {
    const float expected = sequential_dot(rows[i], q.data(), d);
    EXPECT_EQ(std::memcmp(&out[i], &expected, sizeof(float)), 0) << "row " << i << ": " << out[i]
                                                                 << " vs " << expected;
  }
}

// Row counts and widths sit below, at and just above multiples of 4, 8 and 16, up to a width of
// 1537 = 6 * 256 + 1, so full blocks and leftover rows and columns both occur.
INSTANTIATE_TEST_SUITE_P(
    BlockAndTailSizes, InnerProducts,
    ::testing::Combine(::testing::Values(ProductCase{1, 1}, ProductCase{3, 3}, ProductCase{4, 4},
                                         ProductCase{5, 7}, ProductCase{8, 8}, ProductCase{9, 9},
                                         ProductCase{16, 16}, ProductCase{17, 17},
                                         ProductCase{33, 31}, ProductCase{40, 256},
                                         ProductCase{70, 1537}),
                       ::testing::Values(SimdLevel::kSse2, SimdLevel::kAvx2)),
    [](const auto& test) {
      // Names read like avx2_rows5_d7.
      const ProductCase& shape = std::get<0>(test.param);
      return std::string(std::get<1>(test.param) == SimdLevel::kAvx2 ? "avx2" : "sse2") + "_rows" +
             std::to_string(shape.rows) + "_d" + std::to_string(shape.d);
    });

// ---- top-k against FAISS ----------------------------------------------------------------------

enum class Filter { kAll, kRange, kIds };

struct SearchCase {
  const char* name;
  std::size_t n;
  std::size_t d;
  // Passed to search as it is; the FAISS side asks for k clamped to 1..n, so k = 0 or -5 asks for
  // 1, and k = 80 with n = 50 asks for 50.
  std::int64_t k;
  Filter filter;
};

// The same rows in a FAISS IndexIDMap2 over IndexFlatIP and in a VectorStore.
struct Fixture {
  // Fills both indexes with the same n rows of d values, drawn from a normal distribution, or from
  // the integers -3..3 for the tie tests. The query is drawn after the rows from the same
  // generator.
  Fixture(std::size_t n, std::size_t d, unsigned seed, bool integer_values = false)
      : flat(static_cast<idx_t>(d)), map(&flat), store(static_cast<std::int64_t>(d), "") {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> small(-3, 3);
    rows.resize(n * d);
    for (auto& v : rows) v = integer_values ? static_cast<float>(small(rng)) : normal(rng);
    // Ids of two kinds, shuffled, so that a kind's range admits about half of the rows.
    std::set<std::int64_t> seen;
    // Draws continue until n distinct ids exist, since a repeated draw is discarded and every row
    // gets its own id.
    while (ids.size() < n) {
      // One kind lands in [5000000000, 5100000000) and the other in [6000000000, 6100000000); the
      // range filter admits only the first kind.
      const std::int64_t id = (rng() % 2 ? 5000000000 : 6000000000) +
                              static_cast<std::int64_t>(rng() % 100000000);
      if (seen.insert(id).second) ids.push_back(id);
    }
    map.add_with_ids(static_cast<idx_t>(n), rows.data(), ids.data());
    store.add_embedded(ids, rows.data(), n, d);
    query.resize(d);
    for (auto& v : query) v = integer_values ? static_cast<float>(small(rng)) : normal(rng);
  }

  faiss::IndexFlatIP flat;
  faiss::IndexIDMap2 map;
  VectorStore store;
  std::vector<float> rows;
  std::vector<std::int64_t> ids;
  std::vector<float> query;
};

// Admits a position of the inner index when the id stored there is admitted.
struct PositionsOf : faiss::IDSelector {
  // Holds references to the id map and the selector, so it must not outlive them; here it lives
  // for a single search.
  PositionsOf(const std::vector<idx_t>& m, const faiss::IDSelector& s) : id_map(m), sel(s) {}
  // FAISS's flat search asks about positions in the inner index, and this turns each position into
  // its id before asking the selector.
  bool is_member(idx_t pos) const override { return sel.is_member(id_map[static_cast<std::size_t>(pos)]); }
  const std::vector<idx_t>& id_map;
  const faiss::IDSelector& sel;
};

// Searches the inner flat index and maps positions to ids afterwards, so filters apply to ids as
// the store's SearchFilter does; slots left unfilled, labelled -1, are dropped.
std::vector<VectorHit> faiss_search(const Fixture& f, std::size_t top, const faiss::IDSelector* sel) {
  std::vector<float> scores(top);
  std::vector<idx_t> labels(top);
  if (sel) {
    PositionsOf by_pos(f.map.id_map, *sel);
    faiss::SearchParameters params;
    params.sel = &by_pos;
    f.flat.search(1, f.query.data(), static_cast<idx_t>(top), scores.data(), labels.data(), &params);
  } else {
    f.flat.search(1, f.query.data(), static_cast<idx_t>(top), scores.data(), labels.data());
  }
  std::vector<VectorHit> hits;
  for (std::size_t i = 0; i < top; ++i) {
    if (labels[i] >= 0) hits.push_back({f.map.id_map[static_cast<std::size_t>(labels[i])], scores[i]});
  }
  return hits;
}

class AgainstFaiss : public ::testing::TestWithParam<SearchCase> {};

TEST_P(AgainstFaiss, SameHitsAsFaissExactSearch) {
  const SearchCase& c = GetParam();
  const Fixture f(c.n, c.d, 11);
  // FAISS needs k between 1 and n, while store.search receives c.k unchanged, which tests how it
  // treats a k that is zero, negative or above n.
  const auto top = static_cast<std::size_t>(std::clamp<std::int64_t>(c.k, 1, static_cast<std::int64_t>(c.n)));

  SearchFilter filter;
  std::optional<faiss::IDSelectorRange> range;
  std::optional<faiss::IDSelectorBatch> batch;
  const faiss::IDSelector* sel = nullptr;
  if (c.filter == Filter::kRange) {
    // The test expects kind_range(5000000000) to admit exactly what FAISS's half-open range
    // [5000000000, 6000000000) admits.
    filter = kind_range(5000000000);
    range.emplace(5000000000, 6000000000);
    sel = &*range;
  } else if (c.filter == Filter::kIds) {
    // Every third stored id, some ids that are not stored, and a repeat.
    std::vector<std::int64_t> allowed;
    for (std::size_t i = 0; i < c.n; i += 3) allowed.push_back(f.ids[i]);
    allowed.push_back(42);
    allowed.push_back(7000000001);
    allowed.push_back(f.ids[0]);
    batch.emplace(allowed.size(), allowed.data());
    sel = &*batch;
    // The same list, unknown and repeated ids included, becomes the store's filter.
    filter = allowed;
  }

  const auto expected = faiss_search(f, top, sel);
  const auto got = f.store.search(f.query.data(), c.d, c.k, filter);
  // Counts are checked first: with a filter, FAISS fills only as many slots as there are admitted
  // rows, which the k_above_admitted cases exceed.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // This FAISS sums in column order like the scan; a FAISS built with SIMD sums may round
    // differently in the last bits.
    EXPECT_NEAR(got[i].score, expected[i].score, 1e-4f * (1 + std::fabs(expected[i].score))) << "rank " << i;
    // Ids are compared exactly, so near-equal scores ranked differently would fail here.
    EXPECT_EQ(got[i].id, expected[i].id) << "rank " << i;
  }
}

// The 20000 and 60000 row cases are named for threads; k of 3000 and 20000 exercise long result
// lists.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgainstFaiss,
    ::testing::Values(SearchCase{"one_vector", 1, 4, 1, Filter::kAll},
                      SearchCase{"small", 100, 8, 10, Filter::kAll},
                      SearchCase{"k_zero_asks_one", 100, 8, 0, Filter::kAll},
                      SearchCase{"k_negative_asks_one", 100, 8, -5, Filter::kAll},
                      SearchCase{"k_above_n", 50, 5, 80, Filter::kAll},
                      SearchCase{"odd_width", 1000, 33, 5, Filter::kAll},
                      SearchCase{"range", 1000, 33, 7, Filter::kRange},
                      SearchCase{"range_k_above_admitted", 40, 12, 40, Filter::kRange},
                      SearchCase{"ids", 5000, 64, 50, Filter::kIds},
                      SearchCase{"ids_k_above_admitted", 30, 6, 30, Filter::kIds},
                      SearchCase{"threads", 60000, 64, 10, Filter::kAll},
                      SearchCase{"threads_range", 60000, 64, 10, Filter::kRange},
                      SearchCase{"threads_ids", 60000, 64, 25, Filter::kIds},
                      SearchCase{"threads_many_hits", 20000, 96, 3000, Filter::kAll},
                      SearchCase{"threads_many_hits_range", 20000, 96, 20000, Filter::kRange}),
    CaseName());

// ---- ties: equal scores order by id, the smallest ids win at the cut -------------------------

TEST(Ties, EqualScoresOrderBySmallerIdAndMatchFaissScores) {
  // Widths of 4 with small integer values make many scores tie, in a small and a large store.
  for (const std::size_t n : {200u, 30000u}) {
    const Fixture f(n, 4, 3, /*integer_values=*/true);
    for (const std::int64_t k : {1, 5, 50, 500}) {
      const auto got = f.store.search(f.query.data(), 4, k, SearchFilter{});
      const auto top = static_cast<std::size_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(n)));
      // Integer-valued vectors: every score is exact, so only the order of ties can differ.
      std::vector<VectorHit> all;
      for (std::size_t i = 0; i < n; ++i)
        all.push_back({f.ids[i], sequential_dot(&f.rows[i * 4], f.query.data(), 4)});
      // Reference order: higher score first, then the smaller id among equal scores; cut to top,
      // it is what search must return exactly.
      std::sort(all.begin(), all.end(), [](const VectorHit& a, const VectorHit& b) {
        return a.score != b.score ? a.score > b.score : a.id < b.id;
      });
      all.resize(top);
      EXPECT_EQ(got, all) << "n=" << n << " k=" << k;
      // FAISS breaks ties its own way, so only its scores are compared rank by rank.
      const auto theirs = faiss_search(f, top, nullptr);
      ASSERT_EQ(theirs.size(), got.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].score, theirs[i].score);
    }
  }
}

// ---- rows that never become hits, and ids stored twice --------------------------------------

TEST(Hits, NanAndNegativeInfinityScoresAreNeverHitsAsInFaiss) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Four rows of width 2; against the query (1, 0) they score 1, NaN, -inf and 2.
  const std::vector<float> rows = {1, 0, nan, 0, -inf, 0, 2, 0};
  const std::vector<std::int64_t> ids = {1, 2, 3, 4};
  VectorStore store(2, "");
  store.add_embedded(ids, rows.data(), 4, 2);
  const float q[2] = {1, 0};
  // Only ids 4 and 1 come back, although k is 10.
  EXPECT_EQ(store.search(q, 2, 10, SearchFilter{}), (std::vector<VectorHit>{{4, 2}, {1, 1}}));

  faiss::IndexFlatIP flat(2);
  flat.add(4, rows.data());
  float scores[4];
  idx_t labels[4];
  flat.search(1, q, 4, scores, labels);
  // FAISS returns positions 3 and 0 and fills the two other slots with -1.
  EXPECT_EQ(std::vector<idx_t>(labels, labels + 4), (std::vector<idx_t>{3, 0, -1, -1}));
}

// Both rows under id 7 score 1 against (1, 1). No filter, a range holding 7, and a list naming 7
// once must all return both.
TEST(Hits, AnIdStoredTwiceComesBackTwiceUnderEveryFilter) {
  VectorStore store(2, "");
  const std::vector<float> first = {1, 0, 0, 1};
  const std::vector<std::int64_t> twice = {7, 7};
  store.add_embedded(twice, first.data(), 2, 2);
  const float q[2] = {1, 1};
  const std::vector<VectorHit> both = {{7, 1}, {7, 1}};
  EXPECT_EQ(store.search(q, 2, 5, SearchFilter{}), both);
  EXPECT_EQ(store.search(q, 2, 5, SearchFilter{IdRange{0, 10}}), both);
  EXPECT_EQ(store.search(q, 2, 5, SearchFilter{std::vector<std::int64_t>{7}}), both);
}

}  // namespace
}  // namespace korvel::vector
