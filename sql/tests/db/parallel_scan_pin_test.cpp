// The parallel whole-table scan pins the table's rows under the catalog lock and reads them after
// releasing it: writes, a checkpoint, ALTER and DROP of the scanned table all complete while the
// scan is in its first step, and the scan still hands over exactly the rows as they were pinned
// (each once, in row-id order, none torn), on both storage layouts. An overlay too large to copy
// is read in place and gives the sequential walk's rows.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sql/src/db/database.h"
#include "sql/tests/layout_db_test.h"

namespace sql {
namespace {

constexpr int64_t kRows = 100000;  // several runs of the parallel scan

Value I(int64_t v) { return Value::integer(v); }

class ParallelScanPin : public testing_support::LayoutDbTest {
  protected:
    // Nothing, or the statement's error message.
    std::optional<std::string> run(const std::string& sql) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(sql, {}, slot);
        if (!r) return r.error().message();
        return std::nullopt;
    }
    void ok(const std::string& sql) {
        auto failed = run(sql);
        ASSERT_FALSE(failed) << sql << ": " << *failed;
    }
    std::string answer(const std::string& sql) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(sql, {}, slot);
        if (!r) return "error: " + r.error().message();
        std::string out;
        for (const Row& row : r->back().rows)
            for (const Value& v : row) out += v.debug() + "|";
        return out;
    }
    // t: ids 1..kRows with v = id % 7; disk-held, 60% in the snapshot, the rest in the overlay
    // beside replaced rows and deletion markers.
    void fill() {
        ok("CREATE TABLE t (id INT PRIMARY KEY, v INT, s TEXT)");
        auto row = [](int64_t id) { return Row{I(id), I(id % 7), Value::text("row " + std::to_string(id))}; };
        const int64_t split = GetParam() ? kRows * 3 / 5 : kRows;
        std::vector<WalRecord> batch;
        for (int64_t id = 1; id <= split; ++id)
            batch.push_back(WalRecord::insert("t", static_cast<uint64_t>(id), row(id)));
        ASSERT_TRUE(db_->append_durable(WalRecord::batch(std::exchange(batch, {}))));
        if (GetParam()) {
            ASSERT_TRUE(db_->checkpoint_now());
            for (int64_t id = split + 1; id <= kRows; ++id)
                batch.push_back(WalRecord::insert("t", static_cast<uint64_t>(id), row(id)));
            ASSERT_TRUE(db_->append_durable(WalRecord::batch(std::move(batch))));
            ok("UPDATE t SET v = v + 100 WHERE id % 1000 = 3");
            ok("DELETE FROM t WHERE id % 1013 = 0");
        }
        // A memory-held table is scanned in parallel from its flat copy, which the second scan
        // of the unchanged table builds.
        for (int i = 0; i < 2; ++i) ok("SELECT count(*) FROM t WHERE s <> 'x'");
    }

};

