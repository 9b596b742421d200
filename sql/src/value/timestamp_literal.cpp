// The TIMESTAMP literal reader: a proleptic Gregorian date, an optional clock with up to
// millisecond fraction and an optional zone (Z or a +hh[:mm] offset). A text without a zone is a
// wall-clock time of the session's time zone (UTC unless the session set one). Arithmetic
// overflow of an absurd year is a bad literal, never undefined behaviour.
#include <optional>
#include <string>

#include "sql/src/value/decimal.h"
#include "sql/src/value/literal.h"
#include "sql/src/value/time_zone.h"
#include "sql/src/value/types.h"

namespace sql::parser {

namespace {

// An optional sign, then at least one ASCII digit, nothing else, within i64.
std::optional<int64_t> read_i64(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // A negative number may reach 2^63 in magnitude, one more than a positive one, so
    // "-9223372036854775808" is read while the same digits without the sign are refused.
    uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before the multiplication, so v * 10 + d cannot pass limit. With v at
        // 922337203685477580 and a last digit of 8, the positive bound works out at
        // 922337203685477579 and the text is refused; the negative bound is 922337203685477580 and
        // it passes.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // Negating in unsigned arithmetic lets a magnitude of 2^63 become INT64_MIN without signed
    // overflow.
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Days from 1970-01-01 to y-m-d (d may run past the month's end), years beginning on 1 March.
std::optional<int64_t> days_from_civil(int64_t y, int64_t m, int64_t d) {
    // January and February count as months 10 and 11 of the previous year, which puts the leap day
    // at the end of the year.
    if (m <= 2) {
        if (__builtin_sub_overflow(y, 1, &y)) return std::nullopt;
    }
    // Keeps y - 399 below from overflowing.
    if (y < INT64_MIN + 400) return std::nullopt;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = (m + 9) % 12;
    // Day of the March-based year: 1 March gives 0 and 1 April gives (153 + 2) / 5 = 31. A day
    // past the month's end runs on into the next month.
    int64_t doy = (153 * mp + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days;
    if (__builtin_mul_overflow(era, 146097, &days)) return std::nullopt;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself y is 1969,
    // era 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
    if (__builtin_add_overflow(days, doe - 719468, &days)) return std::nullopt;
    return days;
}

std::optional<int64_t> parse(std::string_view text) {
    std::string_view s = trim_unicode(text);
    int64_t offset_min = 0;
    bool zoned = false;
    if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
        s.remove_suffix(1);
        zoned = true;
    } else if (s.size() >= 11) {
        // The dashes of a ten-character date sit at indexes 4 and 7, so a sign at index 10 or
        // later is taken as the start of an offset. Because it is the last sign in the text, the
        // hours and minutes after it carry none of their own.
        size_t at = s.find_last_of("+-");
        if (at != std::string_view::npos && at >= 10) {
            bool neg = s[at] == '-';
            std::string_view off = s.substr(at + 1);
            s = s.substr(0, at);
            std::string_view hs, ms;
            size_t colon = off.find(':');
            if (colon != std::string_view::npos) {
                hs = off.substr(0, colon);
                ms = off.substr(colon + 1);
            } else if (off.size() == 4) {
                // Four digits without a colon split in the middle, so "+0930" is 9 hours 30
                // minutes; other lengths are read as hours alone.
                hs = off.substr(0, 2);
                ms = off.substr(2);
            } else {
                hs = off;
                ms = "0";
            }
            auto h = read_i64(hs);
            auto m = read_i64(ms);
            if (!h || !m) return std::nullopt;
            int64_t total;
            if (__builtin_mul_overflow(*h, 60, &total) || __builtin_add_overflow(total, *m, &total)) {
                return std::nullopt;
            }
            offset_min = neg ? -total : total;
            if (neg && total == INT64_MIN) return std::nullopt;
            zoned = true;
        }
    }
    std::string_view date = s, time;
    bool has_time = false;
    size_t sep = s.find_first_of(" T");
    if (sep != std::string_view::npos) {
        date = s.substr(0, sep);
        time = s.substr(sep + 1);
        // Records that a separator was seen, so "2024-01-02T" fails on its empty hour instead of
        // being read as midnight.
        has_time = true;
    }
    std::string_view parts[3];
    size_t nparts = 0;
    size_t start = 0;
    while (true) {
        size_t dash = date.find('-', start);
        std::string_view part = date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        // Refuses a fourth part before it is stored past the array. A year with a leading minus
        // ends here too: "-2024-01-02" splits into an empty part and three more.
        if (nparts == 3) return std::nullopt;
        parts[nparts++] = part;
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (nparts != 3) return std::nullopt;
    auto y = read_i64(parts[0]);
    auto mo = read_i64(parts[1]);
    auto d = read_i64(parts[2]);
    if (!y || !mo || !d || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
    int64_t hh = 0, mi = 0, ss = 0, ms = 0;
    if (has_time) {
        std::string_view clock = time;
        size_t dot = time.find('.');
        if (dot != std::string_view::npos) {
            clock = time.substr(0, dot);
            std::string_view frac = time.substr(dot + 1);
            if (frac.empty()) return std::nullopt;
            // Digits past the third are dropped, not rounded: ".5" is 500 ms, ".25" is 250 and
            // ".1239" is 123.
            std::string_view first = frac.substr(0, 3);
            auto f = read_i64(first);
            if (!f) return std::nullopt;
            ms = first.size() == 1 ? *f * 100 : first.size() == 2 ? *f * 10 : *f;
        }
        std::string_view cparts[3];
        size_t nc = 0;
        size_t cs = 0;
        while (true) {
            size_t colon = clock.find(':', cs);
            if (nc == 3) return std::nullopt;
            cparts[nc++] = clock.substr(cs, colon == std::string_view::npos ? std::string_view::npos : colon - cs);
            if (colon == std::string_view::npos) break;
            cs = colon + 1;
        }
        auto h = read_i64(cparts[0]);
        if (!h || *h < 0 || *h > 23) return std::nullopt;
        hh = *h;
        if (nc > 1) {
            auto m = read_i64(cparts[1]);
            if (!m || *m < 0 || *m > 59) return std::nullopt;
            mi = *m;
        }
        if (nc > 2) {
            auto sec = read_i64(cparts[2]);
            if (!sec || *sec < 0 || *sec > 59) return std::nullopt;
            ss = *sec;
        }
    }
    auto days = days_from_civil(*y, *mo, *d);
    if (!days) return std::nullopt;
    int64_t secs;
    if (__builtin_mul_overflow(*days, 86400, &secs)) return std::nullopt;
    if (__builtin_add_overflow(secs, hh * 3600 + mi * 60 + ss, &secs)) return std::nullopt;
    int64_t off_secs;
    if (__builtin_mul_overflow(offset_min, 60, &off_secs)) return std::nullopt;
    // An offset is east of Greenwich, so it is subtracted: 10:00+09:00 becomes 01:00 UTC.
    if (__builtin_sub_overflow(secs, off_secs, &secs)) return std::nullopt;
    int64_t out;
    if (__builtin_mul_overflow(secs, 1000, &out) || __builtin_add_overflow(out, ms, &out)) return std::nullopt;
    // An explicit Z or offset overrides the session's zone, so the thread's zone is consulted just
    // for a text that had neither.
    if (!zoned) out = current_time_zone().to_utc(out);
    return out;
}

}  // namespace

SqlResult<int64_t> parse_timestamp_literal(std::string_view text) {
    if (auto v = parse(text)) return *v;
    // Going through debug() escapes quotes and control characters, so a line break in the input
    // shows as \n in the message.
    std::string shown = Value::text(std::string(text)).debug();
    // The debug form is Text("..."); the message quotes the string alone.
    shown = shown.substr(5, shown.size() - 6);
    return std::unexpected(SqlError::make(SqlErrorKind::Parse, "bad timestamp literal " + shown));
}

}  // namespace sql::parser
