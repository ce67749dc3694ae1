#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "jx/core/DateTime.h"

using jx::core::DateTime;

namespace {

struct TextCase {
    const char* name;
    int64_t seconds;
    int64_t offset;  // seconds west of UTC
    const char* date;
    const char* time;
};

class DateTimeTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(DateTimeTextTest, LocalTexts) {
    const TextCase& c = GetParam();
    const DateTime t(c.seconds);
    EXPECT_EQ(t.dateText(c.offset).utf8(), c.date);
    EXPECT_EQ(t.timeText(c.offset).utf8(), c.time);
    // The combined text must be the two parts for the same offset, joined by one space.
    EXPECT_EQ(t.dateTimeText(c.offset).utf8(), std::string(c.date) + " " + c.time);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DateTimeTextTest,
    ::testing::Values(
        TextCase{"epoch", 0, 0, "1970-01-01", "00:00:00"},
        TextCase{"eight_hours_east", 0, -28800, "1970-01-01", "08:00:00"},  // eight hours east
        TextCase{"before_1970", 0, 3600, "1970-01-01", "00:00:00"},         // before 1970 reads as 1970
        TextCase{"leap_day_2000", 951782400, 0, "2000-02-29", "00:00:00"},  //
        TextCase{"leap_day_2024", 1709164800, 0, "2024-02-29", "00:00:00"},
        TextCase{"morning", 1704186303, 0, "2024-01-02", "09:05:03"},
        TextCase{"five_hours_west", 1704186303, 18000, "2024-01-02", "04:05:03"},
        TextCase{"last_second_of_2023", 1704067199, 0, "2023-12-31", "23:59:59"},
        TextCase{"end_of_a_leap_year", 94694399, 0, "1972-12-31", "23:59:59"},  // end of a leap year
        TextCase{"start_of_1973", 94694400, 0, "1973-01-01", "00:00:00"},
        TextCase{"offset_crosses_the_year", 1704067200, 3600, "2023-12-31",
                 "23:00:00"},  // offset crosses the year
        TextCase{"end_of_2099", 4102444799, 0, "2099-12-31", "23:59:59"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(DateTimeTest, CalendarAgreesWithTheCLibraryFrom1970To2099) {
    // Steps of five and a half days plus a second: every month and leap year, at shifting times of day.
    // A 32-bit time_t ends in January 2038. From 1901 to 2099 the calendar repeats every 28 years, so
    // there a later time is checked against the C library's answer 28 years earlier.
    constexpr int64_t k28Years = int64_t{10227} * 86400;
    for (int64_t t = 0; t < 4102444800; t += 475141) {
        int64_t earlier = t;
        int years = 0;
        while (static_cast<int64_t>(static_cast<time_t>(earlier)) != earlier) {
            earlier -= k28Years;
            years += 28;
        }
        const time_t tt = static_cast<time_t>(earlier);
        std::tm utc{};
        gmtime_r(&tt, &utc);
        char date[48];
        char time[48];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", utc.tm_year + 1900 + years, utc.tm_mon + 1,
                      utc.tm_mday);
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
        ASSERT_EQ(DateTime(t).dateText(0).utf8(), date) << t;
        ASSERT_EQ(DateTime(t).timeText(0).utf8(), time) << t;
    }
}

TEST(DateTimeTest, NowUsesTheStandardOffset) {
    const DateTime now = DateTime::now();
    EXPECT_GT(now.seconds(), 1700000000);
    // Both texts come from one stored moment, so a clock tick between the calls cannot make them
    // differ.
    EXPECT_EQ(now.dateTimeText(), now.dateTimeText(DateTime::standardOffset()));
    EXPECT_EQ(DateTime().seconds(), 0);
}

}  // namespace
