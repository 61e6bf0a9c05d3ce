#pragma once
// Iterative retrieval: rounds of recall and decision. Each round recalls hits for its query texts,
// numbers the hits not yet accepted and shows them to the decider, which accepts some as core
// evidence and proposes the query texts of the next round. When the rounds end, every hit seen is
// ranked into the top observations (core first, then the hits holding a guaranteed place, then
// the rest by score) and the observations are counted per session to rank the sessions.
//
// The loop stops, in this order of checks: when a round has no evidence to show (before the
// decider call), when the decider call fails (after it, taking the fallback core), when the
// decider proposes no next query, when the count of consecutive rounds that accepted nothing
// exceeds the patience, and when the round budget is spent.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "conversation/decider_call.hpp"
#include "conversation/head_slice.hpp"

namespace korvel::conversation {

// A hit's identity: equal for hits that stand for the same thing (the same source and id). The
// steps number identities; the loop only compares them.
using HitKey = std::size_t;

template <class Hit>
struct Recalled {
  Hit hit;
  HitKey key;
  double rrf;  // the fused score under the query text that found it
};

// A hit shown to the decider or accepted, with the query text under which it was shown.
template <class Hit>
struct Evidence {
  std::string query;
  Recalled<Hit> found;
};

template <class Hit>
struct ShownBlock {
  std::string label;  // "original question" in round 0, else the query text
  std::vector<std::pair<std::int64_t, Hit>> items;  // (global index, hit)
};

struct LoopSettings {
  std::int64_t max_rounds = 3;  // below 1 still gives one round
  std::int64_t seed_topk = 10;  // k of the recalls of round 0
  std::int64_t subq_topk = 5;   // k of the recalls of later rounds
  std::int64_t max_subqueries = 3;
  std::int64_t per_subquery_guarantee = 1;
  std::int64_t no_new_core_patience = 1;
  std::int64_t final_top_obs = 10;
  bool core_overflow = false;               // every core hit is observed, beyond final_top_obs
  std::optional<std::int64_t> final_top_sessions;  // none: every ranked session
};

// The recall, the decider and what the loop reads of a hit and of the configuration.
template <class Hit>
class LoopSteps {
 public:
  virtual ~LoopSteps() = default;
  // The hits of `query` with `k`, best first. The loop calls it once per distinct text.
  virtual std::vector<Recalled<Hit>> recall(const std::string& query, std::int64_t k) = 0;
  virtual Decision decide(const std::vector<Evidence<Hit>>& core, const std::vector<ShownBlock<Hit>>& blocks,
                          std::int64_t n_evidence) = 0;
  // How many shown hits enter the core when the decider fails (none: all); read only then.
  virtual std::optional<std::int64_t> fallback_core() = 0;
  // The hit's session id; none when it is empty or absent.
  virtual std::optional<std::string> session_of(const Hit& hit) = 0;
};

// One recorded round of the trace.
struct RoundTrace {
  std::int64_t round = 0;
  std::vector<std::string> sub_queries;
  std::int64_t shown = 0;
  std::int64_t core_added = 0;
  std::vector<std::string> next_queries;
};

template <class Hit>
struct Retrieval {
  std::vector<Hit> observations;
  std::vector<std::string> sessions;         // ranked, cut to final_top_sessions
  std::optional<std::string> chosen_session;  // the best-ranked session, whatever the cut
  std::int64_t rounds = 0;     // decider calls
  std::int64_t fallbacks = 0;  // failed decider calls
  std::vector<RoundTrace> trace;
};

// Session ids counted over the observations (none skipped), by count, highest first; equal
// counts keep the order in which the sessions first appear.
std::vector<std::string> rank_sessions(const std::vector<std::optional<std::string>>& sessions);

namespace detail {

template <class Hit>
class Round {
 public:
  // State of one retrieval, kept across rounds.
  std::unordered_map<std::string, std::vector<Recalled<Hit>>> cache;
  std::vector<Evidence<Hit>> core;
  std::unordered_set<HitKey> core_keys;
  std::unordered_map<HitKey, double> best_score;  // the best rrf of a hit over every query text
  std::vector<Recalled<Hit>> seen;                // first instance of every hit, first seen first
  std::unordered_set<HitKey> seen_keys;
  std::vector<Evidence<Hit>> guarantee;
  std::unordered_set<std::string> guaranteed_for;

  double max_score(HitKey key) const {
    auto it = best_score.find(key);
    return it == best_score.end() ? 0.0 : it->second;
  }

