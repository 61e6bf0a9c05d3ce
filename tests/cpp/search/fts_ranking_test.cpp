// Episode search and keyword recall rank through store::rank_fts_matches, which may read the index
// alone on this library's own connection and runs the joined statement on any other Database.
// Each case runs one of the two over the same rows both ways and wants the same hits, scores and
// order; it lives here because keyword recall sits above the store.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "recording_database.hpp"
#include "search/sparse_recall.hpp"
#include "store/fts_ranking.hpp"
#include "store/sqlite_store.hpp"

namespace search = korvel::search;
namespace store = korvel::store;
using search::testing::RecordingDatabase;

namespace {

using Hits = std::vector<std::pair<std::int64_t, double>>;

struct Case {
  const char* label;
  std::function<Hits(store::Database&)> search;
  std::size_t hits;  // how many both ways give
};

Hits episode_search(store::Database& db, const char* query, std::int64_t k, const char* owner) {
  return store::fts_search_episodes(db, query, k, owner);
}

struct Recall {
  std::vector<std::string> columns;
  const char* query;
  std::int64_t limit;
  const char* where_sql = "";
  std::vector<store::Value> where_params = {};
  const char* fts_table = "";
};

Hits keyword_recall(store::Database& db, const Recall& r) {
  const std::string sanitized = store::fts_sanitize(r.query);
  search::SparseQuery q;
  q.table = "episodes";
  q.columns = r.columns;
  q.sanitized = sanitized;
  q.limit = r.limit;
  q.where_sql = r.where_sql;
  q.where_params = r.where_params;
  q.fts_table = r.fts_table;
  const search::Recalled found = search::sparse_recall(db, q);
  Hits out;
  for (const auto& hit : found.hits)
    out.emplace_back(std::get<std::int64_t>(found.rows.at(hit.row, found.columns.id->value)), hit.score);
  return out;
}

// Twelve episodes under four owners (ana; speaker bob with subject ana; zed; none), many of equal
// score, and with `stray` two index entries of no episode that outrank them all (an index the
// triggers did not keep in step), which the index alone would rank first.
class KeywordRanking : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    other.conn = store::connect(":memory:");
    const char* owners[4][2] = {{"ana", ""}, {"ana", "bob"}, {"zed", ""}, {"", ""}};
    for (std::int64_t i = 0; i < 12; ++i) {
      store::EpisodeInput ep;
      ep.title = std::string(i % 2 ? "tea time" : "note");
      ep.content = std::string(i % 3 ? "tea" : "tea and tea");
      ep.subject = std::string(owners[i % 4][0]);
      ep.speaker = std::string(owners[i % 4][1]);
      ep.cell_idx = i;
      ep.session_id = "s" + std::to_string(i);
      ep.session_date = std::string("2024-01-01");
      ep.created_at = std::string("2024-01-01T00:00:00Z");
      ep.content_hash = "h" + std::to_string(i);
      ASSERT_TRUE(store::upsert_episode(own(), ep).has_value());
    }
    if (GetParam()) {
      other.run(
          "INSERT INTO episodes_fts(rowid, title, content, subject) VALUES (900, 'x', 'tea tea tea tea', 'ana');"
          "INSERT INTO episodes_fts(rowid, title, content, subject) VALUES (901, 'x', 'tea tea tea tea', 'ana');");
    }
    own().commit();
  }

  store::Connection& own() { return *other.conn; }

  // Runs the case both ways; the other Database must have run only joined statements.
  void expect_same_both_ways(const Case& c) {
    other.statements.clear();
    const Hits generic = c.search(other);
    EXPECT_EQ(c.search(own()), generic) << c.label;
    EXPECT_EQ(generic.size(), c.hits) << c.label;
    for (const std::string& sql : other.statements) {
      if (sql.starts_with("SELECT f.rowid")) {
        EXPECT_NE(sql.find(" JOIN "), std::string::npos) << sql;
      }
    }
  }

  RecordingDatabase other;  // over the same connection, but not it
};

}  // namespace

