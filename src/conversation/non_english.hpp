#pragma once
// The test behind the English retry of episode writing: does a text read like Spanish, German or
// French? It counts whole-word function words of those languages.

#include <cstddef>
#include <string_view>

namespace korvel::conversation {

// The pattern text, as the host compiles it for callers that want the pattern object.
inline constexpr std::string_view kNonEnglishPattern =
    R"(\b(el|la|los|las|con|que|para|sobre|una|und|der|die|das|avec|pour|dans)\b)";

// How many times kNonEnglishPattern matches in `text` (UTF-8, matched as given): the host's
// re.findall count. A match is a whole run of word characters (str.isalnum or "_"), so "la" after
// an apostrophe or a hyphen counts and "el" inside "hotel" does not.
std::size_t count_non_english_words(std::string_view text);

// At least 5 matches in the lower-cased text (str.lower).
inline constexpr std::size_t kNonEnglishThreshold = 5;
bool looks_non_english(std::string_view text);

}  // namespace korvel::conversation
