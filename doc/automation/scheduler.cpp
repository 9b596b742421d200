/*
 * Runs stored procedures when their schedules fall due. start launches one background thread whose
 * run_loop wakes at each whole second and calls run_pass, which reads the enabled documents of
 * "_schedules", decides from the cron or interval text and the last run time whether each is due,
 * calls the procedure and writes the outcome back. What was run when lives in those documents, so
 * it outlasts a restart; the process itself holds just the thread and its stop sender, both
 * guarded by one mutex. Cron fields are parsed into sorted value lists and compared with the UTC
 * date and time that civil works out.
 */
#include "doc/automation/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "doc/automation/records.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"

namespace tavri::scheduler {

namespace {

using base::Document;

EngineError schedule_err(std::string m) { return EngineError::schedule_error(std::move(m)); }

// Unsigned 8-bit decimal with an optional "+"; nothing for anything else.
std::optional<uint8_t> small_number(std::string_view t) {
    // The sign goes before the length is checked, so "+059" reads as 59 while "0059" is refused
    // for having four digits. At most three digits keep n below 1000.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty() || t.size() > 3) return std::nullopt;
    unsigned n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 255) return std::nullopt;
    return static_cast<uint8_t>(n);
}

// Reads an inclusive "a-b". The caller must have seen a dash; without one, both halves would be
// the whole text. The split is at the first dash, so "1-5-7" fails on its end "5-7". A descending
// range such as "22-3" is an error and does not wrap around.
std::expected<std::pair<uint8_t, uint8_t>, EngineError> parse_range(std::string_view text, uint8_t lower,
                                                                    uint8_t upper) {
    size_t dash = text.find('-');
    std::string_view a = text.substr(0, dash), b = text.substr(dash + 1);
    auto start = small_number(a);
    if (!start) return std::unexpected(schedule_err("invalid range start: " + std::string(a)));
    auto end = small_number(b);
    if (!end) return std::unexpected(schedule_err("invalid range end: " + std::string(b)));
    if (*start > *end || *start < lower || *end > upper)
        return std::unexpected(schedule_err("range " + std::to_string(*start) + "-" + std::to_string(*end) + " out of bounds (" +
                                   std::to_string(lower) + "-" + std::to_string(upper) + ")"));
    return std::pair{*start, *end};
}

// A UTC date and time. month and day count from 1, and weekday from 0 for Sunday, as in the last
// cron field.
struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second, weekday;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's civil_from_days).
Civil civil(int64_t secs) {
    // Integer division rounds towards zero, so times before 1970 need the correction below. For -1
    // it gives day 0 and remainder -1, which become day -1 and 86399, the last second of the day
    // before.
    int64_t days = secs / 86400, rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    Civil c{};
    c.hour = static_cast<unsigned>(rem / 3600);
    c.minute = static_cast<unsigned>(rem % 3600 / 60);
    c.second = static_cast<unsigned>(rem % 60);
    // The 4 makes day 0 a Thursday when Sunday is 0. Adding 7 keeps the sum from going negative:
    // day -1 gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
    int64_t wd = (days % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    c.weekday = static_cast<unsigned>(wd);
    // Moves day 0 to 1 March of year 0. With years starting in March the leap day comes last, so
    // the month lengths follow one formula. An era is 400 years, or 146097 days.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // Traced for day 0: z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10. That gives day
    // 1, month 1 and year 369 + 1600 + 1 = 1970.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so their calendar year is one higher.
    c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
    return c;
}

// A binary search, so the vector must be sorted; parse_field sees to that.
bool has(const std::vector<uint8_t>& v, unsigned x) { return std::binary_search(v.begin(), v.end(), x); }

int64_t as_i64_or_zero(const Document* v) {
    if (!v || !v->is_number()) return 0;
    return v->as_i64().value_or(0);
}

// Gap between two times in either direction, taken in unsigned arithmetic so that extreme values
// can't overflow. A clock that was set back gives a positive gap too.
uint64_t distance(int64_t a, int64_t b) {
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b) : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

}  // namespace

// Turns one field into its sorted list of distinct values. Each comma-separated part is tried as a
// step, then "*", then a range, then a single number. For minutes, "1-10/4,30" gives 1, 5, 9 and
// 30. An empty part, as in "1,,2" or after a trailing comma, is an error.
std::expected<std::vector<uint8_t>, EngineError> CronSchedule::parse_field(std::string_view text, uint8_t lower,
                                                                         uint8_t upper) {
    std::vector<uint8_t> values;
    size_t at = 0;
    while (true) {
        size_t comma = text.find(',', at);
        std::string_view part = text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        if (size_t slash = part.find('/'); slash != std::string_view::npos) {
            std::string_view range = part.substr(0, slash), step_text = part.substr(slash + 1);
            auto step = small_number(step_text);
            if (!step) return std::unexpected(schedule_err("invalid step value: " + std::string(step_text)));
            if (*step == 0) return std::unexpected(schedule_err("step value must be > 0"));
            // A step over "*" keeps the full bounds. A single number before the slash is a start
            // that runs to the upper bound: "5/15" in the minutes gives 5, 20, 35 and 50.
            unsigned start = lower, end = upper;
            if (range == "*") {
            } else if (range.find('-') != std::string_view::npos) {
                auto r = parse_range(range, lower, upper);
                if (!r) return std::unexpected(r.error());
                start = r->first;
                end = r->second;
            } else {
                auto s = small_number(range);
                if (!s) return std::unexpected(schedule_err("invalid value: " + std::string(range)));
                start = *s;  // not bounded: a start past the end adds nothing
            }
            // The counter is wider than the stored type, because a uint8_t could wrap past 255 and
            // loop without end.
            for (unsigned v = start; v <= end && v < 256; v += *step) values.push_back(static_cast<uint8_t>(v));
        } else if (part == "*") {
            for (unsigned v = lower; v <= upper; ++v) values.push_back(static_cast<uint8_t>(v));
        } else if (part.find('-') != std::string_view::npos) {
            auto r = parse_range(part, lower, upper);
            if (!r) return std::unexpected(r.error());
            for (unsigned v = r->first; v <= r->second; ++v) values.push_back(static_cast<uint8_t>(v));
        } else {
            auto v = small_number(part);
            if (!v) return std::unexpected(schedule_err("invalid field value: " + std::string(part)));
            if (*v < lower || *v > upper)
                return std::unexpected(schedule_err("value " + std::to_string(*v) + " out of bounds (" + std::to_string(lower) +
                                           "-" + std::to_string(upper) + ")"));
            values.push_back(*v);
        }
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    // Overlapping parts, such as "5,1-5", would leave values repeated and out of order, and has
    // depends on the order.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// Splits on runs of whitespace, so extra blanks between or around the fields do no harm. The
// fields are numeric; names of months or days are refused as invalid values.
std::expected<CronSchedule, EngineError> CronSchedule::parse(std::string_view expression) {
    std::vector<std::string_view> parts;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    for (size_t i = 0; i < expression.size();) {
        while (i < expression.size() && space(expression[i])) ++i;
        size_t j = i;
        while (j < expression.size() && !space(expression[j])) ++j;
        if (j > i) parts.push_back(expression.substr(i, j - i));
        i = j;
    }
    if (parts.size() != 5)
        return std::unexpected(schedule_err("cron expression must have 5 fields, got " + std::to_string(parts.size())));
    // The order here must match the order of the fields array below, which is that of the
    // expression. Sunday is 0, and 7 is out of bounds.
    static constexpr std::pair<uint8_t, uint8_t> kBounds[] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};
    CronSchedule c;
    std::vector<uint8_t>* fields[] = {&c.minutes, &c.hours, &c.days_of_month, &c.months, &c.days_of_week};
    for (size_t i = 0; i < 5; ++i) {
        auto f = parse_field(parts[i], kBounds[i].first, kBounds[i].second);
        if (!f) return std::unexpected(f.error());
        *fields[i] = std::move(*f);
    }
    return c;
}

// All five fields must agree, in UTC. That includes both day fields, where traditional cron
// accepts either one if both are restricted: "0 9 13 * 5" matches at 09:00 on a Friday the 13th.
// Seconds are ignored, so the answer stays true for the whole minute.
bool CronSchedule::matches(int64_t epoch_secs) const {
    Civil c = civil(epoch_secs);
    return has(minutes, c.minute) && has(hours, c.hour) && has(days_of_month, c.day) && has(months, c.month) &&
           has(days_of_week, c.weekday);
}

// Converts an interval to seconds: " 2h " gives 7200. Blanks around the text are dropped, but "5
// m" is refused because the blank ends up in the number. Zero is refused, as such a schedule would
// be due in every pass.
std::expected<uint64_t, EngineError> parse_every(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::unexpected(schedule_err("empty interval string"));
    char unit = text.back();
    if (unit != 's' && unit != 'm' && unit != 'h')
        return std::unexpected(schedule_err("interval must end with 's', 'm', or 'h': " + std::string(text)));
    std::string_view num = text.substr(0, text.size() - 1);
    std::string_view digits = num;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    uint64_t n = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
        // Tests before multiplying whether n * 10 plus the digit still fits in 64 bits, since an
        // unsigned overflow would pass unnoticed.
        if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
            ok = false;
            break;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok) return std::unexpected(schedule_err("invalid interval number: " + std::string(num)));
    if (n == 0) return std::unexpected(schedule_err("interval must be > 0"));
    uint64_t mult = unit == 's' ? 1 : unit == 'm' ? 60 : 3600;
    // A product past 64 bits is no interval we can wait for.
    if (n > UINT64_MAX / mult) return std::unexpected(schedule_err("invalid interval number: " + std::string(num)));
    return n * mult;
}

// Month, day and time are padded to two digits and the year to at least four: second 0 gives
// "1970-01-01T00:00:00Z".
std::string format_epoch_utc(int64_t secs) {
    Civil c = civil(secs);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    return buf;
}

int64_t wall_clock_secs() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<int64_t>(s);
}

