#include "sql/src/wal/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>

#include "base/crc32.h"
#include "sql/src/wal/wal_record.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

class WalFile : public testing_support::TempDirTest {
  protected:
    // Most cases read the file as frames end to end; the preallocation cases set their own size.
    void SetUp() override {
        TempDirTest::SetUp();
        ::setenv("TAVRI_SQL_WAL_PREALLOC", "0", 1);
    }
    void TearDown() override {
        ::unsetenv("TAVRI_SQL_WAL_PREALLOC");
        ::unsetenv("TAVRI_SQL_SYNC");
        TempDirTest::TearDown();
    }
    std::string path() const { return dir_ + "/live.wal"; }
    Wal::Opened open(uint64_t wal_seq = 0) {
        auto scan = Wal::scan(path(), wal_seq);
        EXPECT_TRUE(scan) << scan.error().message();
        auto o = Wal::open(path(), *scan, wal_seq);
        EXPECT_TRUE(o) << o.error().message();
        return std::move(*o);
    }
    static WalRecord rec(uint64_t id) { return WalRecord::remove("t", id); }
};

TEST_F(WalFile, NewLogAndAppends) {
    auto o = open();
    EXPECT_EQ(read("live.wal"), std::string("TASW\x01\0\0\0", 8));
    auto l1 = o.wal.write_record(*o.sync, rec(1));
    auto l2 = o.wal.write_record(*o.sync, rec(2));
    ASSERT_TRUE(l1 && l2);
    EXPECT_EQ(*l1, 1u);
    EXPECT_EQ(*l2, 2u);
    std::string file = read("live.wal");
    std::string payload = R"({"Delete":{"table":"t","row_id":1}})";
    EXPECT_EQ(fileio::get_u32(file.data() + 12), payload.size());
    EXPECT_EQ(fileio::get_u64(file.data() + 16), 1u);
    EXPECT_EQ(file.substr(24, payload.size()), payload);
    std::string crc_input = file.substr(16, 8) + payload;
    EXPECT_EQ(fileio::get_u32(file.data() + 8), base::crc32(crc_input));

    auto scan = Wal::scan(path(), 1);
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->frames.size(), 1u);  // LSN 1 is covered by wal_seq 1
    EXPECT_EQ(scan->frames[0].lsn, 2u);
    EXPECT_EQ(scan->highest_lsn, 2u);
    EXPECT_EQ(scan->valid_end, file.size());
    auto p = Wal::read_payload(scan->replay_fd.get(), scan->frames[0]);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, R"({"Delete":{"table":"t","row_id":2}})");
}

TEST_F(WalFile, TornAndCorruptTailsAreCut) {
    {
        auto o = open();
        for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(o.wal.write_record(*o.sync, rec(i)));
    }
    std::string full = read("live.wal");
    size_t frame = (full.size() - 8) / 3;
    // Cut inside the last frame: two frames survive and the file is cut after them.
    write("live.wal", full.substr(0, full.size() - 3));
    {
        auto o = open();
        EXPECT_EQ(o.wal.tail, 8 + 2 * frame);
        EXPECT_EQ(o.wal.next_lsn, 3u);
        EXPECT_EQ(read("live.wal").size(), 8 + 2 * frame);
    }
    // A flipped byte in the second frame drops it and everything after it.
    std::string flipped = full;
    flipped[8 + frame + 20] ^= 0x20;
    write("live.wal", flipped);
    {
        auto scan = Wal::scan(path(), 0);
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->frames.size(), 1u);
        auto o = open();
        EXPECT_EQ(read("live.wal").size(), 8 + frame);
    }
    // A length field announcing 4 GiB ends the scan without allocating it.
    std::string huge = full.substr(0, 8 + frame);
    std::string head;
    fileio::put_u32(head, 0);
    fileio::put_u32(head, UINT32_MAX);
    fileio::put_u64(head, 9);
    write("live.wal", huge + head + "x");
    auto scan = Wal::scan(path(), 0);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->frames.size(), 1u);
    EXPECT_EQ(scan->valid_end, 8 + frame);
}

