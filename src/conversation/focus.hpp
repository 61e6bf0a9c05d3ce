#pragma once
// The focus speakers of an extraction run: those for whom every episode of the run is stored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::conversation {

// Without an owner (or with an empty one): every speaker, in order. With one: the speakers equal
// to it (exact comparison); when none is, the first speaker alone; no speakers, no focus.
std::vector<std::string> focus_speakers(const std::vector<std::string>& speakers,
                                        std::optional<std::string_view> episode_owner);

}  // namespace korvel::conversation