// One pass over the enabled schedules at the time now. Due procedures run one after another on the
// calling thread, so a long one delays those after it. A schedule that can't be read or parsed is
// skipped without stopping the rest.
void run_pass(Engine& engine, int64_t now) {
    Document filter = Document::object();
    filter.set("enabled", Document(true));
    if (!automation::collection_exists(engine, "_schedules")) return;
    auto entries = engine.find_json("_schedules", filter, btree_collection::FindOptions{});
    if (!entries) return;
    for (const Document& e : *entries) {
        if (!e.is_object()) continue;
        if (const Document* en = e.get("enabled"); en && en->is_bool() && !en->as_bool()) continue;
        int64_t last = as_i64_or_zero(e.get("last_run_epoch"));
        bool due = false;
        if (const Document* cron = e.get("cron"); cron && cron->is_string()) {
            auto c = CronSchedule::parse(cron->as_string());
            if (!c) continue;
            // A cron match lasts a whole minute while passes come every second, so the 60-second
            // gap stops repeated runs. After a run at 09:00:00 the passes up to 09:00:59 still
            // match but see a gap below 60.
            due = c->matches(now) && distance(now, last) >= 60;
        } else if (const Document* every = e.get("every"); every && every->is_string()) {
            auto secs = parse_every(every->as_string());
            if (!secs) continue;
            // With "5m" and a last run at 1000, the schedule is due from 1300 on. Intervals missed
            // while nothing was running lead to one run, not several.
            due = distance(now, last) >= *secs;
        }
        if (!due) continue;
        // The name is needed to record the run. Running without it would leave the last run time
        // unchanged, and the schedule would be due again a second later.
        const Document* name = e.get("name");
        const Document* proc = e.get("procedure");
        if (!name || !name->is_string() || !proc || !proc->is_string()) continue;
        const Document* params = e.get("params");
        auto r = automation::call_procedure(engine, proc->as_string(), params ? *params : Document::object());
        // error starts as a default document, so a good run overwrites the message of an earlier
        // failure.
        Document status = Document::string("ok"), error;
        if (!r) {
            std::string message = r.error().message();
            std::fprintf(stderr, "[scheduler] error running schedule '%s': %s\n", name->as_string().c_str(), message.c_str());
            status = Document::string("error");
            error = Document::string(std::move(message));
        }
        // Failed runs count too. A missing or unusable run_count starts again at 1.
        uint64_t count = 1;
        if (const Document* rc = e.get("run_count"); rc && rc->is_number())
            if (auto n = rc->as_u64()) count = *n + 1;  // wraps only past 2^64 runs
        Document set = Document::object();
        set.set("last_run", Document::string(format_epoch_utc(now)));
        // Holds the time the pass was given, not the time the procedure ended, and is written
        // after a failure as well. A failing procedure therefore waits for its next due time
        // instead of being retried every second.
        set.set("last_run_epoch", Document::integer(now));
        set.set("last_status", std::move(status));
        set.set("last_error", std::move(error));
        set.set("run_count", Document::unsigned_integer(count));
        Document update = Document::object();
        update.set("$set", std::move(set));
        Document by_name = Document::object();
        by_name.set("name", *name);
        (void)engine.update("_schedules", by_name, update, true, false, std::nullopt);
    }
}

