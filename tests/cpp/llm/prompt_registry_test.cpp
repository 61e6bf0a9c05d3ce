/*
 * Checks the generic prompt-registry algorithms against in-memory fakes. validate_slots reads and
 * checks each slot's templates, and prompt_for and prompt_override pick a template for a language.
 * apply_language writes a language's templates into the operators and then rebinds the rank
 * registry, and rebind_rank_registry replaces rerank prompts that differ. Each fake logs its
 * calls, and most tests compare that log to fix the exact order of lookups, reads, checks and
 * writes.
 */
#include "llm/prompt_registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::llm {
namespace {

using Log = std::vector<std::string>;

// Values are texts. A slot is its name; its references are "en:<name>" and "zh:<name>"; a
// template is "<lang>-<name>" unless `templates` says otherwise. Every step is logged, and a
// check fails for the templates named in `failing`. One fake serves all three interfaces, so
// that a single log shows the order of reads, checks and writes across them.
class FakeRegistry : public PromptRegistryReads<std::string>,
                     public TemplateChecks<std::string>,
                     public OperatorPrompts<std::string> {
 public:
  // The slots in order; slots() returns this list, and the tests hand it to validate_slots as
  // well.
  std::vector<std::string> registry{"a", "b", "c"};
  // Slots for which chinese_ref gives no reference, so only their English template exists.
  std::set<std::string> without_chinese{"b"};
  std::set<std::string> missing_operator;
  // Texts by reference that replace the derived "<lang>-<name>" text when read.
  std::map<std::string, std::string> templates;
  std::map<std::string, std::string> operators;  // "<slot>" -> its operator's current prompt
  // Entries shaped like "length <text>" or "placeholders <text>" that make that check throw
  // invalid_argument.
  std::set<std::string> failing;
  // The language that an empty requested language resolves to.
  std::string process_lang = "en";
  Log log;

  std::string slot_named(const std::string& name) override {
    log.push_back("slot " + name);
    for (const std::string& s : registry)
      if (s == name) return s;
    throw std::out_of_range(name);
  }
  std::string resolve_lang(const std::string& lang) override {
    log.push_back("lang");
    return lang.empty() ? process_lang : lang;
  }
  bool is_chinese(const std::string& lang) override { return lang == "zh"; }
  std::string english_ref(const std::string& slot) override { return "en:" + slot; }
  std::optional<std::string> chinese_ref(const std::string& slot) override {
    if (without_chinese.count(slot)) return std::nullopt;
    return "zh:" + slot;
  }
  std::string read(const std::string& ref) override {
    log.push_back("read " + ref);
    auto it = templates.find(ref);
    if (it != templates.end()) return it->second;
    // Worked example: "zh:a" becomes "zh" + "-" + "a" = "zh-a". This relies on a two-letter prefix
    // and a colon in each reference.
    return ref.substr(0, 2) + "-" + ref.substr(3);
  }
  void check_length(const std::string& text) override {
    log.push_back("length " + text);
    if (failing.count("length " + text)) throw std::invalid_argument("too long: " + text);
  }
  void check_placeholders(const std::string& text, const std::string& english_text) override {
    log.push_back("placeholders " + text + " of " + english_text);
    if (failing.count("placeholders " + text)) throw std::invalid_argument("placeholders: " + text);
  }
  std::vector<std::string> slots() override { return registry; }
  std::string name_of(const std::string& slot) override { return slot; }
  // Delegates to the real algorithm, so apply_language run on this fake follows the choice rules
  // that PromptChoice checks.
  std::string prompt_for(const std::string& name, const std::string& lang) override {
    return llm::prompt_for<std::string>(*this, name, lang);
  }
  std::optional<std::string> operator_module(const std::string& slot) override {
    log.push_back("import " + slot);
    if (missing_operator.count(slot)) return std::nullopt;
    return "op_" + slot;
  }
  // An operator never set reads as "<absent>", which differs from every derived template, so the
  // first switch writes it.
  std::string current_prompt(const std::string&, const std::string& slot) override {
    auto it = operators.find(slot);
    return it == operators.end() ? "<absent>" : it->second;
  }
  void set_prompt(const std::string& module, const std::string& slot, const std::string& prompt) override {
    log.push_back("set " + module + " " + prompt);
    operators[slot] = prompt;
  }
  bool differs(const std::string& a, const std::string& b) override { return a != b; }
  void rebind_rank_registry(const std::string& lang) override { log.push_back("rank " + lang); }
};

struct ValidateCase {
  const char* name;
  std::set<std::string> failing;
  bool fails;
  Log log;
};

// For each slot the English template is read and length-checked. If a Chinese reference exists,
// that template's placeholders are checked against the English text, and then its length. The
// first throw stops every later read, so a failure in the last check leaves the same log as a full
// pass.
TEST(ValidateSlots, ChecksEachSlotInOrderAndStopsAtTheFirstFailure) {
  const Log all = {"read en:a", "length en-a", "read zh:a", "placeholders zh-a of en-a", "length zh-a",
                   "read en:b", "length en-b",  // no Chinese template
                   "read en:c", "length en-c", "read zh:c", "placeholders zh-c of en-c", "length zh-c"};
  const ValidateCase cases[] = {
      {"all pass", {}, false, all},
      {"English length", {"length en-a"}, true, {"read en:a", "length en-a"}},
      // The placeholders of a Chinese template are checked before its length.
      {"Chinese placeholders", {"placeholders zh-a"}, true,
       {"read en:a", "length en-a", "read zh:a", "placeholders zh-a of en-a"}},
      {"Chinese length of the last slot", {"length zh-c"}, true, all},
  };
  for (const ValidateCase& c : cases) {
    // A fresh fake for each case keeps logs and failures from carrying over.
    FakeRegistry registry;
    registry.failing = c.failing;
    if (c.fails) {
      EXPECT_THROW(validate_slots<std::string>(registry, registry, registry.registry), std::invalid_argument) << c.name;
    } else {
      EXPECT_NO_THROW(validate_slots<std::string>(registry, registry, registry.registry)) << c.name;
    }
    EXPECT_EQ(registry.log, c.log) << c.name;
  }
}

// With an empty slot list no read or check is made, so the log stays empty.
TEST(ValidateSlots, NoSlotsChecksNothing) {
  FakeRegistry registry;
  validate_slots<std::string>(registry, registry, {});
  EXPECT_TRUE(registry.log.empty());
}

struct ChoiceCase {
  const char* slot;
  const char* lang;  // "" : the process language
  const char* process_lang;
  const char* want;
  std::optional<std::string> want_override;
};

// An empty language takes the process language. The Chinese text is chosen only for the exact code
// "zh" and a slot that has a Chinese reference, and prompt_override returns a value only in that
// case, nullopt whenever English is chosen.
TEST(PromptChoice, ChineseOnlyForExactlyZhAndASlotThatHasIt) {
  const ChoiceCase cases[] = {
      {"a", "zh", "en", "zh-a", "zh-a"},
      {"a", "en", "zh", "en-a", std::nullopt},
      {"a", "", "zh", "zh-a", "zh-a"},
      {"a", "", "en", "en-a", std::nullopt},
      {"a", "ZH", "en", "en-a", std::nullopt},  // codes are not normalised here
      {"a", "zh-TW", "en", "en-a", std::nullopt},
      {"b", "zh", "en", "en-b", std::nullopt},  // no Chinese template
  };
  for (const ChoiceCase& c : cases) {
    FakeRegistry registry;
    registry.process_lang = c.process_lang;
    EXPECT_EQ(prompt_for<std::string>(registry, c.slot, c.lang), c.want) << c.slot << " " << c.lang;
    EXPECT_EQ(prompt_override<std::string>(registry, c.slot, c.lang), c.want_override) << c.slot << " " << c.lang;
  }
}

// prompt_for looks up the slot before resolving the language, so only "slot nope" is logged;
// prompt_override resolves the language first.
TEST(PromptChoice, UnknownSlotFailsBeforeTheLanguageOnlyForPromptFor) {
  FakeRegistry registry;
  EXPECT_THROW(prompt_for<std::string>(registry, "nope", "zh"), std::out_of_range);
  EXPECT_EQ(registry.log, (Log{"slot nope"}));
  registry.log.clear();
  EXPECT_THROW(prompt_override<std::string>(registry, "nope", "zh"), std::out_of_range);
  EXPECT_EQ(registry.log, (Log{"lang", "slot nope"}));
}

// Worked example with process language zh and an empty request. "a" is written. "b" has no Chinese
// template, so English is read, and because its operator is missing nothing is written. "c"
// already holds "zh-c", so it is left alone. Only the written slots are returned.
TEST(ApplyLanguage, WritesOnlyChangedTemplatesSkipsMissingOperatorsThenRebindsRanks) {
  FakeRegistry registry;
  registry.missing_operator = {"b"};
  registry.operators = {{"c", "zh-c"}};  // already switched
  registry.process_lang = "zh";
  const std::vector<std::string> switched = apply_language<std::string>(registry, registry, "");
  EXPECT_EQ(switched, (std::vector<std::string>{"a"}));
  EXPECT_EQ(registry.operators, (std::map<std::string, std::string>{{"a", "zh-a"}, {"c", "zh-c"}}));
  // The template is read before the operator is imported, also for a missing operator; the rank
  // registry follows last, with the resolved language.
  EXPECT_EQ(registry.log, (Log{"lang", "slot a", "lang", "read zh:a", "import a", "set op_a zh-a", "slot b", "lang",
                               "read en:b", "import b", "slot c", "lang", "read zh:c", "import c", "rank zh"}));
}

// The lookup's exception propagates out of the switch. The write already made for "a" stays, and
// the rank registry is never rebound.
TEST(ApplyLanguage, AFailingTemplateEndsTheSwitchBeforeTheRankRegistry) {
  // "gone" is listed for the switch but unknown to the lookup.
  struct Partial final : FakeRegistry {
    std::string slot_named(const std::string& name) override {
      if (name == "gone") throw std::out_of_range(name);
      return FakeRegistry::slot_named(name);
    }
  } partial;
  partial.registry = {"a", "gone", "c"};
  EXPECT_THROW(apply_language<std::string>(partial, partial, "zh"), std::out_of_range);
  EXPECT_EQ(partial.operators, (std::map<std::string, std::string>{{"a", "zh-a"}}));
  // rfind with position 0 returns 0 only when the line starts with "rank".
  for (const std::string& line : partial.log) EXPECT_NE(line.rfind("rank", 0), 0u) << line;
}

// entry returns the memory type itself when registered, and prompt_for returns "<lang>-<slot>" and
// logs the slot.
class FakeRanks final : public RankRegistrySteps<std::string> {
 public:
  std::map<std::string, std::string> entries;  // memory type -> rerank prompt
  Log log;

