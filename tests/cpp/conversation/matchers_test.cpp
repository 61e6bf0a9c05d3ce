#include <gtest/gtest.h>

#include <string>

#include "conversation/image_caption.hpp"
#include "conversation/non_english.hpp"

namespace conv = korvel::conversation;

struct CaptionCase {
  std::string in, out;
};

class ImageCaption : public testing::TestWithParam<CaptionCase> {};

TEST_P(ImageCaption, RemovesEveryCaption) { EXPECT_EQ(conv::strip_image_captions(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageCaption,
    testing::Values(CaptionCase{"[Shared image: a cat on a sofa] look at this", "look at this"},
                    CaptionCase{"before [Shared image: x]   after", "before after"},
                    CaptionCase{"[Shared image: x]", ""}, CaptionCase{"[Shared image:]x", "x"},
                    CaptionCase{"a [Shared image: two\nlines]\n\nb", "a b"},
                    CaptionCase{"[Shared image: a][Shared image: b] c", "c"},
                    CaptionCase{"[Shared image: [nested] rest]", "rest]"},
                    CaptionCase{"x [Shared image: y]\xC2\xA0\xE2\x80\x83z", "x z"},  // NBSP and em space are \s
                    CaptionCase{"[shared image: x] stays", "[shared image: x] stays"},
                    CaptionCase{"[Shared  image: x] stays", "[Shared  image: x] stays"},
                    CaptionCase{"[Shared image: x stays", "[Shared image: x stays"},
                    CaptionCase{"no caption", "no caption"}));

struct WordsCase {
  std::string text;
  std::size_t count;
};

class NonEnglishWords : public testing::TestWithParam<WordsCase> {};

TEST_P(NonEnglishWords, CountsWholeWords) {
  EXPECT_EQ(conv::count_non_english_words(GetParam().text), GetParam().count) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NonEnglishWords,
    testing::Values(WordsCase{"la la la", 3}, WordsCase{"l'la d'el", 2}, WordsCase{"pre-la x-der", 2},
                    WordsCase{"hotel elk isla dass", 0}, WordsCase{"las los la", 3}, WordsCase{"_la la_ la1", 0},
                    WordsCase{"\xC3\xA9la la\xC3\xA9", 0},  // accented letters are word characters
                    WordsCase{"La Der", 0},                 // matched as given: lower-casing is the caller's
                    WordsCase{"sobre,una.und;avec(pour)dans", 6}, WordsCase{"", 0}));

TEST(LooksNonEnglish, FiveMatchesAfterLowerCasingAreEnough) {
  EXPECT_FALSE(conv::looks_non_english("la la la la"));
  EXPECT_TRUE(conv::looks_non_english("la la la la la"));
  EXPECT_TRUE(conv::looks_non_english("Der Hund und die Katze, das Haus und der Garten."));
  EXPECT_FALSE(conv::looks_non_english("The hotel, the model and the parallel tunnel."));
}
