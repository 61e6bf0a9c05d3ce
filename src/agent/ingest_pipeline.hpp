#pragma once
// Agent-trace ingestion (`ingest_agent_trace`): an agent's messages become memory cells; each
// cell yields at most one agent case, stored once per agent that speaks in the cell with the
// case's vector, placed in a cluster of that agent and handed to skill extraction.
//
// A trace is never half-stored: each memory cell and each case row (with its vector) is written
// in a transaction of its own under the write lock, and a case row that rolls back takes its
// vector out of the index again. A failing model step costs one case, not the trace: case
// extraction, clustering and skill extraction are caught per cell or per case row, reported in
// the result and logged; every other error is raised and the partly built result is lost.
//
// `V` is the host's value type, for the ids, reasons and details that the pipeline passes on
// without reading them. The steps hold the host's objects of the run (messages, items, cells,
// the client, the extractor, the current case and its vector, the current cluster answer and
// skill summary); the core holds the order, the retries' outcome, the scopes and the undo, and
// builds the result.

#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/failure_text.hpp"
#include "agent/ingest_result.hpp"
#include "agent/write_scope.hpp"
#include "base/host_error.hpp"

namespace korvel::agent {

inline constexpr std::string_view kCaseFailedWarning = "agent_case_failed memcell=%s cell=%d: %s";
inline constexpr std::string_view kClusteringFailedWarning = "skill_clustering_failed entry=%s: %s";
inline constexpr std::string_view kSkillsFailedWarning = "skill_extraction_failed entry=%s: %s";

struct CellCount {
  std::size_t cells = 0;
  std::size_t tail = 0;
};

template <class V>
struct CaseFound {
  bool found = false;  // the extractor returned at least one case; the steps keep the first
  V reason;            // the extractor's reason, or the host's "absent"
  V detail;
};

template <class V>
struct CaseRow {
  V row_id;
  V entry_id;
};

// What the pipeline takes of a skill-extraction summary. Its counts are host numbers that stay
// with the steps, which add them up in the host's own arithmetic.
template <class V>
struct SkillSummary {
  std::vector<V> skill_ids;
  struct Skip {
    V pre_reason;
    V dropped;
  };
  std::optional<Skip> skip;  // when the summary's pre_reason or its dropped is non-empty
};

template <class V>
class IngestSteps : public HostErrors, public WriteScope {
 public:
  virtual ErrorText describe(const std::exception_ptr& error) = 0;
  // Logs `format` with the id, the cell index when given, and the error.
  virtual void warn(std::string_view format, const V& id, std::optional<std::size_t> cell_idx,
                    const std::exception_ptr& error) = 0;

  // The run, in the order the pipeline calls it.
  virtual void ensure_schemas() = 0;          // the agent store's, then the cluster store's
  virtual std::size_t map_messages() = 0;     // keeps the items and their message ids; their number
  virtual bool has_user_message() = 0;
  virtual void resolve_llm() = 0;             // the client of every model call below
  virtual CellCount split_cells() = 0;        // keeps the cells
  virtual void build_extractor() = 0;         // one case extractor for the run
  virtual std::size_t cell_items(std::size_t cell) = 0;
  virtual V mint_memcell_id() = 0;
  virtual void insert_memcell(std::size_t cell, const V& memcell_id, std::size_t first_message,
                              std::size_t messages) = 0;
  virtual std::vector<V> collect_agent_ids(std::size_t cell) = 0;
  virtual CaseFound<V> extract_case(std::size_t cell) = 0;
  virtual std::size_t embed_case() = 0;       // keeps the matrix and the case vector; its elements
  virtual CaseRow<V> insert_case(const V& owner, const V& memcell_id) = 0;
  virtual V case_embedding_id(const V& row_id) = 0;
  virtual void add_case_vector(const V& embedding_id) = 0;
  virtual void set_case_embedding(const V& row_id, const V& embedding_id) = 0;
  virtual void remove_case_vector(const V& embedding_id) = 0;
  virtual double quality_score() = 0;
  // The cluster the case row was placed in; keeps the answer whether it joined an existing one.
  virtual V cluster_case(const V& owner, const V& entry_id) = 0;
  // That answer's truth. Read outside the clustering step: an answer that cannot say is no
  // failure of clustering but an error of the run.
  virtual bool joined_cluster() = 0;
  virtual V skill_target(const V& entry_id) = 0;
  // Keeps the summary of skill extraction.
  virtual void run_skill_extraction(const V& owner, const V& cluster_id, const V& target) = 0;
  // Adds the kept summary's "added", "updated" and "reaped" to the run's sums, then reads its
  // "skill_ids", "pre_reason" and "dropped", in that order. Outside the skill step: a summary
  // that cannot be read is an error of the run.
  virtual SkillSummary<V> read_skill_summary() = 0;
};

namespace detail {

// Runs `step`; an ordinary error becomes a failed entry and a warning, and the result is
// nothing. Interrupts and exit requests pass through.
template <class V, class Step, class Warn>
auto caught(IngestSteps<V>& steps, IngestResult<V>& result, const V& id, Stage stage, Step&& step, Warn&& warn)
    -> std::optional<decltype(step())> {
  try {
    return step();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!is_ordinary(steps.classify(error))) throw;
    result.failed.push_back({id, stage, failure_text(steps.describe(error))});
    warn(error);
    return std::nullopt;
  }
}

}  // namespace detail