  std::optional<std::string> entry(std::string_view memory_type) override {
    auto it = entries.find(std::string(memory_type));
    if (it == entries.end()) return std::nullopt;
    return std::string(memory_type);
  }
  std::string prompt_for(std::string_view slot, const std::string& lang) override {
    log.push_back("prompt " + std::string(slot));
    return lang + "-" + std::string(slot);
  }
  std::string rerank_prompt(const std::string& entry) override { return entries.at(entry); }
  bool differs(const std::string& a, const std::string& b) override { return a != b; }
  void replace(std::string_view memory_type, const std::string&, const std::string& prompt) override {
    log.push_back("replace " + std::string(memory_type));
    entries[std::string(memory_type)] = prompt;
  }
};

// "case" holds en-rerank_case, which differs from zh-rerank_case, so it is replaced. "episodic"
// already matches, so it is only read. "skill" is unregistered, so no prompt is even asked for.
TEST(RebindRankRegistry, ReplacesRegisteredEntriesWhosePromptDiffers) {
  FakeRanks ranks;
  ranks.entries = {{"case", "en-rerank_case"}, {"episodic", "zh-rerank_episodic"}};  // no "skill"
  rebind_rank_registry<std::string>(ranks, "zh");
  EXPECT_EQ(ranks.log, (Log{"prompt rerank_case", "replace case", "prompt rerank_episodic"}));
  EXPECT_EQ(ranks.entries,
            (std::map<std::string, std::string>{{"case", "zh-rerank_case"}, {"episodic", "zh-rerank_episodic"}}));
}

}  // namespace
}  // namespace korvel::llm
