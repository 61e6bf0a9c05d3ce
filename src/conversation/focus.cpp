#include "conversation/focus.hpp"

namespace korvel::conversation {

std::vector<std::string> focus_speakers(const std::vector<std::string>& speakers,
                                        std::optional<std::string_view> episode_owner) {
  if (!episode_owner || episode_owner->empty()) return speakers;
  std::vector<std::string> focus;
  for (const std::string& who : speakers)
    if (who == *episode_owner) focus.push_back(who);
  if (focus.empty() && !speakers.empty()) focus.push_back(speakers.front());
  return focus;
}

}  // namespace korvel::conversation
