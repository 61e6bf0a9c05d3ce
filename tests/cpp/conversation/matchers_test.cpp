/*
 * Table-driven checks for two text matchers: strip_image_captions, which removes each "[Shared
 * image: ...]" span and collapses the blanks around it, and count_non_english_words, with
 * looks_non_english built on top of it. Each case struct starts with a name, and CaseName is
 * passed to each suite as the instance-name generator.
 */
#include <gtest/gtest.h>

#include <string>

#include "../case_name.hpp"
#include "conversation/image_caption.hpp"
#include "conversation/non_english.hpp"

namespace conv = korvel::conversation;

struct CaptionCase {
  const char* name;
  std::string in, out;
};

class ImageCaption : public testing::TestWithParam<CaptionCase> {};

TEST_P(ImageCaption, RemovesEveryCaption) { EXPECT_EQ(conv::strip_image_captions(GetParam().in), GetParam().out); }

// The marker must match exactly, in case and in single spacing; the first ']' ends a caption even
// inside nesting, any run of white space around it, newlines included, shrinks to one blank, and
// an unclosed marker is left as is.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageCaption,
    testing::Values(CaptionCase{"leading_caption", "[Shared image: a cat on a sofa] look at this", "look at this"},
                    CaptionCase{"caption_between_words", "before [Shared image: x]   after", "before after"},
                    CaptionCase{"only_a_caption", "[Shared image: x]", ""},
                    CaptionCase{"empty_caption", "[Shared image:]x", "x"},
                    CaptionCase{"caption_over_two_lines", "a [Shared image: two\nlines]\n\nb", "a b"},
                    CaptionCase{"adjacent_captions", "[Shared image: a][Shared image: b] c", "c"},
                    CaptionCase{"nested_bracket_ends_the_caption", "[Shared image: [nested] rest]", "rest]"},
                    // NBSP and em space are \s
                    CaptionCase{"unicode_blanks_around", "x [Shared image: y]\xC2\xA0\xE2\x80\x83z", "x z"},
                    CaptionCase{"lower_case_stays", "[shared image: x] stays", "[shared image: x] stays"},
                    CaptionCase{"doubled_blank_stays", "[Shared  image: x] stays", "[Shared  image: x] stays"},
                    CaptionCase{"unclosed_stays", "[Shared image: x stays", "[Shared image: x stays"},
                    CaptionCase{"no_caption", "no caption", "no caption"}),
    CaseName());

struct WordsCase {
  const char* name;
  std::string text;
  std::size_t count;
};

class NonEnglishWords : public testing::TestWithParam<WordsCase> {};

TEST_P(NonEnglishWords, CountsWholeWords) {
  EXPECT_EQ(conv::count_non_english_words(GetParam().text), GetParam().count) << GetParam().text;
}

// A listed word counts only as a whole word: apostrophes, hyphens and punctuation split words,
// while letters, digits and underscores join them, so "isla", "la1" and "_la" never count.
INSTANTIATE_TEST_SUITE_P(
    Cases, NonEnglishWords,
    testing::Values(WordsCase{"repeated_word", "la la la", 3},
                    WordsCase{"after_apostrophes", "l'la d'el", 2},
                    WordsCase{"after_hyphens", "pre-la x-der", 2},
                    WordsCase{"inside_english_words", "hotel elk isla dass", 0},
                    WordsCase{"articles", "las los la", 3},
                    WordsCase{"underscore_and_digit_join", "_la la_ la1", 0},
                    // accented letters are word characters
                    WordsCase{"accented_letters_join", "\xC3\xA9la la\xC3\xA9", 0},
                    // matched as given: lower-casing is the caller's
                    WordsCase{"upper_case_unmatched", "La Der", 0},
                    WordsCase{"punctuation_separates", "sobre,una.und;avec(pour)dans", 6},
                    WordsCase{"empty", "", 0}),
    CaseName());

// Four matches fall short and five are enough; the mixed-case sentence reaches the threshold only
// after lower-casing, while the English one's "el" and "la" sit inside longer words.
TEST(LooksNonEnglish, FiveMatchesAfterLowerCasingAreEnough) {
  EXPECT_FALSE(conv::looks_non_english("la la la la"));
  EXPECT_TRUE(conv::looks_non_english("la la la la la"));
  EXPECT_TRUE(conv::looks_non_english("Der Hund und die Katze, das Haus und der Garten."));
  EXPECT_FALSE(conv::looks_non_english("The hotel, the model and the parallel tunnel."));
}
