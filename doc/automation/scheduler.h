// The scheduler of stored procedures: one thread over the default database's `_schedules`,
// waking each second and running the enabled entries that are due by their 5-field cron
// expression (UTC) or their interval, writing each outcome back into the entry. Also the shared
// parsers of cron expressions and interval texts and the UTC formatter used by schedules and
// alerts. Started and stopped by server start-up and shutdown.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "doc/common/engine_error.h"
#include "doc/common/engine_stop.h"

namespace tavri {
class Engine;
}

namespace tavri::scheduler {

struct CronSchedule {
    std::vector<uint8_t> minutes;
    std::vector<uint8_t> hours;
    std::vector<uint8_t> days_of_month;
    std::vector<uint8_t> months;
    std::vector<uint8_t> days_of_week;  // 0 is Sunday

    static std::expected<CronSchedule, EngineError> parse(std::string_view expression);
    static std::expected<std::vector<uint8_t>, EngineError> parse_field(std::string_view text, uint8_t lower,
                                                                       uint8_t upper);
    // All five fields hold the UTC fields of `epoch_secs` (day of month and day of week ANDed).
    bool matches(int64_t epoch_secs) const;
};

// "30s", "5m", "2h" (optional "+", surrounding whitespace) as seconds.
std::expected<uint64_t, EngineError> parse_every(std::string_view text);
// Epoch seconds as "YYYY-MM-DDTHH:MM:SSZ" (proleptic Gregorian; negative counts back from 1970).
std::string format_epoch_utc(int64_t secs);

using Clock = std::function<int64_t()>;
// Whole seconds of the wall clock since 1970 (0 before it).
int64_t wall_clock_secs();

// One pass at `now`: runs every due enabled entry of `_schedules` and writes its outcome back.
void run_pass(Engine& engine, int64_t now);
// The thread body: a pass at each whole second of `clock` until stop is signalled.
void run_loop(StopReceiver stop, std::shared_ptr<Engine> engine, Clock clock = wall_clock_secs);

// The server's one scheduler thread ("tavri-scheduler") on the default database.
void start(std::shared_ptr<Engine> engine);
// Signals the thread and waits for it to end; nothing when it was not started.
void stop();

}  // namespace tavri::scheduler
