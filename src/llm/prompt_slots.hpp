#pragma once
// The registry of switchable operator prompts: where each operator of the algorithm library
// takes its prompt from, and where its English and Chinese templates live.

#include <optional>
#include <string_view>
#include <vector>

namespace korvel::llm {

struct TemplateRef {
  std::string_view module;  // dotted module name
  std::string_view attr;
};

struct SlotEntry {
  std::string_view name;
  std::string_view operator_module;
  std::string_view attr;
  TemplateRef en;
  std::optional<TemplateRef> zh;  // absent for the one slot without a Chinese template
};

// The 21 slots, in the order in which they are validated and switched.
const std::vector<SlotEntry>& slot_table();

struct RankRebind {
  std::string_view memory_type;  // key of the rank registry
  std::string_view slot;         // slot whose template becomes the entry's rerank prompt
};

// The rank registry entries that follow the language switch, in the order they are visited.
const std::vector<RankRebind>& rank_rebind_table();

// The process language from the raw value of the language variable: "zh" when it begins with
// zh after trimming and lower-casing, else "en".
std::string_view lang_from_setting(std::string_view value);

// Largest budget a template may use.
inline constexpr int kMaxPromptTokens = 12000;

}  // namespace korvel::llm
