#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "store/sqlite_store.hpp"

struct SanitizeCase {
  const char* text;
  const char* query;
};

class FtsSanitize : public testing::TestWithParam<SanitizeCase> {};

TEST_P(FtsSanitize, KeepsLettersDigitsUnderscoreAndHyphen) {
  EXPECT_EQ(korvel::store::fts_sanitize(GetParam().text), GetParam().query);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtsSanitize,
    testing::Values(SanitizeCase{"What's the plan for 2024?", "Whats OR the OR plan OR for OR 2024"},
                    SanitizeCase{"", ""}, SanitizeCase{"   ", ""}, SanitizeCase{"a b ! ?", ""},
                    SanitizeCase{"#1 ok", "ok"}, SanitizeCase{"snake_case", "snake_case"},
                    SanitizeCase{"well-known", "well-known"},
                    SanitizeCase{"\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xa7", "\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xa7"},
                    SanitizeCase{"x\xc2\xb2 \xc2\xbd", "x\xc2\xb2"},          // superscript two is numeric
                    SanitizeCase{"ab\xe3\x80\x80" "cd", "ab OR cd"},          // ideographic space splits
                    SanitizeCase{"ab\xc2\xa0" "cd\x1f" "ef", "ab OR cd OR ef"},  // NBSP, unit separator
                    SanitizeCase{"caf\xc3\xa9!", "caf\xc3\xa9"}, SanitizeCase{"Dup dup", "Dup OR dup"}));

struct MatchCase {
  const char* sanitized;
  const char* expression;
};

class FtsMatchExpression : public testing::TestWithParam<MatchCase> {};

TEST_P(FtsMatchExpression, QuotesOnlyTermsThatFts5WouldReadAsSyntax) {
  EXPECT_EQ(korvel::store::fts_match_expression(GetParam().sanitized), GetParam().expression);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtsMatchExpression,
    testing::Values(MatchCase{"", ""}, MatchCase{"plan OR for OR 2024", "plan OR for OR 2024"},
                    MatchCase{"self-portrait", "\"self-portrait\""},
                    MatchCase{"draw OR self-portrait", "draw OR \"self-portrait\""},
                    MatchCase{"AND OR OR OR NOT OR NEAR", "\"AND\" OR \"OR\" OR \"NOT\" OR \"NEAR\""},
                    MatchCase{"OR", "\"OR\""},
                    MatchCase{"and OR or OR Not OR near", "and OR or OR Not OR near"},  // only upper case is syntax
                    MatchCase{"--", "\"--\""}, MatchCase{"snake_case", "snake_case"},
                    MatchCase{"\xe6\x9d\xb1\xe4\xba\xac-\xe9\x83\xbd", "\"\xe6\x9d\xb1\xe4\xba\xac-\xe9\x83\xbd\""},
                    // Not the sanitised shape: handed on as it is.
                    MatchCase{"a AND b", "a AND b"}, MatchCase{"a  OR b", "a  OR b"},
                    MatchCase{"\"x-y\" OR z", "\"\"\"x-y\"\"\" OR z"}));

class FtsSearchEpisodes : public testing::Test {
 protected:
  void SetUp() override {
    conn = korvel::store::connect(":memory:");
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
    for (auto [id, score] : korvel::store::fts_search_episodes(*conn, query, std::int64_t{10}, ""))
      out.push_back(id);
    return out;
  }
  std::shared_ptr<korvel::store::Connection> conn;
  std::vector<std::int64_t> ids;
};

TEST_F(FtsSearchEpisodes, HyphenatedWordsAreSearchedAsPhrases) {
  EXPECT_EQ(hit_ids("When did Caroline draw a self-portrait?"), std::vector<std::int64_t>{ids[0]});
  EXPECT_EQ(hit_ids("well-known"), std::vector<std::int64_t>{ids[2]});
  EXPECT_EQ(hit_ids("portrait-self"), std::vector<std::int64_t>{});  // a phrase keeps its order
  EXPECT_EQ(hit_ids("--"), std::vector<std::int64_t>{});
}

TEST_F(FtsSearchEpisodes, UpperCaseOperatorWordsArePlainWords) {
  EXPECT_EQ(hit_ids("salt AND pepper"), std::vector<std::int64_t>{ids[1]});
  EXPECT_EQ(hit_ids("NEAR"), std::vector<std::int64_t>{ids[1]});
  EXPECT_EQ(hit_ids("NOT OR"), std::vector<std::int64_t>{});
}
