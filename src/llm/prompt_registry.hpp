#pragma once
// The prompt registry's runs: the check of every slot's templates when the registry loads, the
// choice of a slot's template for a language, and the switch of every operator (and of the rank
// registry's rerank prompts) to a language.
//
// `V` is the caller's value type. The steps read and write the caller's objects (slots, template
// references, templates, operator modules, rank entries) and compare them as the caller compares
// values; the core holds the order of reads, the rules of the choice and what a switch skips.

#include <optional>
#include <string_view>
#include <vector>

#include "llm/prompt_slots.hpp"

namespace korvel::llm {

// Reading the registry: its slots, the templates they reference, and the language a call asks
// for.
template <class V>
class PromptRegistryReads {
 public:
  virtual ~PromptRegistryReads() = default;
  virtual std::vector<V> slots() = 0;             // the registry's slots, in switch order
  virtual V slot_named(const V& name) = 0;        // the registry's slot; fails for an unknown name
  virtual V name_of(const V& slot) = 0;
  virtual V english_ref(const V& slot) = 0;
  virtual std::optional<V> chinese_ref(const V& slot) = 0;  // no value for a slot without one
  virtual V read(const V& ref) = 0;               // the template a reference holds now
  virtual V resolve_lang(const V& lang) = 0;      // `lang` when it names one, else the process language
  virtual bool is_chinese(const V& lang) = 0;     // exactly "zh": codes are not normalised
};

// The checks a template passes when the registry loads.
template <class V>
class TemplateChecks {
 public:
  virtual ~TemplateChecks() = default;
  virtual void check_length(const V& text) = 0;   // within kMaxPromptTokens
  // `text` uses the same placeholders as `english_text`.
  virtual void check_placeholders(const V& text, const V& english_text) = 0;
};

// What a language switch reaches and rewrites: the prompt each slot's operator module holds, and
// the rank registry after them. The template written is the registry's prompt_for as the caller
// holds it now, which a host may have replaced.
template <class V>
class OperatorPrompts {
 public:
  virtual ~OperatorPrompts() = default;
  virtual V prompt_for(const V& name, const V& lang) = 0;   // the registry's own choice, as replaceable
  virtual std::optional<V> operator_module(const V& slot) = 0;  // no value: this installation lacks it
  virtual V current_prompt(const V& operator_module, const V& slot) = 0;  // the caller's "absent" when unset
  virtual void set_prompt(const V& operator_module, const V& slot, const V& prompt) = 0;
  virtual bool differs(const V& a, const V& b) = 0;
  virtual void rebind_rank_registry(const V& lang) = 0;
};

// Checks each slot in order: its English template's length; then, for a slot with a Chinese
// template, that template's placeholders against the English one's and its length. The first
// failure ends the check with its own error.
template <class V>
void validate_slots(PromptRegistryReads<V>& registry, TemplateChecks<V>& checks, const std::vector<V>& slots) {
  for (const V& slot : slots) {
    const V english = registry.read(registry.english_ref(slot));
    checks.check_length(english);
    const std::optional<V> chinese_ref = registry.chinese_ref(slot);
    if (!chinese_ref) continue;
    const V chinese = registry.read(*chinese_ref);
    checks.check_placeholders(chinese, english);
    checks.check_length(chinese);
  }
}

// The slot's template for `lang`: the Chinese one for Chinese where the slot has one, else the
// English one. An unknown slot fails before the language is looked at.
template <class V>
V prompt_for(PromptRegistryReads<V>& registry, const V& name, const V& lang) {
  const V slot = registry.slot_named(name);
  const V resolved = registry.resolve_lang(lang);
  const std::optional<V> chinese_ref = registry.chinese_ref(slot);
  if (registry.is_chinese(resolved) && chinese_ref) return registry.read(*chinese_ref);
  return registry.read(registry.english_ref(slot));
}

// The Chinese template that replaces the operator's own for `lang`; no value for English, or for
// a slot without a Chinese template.
template <class V>
std::optional<V> prompt_override(PromptRegistryReads<V>& registry, const V& name, const V& lang) {
  const V resolved = registry.resolve_lang(lang);
  const V slot = registry.slot_named(name);
  const std::optional<V> chinese_ref = registry.chinese_ref(slot);
  if (!registry.is_chinese(resolved) || !chinese_ref) return std::nullopt;
  return registry.read(*chinese_ref);
}

// Writes each slot's template for `lang` into its operator, in slot order, skipping operators
// this installation lacks and writing only where the template differs; then the rank registry
// follows. Returns the names of the slots whose operator changed.
template <class V>
std::vector<V> apply_language(PromptRegistryReads<V>& registry, OperatorPrompts<V>& operators, const V& lang) {
  const V resolved = registry.resolve_lang(lang);
  std::vector<V> switched;
  for (const V& slot : registry.slots()) {
    V name = registry.name_of(slot);
    // The template is chosen before the operator is imported: an unknown template fails even
    // where the operator is missing.
    const V target = operators.prompt_for(name, resolved);
    const std::optional<V> module = operators.operator_module(slot);
    if (!module) continue;
    if (operators.differs(operators.current_prompt(*module, slot), target)) {
      operators.set_prompt(*module, slot, target);
      switched.push_back(std::move(name));
    }
  }
  operators.rebind_rank_registry(resolved);
  return switched;
}

// The rank registry: entries keyed by memory type, each carrying a rerank prompt.
template <class V>
class RankRegistrySteps {
 public:
  virtual ~RankRegistrySteps() = default;
  virtual std::optional<V> entry(std::string_view memory_type) = 0;  // no value when not registered
  virtual V prompt_for(std::string_view slot, const V& lang) = 0;
  virtual V rerank_prompt(const V& entry) = 0;
  virtual bool differs(const V& a, const V& b) = 0;
  // Entries are immutable: a changed prompt means a new entry in the old one's place.
  virtual void replace(std::string_view memory_type, const V& entry, const V& prompt) = 0;
};

// Gives each registered entry of rank_rebind_table() its slot's template for `lang`, in table
// order; an entry whose prompt is already that template is left as it is.
template <class V>
void rebind_rank_registry(RankRegistrySteps<V>& steps, const V& lang) {
  for (const RankRebind& row : rank_rebind_table()) {
    const std::optional<V> entry = steps.entry(row.memory_type);
    if (!entry) continue;
    const V prompt = steps.prompt_for(row.slot, lang);
    if (steps.differs(steps.rerank_prompt(*entry), prompt)) steps.replace(row.memory_type, *entry, prompt);
  }
}

}  // namespace korvel::llm
