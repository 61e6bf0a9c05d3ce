/*
 * Checks epoch_ms, which reads a session date string as UTC and returns milliseconds since the
 * epoch, or 0 when the string fits no accepted format. The cases cover the date, minute and second
 * forms, loose spacing, one-digit fields, Unicode digits, and fields out of range.
 */
#include <gtest/gtest.h>

#include <string>

#include "../case_name.hpp"
#include "conversation/session_date.hpp"

namespace conv = korvel::conversation;

struct DateCase {
  const char* name;
  std::string text;
  std::int64_t ms;
};

class EpochMs : public testing::TestWithParam<DateCase> {};

TEST_P(EpochMs, ReadsAsUtc) { EXPECT_EQ(conv::epoch_ms(GetParam().text), GetParam().ms) << GetParam().text; }

// Worked numbers: 2024-03-05 is 1709596800000; 10:20:30 adds 37230000 (10 h, 20 min and 30 s);
// 7:5:9 adds 25509000; and 2024-02-29 is 432000000 ms, five days, earlier.
INSTANTIATE_TEST_SUITE_P(
    Formats, EpochMs,
    testing::Values(
        // the three formats, a "T" for the blank, anything past 19 characters dropped
        DateCase{"date_only", "2024-03-05", 1709596800000},
        DateCase{"t_and_seconds_z_dropped", "2024-03-05T10:20:30Z", 1709634030000},
        DateCase{"minutes", "2024-03-05 10:20", 1709634000000},
        DateCase{"t_for_the_blank", "2024-03-05T10:20", 1709634000000},
        DateCase{"past_19_characters_dropped", "2024-03-05 10:20:30.250+02:00", 1709634030000},
        DateCase{"blanks_around", "  2024-03-05\n", 1709596800000},
        // one-digit fields, a run of white space for the blank, a blank before a one-digit day
        DateCase{"one_digit_fields", "2024-3-5 7:5:9", 1709622309000},
        DateCase{"run_of_blanks", "2024-03-05 \t 10:20", 1709634000000},
        DateCase{"blank_before_one_digit_day", "2024-03- 5", 1709596800000},
        // before 1970, and the epoch itself
        DateCase{"before_1970", "1969-12-31 23:59:59", -1000},
        DateCase{"epoch", "1970-01-01", 0},
        DateCase{"year_one", "0001-01-01", -62135596800000},
        DateCase{"leap_day", "2024-02-29", 1709164800000},
        // Unicode decimal digits count as digits (fullwidth and Arabic-Indic)
        DateCase{"fullwidth_digits", "\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94-03-05", 1709596800000},
        DateCase{"arabic_indic_digit", "2024-03-1\xD9\xA5", 1710460800000},
        DateCase{"zero_then_arabic_indic_digit", "2024-03-0\xD9\xA5", 0},
        // no fitting format: no date
        DateCase{"empty", "", 0},
        DateCase{"day_first_with_slashes", "05/03/2024", 0},
        DateCase{"hour_alone", "2024-03-05T10", 0},
        DateCase{"trailing_weekday", "2024-03-05 (Tue)", 0},
        DateCase{"no_leap_day", "2023-02-29", 0},
        DateCase{"month_13", "2024-13-01", 0},
        DateCase{"month_zero", "2024-00-10", 0},
        DateCase{"april_31", "2024-04-31", 0},
        DateCase{"hour_24", "2024-03-05 24:00", 0},
        DateCase{"minute_60", "2024-03-05 10:60", 0},
        DateCase{"second_60", "2024-03-05 10:20:60", 0},
        DateCase{"year_zero", "0000-01-01", 0},
        DateCase{"two_digit_year", "24-03-05", 0},
        DateCase{"three_digit_month", "2024-003-05", 0},
        DateCase{"lower_case_t", "2024-03-05t10:20", 0},
        DateCase{"letter_after_blanks", "2024-03-05         x", 0}),
    CaseName());
