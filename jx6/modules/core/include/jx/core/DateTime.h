#pragma once

#include <cstdint>

#include "jx/core/String.h"

namespace jx::core {

// Seconds since 1970-01-01 00:00:00 UTC, with local date and time texts as they appear in log lines,
// file names and the assertion report. Local time is UTC minus the platform's standard-time offset;
// daylight saving is deliberately not applied, so the texts show standard time all year.
class DateTime {
  public:
    DateTime() = default;
    explicit DateTime(int64_t seconds) : m_seconds(seconds) {}
    virtual ~DateTime() = default;
    DateTime(const DateTime&) = default;
    DateTime& operator=(const DateTime&) = default;

    // The wall clock in whole seconds.
    static DateTime now();

    int64_t seconds() const { return m_seconds; }

    // YYYY-MM-DD, HH:MM:SS and both joined by a space, in local standard time.
    String dateText() const { return dateText(standardOffset()); }
    String timeText() const { return timeText(standardOffset()); }
    String dateTimeText() const { return dateTimeText(standardOffset()); }

    // The same with an explicit offset in seconds west of UTC (-28800 is eight hours east).
    String dateText(int64_t offsetSeconds) const;
    String timeText(int64_t offsetSeconds) const;
    String dateTimeText(int64_t offsetSeconds) const;

    // The platform's standard-time offset in seconds west of UTC, read once from the time-zone rules.
    static int64_t standardOffset();

  private:
    int64_t m_seconds = 0;
};

}  // namespace jx::core
