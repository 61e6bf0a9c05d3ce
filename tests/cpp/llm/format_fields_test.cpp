#include "llm/format_fields.hpp"

#include <gtest/gtest.h>

namespace korvel::llm {
namespace {

struct FieldsCase {
  const char* tmpl;
  std::vector<std::string> names;
  friend void PrintTo(const FieldsCase& c, std::ostream* os) { *os << '"' << c.tmpl << '"'; }
};

class FormatFieldNames : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(FormatFieldNames, MatchTheHostGrammar) {
  EXPECT_EQ(format_field_names(GetParam().tmpl), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatFieldNames,
    ::testing::Values(FieldsCase{"", {}}, FieldsCase{"plain", {}}, FieldsCase{"{{x}}", {}},
                      FieldsCase{"}}{{", {}}, FieldsCase{"{}", {""}}, FieldsCase{"{0}{1}", {"0", "1"}},
                      FieldsCase{"{a!r:>{w}}", {"a"}}, FieldsCase{"{a:{b}{c}}", {"a"}},
                      FieldsCase{"{a[}]}", {"a[}]"}}, FieldsCase{"{a[0].b}", {"a[0].b"}},
                      FieldsCase{"{ a }", {" a "}}, FieldsCase{"{!r}", {""}}, FieldsCase{"{a!x}", {"a"}},
                      FieldsCase{"{a:}", {"a"}}, FieldsCase{"\xe5\x90\x8d{\xe5\x90\x8d}", {"\xe5\x90\x8d"}}));

struct ErrorCase {
  const char* tmpl;
  const char* message;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << c.tmpl << '"'; }
};

class FormatFieldErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FormatFieldErrors, RaiseTheHostMessage) {
  try {
    format_field_names(GetParam().tmpl);
    FAIL() << "no error for " << GetParam().tmpl;
  } catch (const FormatStringError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatFieldErrors,
    ::testing::Values(ErrorCase{"{", "Single '{' encountered in format string"},
                      ErrorCase{"}", "Single '}' encountered in format string"},
                      ErrorCase{"a}b", "Single '}' encountered in format string"},
                      ErrorCase{"{a", "expected '}' before end of string"},
                      ErrorCase{"{[}", "expected '}' before end of string"},
                      ErrorCase{"{a{b}", "unexpected '{' in field name"},
                      ErrorCase{"{a!", "end of string while looking for conversion specifier"},
                      ErrorCase{"{a!}", "unmatched '{' in format spec"},
                      ErrorCase{"{a!rr}", "expected ':' after conversion specifier"},
                      ErrorCase{"{a:{b}", "unmatched '{' in format spec"}));

TEST(PlaceholderRoots, CutAtDotThenBracket) {
  EXPECT_EQ(placeholder_roots("{name} {name.title} {items[0]} {a[0].b} {0} {} {{x}}"),
            (std::set<std::string>{"0", "a", "items", "name"}));
  EXPECT_EQ(placeholder_roots("{a.b[c]} {.x}"), (std::set<std::string>{"", "a"}));
  EXPECT_TRUE(placeholder_roots("").empty());
}

}  // namespace
}  // namespace korvel::llm
