// The write path's batches: records prepared outside the lock are the log's own format, and
// writers queued behind a flush share the next one, each answered for its own batch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "test_dir.h"
#include "tsdb/src/batch.h"
#include "tsdb/src/lib.h"
#include "tsdb/src/persist.h"

namespace tsdb {
namespace {

namespace fs = std::filesystem;
using testing::open_handle;
using testing::point;
using testing::TestDir;
using testing::HookGuard;

// The records one per field, as the log has always been written.
std::string records_one_by_one(const std::vector<Point>& points) {
    std::string out;
    for (const auto& p : points)
        for (const auto& [name, value] : p.fields) {
            SeriesKey key = SeriesKey::make(p.measurement, p.tags, name);
            if (value.kind() == FieldKind::String)
                persist::encode_string_record(out, key, p.ts, std::get<std::string>(value.v));
            else
                persist::encode_numeric_record(out, key, static_cast<uint8_t>(value.kind()), p.ts, value.as_double());
        }
    return out;
}

TEST(PreparedBatch, RecordsAreTheLogFormatAndSeriesAreDistinct) {
    std::vector<Point> pts;
    Point a = Point::make("cpu", 1);
    a.tag("zone", "b").tag("host", "x").field_float("v", 0.5).field_integer("n", -3);
    pts.push_back(a);
    Point b = Point::make("cpu", 2);
    b.tag("host", "x").tag("zone", "b").field_float("v", 1.5).field_boolean("up", true);
    pts.push_back(b);
    Point c = Point::make("ev", 3);
    c.field_string("msg", std::string("a\0b", 3)).field_string("e", "");
    pts.push_back(c);
    Point d = Point::make("", -9);
    d.tag("k", "").field_float("", -0.0);
    pts.push_back(d);

    auto batch = prepare_batch(pts);
    EXPECT_EQ(batch.records, records_one_by_one(pts));
    // cpu{host=x,zone=b} v is one series whatever order its tags came in.
    ASSERT_EQ(batch.fields.size(), 7u);
    EXPECT_EQ(batch.fields[0].series, batch.fields[2].series);
    EXPECT_EQ(batch.series.size(), 6u);
    EXPECT_EQ(batch.series[batch.fields[0].series], SeriesKey::make("cpu", a.tags, "v"));
}

// Blocks the first device flush until every other writer has been logged behind it (or already
// answered, as a write refused before any flush is), so the second flush covers all of them
// whatever the machine's pace; counts flushes.
struct HeldFlush {
    SharedStore* store = nullptr;
    size_t writers = 0;
    std::atomic<int> flushes{0};
    std::atomic<size_t> answered{0};
    void on_sync() {
        int n = ++flushes;
        if (n == 1) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (;;) {
                {
                    std::lock_guard l(store->writes.mu);
                    if (store->writes.waiting.empty() && store->writes.in_flight + answered.load() >= writers) break;
                }
                if (std::chrono::steady_clock::now() > until) {
                    ADD_FAILURE() << "writers did not queue behind the flush";
                    break;
                }
                std::this_thread::yield();
            }
        }
    }
};

void write_all_ok(SharedStore& h, const std::vector<Point>& pts) {
    auto r = append_points(h, pts);
    ASSERT_TRUE(r) << r.error();
}

std::vector<std::expected<uint64_t, std::string>> write_from_threads(SharedStore& h, HeldFlush& held, int threads,
                                                                     const std::function<std::vector<Point>(int)>& batch) {
    std::vector<std::expected<uint64_t, std::string>> results(threads);
    std::vector<std::thread> ts;
    auto run = [&](int t) {
        results[t] = append_points(h, batch(t));
        ++held.answered;
    };
    // The first writer starts alone so that it leads the first group; the others start once its
    // flush (held) has begun, so each of them is logged after that flush began.
    ts.emplace_back(run, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (held.flushes.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_GT(held.flushes.load(), 0) << "the first writer's flush did not begin";
    for (int t = 1; t < threads; ++t) ts.emplace_back(run, t);
    for (auto& t : ts) t.join();
    return results;
}

TEST(WriteGroup, QueuedWritersShareOneFlushAndKeepEveryPoint) {
    TestDir dir;
    HookGuard guard;
    constexpr int kThreads = 8;
    {
        auto h = open_handle(dir.path());
        h->store.log->sync.kind = SyncMode::Kind::Always;
        HeldFlush held{h.get(), kThreads};
        uint64_t size_at_first = 0, size_after_first = 0;
        size_t answered_at_second = 0;
        persist::set_fault_hook([&](persist::FaultOp op, const std::string&) {
            if (op != persist::FaultOp::Sync) return 0;
            if (held.flushes.load() == 0) size_at_first = fs::file_size(dir.file("wal.0.log"));
            if (held.flushes.load() == 1) answered_at_second = held.answered.load();
            held.on_sync();
            if (held.flushes.load() == 1) size_after_first = fs::file_size(dir.file("wal.0.log"));
            return 0;
        });
        auto results = write_from_threads(*h, held, kThreads, [](int t) {
            std::vector<Point> pts;
            for (int i = 0; i < 50; ++i) pts.push_back(point("m" + std::to_string(t), i, i));
            return pts;
        });
        persist::set_fault_hook(nullptr);
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_TRUE(results[t]) << results[t].error();
            EXPECT_EQ(*results[t], 50u);
        }
        EXPECT_EQ(held.flushes.load(), 2) << "the writers behind the first flush share the second";
        // The others' records reached the file while the first flush ran, and none of them was
        // answered by it: at most the first writer had its answer when the second flush began.
        EXPECT_GT(size_after_first, size_at_first);
        EXPECT_LE(answered_at_second, 1u);
        EXPECT_EQ(h->writes.in_flight, 0u);
    }
    auto h = open_handle(dir.path());
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(testing::all_points(h->store, SeriesKey::make("m" + std::to_string(t), {}, "v")).size(), 50u) << t;
}

// The writers behind the first flush fail at their log write (a full disk) or at the second
// device flush, or the first flush itself fails while they are logged behind it: every writer
// whose records a failure reaches is refused, the log is cut back to the last answered group's
// records, and nothing of the refused batches is seen, before or after a reopen.
TEST(WriteGroup, FailedWriteFailsEveryWriterOfItsGroupAndLeavesNothing) {
    struct Case {
        const char* name;
        persist::FaultOp op;
        int failing_flush;  // which device flush fails (1 or 2); 0: none
    };
    const Case cases[] = {
        {"log write fails", persist::FaultOp::LogWrite, 0},
        {"second flush fails", persist::FaultOp::Sync, 2},
        {"first flush fails with later groups logged behind it", persist::FaultOp::Sync, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        HookGuard guard;
        constexpr int kThreads = 5;
        const bool first_ok = c.failing_flush != 1;
        uint64_t first_len = 0;
        {
            auto h = open_handle(dir.path());
            h->store.log->sync.kind = SyncMode::Kind::Always;
            HeldFlush held{h.get(), kThreads};
            persist::set_fault_hook([&](persist::FaultOp op, const std::string&) {
                if (op == persist::FaultOp::Sync) {
                    const bool first = held.flushes.load() == 0;
                    if (first) first_len = fs::file_size(dir.file("wal.0.log"));
                    held.on_sync();
                    return held.flushes.load() == c.failing_flush ? EIO : 0;
                }
                if (op == persist::FaultOp::LogWrite && c.op == op && held.flushes.load() >= 1) return ENOSPC;
                return 0;
            });
            auto results = write_from_threads(*h, held, kThreads, [](int t) {
                return std::vector<Point>{t == 0 ? point("m", 0, 0) : point("late", t, t)};
            });
            persist::set_fault_hook(nullptr);
            ASSERT_EQ(results[0].has_value(), first_ok);
            for (int t = first_ok ? 1 : 0; t < kThreads; ++t) {
                ASSERT_FALSE(results[t]);
                EXPECT_TRUE(results[t].error().starts_with("TSDB write not durable: ")) << results[t].error();
            }
            EXPECT_EQ(h->store.point_count(), first_ok ? 1u : 0u);
            EXPECT_EQ(fs::file_size(dir.file("wal.0.log")), first_ok ? first_len : 0u);
            // The failed batches left no field class behind: their field may still take strings.
            Point s = Point::make("late", 1);
            s.field_string("v", "text");
            EXPECT_TRUE(append_points(*h, {s}));
        }
        auto h = open_handle(dir.path());
        // m's point (unless its flush failed) and the string written after the failure.
        EXPECT_EQ(h->store.point_count(), first_ok ? 2u : 1u);
        EXPECT_EQ(h->store.strings.size(), 1u);
    }
}

// A group logged and waiting for its flush is not in memory, which a checkpoint writes the new
// log from: the checkpoint settles it first. Its writer is answered as the flush went, and the
// point is kept exactly once after the old log is gone, or not at all when the flush failed.
TEST(WriteGroup, CheckpointSettlesAGroupStillWaitingForItsFlush) {
    for (const bool flush_fails : {false, true}) {
        SCOPED_TRACE(flush_fails ? "the flush fails" : "the flush succeeds");
        TestDir dir;
        HookGuard guard;
        {
            auto h = open_handle(dir.path());
            h->store.log->sync.kind = SyncMode::Kind::Always;
            write_all_ok(*h, {point("m", 1, 1)});
            std::vector<Point> pts{point("m", 2, 2)};
            PreparedBatch batch = prepare_batch(pts);
            std::expected<void, std::string> result = std::unexpected("not answered");
            {
                std::unique_lock lock(h->lock);
                Store& st = h->store;
                auto mark = st.mark_log();
                ASSERT_TRUE(mark);
                InFlightGroup g;
                g.mark = *mark;
                g.noted = st.note_field_types(batch);
                st.log_batch(batch);
                ASSERT_TRUE(st.flush_log());
                g.batches.push_back(&batch);
                g.results.push_back(&result);
                st.hold_for_flush(std::move(g));
            }
            EXPECT_EQ(h->store.point_count(), 1u);
            if (flush_fails)
                persist::set_fault_hook([](persist::FaultOp op, const std::string&) {
                    return op == persist::FaultOp::Sync ? EIO : 0;
                });
            auto r = checkpoint(*h);
            persist::set_fault_hook(nullptr);
            EXPECT_EQ(r.has_value(), !flush_fails);
            ASSERT_EQ(result.has_value(), !flush_fails);
            if (flush_fails) {
                EXPECT_TRUE(result.error().starts_with("TSDB write not durable: ")) << result.error();
            }
            EXPECT_TRUE(h->store.log->in_flight.empty());
            EXPECT_EQ(h->store.point_count(), flush_fails ? 1u : 2u);
            // The store goes on writing after the settled group.
            write_all_ok(*h, {point("m", 3, 3)});
            if (!flush_fails) {
                EXPECT_FALSE(fs::exists(dir.file("wal.0.log"))) << "the checkpoint rotated the log";
            }
        }
        auto h = open_handle(dir.path());
        std::vector<int64_t> stamps;
        for (const auto& p : testing::all_points(h->store, SeriesKey::make("m", {}, "v"))) stamps.push_back(p.ts);
        EXPECT_EQ(stamps, flush_fails ? (std::vector<int64_t>{1, 3}) : (std::vector<int64_t>{1, 2, 3}));
    }
}

TEST(WriteGroup, ConflictingBatchesInOneGroupAreDecidedInOrder) {
    TestDir dir;
    HookGuard guard;
    auto h = open_handle(dir.path());
    h->store.log->sync.kind = SyncMode::Kind::Always;
    HeldFlush held{h.get(), 3};
    persist::set_fault_hook([&](persist::FaultOp op, const std::string&) {
        if (op == persist::FaultOp::Sync) held.on_sync();
        return 0;
    });
    auto results = write_from_threads(*h, held, 3, [](int t) {
        Point p = Point::make(t == 0 ? "warmup" : "ev", t);
        if (t == 1)
            p.field_float("v", 1);
        else
            p.field_string("v", "on");
        return std::vector<Point>{p};
    });
    persist::set_fault_hook(nullptr);
    ASSERT_TRUE(results[0]);
    // One of the two "ev" batches was logged first and took the field; the other is refused.
    ASSERT_NE(results[1].has_value(), results[2].has_value());
    const auto& refused = results[1] ? results[2] : results[1];
    EXPECT_TRUE(refused.error().starts_with("field type conflict: input field \"v\" on measurement \"ev\""))
        << refused.error();
    const bool numeric_won = h->store.numeric.contains(SeriesKey::make("ev", {}, "v"));
    const bool string_won = h->store.strings.contains(SeriesKey::make("ev", {}, "v"));
    EXPECT_NE(numeric_won, string_won);
    EXPECT_EQ(numeric_won, results[1].has_value());
}

}  // namespace
}  // namespace tsdb
