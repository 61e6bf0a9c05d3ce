/*
 * Tests recall_episodes, which fuses keyword and vector hits by reciprocal rank. FakeRecall stands
 * in for the store, the index and the hit builder. It returns fixed result tables, records each
 * call as a string in log, and throws at a step whose text starts with fail_at, so each test can
 * compare the whole call sequence. Vector ids are written as P plus the episode id and come back
 * as plain ids in fused order. held counts open read locks, so vector_search can check that it
 * runs unlocked and the error test can check that every lock is released.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversation/episode_recall.hpp"

namespace conv = korvel::conversation;
using Ids = std::vector<std::int64_t>;
using Pairs = std::vector<std::pair<std::int64_t, double>>;
using Strings = std::vector<std::string>;

namespace {

constexpr std::int64_t P = 5000000000;  // the episode prefix

// The result the fake builds for each fused episode: the plain id passed to make_hit, vector hits
// included, and the scores handed with it.
struct Hit {
  std::int64_t id;
  conv::FusedScores scores;
};

// A store, embedder and index that answer from tables, log every call and fail at a named one.
class FakeRecall : public conv::EpisodeRecallSteps<Hit> {
 public:
  // Returned as-is by keyword_search and vector_search; their order is the rank order that fusion
  // reads, best first.
  Pairs keyword, vector;
  Ids owner_ids;
  std::vector<std::int64_t> missing;  // ids that have no row
  std::string fail_at;
  Strings log;
  // Number of read locks open now; raised in under_read_lock and lowered by the Unlock guard even
  // when section throws.
  int held = 0;

  void under_read_lock(const std::function<void()>& section) override {
    step("lock");
    ++held;
    // The guard's destructor logs "unlock" and lowers held during stack unwinding too, which the
    // error test relies on.
    struct Unlock {
      FakeRecall& f;
      ~Unlock() {
        --f.held;
        f.log.push_back("unlock");
      }
    } unlock{*this};
    section();
  }
  // Logs the query, the pool actually requested and the owner in quotes, so an empty owner shows
  // as ''.
  Pairs keyword_search(std::string_view q, std::int64_t pool, std::string_view owner) override {
    step("keyword " + std::string(q) + " " + std::to_string(pool) + " '" + std::string(owner) + "'");
    return keyword;
  }
  Ids owner_embedding_ids(std::string_view owner) override {
    step("owner_ids " + std::string(owner));
    return owner_ids;
  }
  std::int64_t episode_prefix() override { return P; }
  // The EXPECT checks that this runs outside any lock; the log shows either the owner's allowed
  // ids or the prefix used when no owner limits the search.
  Pairs vector_search(std::string_view q, std::int64_t pool, std::int64_t prefix, const Ids* allowed) override {
    EXPECT_EQ(held, 0) << "no lock while embedding and searching vectors";
    std::string what = "vector " + std::string(q) + " " + std::to_string(pool) + " ";
    if (allowed) {
      what += "allowed";
      for (std::int64_t id : *allowed) what += " " + std::to_string(id);
    } else {
      what += "prefix " + std::to_string(prefix);
    }
    step(what);
    return vector;
  }
  // Logs the ids asked for in the order given and returns those not listed in missing, keeping
  // that order.
  Ids load_rows(std::span<const std::int64_t> ids) override {
    std::string what = "rows";
    Ids found;
    for (std::int64_t id : ids) {
      what += " " + std::to_string(id);
      if (std::find(missing.begin(), missing.end(), id) == missing.end()) found.push_back(id);
    }
    step(what);
    return found;
  }
  Hit make_hit(std::size_t, std::int64_t id, const conv::FusedScores& scores) override {
    step("hit");
    return {id, scores};
  }

 private:
  // Appends to log before deciding, so a failing step still appears; throws when the step's text
  // starts with fail_at, and only when fail_at has been set.
  void step(const std::string& what) {
    log.push_back(what);
    if (what.rfind(fail_at, 0) == 0 && !fail_at.empty()) throw std::runtime_error("failed at " + what);
  }
};

Ids ids_of(const std::vector<Hit>& hits) {
  Ids out;
  for (const Hit& h : hits) out.push_back(h.id);
  return out;
}

// Reciprocal-rank term with constant 60 and zero-based rank: rank 0 gives 1/61, rank 1 gives 1/62.
double term(int rank) { return 1.0 / (60.0 + rank + 1.0); }

}  // namespace

TEST(EpisodeRecall, FusesVectorHitsFirstAndKeepsInsertionOrderOnTies) {
  struct Case {
    std::string name;
    Pairs vector, keyword;
    Ids order;
  };
  // With term(), in both lists id 2 gets 1/61+1/62, id 1 gets 1/61 and id 3 gets 1/62, so the
  // order is 2,1,3; in ties at two ranks ids 1 and 3 share 1/61 and ids 2 and 4 share 1/62, and in
  // each tie the vector hit goes first.
  const Case cases[] = {
      {"both lists", {{P + 1, 0.9}, {P + 2, 0.8}}, {{2, 5.0}, {3, 4.0}}, {2, 1, 3}},
      {"equal scores: the vector hit first", {{P + 7, 0.5}}, {{8, 3.0}}, {7, 8}},
      {"keyword only keeps its rank order", {}, {{4, 2.0}, {3, 1.0}, {9, 0.5}}, {4, 3, 9}},
      {"vector only", {{P + 3, 0.2}, {P + 1, 0.1}}, {}, {3, 1}},
      {"ties at two ranks", {{P + 1, 0.9}, {P + 2, 0.8}}, {{3, 1.0}, {4, 0.5}}, {1, 3, 2, 4}},
  };
  for (const Case& c : cases) {
    FakeRecall steps;
    steps.vector = c.vector;
    steps.keyword = c.keyword;
    EXPECT_EQ(ids_of(conv::recall_episodes<Hit>(steps, "trip to Lisbon", 10, "", 20)), c.order) << c.name;
  }
}

TEST(EpisodeRecall, ScoresAreRawAndFused) {
  FakeRecall steps;
  steps.vector = {{P + 1, 0.75}, {P + 2, 0.5}};
  steps.keyword = {{3, 9.0}, {4, 8.0}, {1, 7.5}};
  // Id 1 is first by vector and third by keyword, so its two terms outrank every single-list id;
  // ids 2 and 4 tie at 1/62 and the vector one leads.
  const auto hits = conv::recall_episodes<Hit>(steps, "q", 10, "", 10);
  ASSERT_EQ(ids_of(hits), (Ids{1, 3, 2, 4}));
  EXPECT_DOUBLE_EQ(hits[0].scores.rrf, 1.0 / 61 + 1.0 / 63);  // first by vector, third by keyword
  EXPECT_NEAR(hits[0].scores.rrf, 0.032266, 1e-6);
  EXPECT_EQ(hits[0].scores.vec, 0.75);
  EXPECT_EQ(hits[0].scores.bm25, 7.5);
  EXPECT_EQ(hits[1].scores.vec, 0.0);  // keyword only
  EXPECT_EQ(hits[1].scores.bm25, 9.0);
  EXPECT_EQ(hits[2].scores.bm25, 0.0);  // vector only
  EXPECT_EQ(hits[2].scores.rrf, term(1));
}

TEST(EpisodeRecall, CallsInOrderWithTheLockAroundTheReadsOnly) {
  struct Case {
    std::string name, query, owner;
    std::int64_t k, pool;
    Ids owner_ids;
    Strings log;
  };
  // Both searches get the larger of pool and k, and rows are read in fused order. An owner limits
  // vectors to owner_embedding_ids; an owner without any, or a query of only whitespace, skips the
  // vector search. k 0 still opens the lock for an empty read, and k -1 drops the last fused id.
  const Case cases[] = {
      {"no owner", "q", "", 2, 5, {},
       {"lock", "keyword q 5 ''", "unlock", "vector q 5 prefix 5000000000", "lock", "rows 2 1", "unlock", "hit", "hit"}},
      {"an owner with vectors", "q", "bob", 2, 5, {P + 1},
       {"lock", "keyword q 5 'bob'", "owner_ids bob", "unlock", "vector q 5 allowed 5000000001", "lock", "rows 2 1",
        "unlock", "hit", "hit"}},
      {"an owner without vectors: no embedding", "q", "bob", 2, 5, {},
       {"lock", "keyword q 5 'bob'", "owner_ids bob", "unlock", "lock", "rows 2", "unlock", "hit"}},
      {"a blank query: no embedding", " \t", "", 2, 5, {},
       {"lock", "keyword  \t 5 ''", "unlock", "lock", "rows 2", "unlock", "hit"}},
      {"pool below k asks for k", "q", "", 10, 5, {},
       {"lock", "keyword q 10 ''", "unlock", "vector q 10 prefix 5000000000", "lock", "rows 2 1", "unlock", "hit", "hit"}},
      {"k 0 reads no row", "q", "", 0, 5, {},
       {"lock", "keyword q 5 ''", "unlock", "vector q 5 prefix 5000000000", "lock", "rows", "unlock"}},
      {"negative k cuts from the end", "q", "", -1, 5, {},
       {"lock", "keyword q 5 ''", "unlock", "vector q 5 prefix 5000000000", "lock", "rows 2", "unlock", "hit"}},
  };
  for (const Case& c : cases) {
    FakeRecall steps;
    steps.keyword = {{2, 1.0}};
    // Fused order is 2 then 1: id 2 is first in both lists, and the vector id P+1 becomes 1.
    steps.vector = {{P + 2, 0.5}, {P + 1, 0.4}};
    steps.owner_ids = c.owner_ids;
    conv::recall_episodes<Hit>(steps, c.query, c.k, c.owner, c.pool);
    EXPECT_EQ(steps.log, c.log) << c.name;
  }
}

// With no keyword or vector hit nothing is fused, so neither the second lock nor load_rows is
// reached; an empty query also skips the vector search.
TEST(EpisodeRecall, NothingFoundReadsNoRows) {
  FakeRecall steps;
  EXPECT_TRUE(conv::recall_episodes<Hit>(steps, "q", 5, "", 5).empty());
  EXPECT_EQ(steps.log, (Strings{"lock", "keyword q 5 ''", "unlock", "vector q 5 prefix 5000000000"}));
  FakeRecall blank;
  EXPECT_TRUE(conv::recall_episodes<Hit>(blank, "", 5, "", 5).empty());
  EXPECT_EQ(blank.log, (Strings{"lock", "keyword  5 ''", "unlock"}));
}

// load_rows leaves out id 2, so its hit is never built and the other ids keep their fused order.
TEST(EpisodeRecall, AnEpisodeWithoutRowIsLeftOut) {
  FakeRecall steps;
  steps.keyword = {{1, 3.0}, {2, 2.0}, {3, 1.0}};
  steps.missing = {2};
  EXPECT_EQ(ids_of(conv::recall_episodes<Hit>(steps, "q", 3, "", 3)), (Ids{1, 3}));
}

TEST(EpisodeRecall, AnErrorAtAnyStepPropagatesAndReleasesTheLock) {
  // Each prefix matches one step; owner bob with an allowed id makes both owner_ids and vector
  // run.
  for (std::string step : {"keyword", "owner_ids", "vector", "rows", "hit"}) {
    FakeRecall steps;
    steps.keyword = {{1, 3.0}};
    steps.owner_ids = {P + 1};
    steps.fail_at = step;
    EXPECT_THROW(conv::recall_episodes<Hit>(steps, "q", 3, "bob", 3), std::runtime_error) << step;
    // held returns to 0 whether the error came from inside a locked section or after it.
    EXPECT_EQ(steps.held, 0) << step;
  }
}

TEST(EpisodeRecall, ARowThatWasNotAskedForIsAnError) {
  class Stray : public FakeRecall {
    // Returns an id that recall never asked for, which recall_episodes rejects with
    // UnaskedRowError instead of building a hit.
    Ids load_rows(std::span<const std::int64_t>) override { return {99}; }
  } steps;
  steps.keyword = {{1, 3.0}};
  EXPECT_THROW(conv::recall_episodes<Hit>(steps, "q", 3, "", 3), conv::UnaskedRowError);
}
