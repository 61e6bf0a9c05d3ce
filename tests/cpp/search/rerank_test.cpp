/*
 * Checks the text helpers for reranking. A passage is a label followed by one or two parts, joined
 * by " - " only when both are present. An instruction becomes a line above the query with no
 * trimming, and an index counts only when it names a candidate.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "search/rerank.hpp"

namespace search = korvel::search;

TEST(AgentPassage, JoinsWhatIsGiven) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a", "b", "Agent Skill: a - b"}, {"a", "", "Agent Skill: a"},
      {"", "b", "Agent Skill: b"},      {"", "", "Agent Skill: "}};
  for (const auto& [first, second, passage] : cases)
    EXPECT_EQ(search::agent_passage(search::kSkillPassageLabel, first, second), passage);
  EXPECT_EQ(search::agent_passage(search::kCasePassageLabel, "fix", "bisect"), "Agent Case: fix - bisect");
}

TEST(RerankQueryText, InstructionLineThenQuery) {
  EXPECT_EQ(search::rerank_query_text("q", ""), "q");
  EXPECT_EQ(search::rerank_query_text("q", "Judge."), "Judge.\nq");
  EXPECT_EQ(search::rerank_query_text(" q ", " i "), " i \n q ");
}

TEST(RerankedIndex, OnlyPositionsOfTheCandidates) {
  // Kept only when 0 <= index < count, so a count of 0 keeps nothing and INT64_MIN is out.
  const std::vector<std::tuple<std::int64_t, std::size_t, bool>> cases = {
      {0, 3, true}, {2, 3, true}, {3, 3, false}, {-1, 3, false}, {0, 0, false}, {INT64_MIN, 3, false}};
  for (const auto& [index, count, kept] : cases)
    EXPECT_EQ(search::reranked_index_in_range(index, count), kept) << index << " of " << count;
}
