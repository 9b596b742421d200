// The catalog lock: readers share it, a waiting writer holds new readers back, and reads of a
// database running side by side with writers, schema changes and checkpoints each see one
// committed state, ending where a serial run of the same writes ends.
#include "sql/src/catalog/catalog_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <shared_mutex>
#include <thread>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(60);

// Polls `state` until it holds; false after the time-out.
template <typename F>
bool wait_for(F state) {
    const auto deadline = Clock::now() + kPatience;
    while (!state()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(CatalogLock, ReadersShareAndAQueuedWriterHoldsNewReadersBack) {
    CatalogLock lock;
    lock.lock_shared();
    // A second reader gets in beside the first; a writer does not.
    ASSERT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
    EXPECT_FALSE(lock.try_lock());

    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        std::lock_guard hold(lock);
        wrote = true;
    });
    // Once the writer waits, new readers are refused: a stream of reads cannot starve it.
    ASSERT_TRUE(wait_for([&] {
        if (!lock.try_lock_shared()) return true;
        lock.unlock_shared();
        return false;
    })) << "a waiting writer never held new readers back";
    EXPECT_FALSE(wrote.load());
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(wrote.load());
    // Free again: both modes can be taken.
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock();
    ASSERT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

struct Layout {
    const char* name;
    bool disk_first;
    int rows;    // memory-held tables of 65536 rows or more are also scanned in parallel
    int writes;  // transfers, and as many inserts
};

// Readers scan, aggregate, join, probe key ranges and race for the first build of an index while
// writers move value between rows, insert rows, add columns and checkpoint. Every transfer keeps
// sum(v) and every row's g as they were, so each read can be checked on its own; at the end the
// table must equal the model the writers kept.
class ConcurrentReads : public testing_support::TempDirTest, public testing::WithParamInterface<Layout> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        SqlOpenOptions o;
        o.disk_first = GetParam().disk_first;
        auto d = SqlDatabase::open(dir_, o);
        ASSERT_TRUE(d) << d.error().message();
        db_ = *d;
    }
    SqlResult<std::vector<Row>> query(const std::string& text, std::vector<Value> params = {}) {
        std::optional<uint64_t> slot;
        auto r = db_->execute(text, params, slot);
        if (!r) return std::unexpected(r.error());
        return r->back().rows;
    }
    void ok(const std::string& text, std::vector<Value> params = {}) {
        auto r = query(text, std::move(params));
        ASSERT_TRUE(r) << text << ": " << r.error().message();
    }
    std::shared_ptr<SqlDatabase> db_;
};

int64_t as_int(const Value& v) { return v.is_null() ? INT64_MIN : v.as_int(); }

