#pragma once
// Hybrid episode recall: one query text in, at most k episode hits out, found both by the
// full-text index (BM25) and by the vector index and fused by reciprocal rank.
//
// Order of work: under the store's reader lock the keyword search runs, together with the
// owner's embedding ids when an owner is given; outside every lock the query is embedded and
// the vector index searched; under the lock again the rows of the kept ids are read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/invalid_value.hpp"
#include "conversation/head_slice.hpp"
#include "text/unicode.hpp"

namespace korvel::conversation {

// kRrfK: the constant of reciprocal rank fusion; a hit at rank r (0 for the best) of one list
// adds 1 / (kRrfK + r + 1) to its episode's fused score.
inline constexpr std::int64_t kRrfK = 60;

struct FusedScores {
  double rrf = 0.0;   // the fused score
  double vec = 0.0;   // raw similarity; 0.0 when the vector search did not find the episode
  double bm25 = 0.0;  // raw keyword score (negated bm25); 0.0 when the keyword search did not
};

// Episode id to fused scores, in order of first insertion: the vector hits in rank order, then
// the episodes found only by the keyword search, in theirs.
class Fusion {
 public:
  explicit Fusion(double rrf_k) : rrf_k_(rrf_k) {}
  void add_vector_hit(std::int64_t id, std::size_t rank, double similarity);
  void add_keyword_hit(std::int64_t id, std::size_t rank, double score);
  bool empty() const { return order_.empty(); }
  // The ids by fused score, highest first; equal scores keep their order of first insertion.
  std::vector<std::int64_t> ranked() const;
  const FusedScores* find(std::int64_t id) const;

 private:
  FusedScores& entry(std::int64_t id);

  double rrf_k_;
  std::vector<std::pair<std::int64_t, FusedScores>> order_;
  std::unordered_map<std::int64_t, std::size_t> at_;
};

// How an episode row becomes a hit: each field of the hit takes a column, or, when that column's
// value is empty, the fallback column (an episode's title, else its focus speaker).
struct HitColumn {
  std::string_view field;
  std::string_view column;
  std::string_view fallback = {};
};
inline constexpr HitColumn kEpisodeHitColumns[] = {
    {"text", "content"},
    {"session_id", "session_id"},
    {"subject", "title", "subject"},
    {"speaker", "speaker"},
    {"valid_at", "session_date"},
};

// The store, the embedder and the vector index, as the recall uses them. `Hit` is the
// implementation's own hit record; the recall only hands it out.
template <class Hit>
class EpisodeRecallSteps {
 public:
  virtual ~EpisodeRecallSteps() = default;
  // Runs `section` holding the store's reader lock, and releases it however the section ends;
  // raises what the section raised, whatever a lock that a host put in place answers.
  virtual void under_read_lock(const std::function<void()>& section) = 0;
  // fts_search_episodes: (episode id, score) pairs, best first.
  virtual std::vector<std::pair<std::int64_t, double>> keyword_search(std::string_view query,
                                                                      std::int64_t pool,
                                                                      std::string_view owner) = 0;
  // episode_embedding_ids: the vector ids of the owner's embedded episodes.
  virtual std::vector<std::int64_t> owner_embedding_ids(std::string_view owner) = 0;
  // EMBED_PREFIX_EPISODE: an episode's vector id is this plus its row id.
  virtual std::int64_t episode_prefix() = 0;
  // Embeds the query and searches the episode vectors (`prefix` range), or only `allowed` when
  // given: (vector id, similarity) pairs, best first.
  virtual std::vector<std::pair<std::int64_t, double>> vector_search(
      std::string_view query, std::int64_t pool, std::int64_t prefix,
      const std::vector<std::int64_t>* allowed) = 0;
  // get_episodes: reads the rows of `ids` (in that order, an id without a row skipped) and keeps
  // them; returns each row's episode id.
  virtual std::vector<std::int64_t> load_rows(std::span<const std::int64_t> ids) = 0;
  // The hit of loaded row `row` with its scores.
  virtual Hit make_hit(std::size_t row, std::int64_t id, const FusedScores& scores) = 0;
};

// A row read for an episode that was not asked for (a store that answers another query).
class UnaskedRowError : public InvalidValue {
 public:
  explicit UnaskedRowError(std::int64_t id)
      : InvalidValue("get_episodes returned episode " + std::to_string(id) + ", which was not asked for") {}
};

// `owner` empty means no restriction. The searches are asked for max(pool, k) hits each; the
// query is embedded only when a vector search runs: a blank query, or an owner without embedded
// episodes, gets keyword hits only. At most k hits (cut as the host cuts a list), best first.
template <class Hit>
std::vector<Hit> recall_episodes(EpisodeRecallSteps<Hit>& steps, std::string_view query, std::int64_t k,
                                 std::string_view owner, std::int64_t pool, double rrf_k = kRrfK) {
  pool = std::max(pool, k);
  std::vector<std::pair<std::int64_t, double>> keyword;
  std::optional<std::vector<std::int64_t>> allowed;
  steps.under_read_lock([&] {
    keyword = steps.keyword_search(query, pool, owner);
    if (!owner.empty()) allowed = steps.owner_embedding_ids(owner);
  });

  Fusion fusion(rrf_k);
  if (!text::strip(query).empty() && (!allowed || !allowed->empty())) {
    const std::int64_t prefix = steps.episode_prefix();
    const auto vector = steps.vector_search(query, pool, prefix, allowed ? &*allowed : nullptr);
    for (std::size_t r = 0; r < vector.size(); ++r)
      fusion.add_vector_hit(vector[r].first - prefix, r, vector[r].second);
  }
  for (std::size_t r = 0; r < keyword.size(); ++r)
    fusion.add_keyword_hit(keyword[r].first, r, keyword[r].second);
  if (fusion.empty()) return {};

  std::vector<std::int64_t> ids = fusion.ranked();
  ids.resize(head_length(k, ids.size()));
  std::vector<std::int64_t> row_ids;
  steps.under_read_lock([&] { row_ids = steps.load_rows(ids); });
  std::vector<Hit> hits;
  hits.reserve(row_ids.size());
  for (std::size_t row = 0; row < row_ids.size(); ++row) {
    const FusedScores* scores = fusion.find(row_ids[row]);
    if (scores == nullptr) throw UnaskedRowError(row_ids[row]);
    hits.push_back(steps.make_hit(row, row_ids[row], *scores));
  }
  return hits;
}

}  // namespace korvel::conversation
