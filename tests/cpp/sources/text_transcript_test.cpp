/*
 * Checks the text transcript importer piece by piece: split_lines, match_speaker, the rule,
 * heading and date patterns, and then parse_text_transcript over a small document. That document
 * has sessions split by rule lines, and one of them takes the local date because its text holds
 * none. Expected values mostly come as tables of cases named through CaseName.
 */
#include "sources/text_transcript.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../case_name.hpp"

namespace korvel::sources::text_transcript {
namespace {

// Each of \n, \r\n, a lone \r, VT, FF, FS, GS, RS, NEL and the Unicode line and paragraph
// separators ends a line. \r\n counts once, so "b\r\n\rc" gives b, an empty line and c. A final
// boundary adds no empty line, and empty input gives no lines at all.
TEST(SplitLines, UsesTheHostsLineBoundaries) {
  const std::vector<std::string_view> want = {"a", "b", "", "c", "d", "e", "f", "g", "h", "i", "j"};
  // The literal is split after each hex escape so that the letter after it is not read as another
  // hex digit.
  EXPECT_EQ(split_lines("a\nb\r\n\rc\x0b" "d\x0c" "e\x1c" "f\x1d" "g\x1e" "h\xC2\x85i\xE2\x80\xA8j\xE2\x80\xA9"),
            want);
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(split_lines("x\n"), std::vector<std::string_view>{"x"});
  EXPECT_EQ(split_lines("\n"), std::vector<std::string_view>{""});
  // U+001F is white space but no line boundary.
  EXPECT_EQ(split_lines("a\x1f" "b"), std::vector<std::string_view>{"a\x1f" "b"});
}

// who and rest are what match_speaker should return; a null who means the line must not match.
struct SpeakerCase {
  const char* name;
  const char* line;
  const char* who;   // nullptr: no match
  const char* rest;
};

class Speaker : public ::testing::TestWithParam<SpeakerCase> {};

TEST_P(Speaker, MatchesLikeTheLazyPattern) {
  const SpeakerCase& c = GetParam();
  auto m = match_speaker(c.line);
  if (!c.who) {
    EXPECT_FALSE(m) << c.line;
    return;
  }
  ASSERT_TRUE(m) << c.line;
  EXPECT_EQ(m->who, c.who) << c.line;
  EXPECT_EQ(m->rest, c.rest) << c.line;
}

// Accepted: leading blanks, bold marks around the name with the colon inside or outside them, up
// to six heading marks, a fullwidth colon, ideographic spaces and a two-word name. The name ends
// at the first colon, so "a b: c: d" keeps "c: d" as the rest. Refused: seven marks, stars
// touching the name, a quote mark, a leading digit, and a name one letter longer than the longest
// one accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, Speaker,
    ::testing::Values(SpeakerCase{"plain", "User: hi", "User", "hi"},
                      SpeakerCase{"lower_case_without_blank", "user:hi", "user", "hi"},
                      SpeakerCase{"bold_with_colon_inside", "  **Assistant:** hello", "Assistant", "hello"},
                      SpeakerCase{"bold_with_colon_outside", "**Assistant**: hello", "Assistant", "hello"},
                      SpeakerCase{"heading_marks", "### System: be brief", "System", "be brief"},
                      SpeakerCase{"fullwidth_colon", "Human\xEF\xBC\x9A hi", "Human", "hi"},
                      SpeakerCase{"two_words", "User 1: hi", "User 1", "hi"},
                      SpeakerCase{"blank_before_colon", "User : x", "User", "x"},  // shortest word that a colon follows
                      SpeakerCase{"first_colon_ends_the_name", "a b: c: d", "a b", "c: d"},
                      SpeakerCase{"stars_after_the_colon", "User: ***x", "User", "*x"},
                      SpeakerCase{"ideographic_spaces", "User\xE3\x80\x80:\xE3\x80\x80x", "User", "x"},
                      SpeakerCase{"seven_heading_marks", "####### User: x", nullptr, nullptr},
                      SpeakerCase{"stars_before_the_name", "***User: x", nullptr, nullptr},
                      SpeakerCase{"stars_after_the_name", "User***: x", nullptr, nullptr},
                      SpeakerCase{"quote_mark", "> User: x", nullptr, nullptr},
                      SpeakerCase{"digit_first", "1User: x", nullptr, nullptr},
                      SpeakerCase{"name_too_long", "Userxxxxxxxxxxxxxxxxxxxxxxxxxxxx: x", nullptr, nullptr},
                      SpeakerCase{"longest_name",
                                  "Userxxxxxxxxxxxxxxxxxxxxxxxxxxx: x", "Userxxxxxxxxxxxxxxxxxxxxxxxxxxx", "x"},
                      SpeakerCase{"no_colon", "User", nullptr, nullptr}),
    CaseName());

TEST(Patterns, RulesAndHeadings) {
  // A rule is three or more of a single mark, - or *, alone on its line apart from white space
  // such as an em space or a tab. A top heading is exactly two marks followed by a blank, with no
  // ASCII or fullwidth colon after it.
  for (const char* rule : {"---", " *** ", "------", "\xE2\x80\x83---\t"}) EXPECT_TRUE(is_rule_line(rule)) << rule;
  for (const char* no : {"- - -", "___", "--", "-*-", "--- x"}) EXPECT_FALSE(is_rule_line(no)) << no;
  for (const char* h : {"## Title", "## ", "  ##\xE3\x80\x80x"}) EXPECT_TRUE(is_top_heading(h)) << h;
  for (const char* no : {"##", "### x", "#Title", "## a:b", "## a\xEF\xBC\x9A" "b", "##x"})
    EXPECT_FALSE(is_top_heading(no)) << no;
}

// A date needs a non-word character or the edge of the text on both sides, and "T", a letter or
// "_" next to it counts as a word character, so that date is passed over. Neither a date in 1999
// nor a one-digit month is found.
TEST(Patterns, DateNeedsWordBoundaries) {
  EXPECT_EQ(search_date("on 2024-05-01."), "2024-05-01");
  EXPECT_EQ(search_date("2024-05-01T10:00 2023-01-01"), "2023-01-01");
  EXPECT_FALSE(search_date("x2024-05-01"));
  EXPECT_FALSE(search_date("2024-05-01_"));
  EXPECT_FALSE(search_date("1999-05-01 2024-5-01"));
}

TEST(Import, ChunksNumberedAmongSurvivors) {
  // The date is read on both sides of the parse, which runs again if midnight fell in between.
  std::vector<ImportedSession> sessions;
  std::string today;
  do {
    today = local_today();
    sessions = parse_text_transcript("# Notes\n\n## Monday 2024-05-01\nUser: x\n---\n\n---\nBot: y", "s");
  } while (local_today() != today);
  // The empty chunk between the two rules yields no session, and the two sessions are expected as
  // s-2 and s-3. The second one has no date in its text, so it takes today's date, and "Bot" maps
  // to the assistant role. Text with no speaker lines throws SourceError.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].session_id, "s-2");
  EXPECT_EQ(sessions[0].session_date, "2024-05-01");
  EXPECT_EQ(sessions[1].session_id, "s-3");
  EXPECT_EQ(sessions[1].session_date, today);
  EXPECT_EQ(sessions[1].turns[0].role, "assistant");
  EXPECT_THROW(parse_text_transcript("nothing", "s"), SourceError);
}

}  // namespace
}  // namespace korvel::sources::text_transcript
