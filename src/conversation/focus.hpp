#pragma once
// The focus speakers of an extraction run: those for whom every episode of the run is stored.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::conversation {

// The speakers of a session from its turns' speakers in order: each distinct one, in order of
// first appearance. Gives the index of that first appearance.
std::vector<std::size_t> first_appearances(const std::vector<std::string>& speakers);

// Without an owner (or with an empty one): every speaker, in order. With one: the speakers equal
// to it (exact comparison); when none is, the first speaker alone; no speakers, no focus.
std::vector<std::string> focus_speakers(const std::vector<std::string>& speakers,
                                        std::optional<std::string_view> episode_owner);

}  // namespace korvel::conversation
