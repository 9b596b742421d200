// The session's time zone: names as PostgreSQL takes them, the offset at an instant, the instant
// of a wall-clock time across clock changes, and the literal reader under an installed zone.
#include <gtest/gtest.h>

#include "sql/src/value/literal.h"
#include "sql/src/value/time_zone.h"
#include "sql/tests/value/utc_millis.h"

namespace sql {
namespace {

using test_time::utc;

TEST(TimeZone, NamesAsPostgresTakesThem) {
    struct Case {
        const char* text;
        const char* name;  // nullptr: refused
    } cases[] = {
        {"Asia/Tokyo", "Asia/Tokyo"}, {"asia/tokyo", "Asia/Tokyo"}, {"AMERICA/NEW_YORK", "America/New_York"},
        {"UTC", "UTC"},               {"etc/utc", "UTC"},           {"GMT", "UTC"},
        {"default", "UTC"},           {"9", "<+09>-09"},            {"-3.5", "<-03:30>+03:30"},
        {"+0", "UTC"},                {"Mars/Olympus", nullptr},    {"16", nullptr},
        {"", nullptr},                {"UTC+3", nullptr},           {"1e1", nullptr},
    };
    for (const auto& c : cases) {
        auto z = TimeZone::named(c.text);
        if (!c.name) {
            EXPECT_FALSE(z) << c.text;
            continue;
        }
        ASSERT_TRUE(z) << c.text;
        EXPECT_EQ(z->name(), c.name) << c.text;
    }
}

TEST(TimeZone, WallClockTimesAcrossClockChanges) {
    auto ny = *TimeZone::named("America/New_York");
    auto kolkata = *TimeZone::named("Asia/Kolkata");
    auto fixed = *TimeZone::named("-3.5");
    struct Case {
        const TimeZone* zone;
        int64_t local, want_utc;
    } cases[] = {
        {&ny, utc(2024, 1, 15, 10), utc(2024, 1, 15, 15)},
        {&ny, utc(2024, 7, 15, 10), utc(2024, 7, 15, 14)},
        // Skipped by the spring change: the offset before it (-05); repeated by the autumn one:
        // the offset after it (-05).
        {&ny, utc(2018, 3, 11, 2, 30), utc(2018, 3, 11, 7, 30)},
        {&ny, utc(2018, 11, 4, 1, 30), utc(2018, 11, 4, 6, 30)},
        {&kolkata, utc(2024, 1, 1, 5, 30), utc(2024, 1, 1)},
        {&fixed, utc(2024, 1, 1), utc(2024, 1, 1, 3, 30)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.zone->to_utc(c.local), c.want_utc) << c.zone->name() << " " << c.local;
        // The instant shows as the same wall clock again (the skipped time excepted).
        if (c.local != utc(2018, 3, 11, 2, 30))
            EXPECT_EQ(c.want_utc + int64_t{c.zone->offset_at(c.want_utc)} * 1000, c.local) << c.zone->name();
    }
    // Far outside the calendar range the zone is not consulted and nothing overflows.
    EXPECT_EQ(ny.to_utc(INT64_MAX), INT64_MAX);
    EXPECT_EQ(ny.offset_at(INT64_MIN), 0);
}

TEST(TimeZone, LiteralsWithoutAnOffsetAreReadInTheThreadsZone) {
    auto tokyo = *TimeZone::named("Asia/Tokyo");
    EXPECT_EQ(*parser::parse_timestamp_literal("2024-01-02 10:00"), utc(2024, 1, 2, 10));
    {
        TimeZoneScope scope(&tokyo);
        EXPECT_EQ(*parser::parse_timestamp_literal("2024-01-02 10:00"), utc(2024, 1, 2, 1));
        EXPECT_EQ(*parser::parse_timestamp_literal("2024-01-02"), utc(2024, 1, 1, 15));
        EXPECT_EQ(*parser::parse_timestamp_literal("2024-01-02 10:00Z"), utc(2024, 1, 2, 10));
        EXPECT_EQ(*parser::parse_timestamp_literal("2024-01-02 10:00+01:00"), utc(2024, 1, 2, 9));
        {
            TimeZoneScope none(nullptr);
            EXPECT_EQ(*parser::parse_timestamp_literal("2024-01-02 10:00"), utc(2024, 1, 2, 10));
        }
        EXPECT_EQ(current_time_zone().name(), "Asia/Tokyo");
    }
    EXPECT_TRUE(current_time_zone().is_utc());
}

}  // namespace
}  // namespace sql
