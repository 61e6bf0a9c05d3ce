/*
 * Drives dense_recall with FakeIndex, which returns fixed hits, over a RecordingDatabase of three
 * episodes. It checks the vector-id filter that comes from the prefix and the single IN statement
 * that reads rows back in hit order. It also checks how similarity becomes a score, how allowed
 * rows, id_key, select_sql and row_id_col shape the search and the statement, and which failures
 * raise RecallError and which propagate. The last case uses a real VectorStore.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_database.hpp"
#include "search/dense_recall.hpp"
#include "search/recall_error.hpp"

namespace search = korvel::search;
namespace store = korvel::store;
namespace vector = korvel::vector;
using search::RecallError;
using search::testing::RecordingDatabase;

namespace {

// A vector id is this prefix plus a row id, so kPrefix + 43 names episode 43. The search filter
// covers kPrefix through kPrefix + 999999999.
constexpr std::int64_t kPrefix = 5000000000;

// An index that answers every search with the same hits and records what it was asked.
class FakeIndex final : public vector::VectorIndex {
 public:
  explicit FakeIndex(std::vector<vector::IndexHit> hits) : hits_(std::move(hits)) {}
  // Records every argument, then returns the same hits whatever the query, k or filter.
  std::vector<vector::IndexHit> search_vec(std::span<const float> query, std::int64_t k,
                                          const vector::SearchFilter& filter) override {
    ++calls;
    last_k = k;
    last_filter = filter;
    last_query.assign(query.begin(), query.end());
    return hits_;
  }
  int calls = 0;
  std::int64_t last_k = 0;
  vector::SearchFilter last_filter;
  std::vector<float> last_query;

 private:
  std::vector<vector::IndexHit> hits_;
};

class DenseRecall : public ::testing::Test {
 protected:
  void SetUp() override {
    db.run("CREATE TABLE episodes (id INTEGER PRIMARY KEY, uid TEXT, title TEXT, embedding_id INTEGER);"
           "INSERT INTO episodes VALUES (41, 'u41', 'a', 1), (42, 'u42', 'b', 2), (43, 'u43', 'c', 3);");
  }
  // Fills in defaults for an empty table, a zero prefix and a zero limit. A test therefore cannot
  // pass limit 0, while a negative limit passes through as it is.
  search::Recalled recall(vector::VectorIndex& index, search::DenseQuery q = {}) {
    q.table = q.table.empty() ? "episodes" : q.table;
    q.prefix = q.prefix ? q.prefix : kPrefix;
    q.limit = q.limit ? q.limit : 10;
    return search::dense_recall(db, index, query, q);
  }
  // Renders the chosen column of each hit's row as text, whether the cell is text or an integer.
  std::vector<std::string> ids(const search::Recalled& r, std::size_t column = 0) {
    std::vector<std::string> out;
    for (const auto& hit : r.hits) {
      const auto& v = r.rows.at(hit.row, column);
      out.push_back(std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
                                                          : std::to_string(std::get<std::int64_t>(v)));
    }
    return out;
  }
  RecordingDatabase db;
  std::vector<float> query = {1.0f, 0.0f};
};

}  // namespace

// Hits arrive as 43, 41, 42, and the rows come back in that order, not table order. All three ids
// are bound in one statement.
TEST_F(DenseRecall, ReadsTheRowsOfTheHitsInHitOrder) {
  FakeIndex index({{kPrefix + 43, 0.9}, {kPrefix + 41, 0.83}, {kPrefix + 42, 0.5}});
  const auto r = recall(index);
  ASSERT_EQ(db.statements.size(), 1u);
  EXPECT_EQ(db.statements[0], "SELECT t.* FROM episodes t WHERE t.id IN (?,?,?)");
  EXPECT_EQ(ids(r), (std::vector<std::string>{"43", "41", "42"}));
  EXPECT_NEAR(r.hits[1].score, 0.83, 1e-12);
  EXPECT_EQ(std::get<vector::IdRange>(index.last_filter).first, kPrefix);
  EXPECT_EQ(std::get<vector::IdRange>(index.last_filter).last, kPrefix + 999999999);
  EXPECT_EQ(index.last_query, query);
}

// Similarity is clamped into [0, 1] and used directly as the score, not turned into 1 minus a
// distance.
TEST_F(DenseRecall, SimilarityIsClampedToAScore) {
  const std::vector<std::pair<double, double>> cases = {{1.2, 1.0}, {-0.3, 0.0}, {1.0, 1.0}, {0.0, 0.0}};
  for (const auto& [similarity, score] : cases) {
    FakeIndex index({{kPrefix + 41, similarity}});
    EXPECT_EQ(recall(index).hits.at(0).score, score) << similarity;
  }
}

// An empty index is still searched once but runs no statement. An empty query vector skips the
// search entirely.
TEST_F(DenseRecall, NothingToSearchOrNothingFound) {
  FakeIndex empty_index({});
  EXPECT_TRUE(recall(empty_index).hits.empty());
  EXPECT_EQ(empty_index.calls, 1);
  EXPECT_TRUE(db.statements.empty());  // no hits, no statement

  query.clear();
  FakeIndex index({{kPrefix + 41, 0.5}});
  EXPECT_TRUE(recall(index).hits.empty());
  EXPECT_EQ(index.calls, 0);
}

TEST_F(DenseRecall, AllowedRowsBecomeVectorIdsInTheirOrder) {
  FakeIndex index({{kPrefix + 42, 0.5}});
  search::DenseQuery q;
  // Each allowed row becomes kPrefix + row, keeping order and duplicates: 42, 7, 42 become
  // kPrefix+42, kPrefix+7, kPrefix+42.
  q.allowed_row_ids = std::vector<std::int64_t>{42, 7, 42};
  q.limit = -3;  // handed on as it is
  recall(index, q);
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(index.last_filter),
            (std::vector<std::int64_t>{kPrefix + 42, kPrefix + 7, kPrefix + 42}));
  EXPECT_EQ(index.last_k, -3);
}

// kPrefix + 99 has no episode row, so that hit drops out while the others keep their order.
TEST_F(DenseRecall, AHitWhoseRowIsGoneIsLeftOut) {
  FakeIndex index({{kPrefix + 43, 0.9}, {kPrefix + 99, 0.8}, {kPrefix + 41, 0.7}});
  EXPECT_EQ(ids(recall(index)), (std::vector<std::string>{"43", "41"}));
}

// With id_key "uid", the hit is still matched to row 42 through the id column, while uid becomes
// the id. "id" moves into metadata, and embedding_id stays out as noise.
TEST_F(DenseRecall, IdKeyAndRowIdColumnAreSeparate) {
  FakeIndex index({{kPrefix + 42, 0.5}});
  search::DenseQuery q;
  q.id_key = "uid";
  const auto r = recall(index, q);
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ((*r.rows.columns)[r.columns.id->value], "uid");
  EXPECT_EQ(ids(r, r.columns.id->value), std::vector<std::string>{"u42"});
  std::vector<std::string> metadata;
  for (const auto& k : r.columns.metadata) metadata.push_back((*r.rows.columns)[k.name]);
  EXPECT_EQ(metadata, (std::vector<std::string>{"id", "title"}));
}

// The WHERE clause uses row_id_col, so kPrefix + 2 matches embedding_id 2 and reads episode 42.
TEST_F(DenseRecall, SelectSqlAndRowIdColumnShapeTheStatement) {
  FakeIndex index({{kPrefix + 2, 0.5}});
  search::DenseQuery q;
  q.select_sql = "SELECT t.id, t.embedding_id FROM episodes t";
  q.row_id_col = "embedding_id";
  const auto r = recall(index, q);
  EXPECT_EQ(db.statements.back(), "SELECT t.id, t.embedding_id FROM episodes t WHERE t.embedding_id IN (?)");
  EXPECT_EQ(ids(r), std::vector<std::string>{"42"});
}

// The missing-table case expects DatabaseError rather than RecallError, so a database failure is
// not rewrapped.
TEST_F(DenseRecall, Errors) {
  struct Case {
    const char* label;
    search::DenseQuery q;
    std::vector<vector::IndexHit> hits;
    RecallError::Kind kind;
  };
  search::DenseQuery no_row_id;
  no_row_id.select_sql = "SELECT t.title FROM episodes t";
  no_row_id.row_id_col = "id";
  search::DenseQuery no_id_key;
  no_id_key.id_key = "nope";
  search::DenseQuery huge_allowed;
  // kPrefix + INT64_MAX does not fit in 64 bits, so this fails before any search.
  huge_allowed.allowed_row_ids = std::vector<std::int64_t>{INT64_MAX};
  search::DenseQuery low_prefix;
  // The row id is the vector id minus the prefix, and INT64_MAX - INT64_MIN overflows.
  low_prefix.prefix = INT64_MIN;
  const std::vector<Case> cases = {
      {"row id column missing from the rows", no_row_id, {{kPrefix + 41, 0.5}}, RecallError::Kind::kMissingColumn},
      {"id key missing from the rows", no_id_key, {{kPrefix + 41, 0.5}}, RecallError::Kind::kMissingKey},
      {"allowed vector id beyond 64 bits", huge_allowed, {}, RecallError::Kind::kOverflow},
      {"row id beyond 64 bits", low_prefix, {{INT64_MAX, 0.5}}, RecallError::Kind::kOverflow},
  };
  for (const Case& c : cases) {
    FakeIndex index(c.hits);
    try {
      recall(index, c.q);
      ADD_FAILURE() << c.label;
    } catch (const RecallError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.label;
    }
  }
  FakeIndex index({{kPrefix + 41, 0.5}});
  search::DenseQuery no_table;
  no_table.table = "missing";
  EXPECT_THROW(recall(index, no_table), store::DatabaseError);
}

// An index error propagates before any statement runs. A failing read-back propagates even when
// its class is operational.
TEST_F(DenseRecall, ErrorsOfTheIndexAndOfTheStatementPropagate) {
  class FailingIndex final : public vector::VectorIndex {
    std::vector<vector::IndexHit> search_vec(std::span<const float>, std::int64_t, const vector::SearchFilter&) override {
      throw vector::VectorShapeError("query has width 2, the index has width 3");
    }
  } failing;
  EXPECT_THROW(recall(failing), vector::VectorShapeError);
  EXPECT_TRUE(db.statements.empty());

  FakeIndex index({{kPrefix + 41, 0.5}});
  db.fail_at = 1;
  EXPECT_THROW(recall(index), store::DatabaseError);  // even an operational error
}

// kPrefix + 41 and kPrefix + 42 fall inside the prefix range, and 6000000000 + 41 falls outside
// it.
TEST_F(DenseRecall, SearchesTheStoreWithinTheKindOfThePrefix) {
  vector::VectorStore vectors(2, "");
  const std::vector<std::int64_t> ids_in = {kPrefix + 41, kPrefix + 42, 6000000000 + 41};
  // Three rows of width 2, laid out one after another.
  const std::vector<float> rows = {0.9f, 0.1f, 0.5f, 0.5f, 1.0f, 0.0f};
  vectors.add_embedded(ids_in, rows.data(), 3, 2);
  vector::StoreVectorIndex index(vectors);
  const auto r = recall(index);
  // The id 6000000000 + 41 points exactly along the query, yet it is excluded because it lies
  // outside the prefix's range.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"41", "42"}));
  EXPECT_NEAR(r.hits[0].score, 0.9, 1e-6);
}