TEST_F(WalFile, HeaderCases) {
    write("live.wal", "TASW");
    {
        auto o = open();
        EXPECT_EQ(read("live.wal").size(), 8u);
    }
    write("live.wal", std::string("TASX\x01\0\0\0", 8));
    auto bad = Wal::scan(path(), 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "corrupt storage: bad WAL magic");
    write("live.wal", std::string("TASW\x02\0\0\0", 8));
    auto v2 = Wal::scan(path(), 0);
    ASSERT_FALSE(v2);
    EXPECT_EQ(v2.error().message(), "corrupt storage: unknown WAL version 2");
}

TEST_F(WalFile, ResetKeepsNumberingAndPreallocation) {
    ::setenv("TAVRI_SQL_WAL_PREALLOC", " +1 ", 1);
    {
        auto o = open();
        EXPECT_EQ(read("live.wal").size(), 1u << 20);
        for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(o.wal.write_record(*o.sync, rec(i)));
    }
    {
        auto o = open();
        EXPECT_EQ(o.wal.next_lsn, 4u);
        EXPECT_EQ(read("live.wal").size(), 1u << 20);
        ASSERT_TRUE(o.wal.reset());
        EXPECT_EQ(o.wal.tail, 8u);
        auto l = o.wal.write_record(*o.sync, rec(9));
        EXPECT_EQ(*l, 4u);
    }
    ::unsetenv("TAVRI_SQL_WAL_PREALLOC");
    auto o = open(7);
    EXPECT_EQ(o.wal.next_lsn, 8u);  // above the manifest's wal_seq
}

// The preallocated region is written zeros, not a hole: a flush over a hole allocates blocks,
// which is the metadata work preallocation is there to spare. Every road that makes the region
// (open, growth, a new segment, reset, dropping the switch's frame) leaves it allocated, and the
// scan still ends at the zeros.
TEST_F(WalFile, PreallocatedRegionIsWrittenZeros) {
    ::setenv("TAVRI_SQL_WAL_PREALLOC", "1", 1);
    auto allocated = [](const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return uint64_t(st.st_blocks) * 512;
    };
    constexpr uint64_t kMiB = 1u << 20;
    {
        auto o = open();
        EXPECT_GE(allocated(path()), kMiB) << "open";
        std::string big(700 * 1024, 'x');
        for (uint64_t i = 1; i <= 2; ++i) ASSERT_TRUE(o.wal.write_record(*o.sync, WalRecord::remove(big, i)));
        EXPECT_EQ(o.wal.allocated_len, 2 * kMiB);
        EXPECT_GE(allocated(path()), 2 * kMiB) << "growth";

        auto seg = o.wal.prepare_segment();
        ASSERT_TRUE(seg) << seg.error().message();
        EXPECT_GE(allocated(seg->path), kMiB) << "segment";
        ASSERT_TRUE(o.wal.switch_to(std::move(*seg), *o.sync));
        Wal::Cleanup c = o.wal.remove_sealed_files(o.wal.sealed, o.wal.path);
        o.wal.sealed = std::move(c.remaining);
        o.wal.path = std::move(c.active);
        ASSERT_EQ(o.wal.path, path());
        uint64_t marker_end = o.wal.marker_end;
        o.wal.drop_marker();
        EXPECT_EQ(o.wal.tail, 8u);
        EXPECT_GE(allocated(path()), kMiB) << "dropped marker";
        EXPECT_EQ(read("live.wal").substr(8, marker_end - 8), std::string(marker_end - 8, '\0'));

        ASSERT_TRUE(o.wal.write_record(*o.sync, rec(7)));
        ASSERT_TRUE(o.wal.reset());
        EXPECT_GE(allocated(path()), kMiB) << "reset";
        ASSERT_TRUE(o.wal.write_record(*o.sync, rec(8)));
    }
    auto o = open();
    ::unsetenv("TAVRI_SQL_WAL_PREALLOC");
    EXPECT_GE(allocated(path()), kMiB) << "reopen";
    auto scan = Wal::scan(path(), 0);
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->frames.size(), 1u);
    EXPECT_EQ(scan->frames[0].lsn, 4u);
}