void run_loop(StopReceiver stop, std::shared_ptr<Engine> engine, Clock clock) {
    while (true) {
        // Wake at the next whole second of the wall clock, so a pass starts at its second.
        auto now = std::chrono::system_clock::now().time_since_epoch();
        // The part of the current second already gone. At 12.3 s it is 0.3 s, so the wait is 0.7
        // s. It is worked out anew each round, so the length of a pass doesn't add up to a drift;
        // seconds that a long pass covers are left out.
        auto into = now - std::chrono::duration_cast<std::chrono::seconds>(now);
        auto wait = std::chrono::seconds(1) - into;
        // This wait is where a stop request is noticed, so a pass already under way finishes
        // first.
        if (stop.wait_for(wait)) return;
        run_pass(*engine, clock());
    }
}

namespace {
// Guards g_stop and g_thread, which start and stop change together.
std::mutex g_mutex;
StopSender g_stop;
std::thread g_thread;
}  // namespace

void start(std::shared_ptr<Engine> engine) {
    std::lock_guard lock(g_mutex);
    // A joinable thread means the scheduler was started and not yet stopped, so a second start
    // changes nothing and its engine is not used.
    if (g_thread.joinable()) return;
    auto [tx, rx] = make_stop_channel();
    g_stop = std::move(tx);
    // The thread owns a share of the engine, which keeps it alive until run_loop returns. The
    // lambda is mutable so that both captures can be moved on.
    g_thread = base::spawn_named("tavri-scheduler", [rx = rx, engine = std::move(engine)]() mutable {
        run_loop(std::move(rx), std::move(engine));
    });
}

// Releases the sender before joining, since the join would otherwise wait for a loop that was not
// told to end. It must not be called from the scheduler's own thread, which can't join itself.
void stop() {
    std::thread t;
    {
        std::lock_guard lock(g_mutex);
        g_stop.release();
        // Taking the thread out under the lock lets the join happen without it, so other callers
        // aren't held up by a running pass. It also leaves g_thread empty: a second stop finds
        // nothing to join, and start can launch a new thread.
        t = std::move(g_thread);
    }
    if (t.joinable()) t.join();
}

}  // namespace tavri::scheduler
