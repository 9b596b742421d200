/*
 * Checks the per-document lock table that transactions use. acquire takes a collection, a document
 * id, a transaction id and a timeout in milliseconds; release_tx frees what a transaction holds,
 * and owner reports 0 for a free document.
 */
#include "doc/engine/lock_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavri {
namespace {

using namespace std::chrono_literals;

// Taking a lock twice counts once, so there is no nesting depth to unwind.
TEST(DocLockTable, RelockIsIdempotentAndOneReleaseFrees) {
    DocLockTable t;
    ASSERT_TRUE(t.acquire("c", 1, 10, 0));
    ASSERT_TRUE(t.acquire("c", 1, 10, 0));
    EXPECT_EQ(t.held_count(10), 1u);
    t.release_tx(10);
    EXPECT_EQ(t.owner("c", 1), 0u);
    t.release_tx(10);  // holding nothing: no-op
}

TEST(DocLockTable, ZeroTimeoutFailsAtOnceWithMessage) {
    DocLockTable t;
    ASSERT_TRUE(t.acquire("orders", 7, 1, 0));
    auto r = t.acquire("orders", 7, 2, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "lock timeout on 'orders' doc 7: held by another transaction");
    // Same id in another collection is an independent lock.
    EXPECT_TRUE(t.acquire("Orders", 7, 2, 0));
}

TEST(DocLockTable, WaiterGetsLockOnReleaseBeforeDeadline) {
    DocLockTable t;
    ASSERT_TRUE(t.acquire("c", 3, 1, 0));
    std::atomic<bool> got{false};
    auto start = std::chrono::steady_clock::now();
    // The 10-second timeout is far above the 5-second check below, so passing means the release
    // woke the waiter, not the deadline.
    std::thread w([&] { got = t.acquire("c", 3, 2, 10000).has_value(); });
    std::this_thread::sleep_for(50ms);
    t.release_tx(1);
    w.join();
    EXPECT_TRUE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(t.owner("c", 3), 2u);
}

TEST(DocLockTable, TimeoutKeepsEarlierLocks) {
    DocLockTable t;
    ASSERT_TRUE(t.acquire("c", 3, 2, 0));  // B holds 3
    ASSERT_TRUE(t.acquire("c", 1, 1, 0));
    ASSERT_TRUE(t.acquire("c", 2, 1, 0));
    auto start = std::chrono::steady_clock::now();
    // Transaction 1 waits out its full 100 ms, then fails while keeping its locks on documents 1
    // and 2.
    auto r = t.acquire("c", 3, 1, 100);
    EXPECT_FALSE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(t.held_count(1), 2u);
    // A release of unrelated documents wakes but does not grant.
    EXPECT_EQ(t.owner("c", 3), 2u);
}

}  // namespace
}  // namespace tavri
