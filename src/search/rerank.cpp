/*
 * Builds the two texts a cross-encoder reads: a labelled agent passage, and the query preceded by
 * its instruction.
 */
#include "search/rerank.hpp"

namespace korvel::search {

std::string agent_passage(std::string_view label, std::string_view first, std::string_view second) {
  std::string out(label);
  // Example: label "Agent Skill: " with "a" and "" gives "Agent Skill: a".
  if (!first.empty() && !second.empty()) out.append(first).append(" - ").append(second);
  else out.append(first.empty() ? second : first);
  return out;
}

std::string rerank_query_text(std::string_view query, std::string_view instruction) {
  if (instruction.empty()) return std::string(query);
  std::string out(instruction);
  out += '\n';
  out += query;
  return out;
}

}  // namespace korvel::search
