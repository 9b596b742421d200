/*
 * Turns Unix seconds into a UTC date and time with integer arithmetic alone.
 */
#include "base/utc_time.h"

#include <cstdio>

namespace base {

std::string utc_timestamp(int64_t secs) {
    if (secs < 0) secs = 0;
    int64_t days = secs / 86400, rem = secs % 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    int64_t era = z / 146097;
    // For second 0, z is 719468, era 4 and doe 135080; then yoe is 369, doy 306 and mp 10, which
    // gives 1 January.
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // Years are counted from March here, so January and February belong to the next civil year.
    if (m <= 2) ++y;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                  static_cast<long long>((rem % 3600) / 60), static_cast<long long>(rem % 60));
    return buf;
}

}  // namespace base
