/*
 * Exercises RowLocks directly, with no database behind it: the tests take rows with acquire, end a
 * transaction with release_all, and read the outcome through owner_of and held_by. Each test has
 * its own lock table and uses small numbers as transaction ids; owner_of answers 0 for a free row,
 * so 0 does not appear as an owner. Callers that may block run through std::async while the main
 * thread releases, and the expected results hold whether the waiter blocks first or arrives after
 * the release.
 */
#include "sql/src/db/txn/row_locks.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace sql {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<uint64_t>;

TEST(RowLocks, RelockingOwnedRowsRecordsEachOnceAndTablesAreSeparate) {
    RowLocks locks;
    ASSERT_TRUE(locks.acquire("t", Ids{1, 2}, 7, 0ms));
    // Rows 1 and 2 already belong to 7, so the zero timeout must still succeed, and held_by must
    // then list three keys, not five.
    ASSERT_TRUE(locks.acquire("t", Ids{1, 2, 3}, 7, 0ms));
    ASSERT_TRUE(locks.acquire("u", Ids{1}, 8, 0ms));  // same id, other table
    EXPECT_EQ(locks.held_by(7), (std::vector<RowLocks::Key>{{"t", 1}, {"t", 2}, {"t", 3}}));
    EXPECT_EQ(locks.owner_of("u", 1), 8u);
    // An empty id list has no row to wait for, so it succeeds.
    ASSERT_TRUE(locks.acquire("t", Ids{}, 9, 0ms));
    locks.release_all(7);
    EXPECT_TRUE(locks.held_by(7).empty());
    EXPECT_EQ(locks.owner_of("t", 1), 0u);
    EXPECT_EQ(locks.owner_of("u", 1), 8u);
}

TEST(RowLocks, TimeoutNamesTheLockedRowAndKeepsTheRowsTakenBefore) {
    RowLocks locks;
    ASSERT_TRUE(locks.acquire("t", Ids{3}, 1, 0ms));
    // The second pass finds rows 1 and 2 already owned by 2, so it covers relocking as well as a
    // real wait.
    for (auto timeout : {0ms, 30ms}) {
        auto r = locks.acquire("t", Ids{1, 2, 3}, 2, timeout);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "lock timeout: row 3 of 't' is locked by another transaction");
        EXPECT_EQ(locks.owner_of("t", 1), 2u);
        EXPECT_EQ(locks.owner_of("t", 2), 2u);
        EXPECT_EQ(locks.owner_of("t", 3), 1u);
    }
    EXPECT_EQ(locks.held_by(2).size(), 2u);
}

TEST(RowLocks, WaiterTakesARowReleasedBeforeItsDeadline) {
    RowLocks locks;
    ASSERT_TRUE(locks.acquire("t", Ids{5}, 1, 0ms));
    auto waiter = std::async(std::launch::async, [&] { return locks.acquire("t", Ids{5}, 2, 60s); });
    locks.release_all(1);
    ASSERT_TRUE(waiter.get());
    EXPECT_EQ(locks.owner_of("t", 5), 2u);
}

// A release wakes the waiters of exactly the rows it drops, whichever tables and ids they are;
// a waiter whose row stays taken keeps waiting and times out.
TEST(RowLocks, ReleaseWakesTheWaitersOfEveryDroppedRow) {
    RowLocks locks;
    const std::vector<std::pair<std::string, uint64_t>> rows = {
        {"t", 1}, {"t", 2}, {"t", 64}, {"t", 65}, {"u", 1}, {"accounts", 123456789}, {"", 0}, {"t", UINT64_MAX}};
    for (const auto& [table, id] : rows) ASSERT_TRUE(locks.acquire(table, Ids{id}, 1, 0ms));
    ASSERT_TRUE(locks.acquire("t", Ids{3}, 9, 0ms));
    std::vector<std::future<SqlResult<void>>> waiters;
    for (uint64_t i = 0; i < rows.size(); ++i)
        waiters.push_back(std::async(std::launch::async, [&, i] {
            return locks.acquire(rows[i].first, Ids{rows[i].second}, 100 + i, 60s);
        }));
    // Row 3 belongs to 9, which release_all(1) leaves alone, so this waiter runs into its 200 ms
    // limit.
    auto stuck = std::async(std::launch::async, [&] { return locks.acquire("t", Ids{3}, 99, 200ms); });
    locks.release_all(1);
    for (uint64_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(waiters[i].get()) << rows[i].first << " " << rows[i].second;
        // A distinct owner per waiter shows that each row went to the waiter that asked for it.
        EXPECT_EQ(locks.owner_of(rows[i].first, rows[i].second), 100 + i);
    }
    EXPECT_FALSE(stuck.get());
    EXPECT_EQ(locks.owner_of("t", 3), 9u);
}

TEST(RowLocks, HugeTimeoutDoesNotOverflowTheDeadline) {
    RowLocks locks;
    ASSERT_TRUE(locks.acquire("t", Ids{1}, 1, 0ms));
    // Added to the current time, this timeout exceeds the clock's range; a deadline wrapped into
    // the past would refuse a row that is still held.
    auto waiter = std::async(std::launch::async,
                             [&] { return locks.acquire("t", Ids{1}, 2, std::chrono::nanoseconds::max()); });
    locks.release_all(1);
    ASSERT_TRUE(waiter.get());
}

// One deadline covers the whole call: waiting for row 1 uses up part of it, and the wait for
// row 2 gets only what is left.
TEST(RowLocks, OneDeadlineForTheWholeCall) {
    RowLocks locks;
    ASSERT_TRUE(locks.acquire("t", Ids{1}, 1, 0ms));
    ASSERT_TRUE(locks.acquire("t", Ids{2}, 3, 0ms));
    const auto start = std::chrono::steady_clock::now();
    auto waiter = std::async(std::launch::async, [&] { return locks.acquire("t", Ids{1, 2}, 2, 1000ms); });
    std::this_thread::sleep_until(start + 600ms);  // the passing time is what is tested
    locks.release_all(1);
    auto r = waiter.get();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().number, 2u);
    // Row 1, won after waiting, stays held although the call failed on row 2.
    EXPECT_EQ(locks.owner_of("t", 1), 2u);
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 1600ms);  // two full timeouts would be at least 1600 ms
}

}  // namespace
}  // namespace sql
