#include <gtest/gtest.h>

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