TEST_P(ConcurrentReads, EachReadSeesOneCommittedStateAndTheEndMatchesTheModel) {
    const int n = GetParam().rows;
    const int writes = GetParam().writes;
    ok("CREATE TABLE t (id INT PRIMARY KEY, g INT, v INT)");
    ok("CREATE TABLE names (g INT PRIMARY KEY, name TEXT)");
    std::string names = "INSERT INTO names VALUES ";
    for (int g = 0; g < 10; ++g) names += (g ? ", (" : "(") + std::to_string(g) + ", 'n" + std::to_string(g) + "')";
    ok(names);
    std::map<int64_t, int64_t> model;  // id -> v
    std::vector<WalRecord> fill;
    int64_t total = 0;
    for (int64_t id = 1; id <= n; ++id) {
        const int64_t v = id % 7;
        model[id] = v;
        total += v;
        fill.push_back(WalRecord::insert("t", static_cast<uint64_t>(id), {Value::integer(id), Value::integer(id % 10), Value::integer(v)}));
    }
    ASSERT_TRUE(db_->append_durable(WalRecord::batch(std::move(fill))));
    // Registered, not built: the first readers that need it race to fill it.
    ASSERT_TRUE(db_->append_durable(WalRecord::create_index(IndexDef{"t_g", "t", {"g"}, false})));
    std::vector<int64_t> per_group(10, 0);
    for (int64_t id = 1; id <= n; ++id) ++per_group[id % 10];
    const int64_t in_range = std::min<int64_t>(n, 199) - 100 + 1;

    std::atomic<bool> writers_done{false};
    std::atomic<int> added_columns{0};
    auto reader = [&](int seed) {
        std::mt19937 rng(seed);
        std::optional<uint64_t> tx;
        for (int pass = 0; pass < 2 || !writers_done.load(); ++pass) {
            auto sum = query("SELECT sum(v), count(*) FROM t");
            ASSERT_TRUE(sum) << sum.error().message();
            EXPECT_EQ(as_int((*sum)[0][0]), total);
            EXPECT_GE(as_int((*sum)[0][1]), n);

            const int64_t g = rng() % 10;
            auto keyed = query("SELECT count(*) FROM t WHERE g = $1", {Value::integer(g)});
            ASSERT_TRUE(keyed) << keyed.error().message();
            EXPECT_EQ(as_int((*keyed)[0][0]), per_group[g]);

            auto range = query("SELECT count(*), min(id), max(id) FROM t WHERE id BETWEEN 100 AND 199");
            ASSERT_TRUE(range) << range.error().message();
            EXPECT_EQ(as_int((*range)[0][0]), in_range);

            auto grouped = query(
                "SELECT names.name, count(*) FROM t JOIN names ON t.g = names.g GROUP BY names.name ORDER BY names.name");
            ASSERT_TRUE(grouped) << grouped.error().message();
            ASSERT_EQ(grouped->size(), 10u);
            for (int k = 0; k < 10; ++k) EXPECT_EQ(as_int((*grouped)[k][1]), per_group[k]);

            auto top = query("SELECT id, v FROM t ORDER BY v DESC, id LIMIT 10");
            ASSERT_TRUE(top) << top.error().message();
            ASSERT_EQ(top->size(), 10u);
            for (size_t k = 1; k < top->size(); ++k) {
                const Row &a = (*top)[k - 1], &b = (*top)[k];
                EXPECT_TRUE(as_int(a[1]) > as_int(b[1]) || (as_int(a[1]) == as_int(b[1]) && as_int(a[0]) < as_int(b[0])));
            }

            // A point read sees the columns added so far, never a half-changed layout.
            const int64_t id = 1 + static_cast<int64_t>(rng() % n);
            const int before = added_columns.load();
            auto point = query("SELECT * FROM t WHERE id = $1", {Value::integer(id)});
            const int after = added_columns.load();
            ASSERT_TRUE(point) << point.error().message();
            ASSERT_EQ(point->size(), 1u);
            const Row& row = (*point)[0];
            EXPECT_GE(row.size(), 3u + before);
            EXPECT_LE(row.size(), 3u + after + 1);
            EXPECT_EQ(as_int(row[1]), id % 10);

            // The same through a transaction's reads.
            auto opened = db_->execute("BEGIN", {}, tx);
            ASSERT_TRUE(opened) << opened.error().message();
            const std::vector<Value> group{Value::integer(g)};
            auto in_tx = db_->execute("SELECT sum(v), count(*) FROM t WHERE g = $1", group, tx);
            ASSERT_TRUE(in_tx) << in_tx.error().message();
            EXPECT_EQ(as_int(in_tx->back().rows[0][1]), per_group[g]);
            auto closed = db_->execute("COMMIT", {}, tx);
            ASSERT_TRUE(closed) << closed.error().message();
        }
    };

    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r) threads.emplace_back(reader, r + 1);
    std::thread transfers([&] {
        std::mt19937 rng(99);
        for (int k = 0; k < writes; ++k) {
            const int64_t a = 1 + static_cast<int64_t>(rng() % n);
            int64_t b = 1 + static_cast<int64_t>(rng() % n);
            if (b == a) b = a == n ? 1 : a + 1;
            ok("UPDATE t SET v = v + CASE WHEN id = $1 THEN 1 ELSE -1 END WHERE id = $1 OR id = $2",
               {Value::integer(a), Value::integer(b)});
            ++model[a];
            --model[b];
        }
    });
    std::thread inserts([&] {
        for (int k = 1; k <= writes; ++k) {
            const int64_t id = n + k;
            ok("INSERT INTO t (id, g, v) VALUES ($1, $2, 0)", {Value::integer(id), Value::integer(1000 + k)});
            if (k % (writes / 2) == 0) {
                auto c = db_->checkpoint_now();
                ASSERT_TRUE(c) << c.error().message();
            }
        }
    });
    std::thread schema([&] {
        for (int k = 1; k <= 3; ++k) {
            added_columns.store(k - 1);
            ok("ALTER TABLE t ADD COLUMN c" + std::to_string(k) + " INT DEFAULT " + std::to_string(k));
            added_columns.store(k);
        }
    });
    transfers.join();
    inserts.join();
    schema.join();
    writers_done = true;
    for (auto& t : threads) t.join();

    for (int k = 1; k <= writes; ++k) model[n + k] = 0;
    auto all = query("SELECT id, v, c3 FROM t ORDER BY id");
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), model.size());
    size_t k = 0;
    for (const auto& [id, v] : model) {
        const Row& row = (*all)[k++];
        ASSERT_EQ(as_int(row[0]), id);
        EXPECT_EQ(as_int(row[1]), v) << "row " << id;
        EXPECT_EQ(as_int(row[2]), 3) << "row " << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConcurrentReads,
                         testing::Values(Layout{"DiskFirst", true, 3000, 60}, Layout{"InMemory", false, 3000, 60},
                                         Layout{"InMemoryParallel", false, 70000, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sql
