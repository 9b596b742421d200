// The session's time zone. Stored timestamps are always UTC milliseconds; the zone only decides
// how a wall-clock text without an offset is read ("2024-01-02 10:00" under Asia/Tokyo is
// 01:00 UTC) and how a front end that shows zoned times writes them. A front end installs its
// session's zone on the thread that runs the session's statements (TimeZoneScope); a parallel
// loop hands its caller's zone to its workers the same way. A thread without one reads UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/src/value/error.h"

namespace date {
class time_zone;
}

namespace sql {

class TimeZone {
  public:
    TimeZone() = default;  // UTC
    // A name of the time-zone database, matched without regard to ASCII case ("asia/tokyo" is
    // Asia/Tokyo), a UTC alias (UTC, GMT, Z, ...), or a number of hours east of Greenwich ("9",
    // "-3.5"; at most 15 either way). Nothing for anything else.
    static std::optional<TimeZone> named(std::string_view name);
    // A fixed offset in seconds east of Greenwich.
    static TimeZone fixed(int32_t offset_seconds);

    // The zone's name as the database spells it (or PostgreSQL's <+09>-09 form of a fixed offset).
    const std::string& name() const { return name_; }
    bool is_utc() const { return zone_ == nullptr && fixed_ == 0; }

    // Seconds east of Greenwich in force at the UTC instant.
    int32_t offset_at(int64_t utc_ms) const;
    // The UTC instant of a wall-clock time in this zone. A time a clock change skips is read with
    // the offset in force before the change, a time it repeats with the offset after it, as
    // PostgreSQL reads them.
    int64_t to_utc(int64_t local_ms) const;

  private:
    const date::time_zone* zone_ = nullptr;
    int32_t fixed_ = 0;
    std::string name_ = "UTC";
};

// This thread's zone (UTC when none is installed).
const TimeZone& current_time_zone();

// Installs `zone` as this thread's for the scope (nullptr: UTC); the previous one is put back at
// the end. The zone is read through the pointer, so a session that changes its zone in place is
// seen by its thread at once.
class TimeZoneScope {
  public:
    explicit TimeZoneScope(const TimeZone* zone);
    ~TimeZoneScope();
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

  private:
    const TimeZone* outer_;
};

// This thread's installed zone, for a parallel loop to install on its workers.
const TimeZone* installed_time_zone();

}  // namespace sql
