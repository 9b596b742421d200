// Milliseconds of a UTC instant, computed independently of the engine with timegm: the expected
// values of the time tests.
#pragma once

#include <cstdint>
#include <ctime>

namespace sql::test_time {

inline int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<int64_t>(timegm(&t)) * 1000 + ms;
}

}  // namespace sql::test_time