  bool accept(const Evidence<Hit>& shown) {
    if (!core_keys.insert(shown.found.key).second) return false;
    core.push_back(shown);
    return true;
  }
};

// Saturating product of the guarantee cap's two factors.
inline std::int64_t guarantee_cap(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return out;
}

}  // namespace detail

template <class Hit>
Retrieval<Hit> retrieve_iterative(LoopSteps<Hit>& steps, const std::string& query, const LoopSettings& settings) {
  detail::Round<Hit> state;
  Retrieval<Hit> out;
  const std::int64_t cap = detail::guarantee_cap(settings.max_subqueries, settings.per_subquery_guarantee);
  const std::int64_t budget = std::max<std::int64_t>(settings.max_rounds, 1);
  std::vector<std::string> sub_queries{query};
  std::int64_t barren = 0;

  for (std::int64_t round = 0; round < budget; ++round) {
    const std::int64_t k = round == 0 ? settings.seed_topk : settings.subq_topk;
    std::vector<ShownBlock<Hit>> blocks;
    std::vector<Evidence<Hit>> flat;
    for (const std::string& sq : sub_queries) {
      auto cached = state.cache.find(sq);
      if (cached == state.cache.end()) cached = state.cache.emplace(sq, steps.recall(sq, k)).first;
      ShownBlock<Hit> block{round == 0 ? std::string("original question") : sq, {}};
      const std::vector<Recalled<Hit>>& hits = cached->second;
      for (std::size_t rank = 0; rank < hits.size(); ++rank) {
        const Recalled<Hit>& found = hits[rank];
        if (state.seen_keys.insert(found.key).second) state.seen.push_back(found);
        double& best = state.best_score.try_emplace(found.key, 0.0).first->second;
        if (found.rrf > best) best = found.rrf;
        if (rank == 0 && !state.guaranteed_for.contains(sq) &&
            static_cast<std::int64_t>(state.guarantee.size()) < cap && !state.core_keys.contains(found.key)) {
          state.guarantee.push_back({sq, found});
          state.guaranteed_for.insert(sq);
        }
        if (state.core_keys.contains(found.key)) continue;
        block.items.emplace_back(static_cast<std::int64_t>(flat.size()), found.hit);
        flat.push_back({sq, found});
      }
      blocks.push_back(std::move(block));
    }
    if (flat.empty()) break;

    ++out.rounds;
    Decision decision = steps.decide(state.core, blocks, static_cast<std::int64_t>(flat.size()));
    if (decision.failed) {
      ++out.fallbacks;
      const std::size_t taken = head_length(steps.fallback_core(), flat.size());
      for (std::size_t i = 0; i < taken; ++i) state.accept(flat[i]);
      break;
    }
    std::int64_t added = 0;
    for (std::int64_t i : decision.core) {
      if (i < 0 || i >= static_cast<std::int64_t>(flat.size())) continue;
      if (state.accept(flat[static_cast<std::size_t>(i)])) ++added;
    }
    out.trace.push_back({round, sub_queries, static_cast<std::int64_t>(flat.size()), added, decision.next_queries});
    if (decision.next_queries.empty()) break;
    barren = added == 0 ? barren + 1 : 0;
    if (barren > settings.no_new_core_patience) break;
    sub_queries = std::move(decision.next_queries);
  }

  // Observations: the core by best score, then the guaranteed hits as granted, then the rest by
  // best score; sorts are stable, so equal scores keep the order of acceptance or first sight.
  const std::int64_t top_k = settings.final_top_obs;
  std::unordered_set<HitKey> placed;
  auto full = [&] { return static_cast<std::int64_t>(out.observations.size()) >= top_k; };
  auto place = [&](const Recalled<Hit>& found) {
    placed.insert(found.key);
    out.observations.push_back(found.hit);
  };
  std::vector<const Evidence<Hit>*> core_order;
  for (const Evidence<Hit>& e : state.core) core_order.push_back(&e);
  std::stable_sort(core_order.begin(), core_order.end(), [&](const Evidence<Hit>* a, const Evidence<Hit>* b) {
    return state.max_score(a->found.key) > state.max_score(b->found.key);
  });
  for (const Evidence<Hit>* e : core_order) {
    if (placed.contains(e->found.key) || (!settings.core_overflow && full())) continue;
    place(e->found);
  }
  for (const Evidence<Hit>& e : state.guarantee) {
    if (full()) break;
    if (!placed.contains(e.found.key)) place(e.found);
  }
  std::vector<const Recalled<Hit>*> rest;
  for (const Recalled<Hit>& found : state.seen)
    if (!placed.contains(found.key)) rest.push_back(&found);
  std::stable_sort(rest.begin(), rest.end(), [&](const Recalled<Hit>* a, const Recalled<Hit>* b) {
    return state.max_score(a->key) > state.max_score(b->key);
  });
  for (const Recalled<Hit>* found : rest) {
    if (full()) break;
    place(*found);
  }

  std::vector<std::optional<std::string>> sessions;
  sessions.reserve(out.observations.size());
  for (const Hit& hit : out.observations) sessions.push_back(steps.session_of(hit));
  std::vector<std::string> ranked = rank_sessions(sessions);
  if (!ranked.empty()) out.chosen_session = ranked.front();
  ranked.resize(head_length(settings.final_top_sessions, ranked.size()));
  out.sessions = std::move(ranked);
  return out;
}

}  // namespace korvel::conversation
