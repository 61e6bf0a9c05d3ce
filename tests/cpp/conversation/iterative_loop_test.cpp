/*
 * Tests retrieve_iterative, the multi-round recall loop, against FakeLoop. FakeLoop recalls
 * episodes from a per-query table, answers each decider call from a script, and records every
 * recall, every block shown and the core it was handed. Each test fills the table and script and
 * changes one or two LoopSettings from the settings() baseline. It then runs the loop on the
 * question "Q" and checks either the result's rounds, trace, observations and sessions or what the
 * fake recorded. Hits are strings "episode@query", so one episode found by two queries gives two
 * distinct hits that share one key.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversation/iterative_loop.hpp"

namespace conv = korvel::conversation;
using Strings = std::vector<std::string>;

namespace {

// A hit is written "<episode>@<query>": one instance of an episode, as one query found it. Its
// identity is the episode.
using Hit = std::string;

// Takes everything before the first '@'; with no '@', find returns npos and the whole string is
// the episode.
std::string episode_of(const Hit& hit) { return hit.substr(0, hit.find('@')); }

// Builds a decision that did not fail: indices into the round's shown evidence to accept, then the
// follow-up queries; the trailing false is the failed flag that kFailed sets.
conv::Decision accept(std::vector<std::int64_t> core, Strings next = {}) { return {std::move(core), std::move(next), false}; }
// A failed decision with no core and no queries; the loop answers it by reading fallback_core
// once.
const conv::Decision kFailed{{}, {}, true};

// Recalls from a table (query -> episodes with their rrf), decides from a script, and records
// what the loop asked and showed.
class FakeLoop : public conv::LoopSteps<Hit> {
 public:
  // Query text to its results in rank order, each episode with the rrf score the loop ranks by; a
  // query missing here recalls nothing.
  std::map<std::string, std::vector<std::pair<std::string, double>>> table;
  std::map<std::string, std::string> sessions;  // episode -> session id
  std::vector<conv::Decision> script;           // one per decider call; then "accept nothing"
  // Returned by every fallback_core call; the fallback tests try an empty optional, zero,
  // negatives and values larger than the evidence.
  std::optional<std::int64_t> fallback;
  // Compared with the number of recalls logged so far, so 0 fails the seed recall and 1 the first
  // follow-up, while -1 never matches; the failing call throws before it is logged.
  int fail_recall_at = -1;  // the recall call (from 0) that fails

  // One entry per recall actually made, so a query text whose earlier recall the loop reuses adds
  // nothing here.
  Strings recalls;              // "<query> k=<k>"
  std::vector<Strings> shown;   // per decider call: "<label>: <gi> <hit> ..."
  std::vector<Strings> core;    // per decider call: "<query>|<hit>"
  int fallback_reads = 0;

  // Returns at most k hits in table order, each labelled episode@query but keyed by episode alone;
  // that shared key lets the loop see the same episode under two queries as one.
  std::vector<conv::Recalled<Hit>> recall(const std::string& query, std::int64_t k) override {
    if (static_cast<int>(recalls.size()) == fail_recall_at) throw std::runtime_error("store down");
    recalls.push_back(query + " k=" + std::to_string(k));
    std::vector<conv::Recalled<Hit>> out;
    auto it = table.find(query);
    if (it == table.end()) return out;
    for (const auto& [episode, rrf] : it->second) {
      if (static_cast<std::int64_t>(out.size()) >= k) break;
      out.push_back({episode + "@" + query, key_of(episode), rrf});
    }
    return out;
  }
  // Renders each block as its label followed by index and hit pairs, records the core it was
  // given, and answers with the scripted decision for this call, or with accept nothing once the
  // script runs out.
  conv::Decision decide(const std::vector<conv::Evidence<Hit>>& accepted, const std::vector<conv::ShownBlock<Hit>>& blocks,
                        std::int64_t n_evidence) override {
    Strings lines, core_lines;
    std::int64_t count = 0;
    for (const auto& block : blocks) {
      std::string line = block.label + ":";
      for (const auto& [gi, hit] : block.items) line += " " + std::to_string(gi) + " " + hit, ++count;
      lines.push_back(line);
    }
    // The loop's evidence count must equal the items across all blocks; a mismatch fails the
    // running test from inside the fake.
    EXPECT_EQ(count, n_evidence);
    for (const auto& e : accepted) core_lines.push_back(e.query + "|" + e.found.hit);
    shown.push_back(lines);
    core.push_back(core_lines);
    // The call index is the number of calls recorded before this one, so script[0] answers the
    // first decider call.
    const std::size_t call = shown.size() - 1;
    return call < script.size() ? script[call] : accept({});
  }
  std::optional<std::int64_t> fallback_core() override {
    ++fallback_reads;
    return fallback;
  }
  // Looks up by episode, so every instance of an episode shares its session; an empty id counts
  // the same as a missing one.
  std::optional<std::string> session_of(const Hit& hit) override {
    auto it = sessions.find(episode_of(hit));
    if (it == sessions.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }

 private:
  conv::HitKey key_of(const std::string& episode) {
    // try_emplace leaves an existing entry untouched, so each new episode gets the next number
    // from 0 in the order first recalled, and any repeat gets its first number back.
    auto [it, added] = keys_.try_emplace(episode, keys_.size());
    return it->second;
  }
  std::map<std::string, conv::HitKey> keys_;
};

// The baseline is three rounds, ten seed hits, five per follow-up, a guarantee of 1 for up to 3
// sub-queries, one barren round of patience, ten observations and no overflow; each test changes
// only what it checks.
conv::LoopSettings settings() {
  conv::LoopSettings s;
  s.max_rounds = 3;
  s.seed_topk = 10;
  s.subq_topk = 5;
  s.max_subqueries = 3;
  s.per_subquery_guarantee = 1;
  s.no_new_core_patience = 1;
  s.final_top_obs = 10;
  s.core_overflow = false;
  return s;
}

Strings episodes(const std::vector<Hit>& hits) {
  Strings out;
  for (const Hit& h : hits) out.push_back(episode_of(h));
  return out;
}

// The question "Q" finds e1, e2, e3 (best first); follow-ups find others.
FakeLoop three_hits() {
  FakeLoop f;
  f.table["Q"] = {{"e1", 0.03}, {"e2", 0.02}, {"e3", 0.01}};
  return f;
}

}  // namespace

TEST(IterativeLoop, RoundBudget) {
  struct Case {
    std::int64_t max_rounds;
    std::int64_t rounds;
  };
  // Zero and negative budgets still run one round; every scripted round accepts index 0 and names
  // a follow-up that finds a new episode, so only the budget can end the loop early.
  for (const Case& c : {Case{0, 1}, Case{-4, 1}, Case{1, 1}, Case{2, 2}, Case{3, 3}}) {
    FakeLoop f = three_hits();
    f.table["a"] = {{"e4", 0.02}};
    f.table["b"] = {{"e5", 0.02}};
    f.table["c"] = {{"e6", 0.02}};
    // Every round accepts its first line and proposes a new query.
    f.script = {accept({0}, {"a"}), accept({0}, {"b"}), accept({0}, {"c"}), accept({0}, {"d"})};
    conv::LoopSettings s = settings();
    s.max_rounds = c.max_rounds;
    const auto r = conv::retrieve_iterative<Hit>(f, "Q", s);
    EXPECT_EQ(r.rounds, c.rounds) << c.max_rounds;
    EXPECT_EQ(static_cast<std::int64_t>(r.trace.size()), c.rounds) << c.max_rounds;
  }
}

TEST(IterativeLoop, NothingRecalledMakesNoDeciderCall) {
  // An empty table leaves the seed recall with nothing, so the loop never calls the decider and
  // reports zero rounds: a round counts only once evidence is shown.
  FakeLoop f;
  const auto r = conv::retrieve_iterative<Hit>(f, "Q", settings());
  EXPECT_TRUE(f.shown.empty());
  EXPECT_TRUE(r.observations.empty());
  EXPECT_TRUE(r.sessions.empty());
  EXPECT_FALSE(r.chosen_session);
  EXPECT_EQ(r.rounds, 0);
  EXPECT_EQ(r.fallbacks, 0);
  EXPECT_TRUE(r.trace.empty());
}

TEST(IterativeLoop, FailedDeciderTakesTheFallbackCore) {
  struct Case {
    std::optional<std::int64_t> fallback;
    Strings observations;
  };
  // The core (best score first) leads; then the guaranteed e1 and the rest by score.
  const Case cases[] = {
      {std::nullopt, {"e1", "e2", "e3"}},
      {1, {"e1", "e2", "e3"}},
      {0, {"e1", "e2", "e3"}},
      {-1, {"e1", "e2", "e3"}},
      {7, {"e1", "e2", "e3"}},
  };
  // Whatever fallback_core returns, all three hits fit in the three places in score order, so the
  // observations never change; the cases pin down that a failed decision still counts as a round,
  // reads the fallback once and adds no trace entry.
  for (const Case& c : cases) {
    FakeLoop f = three_hits();
    f.fallback = c.fallback;
    f.script = {kFailed};
    conv::LoopSettings s = settings();
    s.final_top_obs = 3;
    const auto r = conv::retrieve_iterative<Hit>(f, "Q", s);
    EXPECT_EQ(r.rounds, 1);
    EXPECT_EQ(r.fallbacks, 1);
    EXPECT_TRUE(r.trace.empty());
    EXPECT_EQ(f.fallback_reads, 1);
    EXPECT_EQ(episodes(r.observations), c.observations);
  }
}

TEST(IterativeLoop, FallbackCoreDecidesWhatOverflowKeeps) {
  // With core_overflow and one observation place, the core alone fills the observations.
  struct Case {
    std::optional<std::int64_t> fallback;
    Strings observations;
  };
  // With one place and overflow on, the length of the observations shows the core size: empty
  // gives all three shown hits, 2 gives e1 and e2, and 0 or -2 leave the core empty, so the single
  // place goes to e1, the top hit.
  const Case cases[] = {{std::nullopt, {"e1", "e2", "e3"}}, {2, {"e1", "e2"}}, {-2, {"e1"}}, {0, {"e1"}}};
  for (const Case& c : cases) {
    FakeLoop f = three_hits();
    f.fallback = c.fallback;
    f.script = {kFailed};
    conv::LoopSettings s = settings();
    s.final_top_obs = 1;
    s.core_overflow = true;
    const auto r = conv::retrieve_iterative<Hit>(f, "Q", s);
    EXPECT_EQ(episodes(r.observations), c.observations) << (c.fallback ? *c.fallback : 99);
  }
}

TEST(IterativeLoop, AcceptingNothingAndProposingNothingEndsAfterOneStep) {
  FakeLoop f = three_hits();
  conv::LoopSettings s = settings();
  s.final_top_obs = 2;
  // The empty script answers the only decider call with no core and no queries, so the loop stops
  // after round 0 and the two places take the two best scores.
  const auto r = conv::retrieve_iterative<Hit>(f, "Q", s);
  ASSERT_EQ(r.trace.size(), 1u);
  EXPECT_EQ(r.trace[0].round, 0);
  EXPECT_EQ(r.trace[0].sub_queries, Strings{"Q"});
  EXPECT_EQ(r.trace[0].shown, 3);
  EXPECT_EQ(r.trace[0].core_added, 0);
  EXPECT_TRUE(r.trace[0].next_queries.empty());
  EXPECT_EQ(episodes(r.observations), (Strings{"e1", "e2"}));
  // The seed block carries the label "original question" rather than its query text, and its
  // indices start at 0.
  EXPECT_EQ(f.shown[0], Strings{"original question: 0 e1@Q 1 e2@Q 2 e3@Q"});
}

TEST(IterativeLoop, TraceRecordsEveryDecidedRound) {
  FakeLoop f = three_hits();
  f.table["a"] = {{"e4", 0.02}, {"e1", 0.05}};
  f.table["b"] = {{"e5", 0.015}};
  // Round 0 accepts index 2 then 0, making the core e3@Q then e1@Q; round 1's list holds one valid
  // index beside three that name nothing.
  f.script = {accept({2, 0}, {"a", "b"}), accept({1, 3, 40, -1}, {})};
  const auto r = conv::retrieve_iterative<Hit>(f, "Q", settings());
  ASSERT_EQ(r.trace.size(), 2u);
  EXPECT_EQ(r.trace[1].round, 1);
  EXPECT_EQ(r.trace[1].sub_queries, (Strings{"a", "b"}));
  EXPECT_EQ(r.trace[0].next_queries, (Strings{"a", "b"}));
  EXPECT_EQ(r.trace[0].core_added, 2);
  // e1 is in the core already, so round 1 shows e4, e5; index 3 and 40 and -1 are out of range.
  EXPECT_EQ(f.shown[1], (Strings{"a: 0 e4@a", "b: 1 e5@b"}));
  // The core reaches the decider in acceptance order, each hit paired with the query that found
  // it.
  EXPECT_EQ(f.core[1], (Strings{"Q|e3@Q", "Q|e1@Q"}));
  EXPECT_EQ(r.trace[1].shown, 2);
  // Only index 1, e5@b, names a shown hit, so one hit joins the core.
  EXPECT_EQ(r.trace[1].core_added, 1);
  // The seed recall asks for seed_topk hits and each follow-up for subq_topk.
  EXPECT_EQ(f.recalls, (Strings{"Q k=10", "a k=5", "b k=5"}));
  // Core by best score (e1 0.05 under "a", e3, e5), then the guaranteed e4 of "a", then the rest.
  EXPECT_EQ(episodes(r.observations), (Strings{"e1", "e5", "e3", "e4", "e2"}));
  EXPECT_EQ(r.observations[0], "e1@Q");  // the instance shown when it was accepted
}

TEST(IterativeLoop, RepeatedQueryTextsReuseTheirFirstRecall) {
  FakeLoop f = three_hits();
  f.table["a"] = {{"e4", 0.02}};
  // Round 0 asks for "Q" again and rounds 1 and 2 both ask for "a", yet the recall log holds each
  // text once.
  f.script = {accept({0}, {"Q", "a"}), accept({0}, {"a"}), accept({}, {})};
  conv::retrieve_iterative<Hit>(f, "Q", settings());
  EXPECT_EQ(f.recalls, (Strings{"Q k=10", "a k=5"}));
  // "Q" in round 1 reuses the ten-hit recall of round 0 although subq_topk is 5.
  EXPECT_EQ(f.shown[1], (Strings{"Q: 0 e2@Q 1 e3@Q", "a: 2 e4@a"}));
}

TEST(IterativeLoop, AHitShownTwiceIsAcceptedOnce) {
  FakeLoop f = three_hits();
  f.table["a"] = {{"e9", 0.02}};
  f.table["b"] = {{"e9", 0.03}};
  // e9 comes back under "a" and "b" as two hits with one key; both are shown with separate
  // indices, and accepting both adds one core entry.
  f.script = {accept({}, {"a", "b"}), accept({0, 1}, {})};
  const auto r = conv::retrieve_iterative<Hit>(f, "Q", settings());
  EXPECT_EQ(f.shown[1], (Strings{"a: 0 e9@a", "b: 1 e9@b"}));
  EXPECT_EQ(r.trace[1].core_added, 1);
  // The first accepted instance is the one kept, while its better score, 0.03 from "b", still puts
  // it first.
  EXPECT_EQ(r.observations[0], "e9@a");
}

TEST(IterativeLoop, PatienceCountsRoundsThatAcceptNothing) {
  struct Case {
    std::string name;
    std::int64_t patience;
    std::vector<conv::Decision> script;
    std::int64_t rounds;
  };
  // A barren round accepts nothing; the loop stops once patience + 1 such rounds come in a row,
  // and rounds includes the one that reached the limit. Case four: barren (count 1), accepting
  // (back to 0), barren (1), barren (2, over patience 1), so 4 rounds.
  const Case cases[] = {
      {"patience 0 stops after the first barren round", 0, {accept({}, {"a"}), accept({0}, {"b"})}, 1},
      {"patience 0: an accepting round goes on", 0, {accept({0}, {"a"}), accept({}, {"b"}), accept({0}, {"c"})}, 2},
      {"patience 1 stops after the second barren round in a row", 1,
       {accept({}, {"a"}), accept({}, {"b"}), accept({0}, {"c"})}, 2},
      {"an accepting round sets the count back", 1,
       {accept({}, {"a"}), accept({0}, {"b"}), accept({}, {"c"}), accept({}, {"d"})}, 4},
      {"no next queries ends the loop first", 0, {accept({}, {})}, 1},
  };
  for (const Case& c : cases) {
    FakeLoop f = three_hits();
    // Each follow-up finds its own new episode, so no round runs out of evidence and only
    // patience, the script or the raised budget of 10 ends the loop.
    for (std::string q : {"a", "b", "c", "d"}) f.table[q] = {{"x" + q, 0.02}};
    f.script = c.script;
    conv::LoopSettings s = settings();
    s.max_rounds = 10;
    s.no_new_core_patience = c.patience;
    const auto r = conv::retrieve_iterative<Hit>(f, "Q", s);
    EXPECT_EQ(r.rounds, c.rounds) << c.name;
  }
}

TEST(IterativeLoop, ARoundWithoutEvidenceIsNotCounted) {
  FakeLoop f = three_hits();
  // Round 0 accepts all three hits and names a query with no table entry; that recall is made and
  // logged, but with nothing to show the decider is skipped and the round is neither counted nor
  // traced.
  f.script = {accept({0, 1, 2}, {"nothing here"})};
  const auto r = conv::retrieve_iterative<Hit>(f, "Q", settings());
  EXPECT_EQ(r.rounds, 1);
  EXPECT_EQ(r.trace.size(), 1u);
  EXPECT_EQ(f.recalls, (Strings{"Q k=10", "nothing here k=5"}));
}

TEST(IterativeLoop, ObservationsPutTheCoreFirst) {
  struct Case {
    std::string name;
    std::int64_t top;
    bool overflow;
    Strings observations;
  };
  // Core: e3, e2, e1 accepted in this order; best scores e1 > e2 > e3; e4, e5 are the rest.
  const Case cases[] = {
      {"overflow keeps every core hit and nothing else", 2, true, {"e1", "e2", "e3"}},
      {"without overflow the lowest scores are left out", 2, false, {"e1", "e2"}},
      {"room left: the rest by score", 5, false, {"e1", "e2", "e3", "e4", "e5"}},
      {"no room at all", 0, false, {}},
      {"no room, but overflow", 0, true, {"e1", "e2", "e3"}},
      {"a negative limit", -1, false, {}},
  };
  for (const Case& c : cases) {
    FakeLoop f;
    f.table["Q"] = {{"e1", 0.05}, {"e2", 0.04}, {"e3", 0.03}, {"e4", 0.02}, {"e5", 0.01}};
    // Acceptance order e3, e2, e1 is the reverse of score order, so any ordering in the results
    // comes from the scores.
    f.script = {accept({2, 1, 0}, {})};
    conv::LoopSettings s = settings();
    s.final_top_obs = c.top;
    s.core_overflow = c.overflow;
    const auto r = conv::retrieve_iterative<Hit>(f, "Q", s);
    EXPECT_EQ(episodes(r.observations), c.observations) << c.name;
  }
}

TEST(IterativeLoop, EqualBestScoresKeepTheOrderOfAcceptance) {
  FakeLoop f;
  f.table["Q"] = {{"e1", 0.02}, {"e2", 0.02}, {"e3", 0.02}};
  // All three scores are equal and the result follows acceptance order e3, e1, e2, not table or
  // key order, so ties keep the order of acceptance.
  f.script = {accept({2, 0, 1}, {})};
  const auto r = conv::retrieve_iterative<Hit>(f, "Q", settings());
  EXPECT_EQ(episodes(r.observations), (Strings{"e3", "e1", "e2"}));
}

TEST(IterativeLoop, GuaranteedPlaces) {
  struct Case {
    std::string name;
    std::int64_t max_subqueries, per_subquery;
    std::vector<conv::Decision> script;
    Strings observations;
  };
  // Q finds e1..e3; "a" finds e4 (rank 0) and e5; "b" finds e6 (rank 0); "c" finds e1 first.
  // Two places; e4 and e6 score low, so only a guaranteed place can bring them in.
  const Case cases[] = {
      {"the rank-0 hits of the question and of each follow-up", 3, 1, {accept({}, {"a", "b"})}, {"e1", "e4"}},
      {"a cap of 2 x 1 grants places to Q and a only", 2, 1, {accept({0, 1}, {"a", "b"})}, {"e1", "e2"}},
      {"no guarantee with a factor of 0", 0, 1, {accept({}, {"a", "b"})}, {"e1", "e2"}},
      {"none either with the other factor 0", 3, 0, {accept({}, {"a", "b"})}, {"e1", "e2"}},
      {"a rank-0 hit already in the core grants nothing", 3, 1, {accept({0}, {"c", "b"})}, {"e1", "e6"}},
  };
  // Case one: e1 and e4 take both places over e2's higher score, and e6 misses out once the places
  // run out. Case two: the core e1, e2 fills both places first and leaves none for a's e4. Case
  // five: c's rank-0 hit is e1, already core, so only b's e6 takes a guaranteed place.
  for (const Case& c : cases) {
    FakeLoop f;
    f.table["Q"] = {{"e1", 0.05}, {"e2", 0.04}, {"e3", 0.03}};
    f.table["a"] = {{"e4", 0.001}, {"e5", 0.0005}};
    f.table["b"] = {{"e6", 0.001}};
    f.table["c"] = {{"e1", 0.05}, {"e7", 0.0001}};
    f.script = c.script;
    conv::LoopSettings s = settings();
    s.final_top_obs = 2;
    s.max_subqueries = c.max_subqueries;
    s.per_subquery_guarantee = c.per_subquery;
    const auto r = conv::retrieve_iterative<Hit>(f, "Q", s);
    EXPECT_EQ(episodes(r.observations), c.observations) << c.name;
  }
}

TEST(IterativeLoop, SessionsRankedByCount) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> sessions;
    std::optional<std::int64_t> top_sessions;
    Strings ranked;
    std::optional<std::string> chosen;
  };
  // A cut of -1 drops the last ranked session, as a negative slice end would; chosen_session is
  // the top session whatever the cut.
  const Case cases[] = {
      {"by count", {{"e1", "s1"}, {"e2", "s2"}, {"e3", "s2"}}, std::nullopt, {"s2", "s1"}, "s2"},
      {"equal counts: first appearance first", {{"e1", "s1"}, {"e2", "s2"}, {"e3", "s1"}, {"e4", "s2"}},
       std::nullopt, {"s1", "s2"}, "s1"},
      {"empty and absent ids are not counted", {{"e1", ""}, {"e2", "s2"}}, std::nullopt, {"s2"}, "s2"},
      {"a cut of 0 still chooses", {{"e1", "s1"}, {"e2", "s2"}}, 0, {}, "s1"},
      {"a negative cut", {{"e1", "s1"}, {"e2", "s2"}, {"e3", "s3"}}, -1, {"s1", "s2"}, "s1"},
      {"no session at all", {}, std::nullopt, {}, std::nullopt},
  };
  // The empty script leaves all four hits as observations, and each counts once toward its
  // session.
  for (const Case& c : cases) {
    FakeLoop f;
    f.table["Q"] = {{"e1", 0.05}, {"e2", 0.04}, {"e3", 0.03}, {"e4", 0.02}};
    f.sessions = c.sessions;
    conv::LoopSettings s = settings();
    s.final_top_sessions = c.top_sessions;
    const auto r = conv::retrieve_iterative<Hit>(f, "Q", s);
    EXPECT_EQ(r.sessions, c.ranked) << c.name;
    EXPECT_EQ(r.chosen_session, c.chosen) << c.name;
  }
}

TEST(IterativeLoop, ARecallErrorEndsTheCall) {
  // The seed recall and a follow-up recall both throw, and the exception leaves retrieve_iterative
  // instead of turning into an empty result.
  for (int at : {0, 1}) {
    FakeLoop f = three_hits();
    f.table["a"] = {{"e4", 0.02}};
    f.script = {accept({0}, {"a"})};
    f.fail_recall_at = at;
    EXPECT_THROW(conv::retrieve_iterative<Hit>(f, "Q", settings()), std::runtime_error) << at;
  }
}
