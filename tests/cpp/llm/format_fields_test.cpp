/*
 * Checks format_field_names, which lists the field names of a Python-style format string in order
 * and throws FormatStringError with the host language's messages on malformed input. Also checks
 * placeholder_roots, which reduces those names to a set of root identifiers.
 */
#include "llm/format_fields.hpp"

#include <gtest/gtest.h>

#include "../case_name.hpp"

namespace korvel::llm {
namespace {

struct FieldsCase {
  const char* name;
  const char* tmpl;
  std::vector<std::string> names;
  friend void PrintTo(const FieldsCase& c, std::ostream* os) { *os << '"' << c.tmpl << '"'; }
};

class FormatFieldNames : public ::testing::TestWithParam<FieldsCase> {};

// A name runs to the first "!" or ":" outside brackets, with its blanks kept. "{}" and "{!r}" give
// an empty name, doubled braces are literal text, and fields nested in a format spec are not
// listed. Brackets shield a brace, so "{a[}]}" gives "a[}]".
TEST_P(FormatFieldNames, MatchTheHostGrammar) {
  EXPECT_EQ(format_field_names(GetParam().tmpl), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatFieldNames,
    ::testing::Values(FieldsCase{"EmptyTemplate", "", {}},
                      FieldsCase{"PlainText", "plain", {}},
                      FieldsCase{"DoubledBraces", "{{x}}", {}},
                      FieldsCase{"DoubledBracesOutOfOrder", "}}{{", {}},
                      FieldsCase{"AutoNumberedField", "{}", {""}},
                      FieldsCase{"NumberedFields", "{0}{1}", {"0", "1"}},
                      FieldsCase{"ConversionAndNestedSpec", "{a!r:>{w}}", {"a"}},
                      FieldsCase{"NestedFieldsInTheSpec", "{a:{b}{c}}", {"a"}},
                      FieldsCase{"BraceInsideBrackets", "{a[}]}", {"a[}]"}},
                      FieldsCase{"IndexAndAttribute", "{a[0].b}", {"a[0].b"}},
                      FieldsCase{"BlanksKept", "{ a }", {" a "}},
                      FieldsCase{"ConversionWithoutName", "{!r}", {""}},
                      FieldsCase{"UnknownConversion", "{a!x}", {"a"}},
                      FieldsCase{"EmptySpec", "{a:}", {"a"}},
                      FieldsCase{"NonAsciiName", "\xe5\x90\x8d{\xe5\x90\x8d}", {"\xe5\x90\x8d"}}),
    CaseName());

struct ErrorCase {
  const char* name;
  const char* tmpl;
  const char* message;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << c.tmpl << '"'; }
};

class FormatFieldErrors : public ::testing::TestWithParam<ErrorCase> {};

// FAIL inside the try reports a template that parsed without error.
TEST_P(FormatFieldErrors, RaiseTheHostMessage) {
  try {
    format_field_names(GetParam().tmpl);
    FAIL() << "no error for " << GetParam().tmpl;
  } catch (const FormatStringError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
}

// Each message is compared exactly. A lone "}" is an error even in plain text, and an unknown
// conversion letter is accepted (as in the table above), but a missing conversion letter or a
// two-letter one is not.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatFieldErrors,
    ::testing::Values(ErrorCase{"LoneOpeningBrace", "{", "Single '{' encountered in format string"},
                      ErrorCase{"LoneClosingBrace", "}", "Single '}' encountered in format string"},
                      ErrorCase{"ClosingBraceInText", "a}b", "Single '}' encountered in format string"},
                      ErrorCase{"UnclosedField", "{a", "expected '}' before end of string"},
                      ErrorCase{"UnclosedBracket", "{[}", "expected '}' before end of string"},
                      ErrorCase{"BraceInFieldName", "{a{b}", "unexpected '{' in field name"},
                      ErrorCase{"EndAfterConversionMark",
                                "{a!", "end of string while looking for conversion specifier"},
                      ErrorCase{"MissingConversion", "{a!}", "unmatched '{' in format spec"},
                      ErrorCase{"TwoLetterConversion", "{a!rr}", "expected ':' after conversion specifier"},
                      ErrorCase{"UnclosedSpec", "{a:{b}", "unmatched '{' in format spec"}),
    CaseName());

// A name is cut at its first "." and then at its first "[": "a[0].b" becomes "a[0]" and then "a",
// and "items[0]" becomes "items". The empty name of "{}" adds nothing, while "{.x}" adds the empty
// root, and repeats collapse in the set.
TEST(PlaceholderRoots, CutAtDotThenBracket) {
  EXPECT_EQ(placeholder_roots("{name} {name.title} {items[0]} {a[0].b} {0} {} {{x}}"),
            (std::set<std::string>{"0", "a", "items", "name"}));
  EXPECT_EQ(placeholder_roots("{a.b[c]} {.x}"), (std::set<std::string>{"", "a"}));
  EXPECT_TRUE(placeholder_roots("").empty());
}

}  // namespace
}  // namespace korvel::llm
