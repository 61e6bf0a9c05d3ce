/*
 * Checks the helpers that shape candidates. It covers which exact column names count as noise, how
 * a cosine distance becomes a score clamped to [0, 1], and how a result's columns split into one
 * id column and metadata. It also covers how integer_value reads a cell or raises a RecallError
 * whose kind and message name the column. Each case prints its input when it fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../case_name.hpp"
#include "search/candidate.hpp"
#include "search/recall_error.hpp"

namespace search = korvel::search;
using search::RecallError;

TEST(NoiseColumns, MatchExactNamesOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"vector", true},       {"subject_vector", true}, {"_distance", true},
      {"_score", true},       {"created_at", true},     {"updated_at", true},
      {"embedding_id", true}, {"subject_embedding_id", true},
      {"Vector", false},      {"_rid", false},          {"id", false},
      {"created_at ", false}, {"", false}};
  // Only exact, case-sensitive names count as noise, so "Vector", a trailing space, "_rid" and
  // "id" all stay out.
  for (const auto& [name, noise] : cases) EXPECT_EQ(search::is_noise_column(name), noise) << name;
}

TEST(CosineScore, ClampsOneMinusTheDistance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The score is 1 minus the distance, clamped. For example, 0.25 gives 0.75, 2.0 gives -1 which
  // clamps to 0, and -0.5 gives 1.5 which clamps to 1. NaN and +inf give 0, while -inf gives 1.
  const std::vector<std::pair<double, double>> cases = {
      {0.0, 1.0}, {0.25, 0.75}, {1.0, 0.0}, {2.0, 0.0}, {-0.5, 1.0}, {nan, 0.0}, {inf, 0.0}, {-inf, 1.0}};
  for (const auto& [distance, score] : cases) EXPECT_EQ(search::cosine_score_from_distance(distance), score) << distance;
}

// Each KeyedColumn pair holds the column where a name sits and the column a lookup of that name
// reads. The two differ only when a name repeats.
struct ColumnsCase {
  const char* name;
  std::vector<std::string> columns;
  std::string id_key;
  std::string dropped;
  std::optional<search::KeyedColumn> id;
  std::vector<search::KeyedColumn> metadata;
};

class CandidateColumns : public ::testing::TestWithParam<ColumnsCase> {};

TEST_P(CandidateColumns, KeepEveryKeyButTheIdAndTheNoise) {
  const ColumnsCase& c = GetParam();
  // The column named by dropped leaves the split before the id and metadata are chosen, even when
  // it is the id key.
  const search::CandidateColumns got = search::candidate_columns(c.columns, c.id_key, c.dropped);
  EXPECT_EQ(got.id, c.id);
  EXPECT_EQ(got.metadata, c.metadata);
}

// "_rid" is metadata unless it is dropped. A dropped id key leaves no id. In the repeated-names
// case, "title" at place 2 reads place 1 ("Title"), and the second "id" is neither id nor
// metadata.
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateColumns,
    ::testing::Values(
        ColumnsCase{"only id and noise", {"id", "vector", "created_at"}, "id", "", search::KeyedColumn{0, 0}, {}},
        ColumnsCase{"title kept", {"id", "title", "created_at"}, "id", "", search::KeyedColumn{0, 0}, {{1, 1}}},
        ColumnsCase{"other id key keeps id", {"id", "uid", "title"}, "uid", "", search::KeyedColumn{1, 1},
                    {{0, 0}, {2, 2}}},
        ColumnsCase{"_rid is no noise", {"id", "_rid"}, "id", "", search::KeyedColumn{0, 0}, {{1, 1}}},
        ColumnsCase{"dropped _rid", {"id", "_rid", "x"}, "id", "_rid", search::KeyedColumn{0, 0}, {{2, 2}}},
        ColumnsCase{"dropped id key", {"_rid", "x"}, "_rid", "_rid", std::nullopt, {{1, 1}}},
        ColumnsCase{"other case is kept", {"id", "Vector", "EMBEDDING_ID"}, "id", "", search::KeyedColumn{0, 0},
                    {{1, 1}, {2, 2}}},
        ColumnsCase{"no id column", {"title"}, "id", "", std::nullopt, {{0, 0}}},
        // A name twice is one key at its first place; looked up, a name gives its first column,
        // ASCII case ignored, as a database row reads.
        ColumnsCase{"repeated names", {"id", "Title", "title", "id"}, "id", "", search::KeyedColumn{0, 0},
                    {{1, 1}, {2, 1}}}),
    CaseName());

TEST(IntegerValue, ReadsCellsAsIntDoes) {
  using V = korvel::store::Value;
  // Doubles truncate toward zero (-3.9 gives -3). Text is trimmed, and it may carry a sign, single
  // underscores between digits, or non-ASCII digits and white space. -9223372036854775808.0 is
  // exactly INT64_MIN, so it is accepted.
  const std::vector<std::pair<V, std::int64_t>> ok = {
      {V{std::int64_t{42}}, 42}, {V{-3.9}, -3},          {V{std::string(" 17\n")}, 17},
      {V{std::string("-1_000")}, -1000}, {V{std::string("+5")}, 5}, {V{-9223372036854775808.0}, INT64_MIN},
      {V{std::string("\u3000\u0664\u0662\u00a0")}, 42}};  // white space and digits of any script
  for (const auto& [v, n] : ok) EXPECT_EQ(search::integer_value(v, "x"), n);

  // Null and blob cells are type errors, while malformed text and NaN are value errors. One past
  // INT64_MAX, whether as a double or as text, overflows.
  const std::vector<std::pair<V, RecallError::Kind>> bad = {
      {V{}, RecallError::Kind::kType},
      {V{korvel::store::Blob{"1"}}, RecallError::Kind::kType},
      {V{std::string("12.5")}, RecallError::Kind::kValue},
      {V{std::string("1__0")}, RecallError::Kind::kValue},
      {V{std::string("")}, RecallError::Kind::kValue},
      {V{std::numeric_limits<double>::quiet_NaN()}, RecallError::Kind::kValue},
      {V{9223372036854775808.0}, RecallError::Kind::kOverflow},
      {V{std::string("99999999999999999999")}, RecallError::Kind::kOverflow}};
  // Each error must carry the column name it was given ("rid") in its message.
  for (const auto& [v, kind] : bad) {
    try {
      search::integer_value(v, "rid");
      ADD_FAILURE() << "no error for case " << v.index();
    } catch (const RecallError& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
      EXPECT_NE(std::string(e.what()).find("rid"), std::string::npos) << e.what();
    }
  }
}
