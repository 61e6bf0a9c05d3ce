#include "json/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvel::json {
namespace {

struct FloatCase {
  double value;
  const char* repr;
};

class FloatRepr : public ::testing::TestWithParam<FloatCase> {};

// The host's repr(float).
TEST_P(FloatRepr, MatchesTheHost) { EXPECT_EQ(float_repr(GetParam().value), GetParam().repr); }

INSTANTIATE_TEST_SUITE_P(
    Table, FloatRepr,
    ::testing::Values(FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{1.0, "1.0"},
                      FloatCase{0.1, "0.1"}, FloatCase{1e16, "1e+16"}, FloatCase{1e15, "1000000000000000.0"},
                      FloatCase{1234567890123456.0, "1234567890123456.0"},
                      FloatCase{1e-5, "1e-05"}, FloatCase{0.0001, "0.0001"}, FloatCase{1e22, "1e+22"},
                      FloatCase{123456789012345678.0, "1.2345678901234568e+17"},
                      FloatCase{-2.5e-300, "-2.5e-300"}, FloatCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                      FloatCase{5e-324, "5e-324"}, FloatCase{12.5, "12.5"}, FloatCase{100.0, "100.0"}));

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
