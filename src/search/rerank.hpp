#pragma once
// The texts a cross-encoder reranks by, and the rule that keeps its results.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::search {

// Sent with the query when agent skills and agent cases are reranked. English whatever the
// language of the prompts.
inline constexpr std::string_view kSkillInstruction =
    "Determine whether the skill's methodology and domain are applicable to the query, preferring "
    "same-domain skills with directly relevant steps.";
inline constexpr std::string_view kCaseInstruction =
    "Determine whether the case's task and approach are applicable to the query, preferring cases "
    "whose approach directly addresses it.";

inline constexpr std::string_view kSkillPassageLabel = "Agent Skill: ";
inline constexpr std::string_view kCasePassageLabel = "Agent Case: ";

// `label` followed by "first - second" when both are given, else by the one that is (the first
// when neither is, which leaves the label alone).
std::string agent_passage(std::string_view label, std::string_view first, std::string_view second);

// The text the cross-encoder reads: the instruction, a line feed and the query, or the bare
// query when the instruction is empty.
std::string rerank_query_text(std::string_view query, std::string_view instruction);

// Whether a reranker's result index names one of `count` candidates; results naming none are
// dropped.
inline bool reranked_index_in_range(std::int64_t index, std::size_t count) {
  return index >= 0 && static_cast<std::uint64_t>(index) < count;
}

}  // namespace korvel::search