// Not preallocated, the log keeps blocks reserved past its end while its length stays its last
// frame's end: at open, once the tail nears the end of what was reserved (on the space thread),
// in a new segment as large as the log it follows, and again after a reset (whose truncation
// freed them). A reopen reads the frames alone: the reserved blocks are not part of the file.
TEST_F(WalFile, UnpreallocatedLogReservesBlocksPastItsEnd) {
    auto stat_of = [](const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st;
    };
    auto allocated = [&](const std::string& p) { return uint64_t(stat_of(p).st_blocks) * 512; };
    auto length = [&](const std::string& p) { return uint64_t(stat_of(p).st_size); };
    {
        auto probe = fileio::open_file(dir_ + "/probe", O_RDWR | O_CREAT);
        ASSERT_TRUE(probe);
        if (!LogSpace::reserve_now(probe->get(), 0, 4096)) GTEST_SKIP() << "no fallocate here";
    }
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    uint64_t tail = 0;
    {
        auto o = open();
        EXPECT_EQ(length(path()), 8u);
        EXPECT_GE(allocated(path()), LogSpace::kMinAhead) << "open";
        std::string big(300 * 1024, 'x');
        for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(o.wal.write_record(*o.sync, WalRecord::remove(big, i)));
        EXPECT_EQ(length(path()), o.wal.tail);
        ASSERT_GT(o.wal.reserved_to, LogSpace::kMinAhead) << "past half the first run: the next one is asked for";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (allocated(path()) < o.wal.reserved_to && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GE(allocated(path()), o.wal.reserved_to) << "growth";
        EXPECT_EQ(length(path()), o.wal.tail);

        auto seg = o.wal.prepare_segment(5 * kMiB);
        ASSERT_TRUE(seg) << seg.error().message();
        EXPECT_EQ(length(seg->path), 8u);
        EXPECT_GE(allocated(seg->path), 5 * kMiB) << "segment";
        ASSERT_TRUE(o.wal.switch_to(std::move(*seg), *o.sync));
        ASSERT_TRUE(o.wal.write_record(*o.sync, rec(4)));
        EXPECT_EQ(length(o.wal.path), o.wal.tail);

        ASSERT_TRUE(o.wal.reset());
        ASSERT_EQ(o.wal.path, path());
        EXPECT_EQ(length(path()), 8u);
        EXPECT_GE(allocated(path()), kMiB) << "reset";
        ASSERT_TRUE(o.wal.write_record(*o.sync, rec(5)));
        tail = o.wal.tail;
        EXPECT_EQ(length(path()), tail);
    }
    auto scan = Wal::scan(path(), 0);
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->frames.size(), 1u);
    EXPECT_EQ(scan->frames[0].lsn, 5u);
    EXPECT_EQ(scan->valid_end, tail);
}

// A preallocated log flushed by data: a crash that left the last frame torn inside the written
// zeros (its end never reached the device) is cut at open, the frames before it replay, and the
// region after them is zeros again, so that the torn frame's remains cannot be read as part of a
// later frame.
TEST_F(WalFile, PreallocatedLogCutsATornFrameInItsZeros) {
    ::setenv("TAVRI_SQL_WAL_PREALLOC", "1", 1);
    ::setenv("TAVRI_SQL_SYNC", "data", 1);
    constexpr uint64_t kChunk = uint64_t{1} << 20;
    uint64_t frame = 0;
    {
        auto o = open();
        EXPECT_TRUE(o.sync->plain_fsync);
        for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(o.wal.write_record(*o.sync, rec(i)));
        frame = (o.wal.tail - 8) / 3;
        EXPECT_EQ(read("live.wal").size(), kChunk);
    }
    std::string file = read("live.wal");
    const uint64_t end = 8 + 3 * frame;
    file.replace(end - 3, 3, 3, '\0');
    write("live.wal", file);
    {
        auto o = open();
        EXPECT_EQ(o.wal.tail, 8 + 2 * frame);
        EXPECT_EQ(o.wal.next_lsn, 3u);
        std::string after = read("live.wal");
        ASSERT_EQ(after.size(), kChunk);
        EXPECT_EQ(after.find_first_not_of('\0', 8 + 2 * frame), std::string::npos);
        ASSERT_TRUE(o.wal.write_record(*o.sync, rec(9)));
    }
    auto scan = Wal::scan(path(), 0);
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->frames.size(), 3u);
    EXPECT_EQ(scan->frames[2].lsn, 3u);
    EXPECT_EQ(scan->valid_end, 8 + 3 * frame);
}

// Only "data", "datasync" and "barrier" (letters in any case, nothing trimmed) flush by data.
TEST_F(WalFile, SyncSetting) {
    const std::pair<const char*, bool> cases[] = {
        {"data", true}, {"DataSync", true}, {"BARRIER", true}, {" data", false},
        {"full", false}, {"fsync", false}, {"", false},
    };
    ::unsetenv("TAVRI_SQL_SYNC");
    EXPECT_FALSE(wal::plain_fsync());
    for (const auto& [value, data_only] : cases) {
        ::setenv("TAVRI_SQL_SYNC", value, 1);
        EXPECT_EQ(wal::plain_fsync(), data_only) << "'" << value << "'";
    }
}

