#include "conversation/non_english.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "text/unicode.hpp"

namespace korvel::conversation {
namespace {

// Between two \b the alternation can only match a complete run of word characters, so the
// count is the number of runs that equal one of the words.
constexpr std::array<std::string_view, 16> kWords = {"el",  "la",  "los", "las", "con",  "que",  "para", "sobre",
                                                     "una", "und", "der", "die", "das",  "avec", "pour", "dans"};

}  // namespace

std::size_t count_non_english_words(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    if (!text::is_word(text::next_code_point(text, i))) continue;
    std::size_t end = i;
    for (std::size_t j = i; j < text.size();) {
      if (!text::is_word(text::next_code_point(text, j))) break;
      end = j;
    }
    i = end;
    const std::string_view run = text.substr(start, end - start);
    if (std::find(kWords.begin(), kWords.end(), run) != kWords.end()) ++count;
  }
  return count;
}

bool looks_non_english(std::string_view text) {
  return count_non_english_words(text::lower(text)) >= kNonEnglishThreshold;
}

}  // namespace korvel::conversation
