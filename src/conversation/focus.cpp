/*
 * Finds where each distinct speaker first appears, and chooses the speakers whose episodes a run
 * stores, from an optional owner.
 */
#include "conversation/focus.hpp"

#include <unordered_set>

namespace korvel::conversation {

std::vector<std::size_t> first_appearances(const std::vector<std::string>& speakers) {
  std::vector<std::size_t> out;
  // The views point into the strings of speakers, which outlive this set.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < speakers.size(); ++i)
    if (seen.insert(speakers[i]).second) out.push_back(i);
  return out;
}

std::vector<std::string> focus_speakers(const std::vector<std::string>& speakers,
                                        std::optional<std::string_view> episode_owner) {
  if (!episode_owner || episode_owner->empty()) return speakers;
  std::vector<std::string> focus;
  for (const std::string& who : speakers)
    if (who == *episode_owner) focus.push_back(who);
  // Speakers {A, B} with owner C give {A}; {A, B, A} with owner A give {A, A}, since repeats are
  // kept.
  if (focus.empty() && !speakers.empty()) focus.push_back(speakers.front());
  return focus;
}

}  // namespace korvel::conversation
