#include "agent/ingest_result.hpp"

namespace korvel::agent {

std::string_view status_text(Status status) {
  switch (status) {
    case Status::skipped: return "skipped";
    case Status::accumulated: return "accumulated";
    case Status::extracted: return "extracted";
  }
  return {};
}

std::string_view stage_text(Stage stage) {
  switch (stage) {
    case Stage::extraction: return "case";
    case Stage::clustering: return "cluster";
    case Stage::skills: return "skill";
  }
  return {};
}

Stage skip_stage(SkipReason reason) {
  switch (reason) {
    case SkipReason::no_assistant_sender:
    case SkipReason::no_case: return Stage::extraction;
    case SkipReason::low_quality:
    case SkipReason::embedding_unavailable: return Stage::clustering;
    case SkipReason::skill_summary: return Stage::skills;
  }
  return Stage::extraction;
}

std::string_view id_key(Stage stage) { return stage == Stage::extraction ? "memcell_id" : "entry_id"; }

std::string_view detail_key(SkipReason reason) {
  switch (reason) {
    case SkipReason::no_case: return "detail";
    case SkipReason::skill_summary: return "dropped";
    default: return {};
  }
}

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::no_assistant_sender: return "no_assistant_sender";
    case SkipReason::low_quality: return "low_quality";
    case SkipReason::embedding_unavailable: return "embedding_unavailable";
    case SkipReason::no_case:
    case SkipReason::skill_summary: return {};
  }
  return {};
}

}  // namespace korvel::agent