TEST_F(WalFile, GroupCommitAndPoisonedFlush) {
    auto o = open();
    auto a = o.wal.write_record(*o.sync, rec(1));
    auto b = o.wal.write_record(*o.sync, rec(2));
    ASSERT_TRUE(o.sync->sync_to(*a));
    EXPECT_EQ(o.sync->durable_lsn.load(), *b);  // one flush covered both
    {
        // A durable target returns without the lock.
        std::lock_guard<std::mutex> held(o.sync->sync_lock);
        EXPECT_TRUE(o.sync->sync_to(*b));
    }
    auto c = o.wal.write_record(*o.sync, rec(3));
    fileio::set_fault_hook([](fileio::FileOp op, const std::string&) { return op != fileio::FileOp::Flush; });
    EXPECT_FALSE(o.sync->sync_to(*c));
    fileio::set_fault_hook(nullptr);
    // The dirty pages may be gone: a second flush must not report the frame durable.
    EXPECT_FALSE(o.sync->sync_to(*c));
    EXPECT_FALSE(o.wal.write_record(*o.sync, rec(4)));
}

TEST_F(WalFile, FailedAppendChangesNothing) {
    auto o = open();
    ASSERT_TRUE(o.wal.write_record(*o.sync, rec(1)));
    uint64_t tail = o.wal.tail;
    fileio::set_fault_hook([](fileio::FileOp op, const std::string&) { return op != fileio::FileOp::Write; });
    EXPECT_FALSE(o.wal.write_record(*o.sync, rec(2)));
    fileio::set_fault_hook(nullptr);
    EXPECT_EQ(o.wal.tail, tail);
    auto l = o.wal.write_record(*o.sync, rec(3));
    EXPECT_EQ(*l, 3u);  // the failed append's LSN is lost
    auto scan = Wal::scan(path(), 0);
    EXPECT_EQ(scan->frames.size(), 2u);
}

TEST_F(WalFile, ConcurrentCommittersAllBecomeDurable) {
    auto o = open();
    std::mutex db_mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                uint64_t lsn;
                {
                    std::lock_guard<std::mutex> lock(db_mutex);
                    auto l = o.wal.write_record(*o.sync, rec(static_cast<uint64_t>(t * 100 + i)));
                    ASSERT_TRUE(l);
                    lsn = *l;
                }
                ASSERT_TRUE(o.sync->sync_to(lsn));
                ASSERT_GE(o.sync->durable_lsn.load(), lsn);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(o.sync->waiters.empty());
    auto scan = Wal::scan(path(), 0);
    EXPECT_EQ(scan->frames.size(), 400u);
}

// Committers that share one flush all fail with it: none is acknowledged, the durable number
// stays, and the log refuses further appends.
TEST_F(WalFile, FailedSharedFlushFailsEveryWaiter) {
    auto o = open();
    const uint64_t durable = o.sync->durable_lsn.load();
    constexpr int kCommitters = 6;
    std::latch written(kCommitters);
    std::atomic<int> flushes{0};
    std::atomic<bool> saw_all{false};
    // The one flush fails only once every other committer waits for it in sync_to, so all of
    // them depend on it.
    fileio::set_fault_hook([&](fileio::FileOp op, const std::string&) {
        if (op != fileio::FileOp::Flush) return true;
        ++flushes;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> held(o.sync->sync_lock);
                if (o.sync->waiters.size() == kCommitters - 1) {
                    saw_all = true;
                    break;
                }
            }
            std::this_thread::yield();
        }
        return false;
    });
    std::mutex db_mutex;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kCommitters; ++t) {
        threads.emplace_back([&, t] {
            uint64_t lsn = 0;
            {
                std::lock_guard<std::mutex> lock(db_mutex);
                auto l = o.wal.write_record(*o.sync, rec(static_cast<uint64_t>(t)));
                ASSERT_TRUE(l);
                lsn = *l;
            }
            written.arrive_and_wait();
            if (!o.sync->sync_to(lsn)) ++failed;
        });
    }
    for (auto& t : threads) t.join();
    fileio::set_fault_hook(nullptr);
    EXPECT_TRUE(saw_all);
    EXPECT_EQ(flushes.load(), 1);
    EXPECT_EQ(failed.load(), kCommitters);
    EXPECT_EQ(o.sync->durable_lsn.load(), durable);
    EXPECT_FALSE(o.wal.write_record(*o.sync, rec(99)));
}

