#include "jx/core/DateTime.h"

#include <cstdio>
#include <ctime>

namespace jx::core {

namespace {

constexpr int64_t kFourYears = 126230400;  // 1970..1973: 365 + 365 + 366 + 365 days
constexpr int64_t kDay = 86400;

struct Calendar {
    int year;
    int month;  // 1..12
    int day;    // 1..31
    int hour;
    int minute;
    int second;
};

bool isLeap(int year) {
    return year % 4 == 0;
}  // exact for 1901..2099, the range this clock serves

// Direct calendar arithmetic on local standard seconds; before 1970 reads as 1970-01-01 00:00:00.
Calendar calendarOf(int64_t utcSeconds, int64_t offsetSeconds) {
    int64_t t = utcSeconds - offsetSeconds;
    if (t < 0)
        t = 0;

    Calendar c{};
    c.hour = static_cast<int>((t / 3600) % 24);
    c.minute = static_cast<int>((t / 60) % 60);
    c.second = static_cast<int>(t % 60);

    int year = 1970 + static_cast<int>(t / kFourYears) * 4;
    int64_t rest = t % kFourYears;
    for (;;) {
        const int64_t yearLength = (isLeap(year) ? 366 : 365) * kDay;
        if (rest < yearLength)
            break;
        rest -= yearLength;
        ++year;
    }

    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int dayOfYear = static_cast<int>(rest / kDay);
    int month = 0;
    for (; month < 11; ++month) {
        const int length = kMonthDays[month] + (month == 1 && isLeap(year) ? 1 : 0);
        if (dayOfYear < length)
            break;
        dayOfYear -= length;
    }
    c.year = year;
    c.month = month + 1;
    c.day = dayOfYear + 1;
    return c;
}

}  // namespace

DateTime DateTime::now() {
    return DateTime(static_cast<int64_t>(std::time(nullptr)));
}

int64_t DateTime::standardOffset() {
    // tzset() fills the C library's `timezone` (standard time, seconds west of UTC). It is read once:
    // tzset is not safe against a concurrent localtime in another thread.
    static const int64_t offset = [] {
        tzset();
        return static_cast<int64_t>(timezone);
    }();
    return offset;
}

String DateTime::dateText(int64_t offsetSeconds) const {
    const Calendar c = calendarOf(m_seconds, offsetSeconds);
    char text[32];
    std::snprintf(text, sizeof text, "%d-%02d-%02d", c.year, c.month, c.day);
    return String(text);
}

String DateTime::timeText(int64_t offsetSeconds) const {
    const Calendar c = calendarOf(m_seconds, offsetSeconds);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", c.hour, c.minute, c.second);
    return String(text);
}

String DateTime::dateTimeText(int64_t offsetSeconds) const {
    return dateText(offsetSeconds) + " " + timeText(offsetSeconds);
}

}  // namespace jx::core
