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

// Blocks the first device flush until `queued` writers wait behind it, so the next group holds
// all of them whatever the machine's pace; counts flushes.
struct HeldFlush {
    SharedStore* store = nullptr;
    size_t queued = 0;
    std::atomic<int> flushes{0};
    void on_sync() {
        int n = ++flushes;
        if (n == 1) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (;;) {
                {
                    std::lock_guard l(store->writes.mu);
                    if (store->writes.waiting.size() >= queued) break;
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

std::vector<std::expected<uint64_t, std::string>> write_from_threads(SharedStore& h, int threads,
                                                                     const std::function<std::vector<Point>(int)>& batch) {
    std::vector<std::expected<uint64_t, std::string>> results(threads);
    std::vector<std::thread> ts;
    // The first writer starts alone so that it leads the first group.
    ts.emplace_back([&] { results[0] = append_points(h, batch(0)); });
    while (true) {
        std::lock_guard l(h.writes.mu);
        if (!h.writes.waiting.empty()) break;
    }
    for (int t = 1; t < threads; ++t) ts.emplace_back([&, t] { results[t] = append_points(h, batch(t)); });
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
        persist::set_fault_hook([&](persist::FaultOp op, const std::string&) {
            if (op == persist::FaultOp::Sync) held.on_sync();
            return 0;
        });
        auto results = write_from_threads(*h, kThreads, [](int t) {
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
    }
    auto h = open_handle(dir.path());
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(testing::all_points(h->store, SeriesKey::make("m" + std::to_string(t), {}, "v")).size(), 50u) << t;
}

// The group behind the first flush fails at its log write (a full disk) or at its device flush:
// every writer of it is refused, the log is cut back to the first group's records, and nothing of
// the failed batches is seen, before or after a reopen.
TEST(WriteGroup, FailedWriteFailsEveryWriterOfItsGroupAndLeavesNothing) {
    for (auto fail_op : {persist::FaultOp::LogWrite, persist::FaultOp::Sync}) {
        SCOPED_TRACE(fail_op == persist::FaultOp::Sync ? "device flush fails" : "log write fails");
        TestDir dir;
        HookGuard guard;
        constexpr int kThreads = 5;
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
                    return fail_op == persist::FaultOp::Sync && !first ? EIO : 0;
                }
                if (op == persist::FaultOp::LogWrite && fail_op == op && held.flushes.load() >= 1) return ENOSPC;
                return 0;
            });
            auto results = write_from_threads(*h, kThreads, [](int t) {
                return std::vector<Point>{t == 0 ? point("m", 0, 0) : point("late", t, t)};
            });
            persist::set_fault_hook(nullptr);
            ASSERT_TRUE(results[0]) << results[0].error();
            for (int t = 1; t < kThreads; ++t) {
                ASSERT_FALSE(results[t]);
                EXPECT_TRUE(results[t].error().starts_with("TSDB write not durable: ")) << results[t].error();
            }
            EXPECT_EQ(h->store.point_count(), 1u);
            EXPECT_EQ(fs::file_size(dir.file("wal.0.log")), first_len);
            // The failed batches left no field class behind: their field may still take strings.
            Point s = Point::make("late", 1);
            s.field_string("v", "text");
            EXPECT_TRUE(append_points(*h, {s}));
        }
        auto h = open_handle(dir.path());
        EXPECT_EQ(h->store.point_count(), 2u);  // m's point and the string written after the failure
        EXPECT_EQ(h->store.strings.size(), 1u);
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
    auto results = write_from_threads(*h, 3, [](int t) {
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
