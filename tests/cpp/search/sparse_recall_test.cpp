/*
 * Runs sparse_recall over a five-row notes table with an FTS5 index. For each column it checks one
 * bm25 MATCH statement joined to the content table, a merge by row that keeps the best score, and
 * one read-back by rowid. On errors, an operational failure skips that column's ranking, while
 * other errors and any read-back failure propagate. It also checks that an interrupt check stops
 * the work.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../store/stopping_check.hpp"
#include "recording_database.hpp"
#include "search/recall_error.hpp"
#include "search/sparse_recall.hpp"

namespace search = korvel::search;
namespace store = korvel::store;
using search::RecallError;
using search::testing::RecordingDatabase;

namespace {

// Rows 1..5; row 3 matches "tea" in both columns.
constexpr const char* kSchema = R"(
CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, body TEXT, owner TEXT, created_at TEXT);
CREATE VIRTUAL TABLE notes_fts USING fts5(title, body, content='notes', content_rowid='id',
                                          tokenize='porter unicode61');
INSERT INTO notes VALUES (1, 'green tea', 'a cup in the morning', 'ana', '2024');
INSERT INTO notes VALUES (2, 'coffee', 'strong tea and coffee and more coffee', 'bob', '2024');
INSERT INTO notes VALUES (3, 'tea tea tea', 'tea every day', 'ana', '2024');
INSERT INTO notes VALUES (4, 'self portrait', 'a well known painter', 'bob', '2024');
INSERT INTO notes VALUES (5, 'nothing', 'here', 'ana', '2024');
INSERT INTO notes_fts(notes_fts) VALUES ('rebuild');
)";

class SparseRecall : public ::testing::Test {
 protected:
  void SetUp() override { db.run(kSchema); }

  // Defaults the table to notes and puts the columns, term and limit in place on the query.
  search::Recalled recall(std::vector<std::string> columns, const char* sanitized, std::int64_t limit,
                          search::SparseQuery extra = {}) {
    columns_ = std::move(columns);
    extra.table = extra.table.empty() ? "notes" : extra.table;
    extra.columns = columns_;
    extra.sanitized = sanitized;
    extra.limit = limit;
    return search::sparse_recall(db, extra);
  }

  // The ids of the hits, read from the rows' id column.
  std::vector<std::int64_t> ids(const search::Recalled& r) {
    std::vector<std::int64_t> out;
    for (const auto& hit : r.hits) out.push_back(std::get<std::int64_t>(r.rows.at(hit.row, r.columns.id->value)));
    return out;
  }

  RecordingDatabase db;
  std::vector<std::string> columns_;
};

}  // namespace

// Wrapping the term in parentheses keeps a whole OR chain inside the one column. An empty term
// stays empty.
TEST(FtsColumnQuery, LimitsTheQueryToOneColumn) {
  EXPECT_EQ(search::fts_column_query("which OR hotel OR Spring", "title"), "{title} : (which OR hotel OR Spring)");
  EXPECT_EQ(search::fts_column_query("", "title"), "");
}

// Two columns give three statements: title, body, then the read-back, which adds rowid as _rid.
// Row 3 matches in both columns but appears once, and the scores run from best down.
TEST_F(SparseRecall, RunsOneRankedStatementPerColumnThenOneReadBack) {
  const auto r = recall({"title", "body"}, "tea", 10);
  ASSERT_EQ(db.statements.size(), 3u);
  EXPECT_EQ(db.statements[0],
            "SELECT f.rowid AS rid, bm25(notes_fts) AS s FROM notes_fts f JOIN notes t ON t.rowid = f.rowid "
            "WHERE notes_fts MATCH ? ORDER BY s LIMIT ?");
  EXPECT_EQ(db.statements[2].substr(0, db.statements[2].find(" WHERE")), "SELECT t.*, t.rowid AS _rid FROM notes t");
  // Row 3 matched in both columns and is returned once.
  EXPECT_EQ(ids(r), (std::vector<std::int64_t>{3, 1, 2}));
  for (std::size_t i = 1; i < r.hits.size(); ++i) EXPECT_GE(r.hits[i - 1].score, r.hits[i].score);
}

// A row found in two columns keeps the larger of its two column scores, not their sum.
TEST_F(SparseRecall, KeepsTheBestScoreOfARowFoundInTwoColumns) {
  const auto title_only = recall({"title"}, "tea", 10);
  const auto body_only = recall({"body"}, "tea", 10);
  const auto both = recall({"title", "body"}, "tea", 10);
  auto score_of = [&](const search::Recalled& r, std::int64_t id) {
    const auto got = ids(r);
    return r.hits[static_cast<std::size_t>(std::find(got.begin(), got.end(), id) - got.begin())].score;
  };
  EXPECT_GT(score_of(title_only, 3), 0.0);
  EXPECT_EQ(score_of(both, 3), std::max(score_of(title_only, 3), score_of(body_only, 3)));
}

TEST_F(SparseRecall, EqualScoresKeepTheOrderOfFirstEntry) {
  // Two identical rows score alike: the one the first column found first stays first, whichever
  // column finds it.
  db.run("INSERT INTO notes VALUES (6, 'twin', 'x', 'ana', '2024'); INSERT INTO notes VALUES (7, 'twin', 'x', 'ana', '2024');"
         "INSERT INTO notes_fts(notes_fts) VALUES ('rebuild');");
  // Rows 6 and 7 are identical and tie, so first entry decides the order.
  const auto r = recall({"title", "body"}, "twin", 10);
  EXPECT_EQ(ids(r), (std::vector<std::int64_t>{6, 7}));
  EXPECT_EQ(r.hits[0].score, r.hits[1].score);
}

TEST_F(SparseRecall, CasesWithoutResults) {
  struct Case {
    const char* label;
    std::vector<std::string> columns;
    const char* sanitized;
    std::int64_t limit;
    std::size_t statements;
  };
  // An empty column list or empty term runs nothing. A zero, negative or unmatched limit or term
  // still runs both ranking statements, but there is no read-back since nothing was found.
  const std::vector<Case> cases = {
      {"no columns", {}, "tea", 10, 0},
      {"no term", {"title", "body"}, "", 10, 0},
      {"limit 0", {"title", "body"}, "tea", 0, 2},
      {"negative limit reads as 0", {"title", "body"}, "tea", -1, 2},
      {"no match", {"title", "body"}, "zebra", 10, 2},
  };
  for (const Case& c : cases) {
    db.statements.clear();
    const auto r = recall(c.columns, c.sanitized, c.limit);
    EXPECT_TRUE(r.hits.empty()) << c.label;
    EXPECT_EQ(db.statements.size(), c.statements) << c.label;
  }
}

TEST_F(SparseRecall, LimitCutsTheMergedList) {
  // The cut happens on the merged list, so two columns still give at most two hits.
  EXPECT_EQ(ids(recall({"title", "body"}, "tea OR coffee", 2)).size(), 2u);
}

TEST_F(SparseRecall, OperationalErrorsSkipAColumn) {
  struct Case {
    const char* label;
    std::vector<std::string> columns;
    search::SparseQuery extra;
    std::vector<std::int64_t> ids;
  };
  search::SparseQuery no_table;
  no_table.table = "missing";
  search::SparseQuery no_index;
  no_index.fts_table = "missing_fts";
  search::SparseQuery bad_where;
  bad_where.where_sql = "no_such_column = 1";
  // A column the index lacks is skipped while title still finds 3 and 1. A missing table, missing
  // index or rejected condition skips every column, leaving no hits.
  const std::vector<Case> cases = {
      {"a column the index lacks", {"nope", "title"}, {}, {3, 1}},
      {"no such table", {"title"}, no_table, {}},
      {"no such index", {"title"}, no_index, {}},
      {"a rejected condition", {"title", "body"}, bad_where, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(recall(c.columns, "tea", 10, c.extra)), c.ids) << c.label;
}

TEST_F(SparseRecall, AFailingStatementSkipsItsColumnOnlyWhenOperational) {
  using EC = store::ErrorClass;
  struct Case {
    std::size_t fail_at;
    EC error;
    std::optional<std::vector<std::int64_t>> ids;  // nothing: the error reaches the caller
  };
  // Failing statement 1 loses title and leaves body's 3 and 2. Failing statement 2 loses body and
  // leaves title's 3 and 1.
  const std::vector<Case> cases = {
      {1, EC::kOperational, std::vector<std::int64_t>{3, 2}},  // the title column adds nothing
      {2, EC::kOperational, std::vector<std::int64_t>{3, 1}},     // the body column adds nothing
      {1, EC::kProgramming, std::nullopt},
      {2, EC::kIntegrity, std::nullopt},
      {3, EC::kOperational, std::nullopt},  // the read-back is not a column's statement
  };
  for (const Case& c : cases) {
    db.statements.clear();
    db.fail_at = c.fail_at;
    db.fail_class = c.error;
    if (c.ids) {
      EXPECT_EQ(ids(recall({"title", "body"}, "tea", 10)), *c.ids) << c.fail_at;
    } else {
      EXPECT_THROW(recall({"title", "body"}, "tea", 10), store::DatabaseError) << c.fail_at;
    }
  }
}

TEST_F(SparseRecall, HyphenatedWordsAndOperatorWordsAreTerms) {
  // Hyphenated and operator-like words are searched as plain terms. "AND" matches the word "and"
  // in row 2's body.
  EXPECT_EQ(ids(recall({"title", "body"}, "self-portrait", 10)), std::vector<std::int64_t>{4});
  EXPECT_EQ(ids(recall({"body"}, "well-known OR painter", 10)), std::vector<std::int64_t>{4});
  EXPECT_EQ(ids(recall({"body"}, "AND", 10)), std::vector<std::int64_t>{2});
}

TEST_F(SparseRecall, OtherErrorsPropagate) {
  search::SparseQuery extra;
  // An unbound parameter is not an operational error, so it is not skipped.
  extra.where_sql = "t.owner = ?";  // no parameter given for it
  EXPECT_THROW(recall({"title"}, "tea", 10, extra), store::DatabaseError);
}

TEST_F(SparseRecall, ConditionFiltersAndItsParametersNeedIt) {
  const std::vector<store::Value> params = {std::string("bob")};
  search::SparseQuery extra;
  extra.where_sql = "t.owner = ?";
  extra.where_params = params;
  // Among bob's rows, 2 and 4, only row 2 mentions tea. Parameters given without a condition are
  // ignored.
  EXPECT_EQ(ids(recall({"title", "body"}, "tea", 10, extra)), std::vector<std::int64_t>{2});
  search::SparseQuery ignored;
  ignored.where_params = params;
  EXPECT_EQ(ids(recall({"title", "body"}, "tea", 10, ignored)), (std::vector<std::int64_t>{3, 1, 2}));
}

TEST_F(SparseRecall, RowDeletedBetweenTheStatementsIsLeftOut) {
  // Deleting row 1 just before the read-back leaves 3 and 2. The limit of 3 was already applied,
  // so the missing row is not refilled.
  db.before_statement_n = 3;  // the read-back
  db.before_statement = [&] { db.run("DELETE FROM notes WHERE id = 1"); };
  const auto r = recall({"title", "body"}, "tea", 3);
  EXPECT_EQ(ids(r), (std::vector<std::int64_t>{3, 2}));
}

TEST_F(SparseRecall, RidIsRemovedAndNoiseColumnsStayOut) {
  const auto r = recall({"title"}, "coffee", 10);
  std::vector<std::string> metadata;
  for (const auto& k : r.columns.metadata) metadata.push_back((*r.rows.columns)[k.name]);
  // _rid is removed, id is the id column and created_at is noise, which leaves title, body and
  // owner.
  EXPECT_EQ(metadata, (std::vector<std::string>{"title", "body", "owner"}));
}

TEST_F(SparseRecall, ReadBackErrors) {
  struct Case {
    const char* label;
    const char* select_sql;
    const char* id_key;
    RecallError::Kind kind;
  };
  // A read-back without _rid is a missing column, and one without the id key is a missing key. An
  // id key of "_rid" fails because _rid is removed before the split.
  const std::vector<Case> cases = {
      {"no _rid column", "SELECT t.* FROM notes t", "id", RecallError::Kind::kMissingColumn},
      {"no id column", "SELECT t.title, t.rowid AS _rid FROM notes t", "id", RecallError::Kind::kMissingKey},
      {"id key is _rid, which is removed", nullptr, "_rid", RecallError::Kind::kMissingKey},
  };
  for (const Case& c : cases) {
    search::SparseQuery extra;
    extra.select_sql = c.select_sql ? c.select_sql : "";
    extra.id_key = c.id_key;
    try {
      recall({"title"}, "tea", 10, extra);
      ADD_FAILURE() << c.label;
    } catch (const RecallError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.label;
    }
  }
  search::SparseQuery rejected;
  rejected.select_sql = "SELEC nonsense";
  // A malformed head fails in the database and propagates as DatabaseError.
  EXPECT_THROW(recall({"title"}, "tea", 10, rejected), store::DatabaseError);
}

TEST_F(SparseRecall, SelectSqlReplacesTheReadBackHead) {
  search::SparseQuery extra;
  extra.select_sql = "SELECT t.id, t.owner, t.rowid AS _rid FROM notes t";
  const auto r = recall({"title"}, "coffee", 10, extra);
  // "coffee" matches only row 2, so the IN list binds one rowid. Only owner is left as metadata.
  EXPECT_EQ(db.statements.back(), "SELECT t.id, t.owner, t.rowid AS _rid FROM notes t WHERE t.rowid IN (?)");
  ASSERT_EQ(r.columns.metadata.size(), 1u);
  EXPECT_EQ((*r.rows.columns)[r.columns.metadata[0].name], "owner");
}

TEST(SparseRecallOnOurConnection, AnInterruptCheckStopsItWithItsErrorNotBySkippingTheColumn) {
  auto conn = std::make_shared<store::Connection>(":memory:");
  conn->execute_script(kSchema);
  // Adds 2000 more tea rows so that ranking takes long enough for the check to fire.
  conn->execute_script(
      "INSERT INTO notes (title, body) SELECT 'tea ' || x, 'tea' FROM (WITH RECURSIVE c(x) AS "
      "(SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) SELECT x FROM c);"
      "INSERT INTO notes_fts(notes_fts) VALUES ('rebuild');");
  const std::vector<std::string> columns{"title", "body"};
  store::testing::StoppingCheck check(1);
  search::SparseQuery q;
  q.table = "notes";
  q.columns = columns;
  q.sanitized = "tea";
  q.limit = 5;
  q.interrupt = &check;
  // The check's own exception propagates instead of the column being skipped as an operational
  // error. Without the check, the same query returns 5 hits.
  EXPECT_THROW(search::sparse_recall(*conn, q), store::testing::Stopped);
  q.interrupt = nullptr;
  EXPECT_EQ(search::sparse_recall(*conn, q).hits.size(), 5u);
}

TEST_F(SparseRecall, AQuestionStoppedWhileItIsPreparedRunsNoRanking) {
  std::string sanitized;
  // A 100000-term OR chain, long enough to be stopped while it is still being prepared.
  for (int i = 0; i < 100000; ++i) sanitized += (i ? " OR w" : "w") + std::to_string(i);
  store::testing::StoppingCheck check(1);
  search::SparseQuery extra;
  extra.interrupt = &check;
  EXPECT_THROW(recall({"title", "body"}, sanitized.c_str(), 5, extra), store::testing::Stopped);
  // No MATCH statement reaches the database after the stop.
  for (const std::string& statement : db.statements) EXPECT_EQ(statement.find("MATCH"), std::string::npos);
}
