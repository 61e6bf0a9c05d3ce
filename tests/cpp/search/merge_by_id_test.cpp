/*
 * Checks merge_by_id_max over a concatenated list of scored ids, comparing the indices it keeps.
 * It keeps the best score of each id and sorts by descending score. Equal scores keep the order in
 * which each id first entered, and NaN sorts last and is never replaced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../case_name.hpp"
#include "search/merge_by_id.hpp"

namespace search = korvel::search;

struct MergeCase {
  const char* name;
  std::vector<search::ScoredId> scored;  // the first list followed by the second
  // Indices into scored, best first.
  std::vector<std::size_t> kept;
};

class MergeByIdMax : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeByIdMax, KeepsTheBestOfEachIdInScoreOrder) {
  EXPECT_EQ(search::merge_by_id_max(GetParam().scored), GetParam().kept);
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

// Raw scores from different sources are compared as they are: k at 7.5 keeps its first entry and
// ranks ahead of v. For the NaN case, the order is b at 0.2, then a, then n and m in order of
// entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeByIdMax,
    ::testing::Values(
        MergeCase{"empty", {}, {}},
        MergeCase{"equal scores keep the first", {{"1", 0.5}, {"1", 0.5}}, {0}},
        MergeCase{"a higher score replaces", {{"1", 0.5}, {"1", 0.7}}, {1}},
        MergeCase{"one list with a repeated id", {{"1", 0.2}, {"1", 0.4}, {"1", 0.4}}, {1}},
        MergeCase{"sorted by score", {{"a", 0.1}, {"b", 3.0}, {"c", 0.9}}, {1, 2, 0}},
        // "b" entered before "c"; on an equal score it stays ahead even though its winning
        // candidate came later.
        MergeCase{"place of first entry", {{"b", 0.1}, {"c", 0.5}, {"b", 0.5}}, {2, 1}},
        MergeCase{"keyword and vector scores unnormalised", {{"k", 7.5}, {"v", 0.99}, {"k", 0.1}}, {0, 1}},
        MergeCase{"NaN sorts last", {{"n", kNan}, {"a", 0.1}, {"m", kNan}, {"b", 0.2}}, {3, 1, 0, 2}},
        MergeCase{"NaN held is never replaced", {{"n", kNan}, {"n", 5.0}}, {0}}),
    CaseName());
