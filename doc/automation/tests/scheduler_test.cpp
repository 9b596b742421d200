// The scheduler: cron fields and their errors, intervals, UTC text at the limits, every minute
// of a year against croniter (the reference parser, run through /usr/bin/python3), and passes
// over `_schedules` driven by an injected clock.
#include "doc/automation/scheduler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>

#include "base/json.h"
#include "doc/automation/procedure.h"
#include "doc/automation/records.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"

namespace tavri::scheduler {
namespace {

// Tests scheduling in layers, from the text of a single cron field up to the loop running in its
// own thread. The parser is compared with fixed tables and then with an independent parser over a
// whole year. The passes get their time as an argument in epoch seconds, so a test chooses the
// minute and needs no waiting. A run is observed through the document that the tick procedure
// inserts, and through the status written back to the schedule's record. Field results are joined
// with commas, and errors turned into text, so both fit one table.
std::string field_text(std::string_view text, uint8_t lo, uint8_t hi) {
    auto f = CronSchedule::parse_field(text, lo, hi);
    if (!f) return "error: " + f.error().message();
    std::string out;
    for (uint8_t v : *f) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

TEST(Cron, FieldsAndTheirErrors) {
    // Values come out once each, so 1,1,2 gives 1,2. A start with a step runs up to the upper
    // bound: 50/5 gives 50 and 55, while 70/5 starts past 59 and gives an empty set without an
    // error. 60 is a number out of bounds, but 300 does not fit in eight bits and is reported as
    // invalid. A leading minus is read as a range with an empty start, hence the message for -1.
    struct Case {
        const char* text;
        uint8_t lo, hi;
        const char* result;
    } cases[] = {
        {"*/15", 0, 59, "0,15,30,45"},
        {"1,1,2", 0, 59, "1,2"},
        {"+3", 0, 59, "3"},
        {"10-20/5", 0, 59, "10,15,20"},
        {"70/5", 0, 59, ""},
        {"50/5", 0, 59, "50,55"},
        {"5-2", 0, 59, "error: schedule error: range 5-2 out of bounds (0-59)"},
        {"60", 0, 59, "error: schedule error: value 60 out of bounds (0-59)"},
        {"7", 0, 6, "error: schedule error: value 7 out of bounds (0-6)"},
        {"300", 0, 59, "error: schedule error: invalid field value: 300"},
        {"*/0", 0, 59, "error: schedule error: step value must be > 0"},
        {"a/5", 0, 59, "error: schedule error: invalid value: a"},
        {"*/x", 0, 59, "error: schedule error: invalid step value: x"},
        {"x-3", 0, 59, "error: schedule error: invalid range start: x"},
        {"3-", 0, 59, "error: schedule error: invalid range end: "},
        {"", 0, 59, "error: schedule error: invalid field value: "},
        {"-1", 0, 59, "error: schedule error: invalid range start: "},
    };
    for (const auto& c : cases) EXPECT_EQ(field_text(c.text, c.lo, c.hi), c.result) << c.text;
    EXPECT_EQ(CronSchedule::parse("* * * *").error().message(), "schedule error: cron expression must have 5 fields, got 4");
    // Fields are separated by runs of spaces and tabs, and blanks at either end do not count as
    // fields.
    EXPECT_TRUE(CronSchedule::parse(" 0 \t 9  * * 1-5 "));
}

TEST(Cron, DayFieldsAreBothRequired) {
    // Day 1 and Sunday must both hold. Many crons accept either one when both are restricted, so
    // the first of January, a Thursday, tells the two rules apart.
    auto c = *CronSchedule::parse("0 0 1 * 0");
    // 2026-02-01 is a Sunday, 2026-03-01 a Sunday too, 2026-01-01 a Thursday.
    EXPECT_FALSE(c.matches(1767225600));  // 2026-01-01T00:00:00Z
    EXPECT_TRUE(c.matches(1769904000));   // 2026-02-01T00:00:00Z
}

TEST(Interval, ParseEvery) {
    // Outer blanks and a plus sign are accepted, and units must be lower case. The largest 64-bit
    // count of seconds passes and one more is refused. For hours the product counts:
    // 5124095576030431 times 3600 is 18446744073709551600, only 15 below the limit, so one more
    // hour would not fit.
    struct Case {
        const char* text;
        const char* result;
    } cases[] = {
        {"30s", "30"},
        {"5m", "300"},
        {"2h", "7200"},
        {"  +5m ", "300"},
        {"", "schedule error: empty interval string"},
        {"10S", "schedule error: interval must end with 's', 'm', or 'h': 10S"},
        {"-5m", "schedule error: invalid interval number: -5"},
        {"1.5h", "schedule error: invalid interval number: 1.5"},
        {"m", "schedule error: invalid interval number: "},
        {"0s", "schedule error: interval must be > 0"},
        {"18446744073709551615s", "18446744073709551615"},
        {"18446744073709551616s", "schedule error: invalid interval number: 18446744073709551616"},
        // The product would pass 64 bits.
        {"18446744073709551615h", "schedule error: invalid interval number: 18446744073709551615"},
        {"5124095576030431h", "18446744073709551600"},
    };
    for (const auto& c : cases) {
        auto r = parse_every(c.text);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.result) << c.text;
    }
}

TEST(Interval, FormatEpochUtc) {
    EXPECT_EQ(format_epoch_utc(0), "1970-01-01T00:00:00Z");
    // One second before the epoch belongs to the previous day, so the split into days must round
    // down, not towards zero.
    EXPECT_EQ(format_epoch_utc(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(format_epoch_utc(1000000000), "2001-09-09T01:46:40Z");
    // 2000 is divisible by 400 and is therefore a leap year, which a rule based on centuries alone
    // would miss.
    EXPECT_EQ(format_epoch_utc(951782400), "2000-02-29T00:00:00Z");
    // The limits of the type format without overflow.
    EXPECT_EQ(format_epoch_utc(INT64_MAX), "292277026596-12-04T15:30:07Z");
    EXPECT_EQ(format_epoch_utc(INT64_MIN), "-292277022657-01-27T08:29:52Z");
}

// Every minute of 2026 against croniter's schedule for the same expressions (day fields ANDed).
TEST(Cron, EveryMinuteOfAYearMatchesCroniter) {
    const char* exprs[] = {"*/15 * * * *", "0 9 * * 1-5", "0 0 1 * 0", "5,35 */6 1-7 * 1",
                           "0-10/3 22-23 * 2,12 *", "30 2 29 2 *" /* none in 2026 */, "59 23 31 * 5-6"};
    const int64_t start = 1767225600;  // 2026-01-01T00:00:00Z
    const int64_t end = 1798761600;    // 2027-01-01T00:00:00Z
    // get_next returns times strictly after its starting point, so the iterator begins one minute
    // early; otherwise a match at the first minute of the year would be lost. day_or=False makes
    // both day fields required, as in matches. Each expression prints one line of epoch seconds.
    std::string script =
        "import sys\n"
        "from datetime import datetime, timezone\n"
        "from croniter import croniter\n"
        "start, end = " + std::to_string(start) + ", " + std::to_string(end) + "\n"
        "for e in sys.argv[1:]:\n"
        "    it = croniter(e, datetime.fromtimestamp(start - 60, timezone.utc), day_or=False)\n"
        "    out = []\n"
        "    while True:\n"
        "        t = int(it.get_next(float))\n"
        "        if t >= end: break\n"
        "        out.append(str(t))\n"
        "    print(' '.join(out))\n";
    // The script goes in by a file: its text holds quotes a shell argument would need escaped.
    char path[] = "/tmp/croniter_XXXXXX";
    // mkstemp creates the file and overwrites the X characters in path, so the command and the
    // unlink below use the real name.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(fd);
    // The local zone must not matter: the schedule is UTC.
    std::string cmd = std::string("TZ=Europe/Berlin /usr/bin/python3 ") + path;
    // The single quotes keep the shell from expanding the asterisks into file names and from
    // splitting an expression at its spaces.
    for (const char* e : exprs) cmd += std::string(" '") + e + "'";
    cmd += " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[65536];
    // Reads until the end of the output, which may be longer than the buffer, before pclose
    // collects the exit code.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int rc = pclose(p);
    // The file may go only now: pclose has waited for python, which needed to open the script.
    unlink(path);
    // A non-zero exit, as from a failed import, skips the test instead of failing it.
    if (rc != 0) GTEST_SKIP() << "python3-croniter is not installed";
    size_t line_start = 0;
    // Lines come in the order of the arguments. The February 29 expression prints an empty line,
    // which still ends in a newline and gives an empty expected set.
    for (const char* e : exprs) {
        size_t nl = out.find('\n', line_start);
        ASSERT_NE(nl, std::string::npos) << e;
        std::set<int64_t> expected;
        std::string line = out.substr(line_start, nl - line_start);
        line_start = nl + 1;
        for (size_t i = 0; i < line.size();) {
            size_t sp = line.find(' ', i);
            if (sp == std::string::npos) sp = line.size();
            if (sp > i) expected.insert(std::stoll(line.substr(i, sp - i)));
            i = sp + 1;
        }
        auto c = *CronSchedule::parse(e);
        std::set<int64_t> got;
        // Asks matches about each minute from the start of 2026 up to, but not including, the
        // start of 2027. Comparing sets finds missing matches as well as extra ones.
        for (int64_t t = start; t < end; t += 60)
            if (c.matches(t)) got.insert(t);
        EXPECT_EQ(got, expected) << e;
    }
}

base::Document json(std::string_view t) { return *base::parse_json(t); }

struct SchedulePassTest : ::testing::Test {
    std::shared_ptr<Engine> engine = *Engine::open_in_memory();
    // The runner must be in place before a pass, because due entries are run as procedures. tick
    // leaves one document per run, and bad aborts each time.
    void SetUp() override {
        procedure::install_procedure_runner();
        ASSERT_TRUE(automation::create_procedure(*engine, "tick", json(R"({"name":"tick","steps":[
            {"step":"insert","collection":"ticks","document":{"p":"$param.p"}}]})")));
        ASSERT_TRUE(automation::create_procedure(*engine, "bad", json(R"({"name":"bad","steps":[{"step":"abort","message":"nope"}]})")));
    }
    uint64_t ticks() { return *engine->count("ticks", base::Document::object()); }
    base::Document entry(std::string_view name) { return *automation::get_schedule(*engine, name); }
};

TEST_F(SchedulePassTest, IntervalEntriesRunWhenTheirTimeHasCome) {
    ASSERT_TRUE(automation::create_schedule(*engine, "e", json(R"({"every":"1m","procedure":"tick","params":{"p":1}})")));
    const int64_t t0 = 1767225600;
    run_pass(*engine, t0);  // first pass after creation runs it
    EXPECT_EQ(ticks(), 1u);
    run_pass(*engine, t0 + 59);
    EXPECT_EQ(ticks(), 1u);
    // The interval counts from the last run at t0: 59 seconds are too few, and exactly 60 are
    // enough.
    run_pass(*engine, t0 + 60);
    EXPECT_EQ(ticks(), 2u);
    auto e = entry("e");
    EXPECT_EQ(e.get("last_run")->as_string(), "2026-01-01T00:01:00Z");
    EXPECT_EQ(e.get("run_count")->number_text(), "2");
    EXPECT_EQ(e.get("last_status")->as_string(), "ok");
    EXPECT_TRUE(e.get("last_error")->is_null());
    // A last run in the future by more than the interval counts as due.
    run_pass(*engine, t0 - 120);
    EXPECT_EQ(ticks(), 3u);
    // Disabled entries do not run.
    ASSERT_TRUE(automation::set_schedule_enabled(*engine, "e", false));
    // By time the entry is long overdue, so only the disabled flag can hold it back.
    run_pass(*engine, t0 + 10000);
    EXPECT_EQ(ticks(), 3u);
}

TEST_F(SchedulePassTest, CronEntriesRunOncePerMatchingMinute) {
    ASSERT_TRUE(automation::create_schedule(*engine, "c", json(R"({"cron":"*/15 * * * *","procedure":"tick"})")));
    const int64_t t0 = 1767225600;  // minute 0
    // All 60 passes fall in the same matching minute, and only the first may run the entry.
    for (int64_t s = 0; s < 60; ++s) run_pass(*engine, t0 + s);
    EXPECT_EQ(ticks(), 1u);
    for (int64_t s = 60; s < 15 * 60; s += 7) run_pass(*engine, t0 + s);
    EXPECT_EQ(ticks(), 1u);
    // The pass comes 30 seconds into minute 15: an entry is due at any second of its minute, not
    // just the first.
    run_pass(*engine, t0 + 15 * 60 + 30);
    EXPECT_EQ(ticks(), 2u);
}

TEST_F(SchedulePassTest, FailuresAreRecordedAndCounted) {
    ASSERT_TRUE(automation::create_schedule(*engine, "f", json(R"({"every":"5s","procedure":"bad"})")));
    // The passes are exactly one interval of 5 seconds apart. The failed first run counts as a
    // run, with its time recorded, and does not keep the second from happening.
    run_pass(*engine, 1000);
    run_pass(*engine, 1005);
    auto e = entry("f");
    EXPECT_EQ(e.get("last_status")->as_string(), "error");
    EXPECT_EQ(e.get("last_error")->as_string(), "procedure error: nope");
    EXPECT_EQ(e.get("run_count")->number_text(), "2");
    EXPECT_EQ(e.get("last_run_epoch")->number_text(), "1005");
}

TEST_F(SchedulePassTest, LoopRunsOnTheInjectedClockAndStops) {
    ASSERT_TRUE(automation::create_schedule(*engine, "e", json(R"({"every":"1h","procedure":"tick"})")));
    // The loop's thread reads the clock while the test changes it, so it is atomic. The thread
    // holds it by reference and is joined before it goes out of scope.
    std::atomic<int64_t> now{1767225600};
    auto [tx, rx] = make_stop_channel();
    // The lambda holds its own copy of the engine pointer, which keeps the engine alive while the
    // loop runs. It is mutable because its copy of rx is moved into run_loop.
    std::thread t([rx = rx, e = engine, &now]() mutable { run_loop(std::move(rx), e, [&] { return now.load(); }); });
    // Polls for up to 3000 times 10 ms, about 30 seconds, and returns the count it last saw, so a
    // timeout shows as a wrong number instead of a hang.
    auto wait_for_ticks = [&](uint64_t n) {
        for (int i = 0; i < 3000 && ticks() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ticks();
    };
    EXPECT_EQ(wait_for_ticks(1), 1u);
    // Moves the injected clock a full interval ahead, which makes the hourly entry due without an
    // hour passing.
    now += 3600;
    EXPECT_EQ(wait_for_ticks(2), 2u);
    // The stop has to come before the join, which waits for run_loop to return. The checks above
    // use EXPECT, so a failed one still gets here; leaving early would destroy a running
    // std::thread and end the process.
    tx.release();
    t.join();
}

}  // namespace
}  // namespace tavri::scheduler
