/*
 * Holds the static tables behind the prompt registry, and the reading of the language setting.
 * slot_table gives each slot the operator module and attribute a switch writes to, plus where its
 * English and optional Chinese templates live. rank_rebind_table ties rank memory types to the
 * rerank slots whose templates they carry. Both tables are built once, on first call, as
 * function-local statics, and every field is a view into a string literal, so the references and
 * views they hand out stay valid for the rest of the program.
 */
#include "llm/prompt_slots.hpp"

#include "text/unicode.hpp"

namespace korvel::llm {

// Each entry reads: slot name, operator module, operator attribute, English template, then Chinese
// template or nullopt. Several slots share one operator module and one template module and differ
// only by attribute, as the three profile slots do. A Chinese attribute may be named differently
// from the English one, as for boundary_batch. boundary_step has no Chinese template, so
// prompt_for returns its English text for Chinese too. The three rerank slots write into
// korvel_algo.rank, whose registry entries rank_rebind_table updates from those same slots.
const std::vector<SlotEntry>& slot_table() {
  // Five operator attributes end in EN yet receive the Chinese text on a switch: they are the
  // library's own names, kept as they are.
  static const std::vector<SlotEntry> table = {
      {"episode", "korvel_algo.user_memory.episode", "EPISODE_GENERATION_PROMPT",
       {"korvel_algo.user_memory.prompts.en.episode", "EPISODE_GENERATION_PROMPT"},
       TemplateRef{"korvel_algo.user_memory.prompts.zh.episode", "EPISODE_GENERATION_PROMPT"}},
      {"user_episode", "korvel_algo.user_memory.episode", "USER_EPISODE_GENERATION_PROMPT",
       {"korvel_algo.user_memory.prompts.en.episode", "USER_EPISODE_GENERATION_PROMPT"},
       TemplateRef{"korvel_algo.user_memory.prompts.zh.episode", "USER_EPISODE_GENERATION_PROMPT"}},
      {"atomic_fact", "korvel_algo.user_memory.atomic_fact", "ATOMIC_FACT_PROMPT",
       {"korvel_algo.user_memory.prompts.en.atomic_fact", "ATOMIC_FACT_PROMPT"},
       TemplateRef{"korvel_algo.user_memory.prompts.zh.atomic_fact", "ATOMIC_FACT_PROMPT"}},
      {"atomic_fact_from_text", "korvel_algo.user_memory.atomic_fact", "ATOMIC_FACT_FROM_TEXT_PROMPT_EN",
       {"korvel_algo.user_memory.prompts.en.atomic_fact_from_text", "ATOMIC_FACT_FROM_TEXT_PROMPT_EN"},
       TemplateRef{"korvel_algo.user_memory.prompts.zh.atomic_fact_from_text", "ATOMIC_FACT_FROM_TEXT_PROMPT_ZH"}},
      {"foresight", "korvel_algo.user_memory.foresight", "FORESIGHT_GENERATION_PROMPT",
       {"korvel_algo.user_memory.prompts.en.foresight", "FORESIGHT_GENERATION_PROMPT"},
       TemplateRef{"korvel_algo.user_memory.prompts.zh.foresight", "FORESIGHT_GENERATION_PROMPT"}},
      {"profile_initial", "korvel_algo.user_memory.profile", "PROFILE_INITIAL_EXTRACTION_PROMPT",
       {"korvel_algo.user_memory.prompts.en.profile", "PROFILE_INITIAL_EXTRACTION_PROMPT"},
       TemplateRef{"korvel_algo.user_memory.prompts.zh.profile", "PROFILE_INITIAL_EXTRACTION_PROMPT"}},
      {"profile_update", "korvel_algo.user_memory.profile", "PROFILE_UPDATE_PROMPT",
       {"korvel_algo.user_memory.prompts.en.profile", "PROFILE_UPDATE_PROMPT"},
       TemplateRef{"korvel_algo.user_memory.prompts.zh.profile", "PROFILE_UPDATE_PROMPT"}},
      {"profile_compact", "korvel_algo.user_memory.profile", "PROFILE_COMPACT_PROMPT",
       {"korvel_algo.user_memory.prompts.en.profile", "PROFILE_COMPACT_PROMPT"},
       TemplateRef{"korvel_algo.user_memory.prompts.zh.profile", "PROFILE_COMPACT_PROMPT"}},
      {"reflect", "korvel_algo.user_memory.reflect", "REFLECT_EPISODE_PROMPT",
       {"korvel_algo.user_memory.prompts.en.reflect", "REFLECT_EPISODE_PROMPT"},
       TemplateRef{"korvel_algo.user_memory.prompts.zh.reflect", "REFLECT_EPISODE_PROMPT"}},
      {"reflect_update", "korvel_algo.user_memory.reflect", "REFLECT_EPISODE_UPDATE_PROMPT",
       {"korvel_algo.user_memory.prompts.en.reflect", "REFLECT_EPISODE_UPDATE_PROMPT"},
       TemplateRef{"korvel_algo.user_memory.prompts.zh.reflect", "REFLECT_EPISODE_UPDATE_PROMPT"}},
      {"boundary_batch", "korvel_algo.boundary.chat", "BATCH_BOUNDARY_DETECT_PROMPT_EN",
       {"korvel_algo.boundary.prompts.en.chat", "BATCH_BOUNDARY_DETECT_PROMPT_EN"},
       TemplateRef{"korvel_algo.boundary.prompts.zh.chat", "CHAT_BOUNDARY_DETECT_PROMPT_ZH"}},
      {"boundary_step", "korvel_algo.boundary.chat", "STEP_BOUNDARY_DETECT_PROMPT_EN",
       {"korvel_algo.boundary.prompts.en.chat", "STEP_BOUNDARY_DETECT_PROMPT_EN"},
       std::nullopt},
      {"rerank_case", "korvel_algo.rank", "CASE_RERANK_PROMPT_EN",
       {"korvel_algo.rank.prompts.en.case", "CASE_RERANK_PROMPT_EN"},
       TemplateRef{"korvel_algo.rank.prompts.zh.case", "CASE_RERANK_PROMPT_ZH"}},
      {"rerank_skill", "korvel_algo.rank", "SKILL_RERANK_PROMPT_EN",
       {"korvel_algo.rank.prompts.en.skill", "SKILL_RERANK_PROMPT_EN"},
       TemplateRef{"korvel_algo.rank.prompts.zh.skill", "SKILL_RERANK_PROMPT_ZH"}},
      {"rerank_episodic", "korvel_algo.rank", "EPISODIC_RERANK_PROMPT_EN",
       {"korvel_algo.rank.prompts.en.episodic", "EPISODIC_RERANK_PROMPT_EN"},
       TemplateRef{"korvel_algo.rank.prompts.zh.episodic", "EPISODIC_RERANK_PROMPT_ZH"}},
      {"cluster_assign", "korvel_algo.clustering.algorithm", "CLUSTER_LLM_ASSIGN_PROMPT",
       {"korvel_algo.clustering.prompts.en.cluster", "CLUSTER_LLM_ASSIGN_PROMPT"},
       TemplateRef{"korvel_algo.clustering.prompts.zh.cluster", "CLUSTER_LLM_ASSIGN_PROMPT"}},
      {"parser_picture", "korvel_algo.parser.image", "PROMPT_FOR_PICTURE",
       {"korvel_algo.parser.prompts.en.image", "PROMPT_FOR_PICTURE"},
       TemplateRef{"korvel_algo.parser.prompts.zh.image", "PROMPT_FOR_PICTURE"}},
      {"parser_merge", "korvel_algo.parser.image", "PROMPT_FOR_MERGE",
       {"korvel_algo.parser.prompts.en.image", "PROMPT_FOR_MERGE"},
       TemplateRef{"korvel_algo.parser.prompts.zh.image", "PROMPT_FOR_MERGE"}},
      {"parser_file", "korvel_algo.parser.document", "PROMPT_FOR_FILE",
       {"korvel_algo.parser.prompts.en.document", "PROMPT_FOR_FILE"},
       TemplateRef{"korvel_algo.parser.prompts.zh.document", "PROMPT_FOR_FILE"}},
      {"parser_html", "korvel_algo.parser.document", "PROMPT_FOR_HTML",
       {"korvel_algo.parser.prompts.en.document", "PROMPT_FOR_HTML"},
       TemplateRef{"korvel_algo.parser.prompts.zh.document", "PROMPT_FOR_HTML"}},
      {"parser_audio", "korvel_algo.parser.audio", "PROMPT_FOR_AUDIO",
       {"korvel_algo.parser.prompts.en.audio", "PROMPT_FOR_AUDIO"},
       TemplateRef{"korvel_algo.parser.prompts.zh.audio", "PROMPT_FOR_AUDIO"}},
  };
  // The reference returned is to the single static table, so callers may keep it and the views
  // inside it.
  return table;
}

const std::vector<RankRebind>& rank_rebind_table() {
  // Each slot here must be a name in slot_table: rebind_rank_registry looks the template up by
  // this name, and slot_named fails for an unknown one.
  static const std::vector<RankRebind> table = {
      {"case", "rerank_case"}, {"skill", "rerank_skill"}, {"episodic", "rerank_episodic"}};
  return table;
}

// Any value whose trimmed, lower-cased form begins with zh counts as Chinese. For example, "
// ZH-cn " gives "zh" and "zhx" gives "zh", while "" and "chinese" give "en".
std::string_view lang_from_setting(std::string_view value) {
  // The view returned points at one of two literals, never at the lowered text, which is gone once
  // this statement ends.
  return text::lower(text::strip(value)).starts_with("zh") ? "zh" : "en";
}

}  // namespace korvel::llm
