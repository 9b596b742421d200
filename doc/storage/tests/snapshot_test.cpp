/*
 * Tests WormLocks, which keeps a lock end per id and stores changes as fixed-size records in a
 * ".worm" file that open replays. The tests cover the edges of the lock window, persistence across
 * a reopen, and loading a file with a damaged tail.
 */
#include "doc/storage/snapshot.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "base/file.h"

namespace tavri {
namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/tavri_worm_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Builds one 17-byte record as stored: operation at byte 0, id at 1 to 8, end at 9 to 16, both in
// the machine's byte order.
std::string record(uint8_t op, uint64_t id, uint64_t until) {
    std::string r(17, '\0');
    r[0] = static_cast<char>(op);
    std::memcpy(r.data() + 1, &id, 8);
    std::memcpy(r.data() + 9, &until, 8);
    return r;
}

TEST(WormLocks, LockWindow) {
    TempDir d;
    auto w = *WormLocks::open(d.path + "/c");
    EXPECT_FALSE(w->is_locked(1, 100));
    ASSERT_TRUE(w->lock(1, 100));
    ASSERT_TRUE(w->lock(2, WormLocks::kForever));
    ASSERT_TRUE(w->lock(3, 0));
    // The end is exclusive: a lock until 100 holds at 99 and is over at 100.
    EXPECT_FALSE(w->is_locked(1, 100));
    EXPECT_TRUE(w->is_locked(1, 99));
    EXPECT_TRUE(w->is_locked(2, UINT64_MAX - 1));
    EXPECT_FALSE(w->is_locked(3, 0));
    EXPECT_FALSE(w->locked_until(3));
    EXPECT_EQ(*w->locked_until(1), 100u);
    ASSERT_TRUE(w->release(2));
    EXPECT_FALSE(w->is_locked(2, 0));
    EXPECT_FALSE(w->locked_until(2));
    // Drops the first instance so that the next one can know the locks only from the file.
    w.reset();
    auto again = *WormLocks::open(d.path + "/c");
    EXPECT_TRUE(again->is_locked(1, 50));
    EXPECT_FALSE(again->is_locked(2, 50));
}

TEST(WormLocks, DamagedTailIsIgnoredAndLaterRecordsStayAligned) {
    TempDir d;
    std::string path = d.path + "/c.worm";
    // Two records and a 5-byte fragment of a torn append.
    ASSERT_TRUE(base::write_file(path, record(1, 1, 500) + record(1, 2, 600) + std::string("\x01\x03\x00\x00\x00", 5)));
    {
        auto w = *WormLocks::open(d.path + "/c");
        EXPECT_EQ(w->entries().size(), 2u);
        // The whole records end at byte 34 and the fragment at 39. The new record must start at
        // 34, since a loader stepping by 17 would otherwise read it shifted by 5 bytes.
        ASSERT_TRUE(w->lock(3, 700));
    }
    auto w = *WormLocks::open(d.path + "/c");
    EXPECT_EQ(*w->locked_until(3), 700u);
    EXPECT_EQ(*w->locked_until(2), 600u);
    // An unknown operation ends the loading.
    ASSERT_TRUE(base::write_file(path, record(1, 1, 5) + record(3, 2, 6) + record(1, 4, 7)));
    auto u = *WormLocks::open(d.path + "/c");
    EXPECT_TRUE(u->locked_until(1));
    EXPECT_FALSE(u->locked_until(4));
}

}  // namespace
}  // namespace tavri
