/*
 * Checks the JSON writer against the host's output. float_repr must spell doubles the way the
 * host's repr(float) does. A JsonWriter call sequence must reproduce dumps-style text, with ", "
 * and ": " separators, non-ASCII bytes left raw, and NaN and the infinities written bare.
 */
#include "json/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../case_name.hpp"

namespace korvel::json {
namespace {

struct FloatCase {
  const char* name;
  double value;
  const char* repr;
};

class FloatRepr : public ::testing::TestWithParam<FloatCase> {};

// The host's repr(float).
TEST_P(FloatRepr, MatchesTheHost) { EXPECT_EQ(float_repr(GetParam().value), GetParam().repr); }

// Positional form holds from 1e-4 up to 1e15, while 1e16 and 1e-5 switch to exponents, which carry
// a sign and at least two digits; integral values keep a trailing ".0", and 17 significant digits
// are the most ever printed.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatRepr,
    ::testing::Values(FloatCase{"zero", 0.0, "0.0"}, FloatCase{"negative_zero", -0.0, "-0.0"},
                      FloatCase{"one", 1.0, "1.0"}, FloatCase{"one_tenth", 0.1, "0.1"},
                      FloatCase{"ten_to_the_16_exponent", 1e16, "1e+16"},
                      FloatCase{"ten_to_the_15_positional", 1e15, "1000000000000000.0"},
                      FloatCase{"sixteen_digits_positional", 1234567890123456.0, "1234567890123456.0"},
                      FloatCase{"ten_to_the_minus_5_exponent", 1e-5, "1e-05"},
                      FloatCase{"ten_to_the_minus_4_positional", 0.0001, "0.0001"},
                      FloatCase{"ten_to_the_22", 1e22, "1e+22"},
                      FloatCase{"rounded_to_17_digits", 123456789012345678.0, "1.2345678901234568e+17"},
                      FloatCase{"negative_tiny", -2.5e-300, "-2.5e-300"},
                      FloatCase{"largest_double", 1.7976931348623157e308, "1.7976931348623157e+308"},
                      FloatCase{"smallest_subnormal", 5e-324, "5e-324"}, FloatCase{"fraction", 12.5, "12.5"},
                      FloatCase{"integral_value", 100.0, "100.0"}),
    CaseName());

TEST(JsonWriter, WritesLikeDumpsWithoutAsciiEscaping) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.integer(1);
  w.number(1.5);
  w.number(std::numeric_limits<double>::quiet_NaN());
  w.number(std::numeric_limits<double>::infinity());
  w.number(-std::numeric_limits<double>::infinity());
  // The digit string is written as given, so integers wider than 64 bits pass through unchanged.
  w.integer_digits("123456789012345678901234567890");
  w.end_array();
  w.key("s");
  w.string(std::string_view("\"\\/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9 \xE2\x80\xA8\0", 19));
  w.key("e");
  w.begin_object();
  w.end_object();
  w.key("l");
  w.begin_array();
  w.end_array();
  w.key("n");
  w.null();
  w.key("t");
  w.boolean(true);
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"a\": [1, 1.5, NaN, Infinity, -Infinity, 123456789012345678901234567890], "
            "\"s\": \"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9 \xE2\x80\xA8\\u0000\", "
            "\"e\": {}, \"l\": [], \"n\": null, \"t\": true}");
}

}  // namespace
}  // namespace korvel::json