template <class V>
IngestResult<V> ingest_agent_trace(IngestSteps<V>& steps, bool is_final, double skip_quality_threshold) {
  steps.ensure_schemas();
  IngestResult<V> result;
  result.messages = static_cast<std::int64_t>(steps.map_messages());
  if (result.messages == 0) return result;
  if (!is_final && !steps.has_user_message()) {
    result.status = Status::kAccumulated;
    result.tail = result.messages;
    return result;
  }

  steps.resolve_llm();
  const CellCount split = steps.split_cells();
  result.tail = static_cast<std::int64_t>(split.tail);
  if (split.cells == 0) {
    result.status = Status::kAccumulated;
    return result;
  }
  result.status = Status::kExtracted;
  result.cells = static_cast<std::int64_t>(split.cells);
  steps.build_extractor();

  std::size_t offset = 0;
  for (std::size_t cell = 0; cell < split.cells; ++cell) {
    const std::size_t n = steps.cell_items(cell);
    const std::size_t first_message = offset;
    offset += n;
    const V memcell_id = steps.mint_memcell_id();
    in_write_transaction(steps, [&] { steps.insert_memcell(cell, memcell_id, first_message, n); });
    result.memcell_ids.push_back(memcell_id);

    const std::vector<V> agent_ids = steps.collect_agent_ids(cell);
    if (agent_ids.empty()) {
      result.skipped.push_back({SkipReason::kNoAssistantSender, memcell_id, std::nullopt, std::nullopt});
      continue;
    }
    std::optional<CaseFound<V>> extraction =
        detail::caught(steps, result, memcell_id, Stage::kExtraction, [&] { return steps.extract_case(cell); },
                       [&](const std::exception_ptr& error) { steps.warn(kCaseFailedWarning, memcell_id, cell, error); });
    if (!extraction) continue;
    if (!extraction->found) {
      result.skipped.push_back({SkipReason::kNoCase, memcell_id, extraction->reason, extraction->detail});
      continue;
    }

    // One vector for the cell, shared by the rows of all its agents.
    const std::size_t vector_elements = steps.embed_case();
    for (const V& owner : agent_ids) {
      std::optional<CaseRow<V>> row;
      std::optional<V> embedding_id;
      bool vector_sent = false;
      in_write_transaction(
          steps,
          [&] {
            row = steps.insert_case(owner, memcell_id);
            if (vector_elements == 0) return;
            embedding_id = steps.case_embedding_id(row->row_id);
            vector_sent = true;
            steps.add_case_vector(*embedding_id);
            steps.set_case_embedding(row->row_id, *embedding_id);
          },
          [&] {
            // The row the vector is named after no longer exists.
            if (vector_sent) steps.remove_case_vector(*embedding_id);
          });
      const V& entry_id = row->entry_id;
      ++result.cases;
      result.case_entry_ids.push_back(entry_id);

      if (steps.quality_score() < skip_quality_threshold) {
        result.skipped.push_back({SkipReason::kLowQuality, entry_id, std::nullopt, std::nullopt});
        continue;
      }
      if (vector_elements == 0) {
        result.skipped.push_back({SkipReason::kEmbeddingUnavailable, entry_id, std::nullopt, std::nullopt});
        continue;
      }
      std::optional<V> cluster_id = detail::caught(
          steps, result, entry_id, Stage::kClustering, [&] { return steps.cluster_case(owner, entry_id); },
          [&](const std::exception_ptr& error) { steps.warn(kClusteringFailedWarning, entry_id, std::nullopt, error); });
      if (!cluster_id) continue;
      ++(steps.joined_cluster() ? result.clusters_merged : result.clusters_new);

      const V target = steps.skill_target(entry_id);
      const bool summarised = detail::caught(
          steps, result, entry_id, Stage::kSkills,
          [&] {
            steps.run_skill_extraction(owner, *cluster_id, target);
            return true;
          },
          [&](const std::exception_ptr& error) { steps.warn(kSkillsFailedWarning, entry_id, std::nullopt, error); })
                                  .has_value();
      if (!summarised) continue;
      SkillSummary<V> summary = steps.read_skill_summary();
      for (V& id : summary.skill_ids) result.skill_ids.push_back(std::move(id));
      // Counted above, and reported after the counts.
      if (summary.skip)
        result.skipped.push_back(
            {SkipReason::kSkillSummary, entry_id, std::move(summary.skip->pre_reason), std::move(summary.skip->dropped)});
    }
  }
  return result;
}

}  // namespace korvel::agent
