#include <gtest/gtest.h>

#include <string>

#include "conversation/session_date.hpp"

namespace conv = korvel::conversation;

struct DateCase {
  std::string text;
  std::int64_t ms;
};

class EpochMs : public testing::TestWithParam<DateCase> {};

TEST_P(EpochMs, ReadsAsUtc) { EXPECT_EQ(conv::epoch_ms(GetParam().text), GetParam().ms) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Formats, EpochMs,
    testing::Values(
        // the three formats, a "T" for the blank, anything past 19 characters dropped
        DateCase{"2024-03-05", 1709596800000}, DateCase{"2024-03-05T10:20:30Z", 1709634030000},
        DateCase{"2024-03-05 10:20", 1709634000000}, DateCase{"2024-03-05T10:20", 1709634000000},
        DateCase{"2024-03-05 10:20:30.250+02:00", 1709634030000}, DateCase{"  2024-03-05\n", 1709596800000},
        // one-digit fields, a run of white space for the blank, a blank before a one-digit day
        DateCase{"2024-3-5 7:5:9", 1709622309000}, DateCase{"2024-03-05 \t 10:20", 1709634000000},
        DateCase{"2024-03- 5", 1709596800000},
        // before 1970, and the epoch itself
        DateCase{"1969-12-31 23:59:59", -1000}, DateCase{"1970-01-01", 0}, DateCase{"0001-01-01", -62135596800000},
        DateCase{"2024-02-29", 1709164800000},
        // Unicode decimal digits count as digits (fullwidth and Arabic-Indic)
        DateCase{"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94-03-05", 1709596800000},
        DateCase{"2024-03-1\xD9\xA5", 1710460800000}, DateCase{"2024-03-0\xD9\xA5", 0},
        // no fitting format: no date
        DateCase{"", 0}, DateCase{"05/03/2024", 0}, DateCase{"2024-03-05T10", 0}, DateCase{"2024-03-05 (Tue)", 0},
        DateCase{"2023-02-29", 0}, DateCase{"2024-13-01", 0}, DateCase{"2024-00-10", 0}, DateCase{"2024-04-31", 0},
        DateCase{"2024-03-05 24:00", 0}, DateCase{"2024-03-05 10:60", 0}, DateCase{"2024-03-05 10:20:60", 0},
        DateCase{"0000-01-01", 0}, DateCase{"24-03-05", 0}, DateCase{"2024-003-05", 0}, DateCase{"2024-03-05t10:20", 0},
        DateCase{"2024-03-05         x", 0}));
