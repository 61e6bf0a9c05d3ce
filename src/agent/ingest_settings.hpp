#pragma once
// Settings of agent-trace ingestion: fixed constants, the chat model when the caller names none,
// the case extractor's minimum of tool-call rounds, and new memory-cell ids. Stateless: the
// callers read the environment at each call and hand its values in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/client_settings.hpp"

namespace korvel::agent {

inline constexpr std::string_view kRawType = "AgentTrajectory";
inline constexpr long long kBoundaryAttempts = 3;
inline constexpr long long kCaseAttempts = 3;
inline constexpr long long kClusterAttempts = 3;
// A case scored below this, strictly, is stored but neither clustered nor handed to skills.
inline constexpr double kSkipQualityThreshold = 0.2;

// The chat model every client of the system falls back to.
inline constexpr std::string_view kDefaultModel = llm::kDefaultChatModel;
inline constexpr std::string_view kDefaultMinToolCallRounds = "3";

// KORVEL_AGENT_MODEL as set (no trimming, no case change), or the default when unset or empty.
std::string_view default_model(std::optional<std::string_view> setting);

// KORVEL_AGENT_MIN_TOOL_ROUNDS read as the host's int() reads it (decimal text of any length),
// or 3 when unset, empty, or a text that int() refuses: not an integer, or more digits than
// the host's `max_int_digits` (0: no limit). Not clamped: 0 and negative values stand.
std::string min_tool_call_rounds(std::optional<std::string_view> setting, std::size_t max_int_digits);

// "mc_" and the first 12 hex digits of a random version-4 UUID.
std::string mint_memcell_id();

}  // namespace korvel::agent
