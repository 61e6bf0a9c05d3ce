/*
 * Checks how a question becomes an FTS5 query for the episodes index. fts_sanitize keeps words of
 * letters, digits, underscore and hyphen and joins them with OR. fts_match_expression then quotes
 * terms that FTS5 would read as syntax, keeps at most eight copies of each word as the index's
 * tokenizer reads words, and nests long disjunctions in parentheses. The tokenizer comes from a
 * callback, and a nullptr from it switches to folding letter case and diacritics.
 * fts_search_episodes ties these steps to a connection, and an optional interrupt check can end
 * either step with its own error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../case_name.hpp"
#include "fake_database.hpp"
#include "stopping_check.hpp"
#include "store/fts_tokenizer.hpp"
#include "store/sqlite_store.hpp"

struct SanitizeCase {
  const char* name;
  const char* text;
  const char* query;
};

class FtsSanitize : public testing::TestWithParam<SanitizeCase> {};

TEST_P(FtsSanitize, KeepsLettersDigitsUnderscoreAndHyphen) {
  EXPECT_EQ(korvel::store::fts_sanitize(GetParam().text), GetParam().query);
}

// Traces: the apostrophe is dropped, joining "What" and "s". Terms shorter than two characters go,
// so "#1 ok" keeps only ok. "Dup dup" keeps both spellings, leaving folding to the match
// expression.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtsSanitize,
    testing::Values(SanitizeCase{"Question", "What's the plan for 2024?", "Whats OR the OR plan OR for OR 2024"},
                    SanitizeCase{"Empty", "", ""},
                    SanitizeCase{"OnlyBlanks", "   ", ""},
                    SanitizeCase{"ShortTermsDropped", "a b ! ?", ""},
                    SanitizeCase{"ShortNumberDropped", "#1 ok", "ok"},
                    SanitizeCase{"UnderscoreKept", "snake_case", "snake_case"},
                    SanitizeCase{"HyphenKept", "well-known", "well-known"},
                    SanitizeCase{"CjkKept", "\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xa7",
                                 "\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xa7"},
                    SanitizeCase{"SuperscriptTwoIsNumeric", "x\xc2\xb2 \xc2\xbd", "x\xc2\xb2"},
                    SanitizeCase{"IdeographicSpaceSplits", "ab\xe3\x80\x80" "cd", "ab OR cd"},
                    SanitizeCase{"NbspAndUnitSeparatorSplit", "ab\xc2\xa0" "cd\x1f" "ef", "ab OR cd OR ef"},
                    SanitizeCase{"AccentKeptMarkDropped", "caf\xc3\xa9!", "caf\xc3\xa9"},
                    SanitizeCase{"CaseVariantsBothKept", "Dup dup", "Dup OR dup"}),
    CaseName());

namespace {

std::string episodes_expression(std::string_view sanitized) {
  // The episodes index's tokenizer, as connect declares it.
  return korvel::store::fts_match_expression(
      sanitized, [] { return korvel::store::FtsTokenizer::find({"porter", "unicode61"}); });
}

}  // namespace

struct MatchCase {
  const char* name;
  const char* sanitized;
  const char* expression;
};

class FtsMatchExpression : public testing::TestWithParam<MatchCase> {};

TEST_P(FtsMatchExpression, QuotesOnlyTermsThatFts5WouldReadAsSyntax) {
  EXPECT_EQ(episodes_expression(GetParam().sanitized), GetParam().expression);
}

// Traces: in "draw OR self-portrait" only the hyphenated term is quoted. OR as a term is quoted,
// while OR as the joiner is not. In UnsanitisedQuotes the first term holds quotes; each is doubled
// inside new quotes, giving three on each side.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtsMatchExpression,
    testing::Values(MatchCase{"Empty", "", ""}, MatchCase{"PlainTerms", "plan OR for OR 2024", "plan OR for OR 2024"},
                    MatchCase{"HyphenatedTermQuoted", "self-portrait", "\"self-portrait\""},
                    MatchCase{"OnlyTheHyphenatedTermQuoted", "draw OR self-portrait", "draw OR \"self-portrait\""},
                    MatchCase{"OperatorWordsQuoted",
                              "AND OR OR OR NOT OR NEAR", "\"AND\" OR \"OR\" OR \"NOT\" OR \"NEAR\""},
                    MatchCase{"LoneOr", "OR", "\"OR\""},
                    // Only upper case is syntax.
                    MatchCase{"LowerCaseOperatorsNotQuoted", "and OR or OR Not OR near", "and OR or OR Not OR near"},
                    MatchCase{"OnlyHyphens", "--", "\"--\""}, MatchCase{"Underscore", "snake_case", "snake_case"},
                    MatchCase{"HyphenatedCjkQuoted",
                              "\xe6\x9d\xb1\xe4\xba\xac-\xe9\x83\xbd", "\"\xe6\x9d\xb1\xe4\xba\xac-\xe9\x83\xbd\""},
                    // Not the sanitised shape: handed on as it is.
                    MatchCase{"UnsanitisedAnd", "a AND b", "a AND b"},
                    MatchCase{"UnsanitisedQuotes", "\"x-y\" OR z", "\"\"\"x-y\"\"\" OR z"}),
    CaseName());

namespace {

// Terms joined as the sanitiser joins them.
std::string ors(const std::vector<std::string>& terms) {
  std::string out;
  // The separator goes before every term but the first.
  for (const std::string& t : terms) out += (out.empty() ? "" : " OR ") + t;
  return out;
}

std::vector<std::string> copies(const std::string& term, std::size_t n) { return std::vector<std::string>(n, term); }

// Takes `a` by value and appends to it, so the case tables can chain runs of copies with +.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

struct BoundCase {
  const char* name;
  std::vector<std::string> sanitized;  // terms as the sanitiser keeps them
  std::vector<std::string> kept;       // terms of the expression, as written into it
};

class FtsWordBound : public testing::TestWithParam<BoundCase> {};

// Both the input and the expected expression are built with ors, so the spacing between terms is
// compared too.
TEST_P(FtsWordBound, KeepsTheFirstEightCopiesOfAWordInOrder) {
  EXPECT_EQ(episodes_expression(ors(GetParam().sanitized)), ors(GetParam().kept));
}

// Spellings that the cases pair, to show which ones the bound counts as one word.
const std::string kEAcute = "caf\xc3\xa9", kEAcuteUpper = "CAF\xc3\x89";
const std::string kUWithTwoMarks = "\xc7\x96";                     // u with diaeresis and macron
const std::string kCyrillicShortI = "\xd0\xb9\xd0\xb0", kCyrillicI = "\xd0\xb8\xd0\xb0";
const std::string kHangulSyllables = "\xed\x95\x9c\xea\xb5\xad";  // two precomposed syllables
const std::string kHangulJamo = "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab\xe1\x84\x80\xe1\x85\xae\xe1\x86\xa8";
const std::string kCompatibilityIdeographs = "\xef\xa4\x80\xef\xa4\x80", kUnified = "\xe8\xb1\x88\xe8\xb1\x88";
const std::string kTaiLueTea = "\xe1\xa6\xb0tea", kVedicTea = "tea\xe1\xb3\xb2";  // U+19B0, U+1CF2
const std::string kSigma = "\xcf\x83\xcf\x83", kFinalSigma = "\xcf\x83\xcf\x82", kCapitalSigma = "\xce\xa3\xce\xa3";

// Eight copies of a word pass, and later copies are dropped, counted across the whole question.
// Traces: 5 tea, milk, 5 tea, milk keeps the first 3 of the second run, as 5 + 3 makes 8, and
// keeps both milks. 4 and plus 6 AND keeps the 4 and and 4 AND, quoted. The 3 + 3 + 3 diacritic
// spellings lose one from the last run. With 4 + 4 + 4 sigma spellings, the whole last run goes.
// -tea and tea_ each count as tea, so the ninth copy, plain tea, goes.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtsWordBound,
    testing::Values(
        BoundCase{"EightCopiesStayAsTheyAre", copies("tea", 8), copies("tea", 8)},
        BoundCase{"LaterCopiesAreLeftOut", copies("tea", 3000), copies("tea", 8)},
        BoundCase{"OtherWordsKeepTheirPlaces",
                  copies("tea", 5) + std::vector<std::string>{"milk"} + copies("tea", 5) + std::vector<std::string>{"milk"},
                  copies("tea", 5) + std::vector<std::string>{"milk"} + copies("tea", 3) + std::vector<std::string>{"milk"}},
        BoundCase{"LetterCaseIsOneWord", {"Tea", "TEA", "tea", "tEa", "Tea", "TEA", "tea", "tEa", "TeA", "tea"},
                  {"Tea", "TEA", "tea", "tEa", "Tea", "TEA", "tea", "tEa"}},
        BoundCase{"OperatorWordsAreTheirLowerCaseWord", copies("and", 4) + copies("AND", 6),
                  copies("and", 4) + copies("\"AND\"", 4)},
        BoundCase{"LatinDiacriticIsOneWord", copies(kEAcute, 3) + copies("cafe", 3) + copies(kEAcuteUpper, 3),
                  copies(kEAcute, 3) + copies("cafe", 3) + copies(kEAcuteUpper, 2)},
        BoundCase{"ALetterWithTwoDiacriticsStaysItself", copies(kUWithTwoMarks + "x", 8) + copies("ux", 8),
                  copies(kUWithTwoMarks + "x", 8) + copies("ux", 8)},
        BoundCase{"OtherScriptsKeepTheirMarks", copies(kCyrillicShortI, 8) + copies(kCyrillicI, 8),
                  copies(kCyrillicShortI, 8) + copies(kCyrillicI, 8)},
        BoundCase{"FinalSigmaIsSigma", copies(kSigma, 4) + copies(kFinalSigma, 4) + copies(kCapitalSigma, 4),
                  copies(kSigma, 4) + copies(kFinalSigma, 4)},
        BoundCase{"UnderscoreAndHyphenJoinTheSameParts",
                  copies("tea_time", 3) + copies("Tea-Time", 3) + copies("tea--time", 3) + copies("teatime", 2),
                  copies("tea_time", 3) + copies("\"Tea-Time\"", 3) + copies("\"tea--time\"", 2) + copies("teatime", 2)},
        BoundCase{"LeadingAndTrailingSeparatorsAddNoPart", copies("-tea", 4) + copies("tea_", 4) + copies("tea", 1),
                  copies("\"-tea\"", 4) + copies("tea_", 4)},
        BoundCase{"TermsWithoutAnyPartAreOneWord", copies("--", 5) + copies("__", 5),
                  copies("\"--\"", 5) + copies("__", 3)},
        // The index stems both to "meet".
        BoundCase{"StemsAreOneWord", copies("meeting", 5) + copies("meetings", 5),
                  copies("meeting", 5) + copies("meetings", 3)},
        // Full case folding would make these one word with the one before; the index does not.
        BoundCase{"SharpSIsNotDoubleS", copies("strasse", 8) + copies("stra\xc3\x9f" "e", 2),
                  copies("strasse", 8) + copies("stra\xc3\x9f" "e", 2)},
        BoundCase{"LigatureIsNotItsLetters", copies("file", 8) + copies("\xef\xac\x81le", 2),
                  copies("file", 8) + copies("\xef\xac\x81le", 2)},
        BoundCase{"HangulSyllableIsNotItsJamo", copies(kHangulSyllables, 8) + copies(kHangulJamo, 2),
                  copies(kHangulSyllables, 8) + copies(kHangulJamo, 2)},
        BoundCase{"CompatibilityIdeographIsNotItsUnified", copies(kCompatibilityIdeographs, 8) + copies(kUnified, 2),
                  copies(kCompatibilityIdeographs, 8) + copies(kUnified, 2)},
        // Letters that the sanitiser keeps and the index's tokenizer splits at: all three read "tea".
        BoundCase{"IndexSeparatorsSplitTerms", copies("tea", 7) + std::vector<std::string>{kTaiLueTea, kVedicTea, "tea"},
                  copies("tea", 7) + std::vector<std::string>{kTaiLueTea}},
        BoundCase{"DigitsAndOtherScripts", copies("2024", 9) + copies("\xe6\x9d\xb1\xe4\xba\xac", 9),
                  copies("2024", 8) + copies("\xe6\x9d\xb1\xe4\xba\xac", 8)}),
    CaseName());

namespace {

// The first `n` letter-case spellings of `word`: the i-th has the letters of i's set bits upper-case.
std::vector<std::string> case_variants(const std::string& word, std::size_t n) {
  // Bit b of i upper-cases letter b, which must be a lower-case ASCII letter. "photographers" has
  // 13 letters, allowing 8192 spellings, so all 2000 differ.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string v = word;
    for (std::size_t b = 0; b < v.size(); ++b)
      if ((i >> b) & 1) v[b] = static_cast<char>(v[b] - 'a' + 'A');
    out.push_back(v);
  }
  return out;
}

}  // namespace

// When the index's tokenizer cannot be known (a host's own, a declaration that does not read).
class FtsWordBoundWithoutTheIndexTokenizer : public testing::TestWithParam<BoundCase> {};

TEST_P(FtsWordBoundWithoutTheIndexTokenizer, FoldsLetterCaseAndDiacritics) {
  auto unknown = []() -> const korvel::store::FtsTokenizer* { return nullptr; };
  EXPECT_EQ(korvel::store::fts_match_expression(ors(GetParam().sanitized), unknown), ors(GetParam().kept));
}

// Traces: without a tokenizer, the two-diacritic spelling and its plain letters fold together, so
// only the first 8 of the 16 stay, unlike with the index's tokenizer. Stems are not joined, so
// meeting and meetings keep 8 each. 9 tea and 2 TEA are one word, which keeps the first 8 and
// milk.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtsWordBoundWithoutTheIndexTokenizer,
    testing::Values(
        // Each spelling once: without folding, all 2,000 would go to FTS5, a cost quadratic in them.
        BoundCase{"TwoThousandLetterCaseSpellings", case_variants("photographers", 2000),
                  case_variants("photographers", 8)},
        BoundCase{"Diacritics", copies(kEAcute, 3) + copies("cafe", 3) + copies(kEAcuteUpper, 3),
                  copies(kEAcute, 3) + copies("cafe", 3) + copies(kEAcuteUpper, 2)},
        BoundCase{"ALetterWithTwoDiacritics", copies(kUWithTwoMarks + "x", 8) + copies("ux", 8),
                  copies(kUWithTwoMarks + "x", 8)},
        BoundCase{"StemsStayApart", copies("meeting", 8) + copies("meetings", 8),
                  copies("meeting", 8) + copies("meetings", 8)},
        BoundCase{"OtherWordsKeepTheirPlaces", copies("tea", 9) + std::vector<std::string>{"milk"} + copies("TEA", 2),
                  copies("tea", 8) + std::vector<std::string>{"milk"}}),
    CaseName());

namespace {

// The terms of an expression in their order, and the deepest nesting of its parentheses.
std::pair<std::vector<std::string>, int> terms_and_depth(const std::string& expression) {
  // Splits at spaces and parentheses and drops OR, so it suits only terms without those
  // characters, like the w-words below.
  std::vector<std::string> terms;
  int depth = 0, deepest = 0;
  std::string word;
  auto flush = [&] {
    if (!word.empty() && word != "OR") terms.push_back(word);
    word.clear();
  };
  for (char c : expression) {
    if (c == '(') deepest = std::max(deepest, ++depth);
    else if (c == ')') --depth;
    if (c == '(' || c == ')' || c == ' ') flush();
    else word += c;
  }
  flush();
  EXPECT_EQ(depth, 0) << "unbalanced parentheses";
  return {terms, deepest};
}

}  // namespace

TEST(FtsMatchExpression, LongDisjunctionsAreGroupedInTheirOrder) {
  struct Case {
    std::size_t terms;
    int depth;
  };
  // Traces: 64 terms stay flat, 65 up to 64 * 64 need one level, 64 * 64 + 1 needs two, and 300000
  // exceeds 64 cubed, 262144, so it needs three.
  for (Case c : {Case{1, 0}, Case{64, 0}, Case{65, 1}, Case{64 * 64, 1}, Case{64 * 64 + 1, 2}, Case{300000, 3}}) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < c.terms; ++i) words.push_back("w" + std::to_string(i));
    const std::string expression = episodes_expression(ors(words));
    auto [terms, depth] = terms_and_depth(expression);
    // The terms must come out in their order, none lost or repeated by the grouping.
    EXPECT_EQ(terms, words) << c.terms << " terms";
    EXPECT_EQ(depth, c.depth) << c.terms << " terms";
  }
  // 60 w and 10 x leave 16 terms, few enough to need no parentheses at all.
  EXPECT_EQ(episodes_expression(ors(copies("w", 60) + copies("x", 10))),
            ors(copies("w", 8) + copies("x", 8)));  // counted after the bound
}

// A host's sanitiser may space its terms otherwise: runs of the white space that FTS5's query
// syntax skips (space, tab, CR, LF) between the words, and around them. Such a text is read only
// when each term is a plain word; anything else FTS5 reads as syntax of its own is handed on.
class FtsMatchExpressionSpacing : public testing::TestWithParam<MatchCase> {};

TEST_P(FtsMatchExpressionSpacing, ReadsTheTermsWhateverWhiteSpaceJoinsThem) {
  EXPECT_EQ(episodes_expression(GetParam().sanitized), GetParam().expression);
}

// Traces: runs of spaces, tabs and line breaks between plain terms collapse to single spaces
// around OR. Text holding AND, NOT, NEAR, a term OR, parentheses, quotes, a prefix star, a column
// filter, a trailing OR or only spaces comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtsMatchExpressionSpacing,
    testing::Values(MatchCase{"RunsOfSpaces", "a  OR   b", "a OR b"},
                    MatchCase{"LeadingAndTrailingSpaces", "  a OR b  ", "a OR b"},
                    MatchCase{"TabsAndLineBreaks", "a\tOR\r\nb\n", "a OR b"},
                    MatchCase{"HyphenatedTermQuoted", "draw  OR  self-portrait", "draw OR \"self-portrait\""},
                    MatchCase{"OneTerm", " tea ", "tea"},
                    // Not a disjunction of plain words: handed on as it is.
                    MatchCase{"And", "a  AND b", "a  AND b"}, MatchCase{"Not", "a OR  NOT", "a OR  NOT"},
                    MatchCase{"Near", " NEAR OR b", " NEAR OR b"},
                    MatchCase{"TermOr", "a  OR OR OR b", "a  OR OR OR b"},
                    MatchCase{"Parentheses", "(a  OR b)", "(a  OR b)"},
                    MatchCase{"Quotes", " \"a\" OR b", " \"a\" OR b"},
                    MatchCase{"Prefix", "a  OR b*", "a  OR b*"}, MatchCase{"Column", "a  OR c:b", "a  OR c:b"},
                    MatchCase{"TrailingOr", "a OR b OR ", "a OR b OR "}, MatchCase{"OnlySpaces", "  ", "  "},
                    // FTS5 reads a form feed as part of a word.
                    MatchCase{"FormFeed", "a\fOR b", "a\fOR b"}),
    CaseName());

// 3000 tea, 200 distinct words and end leave 8 + 200 + 1 = 209 terms, above 64, so one level of
// parentheses is used, whichever join is used.
TEST(FtsMatchExpressionSpacing, KeepsTheBoundAndTheGroups) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < 200; ++i) words.push_back("w" + std::to_string(i));
  for (const char* join : {"  OR  ", "\tOR\n", " OR\r\n"}) {
    std::string spaced = "  ";
    // Every word is followed by the join, and end by a space, so the text starts and ends with
    // white space.
    for (const std::string& w : copies("tea", 3000) + words) spaced += w + join;
    spaced += "end ";
    auto [terms, depth] = terms_and_depth(episodes_expression(spaced));
    EXPECT_EQ(terms, copies("tea", 8) + words + std::vector<std::string>{"end"}) << join;
    EXPECT_EQ(depth, 1) << join;
  }
}

namespace {

// "w0 w1 w2 ...": a question of `n` distinct words.
std::string distinct_words(std::size_t n) {
  // Each word is followed by a space; the sanitiser is left to join them with OR.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "w" + std::to_string(i) + " ";
  return out;
}

}  // namespace

// Preparing a question of very many words takes seconds: it asks the interrupt check as it goes,
// ends with the response's error, or goes on when there is none; a short question never asks.
TEST(FtsQuestionPreparation, AsksTheInterruptCheck) {
  using korvel::store::testing::StoppingCheck;
  using korvel::store::testing::Stopped;
  // 100000 distinct words make the preparation long enough for the check to be asked.
  const std::string question = distinct_words(100000);
  const std::string sanitized = korvel::store::fts_sanitize(question);
  auto tokenizer = [] { return korvel::store::FtsTokenizer::find({"porter", "unicode61"}); };
  {
    // The sanitiser ends with the check's error after a single response.
    StoppingCheck check(1);
    EXPECT_THROW(korvel::store::fts_sanitize(question, &check), Stopped);
    EXPECT_EQ(check.responses, 1);
  }
  // Whatever count the check is given, the match expression ends after one response, with that
  // error.
  for (int stop_at : {1, 2, 5}) {
    StoppingCheck check(stop_at);
    EXPECT_THROW(korvel::store::fts_match_expression(sanitized, tokenizer, &check), Stopped) << stop_at;
    EXPECT_EQ(check.responses, 1) << stop_at;
  }
  {
    // A check that lets the work go on must leave the expression exactly as an unchecked call
    // builds it.
    StoppingCheck go_on(1, {}, true);
    EXPECT_EQ(korvel::store::fts_match_expression(sanitized, tokenizer, &go_on),
              korvel::store::fts_match_expression(sanitized, tokenizer));
    EXPECT_EQ(go_on.responses, 1);
  }
  {
    // With an hour's allowance, neither step gets to ask the check at all.
    StoppingCheck patient(1, std::chrono::hours(1));
    korvel::store::fts_sanitize(question, &patient);
    korvel::store::fts_match_expression(sanitized, tokenizer, &patient);
    EXPECT_EQ(patient.asks, 0);
  }
}

// For stop counts 1 and 3, the search ends during preparation, and no MATCH statement reaches the
// fake database.
TEST(FtsSearchEpisodesStatements, AQuestionStoppedWhileItIsPreparedRunsNoStatement) {
  const std::string question = distinct_words(100000);
  for (int stop_at : {1, 3}) {
    korvel::store::testing::FakeDatabase db;
    korvel::store::testing::StoppingCheck check(stop_at);
    EXPECT_THROW(korvel::store::fts_search_episodes(db, question, std::int64_t{10}, "", &check),
                 korvel::store::testing::Stopped)
        << stop_at;
    EXPECT_EQ(std::ranges::count_if(db.statements, [](const std::string& s) { return s.find("MATCH") != s.npos; }),
              0)
        << stop_at;
  }
}

class FtsSearchEpisodes : public testing::Test {
 protected:
  void SetUp() override {
    conn = korvel::store::connect(":memory:");
    // Four episodes with distinct cell indexes, so none collides with another; their ids are kept
    // in insertion order.
    for (const char* content : {"she drew a self portrait", "salt AND pepper near the door",
                                "a well known place", "nothing to see"}) {
      korvel::store::EpisodeInput ep;
      ep.title = std::string("t");
      ep.content = std::string(content);
      ep.subject = std::string("ana");
      ep.session_id = std::string("s");
      ep.session_date = std::string("2024-01-01");
      ep.created_at = std::string("2024-01-01T00:00:00Z");
      ep.content_hash = std::string(content);
      ep.cell_idx = static_cast<std::int64_t>(ids.size());
      ids.push_back(*korvel::store::upsert_episode(*conn, ep));
    }
    conn->commit();
  }
  std::vector<std::int64_t> hit_ids(const char* query) {
    std::vector<std::int64_t> out;
    // Limit 10 and an empty owner; only the ids are kept, in the order the search gives them.
    for (auto [id, score] : korvel::store::fts_search_episodes(*conn, query, std::int64_t{10}, ""))
      out.push_back(id);
    return out;
  }
  std::shared_ptr<korvel::store::Connection> conn;
  std::vector<std::int64_t> ids;
};

TEST_F(FtsSearchEpisodes, HyphenatedWordsAreSearchedAsPhrases) {
  // Only the first episode holds self followed by portrait, the phrase that the question's
  // hyphenated term becomes.
  EXPECT_EQ(hit_ids("When did Caroline draw a self-portrait?"), std::vector<std::int64_t>{ids[0]});
  EXPECT_EQ(hit_ids("well-known"), std::vector<std::int64_t>{ids[2]});
  EXPECT_EQ(hit_ids("portrait-self"), std::vector<std::int64_t>{});  // a phrase keeps its order
  EXPECT_EQ(hit_ids("--"), std::vector<std::int64_t>{});
}

TEST_F(FtsSearchEpisodes, UpperCaseOperatorWordsArePlainWords) {
  // AND is searched as a plain word and found in the second episode, and NEAR finds the lower-case
  // near there. No episode holds not or or as a word.
  EXPECT_EQ(hit_ids("salt AND pepper"), std::vector<std::int64_t>{ids[1]});
  EXPECT_EQ(hit_ids("NEAR"), std::vector<std::int64_t>{ids[1]});
  EXPECT_EQ(hit_ids("NOT OR"), std::vector<std::int64_t>{});
}

TEST_F(FtsSearchEpisodes, CountsWordsAsItsIndexIsDeclared) {
  // Without the Porter stemmer "see" is a word of its own, not a ninth copy of "seeing".
  conn->execute_script(
      "DROP TABLE episodes_fts;"
      "CREATE VIRTUAL TABLE episodes_fts USING fts5(title, content, subject, content='episodes', "
      "content_rowid='id', tokenize='unicode61');"
      "INSERT INTO episodes_fts(episodes_fts) VALUES ('rebuild');");
  std::string question;
  for (int i = 0; i < 8; ++i) question += "seeing ";
  // Under unicode61, see passes the bound and finds the fourth episode, whose content holds it.
  // The rebuild refills the new external-content index from episodes.
  EXPECT_EQ(hit_ids((question + "see").c_str()), std::vector<std::int64_t>{ids[3]});
}

// Eight terms cannot exceed the bound of eight copies, so sqlite_master is not read; a ninth term
// reads it once.
TEST(FtsSearchEpisodesStatements, ReadTheIndexDeclarationOnlyForAQuestionOfMoreThanEightTerms) {
  for (auto [question, reads] : {std::pair{"one two three four five six seven eight", 0},
                                 std::pair{"one two three four five six seven eight nine", 1}}) {
    korvel::store::testing::FakeDatabase db;
    korvel::store::fts_search_episodes(db, question, std::int64_t{10}, "");
    EXPECT_EQ(std::ranges::count_if(db.statements,
                                    [](const std::string& s) { return s.find("sqlite_master") != s.npos; }),
              reads)
        << question;
  }
}

TEST_F(FtsSearchEpisodes, AnInterruptCheckStopsTheSearchWithItsErrorNotWithoutHits) {
  // Enough matching rows for the statement to run thousands of steps.
  conn->execute(
      "INSERT INTO episodes (title, content, subject, session_id, session_date, created_at, cell_idx) "
      "SELECT 't', 'portrait number ' || x, 'ana', 's', 'd', 'c', x FROM (WITH RECURSIVE c(x) AS "
      "(SELECT 10 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) SELECT x FROM c)",
      {});
  conn->commit();
  // Without an owner and with owner ana alike, the stopping check ends the search with its error
  // rather than with an empty result, and a check that never stops gets the full limit of 10.
  for (const char* owner : {"", "ana"}) {
    korvel::store::testing::StoppingCheck check(1);
    EXPECT_THROW(korvel::store::fts_search_episodes(*conn, "portrait", std::int64_t{10}, owner, &check),
                 korvel::store::testing::Stopped)
        << owner;
    korvel::store::testing::StoppingCheck never(korvel::store::testing::StoppingCheck::kNever);
    EXPECT_EQ(korvel::store::fts_search_episodes(*conn, "portrait", std::int64_t{10}, owner, &never).size(), 10u);
  }
}
