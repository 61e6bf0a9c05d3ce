/*
 * Maps statuses, stages and skip reasons to the words of an ingestion report, and each skip reason
 * to its stage.
 */
#include "agent/ingest_result.hpp"

namespace korvel::agent {

std::string_view status_text(Status status) {
  switch (status) {
    case Status::kSkipped: return "skipped";
    case Status::kAccumulated: return "accumulated";
    case Status::kExtracted: return "extracted";
  }
  // Reached only for a value outside the enumerators; the empty view means no text.
  return {};
}

std::string_view stage_text(Stage stage) {
  switch (stage) {
    case Stage::kExtraction: return "case";
    case Stage::kClustering: return "cluster";
    case Stage::kSkills: return "skill";
  }
  return {};
}

Stage skip_stage(SkipReason reason) {
  switch (reason) {
    case SkipReason::kNoAssistantSender:
    case SkipReason::kNoCase: return Stage::kExtraction;
    case SkipReason::kLowQuality:
    case SkipReason::kEmbeddingUnavailable: return Stage::kClustering;
    case SkipReason::kSkillSummary: return Stage::kSkills;
  }
  return Stage::kExtraction;
}

// Extraction entries carry the memory cell's id, since no case row exists yet; later stages carry
// the case entry's id.
std::string_view id_key(Stage stage) { return stage == Stage::kExtraction ? "memcell_id" : "entry_id"; }

std::string_view detail_key(SkipReason reason) {
  switch (reason) {
    // Only these two reasons carry a detail value; the others have an empty key.
    case SkipReason::kNoCase: return "detail";
    case SkipReason::kSkillSummary: return "dropped";
    default: return {};
  }
}

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::kNoAssistantSender: return "no_assistant_sender";
    case SkipReason::kLowQuality: return "low_quality";
    case SkipReason::kEmbeddingUnavailable: return "embedding_unavailable";
    // No fixed text here: the reason shown is the value the skip carries, the extractor's reason
    // or the summary's pre_reason.
    case SkipReason::kNoCase:
    case SkipReason::kSkillSummary: return {};
  }
  return {};
}

}  // namespace korvel::agent
