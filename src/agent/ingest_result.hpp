#pragma once
// The status record of one ingestion run. `V` is the host's value type: ids, reasons and details
// that the pipeline passes on without reading them. The record's three skill counts are not here:
// they are sums of host numbers, which the steps add up as they read each skill summary.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::agent {

enum class Status { kSkipped, kAccumulated, kExtracted };
enum class Stage { kExtraction, kClustering, kSkills };  // "case", "cluster", "skill"

std::string_view status_text(Status status);
std::string_view stage_text(Stage stage);

// Why a step was passed over; each reason fixes the stage and the fields of its entry.
enum class SkipReason {
  kNoAssistantSender,     // stage "case": memcell id
  kNoCase,                // stage "case": memcell id, the extractor's reason (absent: None) and detail
  kLowQuality,            // stage "cluster": entry id
  kEmbeddingUnavailable,  // stage "cluster": entry id
  kSkillSummary,          // stage "skill": entry id, the summary's pre_reason and dropped
};

Stage skip_stage(SkipReason reason);
// The fixed reason text; empty for the two reasons that come from the host.
std::string_view skip_reason_text(SkipReason reason);

// The key under which an entry names what it is about: the memory cell at stage "case", the
// case entry at the later stages.
std::string_view id_key(Stage stage);
// The key of a skipped entry's detail: "detail" (no_case), "dropped" (skill_summary); empty for
// the reasons without one.
std::string_view detail_key(SkipReason reason);

template <class V>
struct SkippedEntry {
  SkipReason why;
  V id;                     // memory-cell id (stage "case") or entry id
  std::optional<V> reason;  // no_case and skill_summary
  std::optional<V> detail;  // no_case: the detail; skill_summary: dropped
};

template <class V>
struct FailedEntry {
  V id;  // memory-cell id (stage "case") or entry id
  Stage stage;
  std::string error;  // failure_text
};

template <class V>
struct IngestResult {
  Status status = Status::kSkipped;
  std::int64_t messages = 0;
  std::int64_t cells = 0;
  std::int64_t tail = 0;
  std::int64_t cases = 0;
  std::int64_t clusters_merged = 0;
  std::int64_t clusters_new = 0;
  std::vector<SkippedEntry<V>> skipped;
  std::vector<FailedEntry<V>> failed;
  std::vector<V> memcell_ids;
  std::vector<V> case_entry_ids;
  std::vector<V> skill_ids;
};

}  // namespace korvel::agent
