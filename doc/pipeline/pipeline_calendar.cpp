/*
 * Turns a UTC instant in epoch milliseconds into the start of its interval bucket, steps from one
 * bucket start to the next, and prints an instant as ISO text. Fixed-width intervals are plain
 * arithmetic on multiples counted from the epoch, while months and years go through civil dates.
 * The calendar and text paths refuse instants outside one shared range of seconds. The functions
 * keep no state and refuse by returning an empty optional.
 */
#include "doc/pipeline/pipeline_calendar.h"

#include <cstdio>
#include <limits>

#include <date/date.h>

namespace tavri::pipeline {

namespace {

// Division that rounds down, so an instant before 1970 falls in the bucket that began before it:
// -1 / 1000 gives -1 here, not 0. b must not be 0.
int64_t calendar_floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Years the labels can show (four digits).
constexpr int64_t kMinSecs = -377705116800LL, kMaxSecs = 253402300799LL;

}  // namespace

std::optional<int64_t> interval_start(int64_t millis, const DateInterval& interval) {
    if (interval.kind == DateInterval::Kind::Seconds) {
        // The upper limit keeps seconds * 1000 within int64_t.
        if (interval.seconds == 0 || interval.seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000))
            return std::nullopt;
        const int64_t width = static_cast<int64_t>(interval.seconds) * 1000;
        // For -1 and a 60 second interval the quotient floors to -1, so the bucket starts at
        // -60000.
        return calendar_floor_div(millis, width) * width;
    }
    const int64_t secs = calendar_floor_div(millis, 1000);
    if (secs < kMinSecs || secs > kMaxSecs) return std::nullopt;
    date::year_month_day ymd{date::sys_days{date::days{calendar_floor_div(secs, 86400)}}};
    date::sys_days first = interval.kind == DateInterval::Kind::Month ? date::sys_days{ymd.year() / ymd.month() / 1}
                                                                      : date::sys_days{ymd.year() / 1 / 1};
    return static_cast<int64_t>(first.time_since_epoch().count()) * 86400000LL;
}

std::optional<int64_t> next_interval_start(int64_t start, const DateInterval& interval) {
    if (interval.kind == DateInterval::Kind::Seconds) {
        if (interval.seconds == 0 || interval.seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000))
            return std::nullopt;
        int64_t next;
        if (__builtin_add_overflow(start, static_cast<int64_t>(interval.seconds) * 1000, &next)) return std::nullopt;
        return next;
    }
    const int64_t secs = calendar_floor_div(start, 1000);
    if (secs < kMinSecs || secs > kMaxSecs) return std::nullopt;
    date::year_month_day ymd{date::sys_days{date::days{calendar_floor_div(secs, 86400)}}};
    // Going back to day 1 lets start be any instant of its month, and adding a month to day 1
    // cannot give a day the month lacks. December moves on to January of the next year.
    date::year_month_day next = interval.kind == DateInterval::Kind::Month ? ymd.year() / ymd.month() / 1 + date::months{1}
                                                                           : (ymd.year() + date::years{1}) / 1 / 1;
    const int64_t ms = static_cast<int64_t>(date::sys_days{next}.time_since_epoch().count()) * 86400000LL;
    // From December 9999 the next start lies in year 10000, which is refused.
    if (calendar_floor_div(ms, 1000) > kMaxSecs) return std::nullopt;
    return ms;
}

std::optional<std::string> millis_text(int64_t millis) {
    const int64_t secs = calendar_floor_div(millis, 1000);
    // Because secs is rounded down, frac is 0..999 before 1970 too: -1 gives secs -1 and frac 999,
    // printed as 1969-12-31T23:59:59.999Z.
    const int64_t frac = millis - secs * 1000;
    if (secs < kMinSecs || secs > kMaxSecs) return std::nullopt;
    const int64_t days = calendar_floor_div(secs, 86400);
    const int64_t tod = secs - days * 86400;
    date::year_month_day ymd{date::sys_days{date::days{days}}};
    char buf[48];
    if (frac == 0)
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(tod / 3600),
                      static_cast<int>(tod / 60 % 60), static_cast<int>(tod % 60));
    else
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(tod / 3600),
                      static_cast<int>(tod / 60 % 60), static_cast<int>(tod % 60), static_cast<int>(frac));
    return std::string(buf);
}

}  // namespace tavri::pipeline