TEST_P(KeywordRanking, EpisodeSearchRanksAlikeOnEitherDatabase) {
  const std::vector<Case> cases = {
      {"a limit below the stray entries", [](auto& db) { return episode_search(db, "tea", 3, ""); }, 3},
      {"every hit", [](auto& db) { return episode_search(db, "tea", 100, ""); }, 12},
      {"an owner by subject", [](auto& db) { return episode_search(db, "tea", 5, "ana"); }, 3},
      {"an owner by speaker", [](auto& db) { return episode_search(db, "tea", 100, "bob"); }, 3},
      {"an owner of nothing", [](auto& db) { return episode_search(db, "tea", 100, "nobody"); }, 0},
      {"no limit with an owner", [](auto& db) { return episode_search(db, "tea", -1, "ana"); }, 3},
      {"limit 0", [](auto& db) { return episode_search(db, "tea", 0, ""); }, 0},
      {"no match", [](auto& db) { return episode_search(db, "coffee", 5, ""); }, 0},
      {"two columns", [](auto& db) { return episode_search(db, "note time", 100, ""); }, 12},
      {"a phrase and an operator word", [](auto& db) { return episode_search(db, "Tea-Time AND", 100, ""); }, 8},
  };
  for (const Case& c : cases) expect_same_both_ways(c);
}

TEST_P(KeywordRanking, KeywordRecallRanksAlikeOnEitherDatabase) {
  const std::vector<Case> cases = {
      {"a limit below the stray entries", [](auto& db) { return keyword_recall(db, {{"content"}, "tea", 3}); }, 3},
      {"two columns", [](auto& db) { return keyword_recall(db, {{"title", "content"}, "tea", 100}); }, 12},
      {"the column the stray entries share",
       [](auto& db) { return keyword_recall(db, {{"subject"}, "ana", 100}); }, 6},
      {"three columns cut to the limit",
       [](auto& db) { return keyword_recall(db, {{"title", "content", "subject"}, "tea ana", 5}); }, 5},
      {"a condition",
       [](auto& db) { return keyword_recall(db, {{"content"}, "tea", 100, "t.speaker = ?", {std::string("bob")}}); },
       3},
      {"a column the index lacks is skipped",
       [](auto& db) { return keyword_recall(db, {{"nope", "title"}, "tea", 100}); }, 6},
      {"no such index", [](auto& db) { return keyword_recall(db, {{"title"}, "tea", 100, "", {}, "missing_fts"}); }, 0},
      {"limit 0", [](auto& db) { return keyword_recall(db, {{"title"}, "tea", 0}); }, 0},
      {"no match", [](auto& db) { return keyword_recall(db, {{"title", "content"}, "coffee", 10}); }, 0},
  };
  for (const Case& c : cases) expect_same_both_ways(c);
}

TEST_P(KeywordRanking, ErrorsReadAlikeOnEitherDatabase) {
  // A condition that needs a parameter it was not given is no operational error: it propagates.
  const Recall unbound{{"content"}, "tea", 10, "t.speaker = ?"};
  EXPECT_THROW(keyword_recall(own(), unbound), store::DatabaseError);
  EXPECT_THROW(keyword_recall(other, unbound), store::DatabaseError);
  // Without its index, episode search finds nothing and recall skips every column.
  other.run("DROP TABLE episodes_fts");
  expect_same_both_ways({"episode search", [](auto& db) { return episode_search(db, "tea", 5, "ana"); }, 0});
  expect_same_both_ways({"episode search", [](auto& db) { return episode_search(db, "tea", 5, ""); }, 0});
  expect_same_both_ways({"keyword recall", [](auto& db) { return keyword_recall(db, {{"title"}, "tea", 5}); }, 0});
}

INSTANTIATE_TEST_SUITE_P(Index, KeywordRanking, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "WithStrayEntries" : "InStep"; });

TEST(RanksOnIndexAlone, OnlyOnOurConnectionAndWithAFilterOnlyAsAKeySet) {
  RecordingDatabase other;
  const store::FtsRanking plain{.index = "notes_fts", .content = "notes", .alias = "t", .key = "rowid"};
  store::FtsRanking filtered = plain;
  filtered.filter_sql = "t.owner = ?";
  store::FtsRanking keyed = filtered;
  keyed.filter_keys_sql = "SELECT rowid FROM notes WHERE owner = ?";
  struct Choice {
    const char* label;
    store::Database& db;
    const store::FtsRanking& ranking;
    bool index_alone;
  };
  for (const Choice& c : {Choice{"ours, no filter", *other.conn, plain, true},
                          Choice{"ours, a filter with its key set", *other.conn, keyed, true},
                          Choice{"ours, a filter without", *other.conn, filtered, false},
                          Choice{"another, no filter", other, plain, false},
                          Choice{"another, a filter with its key set", other, keyed, false}})
    EXPECT_EQ(store::ranks_on_index_alone(c.db, c.ranking), c.index_alone) << c.label;
}