INSTANTIATE_TEST_SUITE_P(Layouts, ParallelScanPin, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Disk" : "Memory"; });

TEST_P(ParallelScanPin, WritersFinishBesideTheScanWhichSeesThePinnedRows) {
    const std::vector<std::vector<std::string>> writes = {
        {"UPDATE t SET v = v + 1000", "INSERT INTO t VALUES (900001, 5, 'late')", "DELETE FROM t WHERE id < 500",
         "ALTER TABLE t ADD COLUMN w INT DEFAULT 9", "UPDATE t SET s = 'moved' WHERE id % 3 = 0", "checkpoint"},
        {"DROP TABLE t", "CREATE TABLE t (id INT PRIMARY KEY)", "checkpoint"},
    };
    for (const auto& steps : writes) {
        SCOPED_TRACE(steps[0]);
        fill();
        const std::string before = answer("SELECT count(*), sum(v), sum(id), min(s), max(s) FROM t");

        std::mutex mu;
        std::condition_variable cv;
        bool written = false;
        std::vector<std::string> failures;
        std::thread writer;
        std::vector<std::vector<Row>> runs;
        auto scanned = db_->scan_table_parallel(
            "t", nullptr,
            [&](size_t chunks) {
                runs.resize(chunks);
                writer = std::thread([&] {
                    for (const std::string& step : steps) {
                        std::optional<std::string> failed;
                        if (step != "checkpoint") failed = run(step);
                        else if (auto c = db_->checkpoint_now(); !c) failed = c.error().message();
                        if (failed) failures.push_back(step + ": " + *failed);
                    }
                    std::lock_guard lock(mu);
                    written = true;
                    cv.notify_all();
                });
                // Every write completes while the scan has pinned its rows and not read them.
                std::unique_lock lock(mu);
                EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return written; }))
                    << "the writes waited for the scan";
            },
            [&](size_t chunk, std::span<const Value> rows, size_t width) -> SqlResult<void> {
                for (size_t off = 0; off + width <= rows.size(); off += width)
                    runs[chunk].emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(off),
                                             rows.begin() + static_cast<std::ptrdiff_t>(off + width));
                return {};
            });
        writer.join();
        EXPECT_TRUE(failures.empty()) << failures.front();
        ASSERT_TRUE(scanned) << scanned.error().message();
        ASSERT_TRUE(*scanned) << "not scanned in parallel";

        // The rows as pinned: ids ascending across the runs, three cells each, the same totals.
        int64_t count = 0, sum_v = 0, sum_id = 0, last_id = 0;
        std::string min_s = "~", max_s;
        for (const auto& run_rows : runs) {
            for (const Row& r : run_rows) {
                ASSERT_EQ(r.size(), 3u);
                EXPECT_GT(r[0].as_int(), last_id);
                last_id = r[0].as_int();
                ++count;
                sum_v += r[1].as_int();
                sum_id += r[0].as_int();
                min_s = std::min(min_s, r[2].as_text());
                max_s = std::max(max_s, r[2].as_text());
            }
        }
        EXPECT_EQ(before, I(count).debug() + "|" + I(sum_v).debug() + "|" + I(sum_id).debug() + "|" +
                              Value::text(min_s).debug() + "|" + Value::text(max_s).debug() + "|");
        // The writes are there for the next read.
        EXPECT_NE(answer("SELECT count(*), sum(id) FROM t"), I(count).debug() + "|" + I(sum_id).debug() + "|");
        ok("DROP TABLE t");
    }
}

TEST_P(ParallelScanPin, AnOverlayTooLargeToCopyIsReadInPlace) {
    if (!GetParam()) GTEST_SKIP() << "memory-held tables have no overlay";
    ok("CREATE TABLE t (id INT PRIMARY KEY, v INT, s TEXT)");
    // 80000 rows over a snapshot of 20000: more overlay entries than a scan copies.
    std::vector<WalRecord> batch;
    auto row = [](int64_t id, const char* s) { return Row{I(id), I(id), Value::text(s)}; };
    for (int64_t id = 1; id <= 20000; ++id) batch.push_back(WalRecord::insert("t", static_cast<uint64_t>(id), row(id, "a")));
    ASSERT_TRUE(db_->append_durable(WalRecord::batch(std::exchange(batch, {}))));
    ASSERT_TRUE(db_->checkpoint_now());
    for (int64_t id = 20001; id <= 100000; ++id)
        batch.push_back(WalRecord::insert("t", static_cast<uint64_t>(id), row(id, "b")));
    ASSERT_TRUE(db_->append_durable(WalRecord::batch(std::move(batch))));
    ok("UPDATE t SET v = -v WHERE id % 10 = 0");
    ok("DELETE FROM t WHERE id % 7 = 0");

    std::vector<Row> walked;
    ASSERT_TRUE(db_->scan_table_chunks("t", {0, 1, 2}, [&](std::span<const Value> row) -> SqlResult<bool> {
        walked.emplace_back(row.begin(), row.end());
        return true;
    }));
    std::vector<std::vector<Row>> runs;
    auto scanned = db_->scan_table_parallel(
        "t", nullptr, [&](size_t chunks) { runs.resize(chunks); },
        [&](size_t chunk, std::span<const Value> rows, size_t width) -> SqlResult<void> {
            for (size_t off = 0; off + width <= rows.size(); off += width)
                runs[chunk].emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(off),
                                         rows.begin() + static_cast<std::ptrdiff_t>(off + width));
            return {};
        });
    ASSERT_TRUE(scanned && *scanned);
    std::vector<Row> parallel;
    for (auto& r : runs) parallel.insert(parallel.end(), r.begin(), r.end());
    ASSERT_EQ(parallel.size(), walked.size());
    for (size_t i = 0; i < walked.size(); ++i)
        for (size_t c = 0; c < 3; ++c) ASSERT_TRUE(parallel[i][c].same_as(walked[i][c])) << i << "," << c;
}

}  // namespace
}  // namespace sql