// A frame written while a flush runs gets a flush of its own at once instead of waiting for the
// first to end, on a description of the file of its own; a failure of a flush that ran beside
// another fails its committer and poisons the log, and no committer counts a frame as durable
// that no successful flush covered. Committers go on until a flush starts beside another (the
// fault hook sees two in flight and fails the later one).
TEST_F(WalFile, SecondFlushRunsBesideTheFirstAndItsFailurePoisons) {
    auto o = open();
    std::atomic<bool> overlapped{false}, own_descriptions{false};
    fileio::set_fault_hook([&](fileio::FileOp op, const std::string&) {
        if (op != fileio::FileOp::Flush) return true;
        std::lock_guard<std::mutex> held(o.sync->sync_lock);
        if (o.sync->in_flight < 2) return true;
        overlapped = true;
        own_descriptions = o.sync->busy[0] && o.sync->busy[1];
        return false;
    });
    std::mutex db_mutex;
    std::atomic<int> failures{0};
    std::atomic<bool> bad_ack{false};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i = 0; failures.load() == 0 && std::chrono::steady_clock::now() < until; ++i) {
                uint64_t lsn = 0;
                {
                    std::lock_guard<std::mutex> lock(db_mutex);
                    auto l = o.wal.write_record(*o.sync, rec(static_cast<uint64_t>(t) * 1000000 + i));
                    if (!l) return;  // poisoned by another committer's failed flush
                    lsn = *l;
                }
                if (!o.sync->sync_to(lsn)) {
                    ++failures;
                    return;
                }
                if (o.sync->durable_lsn.load() < lsn) bad_ack = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    fileio::set_fault_hook(nullptr);
    EXPECT_TRUE(overlapped) << "no flush started while another ran";
    EXPECT_TRUE(own_descriptions);
    EXPECT_GE(failures.load(), 1);
    EXPECT_FALSE(bad_ack);
    EXPECT_FALSE(o.wal.write_record(*o.sync, rec(99)));
}

// A segment's first frame bounds what it follows; once the segment is live.wal again with nothing
// sealed before it, a frame that nothing followed goes and the log is its bare header, while a
// log that took frames after it keeps them (and replay skips the covered marker).
TEST_F(WalFile, SwitchMarkerGoesOnceTheSegmentIsLiveAgain) {
    for (bool later_frame : {false, true}) {
        SCOPED_TRACE(later_frame);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        auto o = open();
        ASSERT_TRUE(o.wal.write_record(*o.sync, rec(1)));
        auto seg = o.wal.prepare_segment();
        ASSERT_TRUE(seg);
        auto covered = o.wal.switch_to(std::move(*seg), *o.sync);
        ASSERT_TRUE(covered);
        EXPECT_EQ(*covered, 1u);
        if (later_frame) ASSERT_TRUE(o.wal.write_record(*o.sync, rec(2)));
        auto cleanup = o.wal.remove_sealed_files(o.wal.sealed, o.wal.path);
        o.wal.sealed = std::move(cleanup.remaining);
        o.wal.path = std::move(cleanup.active);
        ASSERT_EQ(o.wal.path, path());
        o.wal.drop_marker();
        auto scan = Wal::scan(path(), *covered);
        ASSERT_TRUE(scan);
        if (!later_frame) {
            EXPECT_EQ(read("live.wal"), std::string("TASW\x01\0\0\0", 8));
            EXPECT_EQ(o.wal.tail, Wal::kHeaderLen);
            // The log takes frames at its head again.
            auto l = o.wal.write_record(*o.sync, rec(3));
            ASSERT_TRUE(l);
            scan = Wal::scan(path(), *covered);
            ASSERT_EQ(scan->frames.size(), 1u);
            EXPECT_EQ(scan->frames[0].lsn, *l);
        } else {
            ASSERT_EQ(scan->frames.size(), 1u);
            EXPECT_EQ(scan->frames[0].lsn, 2u);
        }
    }
}

}  // namespace
}  // namespace sql
