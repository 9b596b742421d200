/*
 * Exercises how points survive on disk, using a fresh directory for each case. A write goes to the
 * write-ahead log, and a checkpoint moves sealed blocks into a block file, publishes the committed
 * length in MANIFEST and switches to a new log. Opening the directory rebuilds the store from
 * those three. A checkpoint has three steps in fixed order: plan and commit run under the store's
 * lock, while the block file can be written between them without it. A fault hook makes chosen
 * file operations fail, and most checks reopen the directory and compare the points, so both loss
 * and doubling show.
 */
#include "tsdb/src/persist.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "test_dir.h"
#include "tsdb/src/decimal_block.h"
#include "tsdb/src/lib.h"

namespace tsdb {
namespace {

namespace fs = std::filesystem;
using testing::all_points;
using testing::open_handle;
using testing::point;
using testing::TestDir;
using testing::HookGuard;

// Key of the untagged series under which the points made by the point helper are found.
SeriesKey vkey(const std::string& m) { return SeriesKey::make(m, {}, "v"); }

// A file that is missing or cannot be read comes back as an empty string.
std::string slurp(const std::string& path) { return base::read_file(path).value_or(""); }

// Writes the half-open range [from, to) as a single batch. Value equals timestamp, which stamps
// relies on to notice a value attached to the wrong time.
void write_all(SharedStore& s, int64_t from, int64_t to, const std::string& m = "m") {
    std::vector<Point> pts;
    for (int64_t i = from; i < to; ++i) pts.push_back(point(m, i, static_cast<double>(i)));
    auto r = append_points(s, pts);
    ASSERT_TRUE(r) << r.error();
}

// Every timestamp of series m, sorted, with their values equal to the timestamp.
std::vector<int64_t> stamps(const Store& s, const std::string& m = "m") {
    std::vector<int64_t> out;
    for (const auto& p : all_points(s, vkey(m))) {
        EXPECT_EQ(p.value, static_cast<double>(p.ts));
        out.push_back(p.ts);
    }
    // Duplicates stay in the list, so a point replayed from both the log and the block file makes
    // the comparison with range fail.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

// Fixes the byte layout of the log, which existing directories depend on. The numeric record is 14
// + 1 + 8 + 8 = 31 bytes; the string record is 14 + 1 + 8 + 4 + 1 = 28, its text preceded by a
// 4-byte length.
TEST(LogRecords, OneRecordPerFieldInFieldOrder) {
    std::string a;
    std::string b;
    auto key_a = SeriesKey::make("m", {{"h", "x"}}, "a");
    auto key_b = SeriesKey::make("m", {{"h", "x"}}, "b");
    persist::encode_numeric_record(a, key_a, 1, 5, 1.0);
    persist::encode_string_record(b, key_b, 5, "x");
    // key: 2+1, 2, 2+1+2+1, 2+1 = 14 bytes, kind 1, ts 8, value 8.
    EXPECT_EQ(a.size(), 14u + 1 + 8 + 8);
    EXPECT_EQ(static_cast<uint8_t>(a[14]), 1);
    EXPECT_EQ(b.size(), 14u + 1 + 8 + 4 + 1);
    EXPECT_EQ(static_cast<uint8_t>(b[14]), 3);

    TestDir dir;
    auto h = open_handle(dir.path());
    Point p = Point::make("m", 5);
    p.tag("h", "x").field_integer("a", 1).field_string("b", "x");
    ASSERT_TRUE(append_points(*h, {p}));
    // The log is the bare records one after the other, with no file header and no framing around a
    // batch.
    EXPECT_EQ(slurp(dir.file("wal.0.log")), a + b);
}

// Cuts the log at each byte offset and expects the open to keep the whole records before the cut.
// A numeric record of series m is 8 key bytes + 1 + 8 + 8 = 25, and the string record is 26, so
// the full log has 76. A cut at 49 leaves 25 bytes, a cut at 50 to 75 leaves 50, and 76 keeps
// everything.
TEST(LogReplay, TornTailCutAtEveryPosition) {
    TestDir dir;
    std::string full;
    {
        auto h = open_handle(dir.path());
        write_all(*h, 0, 2);
        Point s = Point::make("m", 2);
        s.field_string("s", "hello");
        ASSERT_TRUE(append_points(*h, {s}));
        full = slurp(dir.file("wal.0.log"));
    }
    std::string one_record;
    persist::encode_numeric_record(one_record, vkey("m"), 0, 0, 0.0);
    size_t rec = one_record.size();
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        ASSERT_TRUE(base::write_file(dir.file("wal.0.log"), full.substr(0, cut)));
        auto h = open_handle(dir.path());
        ASSERT_TRUE(h);
        size_t whole = cut == full.size() ? full.size() : (cut >= 2 * rec ? 2 * rec : cut >= rec ? rec : 0);
        // The open shortens the file itself, not just its own view of it. Without that, new
        // records would follow half a record and be unreadable at the next replay.
        EXPECT_EQ(fs::file_size(dir.file("wal.0.log")), whole) << cut;
        EXPECT_EQ(h->store.log->log_bytes, whole);
        EXPECT_EQ(h->store.log->bytes_since_checkpoint, whole);
        // The next record goes right after the last whole one.
        write_all(*h, 10, 11);
        EXPECT_EQ(fs::file_size(dir.file("wal.0.log")), whole + rec);
    }
}

// While running, 2500 points stay below the block size of 4096, so nothing is sealed. Replay seals
// after each 1024 points instead: 2500 = 2 * 1024 + 452, giving two blocks and 452 buffered
// points.
TEST(LogReplay, SealsAt1024WhateverTheBlockSizeAndReadsUnknownKindsAsFloat) {
    TestDir dir;
    {
        auto h = open_handle(dir.path(), 4096);
        write_all(*h, 0, 2500);
    }
    std::string odd;
    // Kind 7 is not a known kind; replay keeps the point and files the series under kind 0.
    persist::encode_numeric_record(odd, vkey("k"), 7, 1, 2.5);
    std::string log = slurp(dir.file("wal.0.log")) + odd;
    ASSERT_TRUE(base::write_file(dir.file("wal.0.log"), log));
    auto h = open_handle(dir.path(), 4096);
    const auto& s = h->store.numeric.at(vkey("m"));
    EXPECT_EQ(s.blocks.size(), 2u);
    EXPECT_EQ(s.buffer.size(), 452u);
    EXPECT_EQ(h->store.numeric.at(vkey("k")).kind, 0);
    EXPECT_EQ(stamps(h->store), range(0, 2500));
}

// Replay must check a length read from the file against the bytes that are left before it
// allocates or reads.
TEST(LogReplay, ForgedLengthsNeitherOverReadNorReserve) {
    TestDir dir;
    std::string rec;
    persist::encode_string_record(rec, vkey("m"), 1, "abc");
    std::string good = rec;
    // A second record claiming a 4 GiB string and a measurement longer than the file.
    std::string forged = rec;
    // The record ends with the 4-byte length and the three bytes "abc", so offsets size-7 to
    // size-4 are the length. All four become 0xff, which claims 4294967295 bytes.
    forged[forged.size() - 7] = '\xff';
    forged[forged.size() - 6] = '\xff';
    forged[forged.size() - 5] = '\xff';
    forged[forged.size() - 4] = '\xff';
    // The three text bytes are left off as well, so nothing at all follows the forged length.
    ASSERT_TRUE(base::write_file(dir.file("wal.0.log"), good + forged.substr(0, forged.size() - 3)));
    auto h = open_handle(dir.path());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->store.strings.at(vkey("m")).points.size(), 1u);
    // The forged record is treated like a torn tail and cut off, leaving the good one before it.
    EXPECT_EQ(fs::file_size(dir.file("wal.0.log")), good.size());
}

TEST(Checkpoint, PublishesManifestRotatesLogAndReopensExactlyOnce) {
    TestDir dir;
    {
        auto h = open_handle(dir.path(), 8);
        write_all(*h, 0, 21);  // two blocks sealed, 5 buffered
        Point s = Point::make("m", 3);
        s.field_string("state", "on");
        ASSERT_TRUE(append_points(*h, {s}));
        auto r = checkpoint(*h);
        // The result has two layers: the outer one tells whether an error occurred, the inner one
        // whether a checkpoint actually ran.
        ASSERT_TRUE(r && *r);
        uint64_t len = fs::file_size(dir.file("blocks.0.tsb"));
        EXPECT_EQ(slurp(dir.file("MANIFEST")),
                  "{\"generation\":0,\"blocks_len\":" + std::to_string(len) + ",\"wal_seq\":1}");
        EXPECT_FALSE(fs::exists(dir.file("wal.0.log")));
        EXPECT_TRUE(fs::exists(dir.file("rollup_wm.0.1.json")));
        // The buffer of 5 (>= 8/2) was sealed too: the new log is empty.
        EXPECT_EQ(fs::file_size(dir.file("wal.0.1.log")), 0u);
        // Three points stay under half a block, so they live in the new log alone, and the reopen
        // has to join block file and log.
        write_all(*h, 21, 24);
    }
    auto h = open_handle(dir.path(), 8);
    EXPECT_EQ(stamps(h->store), range(0, 24));
    // The string point came from the block file and is counted as persisted. The next checkpoint
    // uses that count to leave it out; otherwise the final reopen would find it twice.
    EXPECT_EQ(h->store.strings.at(SeriesKey::make("m", {}, "state")).persisted, 1u);
    // The three buffered points are again too few to seal, so this checkpoint has to carry them
    // over into the next log before the old one goes.
    auto r = checkpoint(*h);
    ASSERT_TRUE(r && *r);
    auto again = open_handle(dir.path(), 8);
    EXPECT_EQ(stamps(again->store), range(0, 24));
    EXPECT_EQ(again->store.strings.at(SeriesKey::make("m", {}, "state")).points.size(), 1u);
}

// The threshold is half the block size: 512 of 1024 is sealed, 511 is not. Sealing smaller buffers
// would fill the file with tiny blocks, so those points are copied to the new log instead.
TEST(Checkpoint, SealsHalfFullBuffersOnly) {
    for (auto [block, n, sealed] : std::vector<std::tuple<uint64_t, int, bool>>{
             {1024, 512, true}, {1024, 511, false}, {1, 1, true}}) {
        TestDir dir;
        auto h = open_handle(dir.path(), block);
        if (block == 1) {
            // With a block size of 1 a normal write seals at once and leaves no buffer, so the
            // point is put there directly, past the log.
            h->store.numeric[vkey("m")].buffer.push_back({1, 1.0});
        } else {
            write_all(*h, 0, n);
        }
        ASSERT_TRUE(checkpoint(*h));
        const auto& s = h->store.numeric.at(vkey("m"));
        EXPECT_EQ(s.buffer.empty(), sealed) << block << " " << n;
        // The log is rotated whether or not the buffer was sealed.
        EXPECT_EQ(h->store.log->wal_seq, 1u);
    }
}

// Two overlapping checkpoints would append to the same block file and both rotate the log, so a
// plan stays exclusive until it is committed.
TEST(Checkpoint, SecondRequestWhileOneRunsDoesNothing) {
    TestDir dir;
    auto h = open_handle(dir.path());
    write_all(*h, 0, 10);
    std::unique_lock lock(h->lock);
    auto plan = persist::plan_checkpoint(h->store);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(persist::plan_checkpoint(h->store));
    // A write batch never asks for a checkpoint while one is running.
    h->store.checkpoint_bytes = 1;
    h->store.append_point(point("m", 99, 99));
    auto due = h->store.sync_log();
    ASSERT_TRUE(due);
    EXPECT_FALSE(*due);
    // Commit and plan are called with the lock held, checkpoint with it free, so it is released
    // here and taken again before the commit.
    lock.unlock();
    auto none = checkpoint(*h);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto w = persist::write_block_file(*plan);
    lock.lock();
    ASSERT_TRUE(persist::commit_checkpoint(h->store, *plan, std::move(w)));
    lock.unlock();
    auto re = open_handle(dir.path());
    auto got = stamps(re->store);
    auto want = range(0, 10);
    want.push_back(99);
    // Point 99 arrived after the plan was made and was logged in the old log. The commit has to
    // copy it into the new log, or the rotation would lose it.
    EXPECT_EQ(got, want);
}

// With four points per block the plan covers 0-3 and 4-7. Block 8-11 appears after the plan, so
// the block file does not hold it and its points must go into the new log.
TEST(Checkpoint, BlocksSealedDuringTheWriteAreRelogged) {
    TestDir dir;
    auto h = open_handle(dir.path(), 4);
    write_all(*h, 0, 8);
    std::unique_lock lock(h->lock);
    auto plan = persist::plan_checkpoint(h->store);
    lock.unlock();
    write_all(*h, 8, 12);  // seals a block while the plan's block file is written
    auto w = persist::write_block_file(*plan);
    lock.lock();
    ASSERT_TRUE(persist::commit_checkpoint(h->store, *plan, std::move(w)));
    const auto& blocks = h->store.numeric.at(vkey("m")).blocks;
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_TRUE(blocks[0].persisted && blocks[1].persisted);
    // Marking this block as persisted would make later checkpoints skip it, although its points
    // are in no block file.
    EXPECT_FALSE(blocks[2].persisted);
    lock.unlock();
    auto re = open_handle(dir.path(), 4);
    EXPECT_EQ(stamps(re->store), range(0, 12));
}

// Retention drops a block that the committed file already contains, and appending to that file
// cannot take it out again. The commit therefore discards the append approach and writes the
// surviving blocks to a file of the next generation.
TEST(Checkpoint, RetentionBetweenPlanAndCommitRewritesAsNewGeneration) {
    TestDir dir;
    auto h = open_handle(dir.path(), 4);
    write_all(*h, 0, 8);
    ASSERT_TRUE(checkpoint(*h));
    write_all(*h, 8, 16);
    std::unique_lock lock(h->lock);
    auto plan = persist::plan_checkpoint(h->store);
    // Drops what is older than timestamp 4, which is exactly the block 0-3, hence four points.
    EXPECT_EQ(h->store.enforce_retention(4), 4u);
    EXPECT_TRUE(h->store.full_rewrite);
    lock.unlock();
    auto w = persist::write_block_file(*plan);
    lock.lock();
    ASSERT_TRUE(persist::commit_checkpoint(h->store, *plan, std::move(w)));
    EXPECT_EQ(h->store.log->generation, 1u);
    // The sequence restarts with the new generation. Sequence 0 is left out of file names, so the
    // log is wal.1.log and not wal.1.0.log.
    EXPECT_EQ(h->store.log->wal_seq, 0u);
    EXPECT_FALSE(h->store.full_rewrite);
    lock.unlock();
    EXPECT_FALSE(fs::exists(dir.file("blocks.0.tsb")));
    EXPECT_FALSE(fs::exists(dir.file("wal.0.1.log")));
    EXPECT_TRUE(fs::exists(dir.file("blocks.1.tsb")));
    EXPECT_TRUE(fs::exists(dir.file("wal.1.log")));
    auto re = open_handle(dir.path(), 4);
    // If the old block file were still read, the expired points 0 to 3 would return here.
    EXPECT_EQ(stamps(re->store), range(4, 16));
}

// A checkpoint that dies after appending its block records but before the MANIFEST rename:
// the next open reads the old committed length and the old log; nothing lost or doubled.
TEST(Checkpoint, CrashBeforeManifestRenameLosesAndDoublesNothing) {
    TestDir dir;
    HookGuard guard;
    {
        auto h = open_handle(dir.path(), 4);
        write_all(*h, 0, 8);
        ASSERT_TRUE(checkpoint(*h));
        write_all(*h, 8, 20);
        // The hook returns the errno to fail with, or 0 to let the operation go ahead. The block
        // and log writes succeed here and just the temporary manifest fails, which is the last
        // moment before the switch.
        persist::set_fault_hook([](persist::FaultOp op, const std::string& path) {
            return op == persist::FaultOp::SideWrite && path.ends_with("MANIFEST.tmp") ? EIO : 0;
        });
        auto r = checkpoint(*h);
        ASSERT_FALSE(r);
        persist::set_fault_hook(nullptr);
        // The appended records are in the file but beyond the committed length, so a reader that
        // respects blocks_len does not see them.
        EXPECT_GT(fs::file_size(dir.file("blocks.0.tsb")), h->store.log->blocks_len);
        // Still serving from the old log: a later write lands there.
        write_all(*h, 20, 22);
    }
    auto h = open_handle(dir.path(), 4);
    EXPECT_EQ(stamps(h->store), range(0, 22));
    EXPECT_FALSE(fs::exists(dir.file("wal.0.2.log")));
    // The file still has the uncommitted tail of the failed attempt. This checkpoint must write
    // over it from the committed length on; appending behind it would bring points 8 to 19 back
    // twice.
    ASSERT_TRUE(checkpoint(*h));
    auto re = open_handle(dir.path(), 4);
    EXPECT_EQ(stamps(re->store), range(0, 22));
}

// Without a MANIFEST nothing in the block file counts as committed, however complete its records
// are. All points come from the log, so the block file is emptied to keep them from being counted
// twice.
TEST(Checkpoint, FirstCheckpointCrashWithoutManifestCutsTheBlockFile) {
    TestDir dir;
    {
        auto h = open_handle(dir.path(), 4);
        write_all(*h, 0, 10);
        std::unique_lock lock(h->lock);
        auto plan = persist::plan_checkpoint(h->store);
        // The plan is dropped without a commit, which leaves the block records on disk and the log
        // unrotated.
        ASSERT_TRUE(persist::write_block_file(*plan));  // and then the process dies
    }
    ASSERT_FALSE(fs::exists(dir.file("MANIFEST")));
    auto h = open_handle(dir.path(), 4);
    EXPECT_EQ(stamps(h->store), range(0, 10));
    EXPECT_EQ(fs::file_size(dir.file("blocks.0.tsb")), 0u);
}

// Each round fails one kind of operation throughout a checkpoint, then checks that the store still
// runs on its old log and that a later checkpoint and a reopen bring back every point.
TEST(Checkpoint, FailuresOfEachStepKeepEverything) {
    for (auto op : {persist::FaultOp::BlockWrite, persist::FaultOp::LogWrite, persist::FaultOp::Sync,
                    persist::FaultOp::SideWrite}) {
        TestDir dir;
        HookGuard guard;
        {
            // One sealed block and two buffered points that the new log must hold.
            auto h = open_handle(dir.path(), 8);
            write_all(*h, 0, 10);
            persist::set_fault_hook([op](persist::FaultOp o, const std::string&) { return o == op ? ENOSPC : 0; });
            auto r = checkpoint(*h);
            EXPECT_FALSE(r) << static_cast<int>(op);
            persist::set_fault_hook(nullptr);
            EXPECT_EQ(h->store.log->wal_seq, 0u);
            // A block wrongly marked here would be skipped by the checkpoint below, and its points
            // would vanish when the old log is removed.
            for (const auto& b : h->store.numeric.at(vkey("m")).blocks) EXPECT_FALSE(b.persisted);
            write_all(*h, 10, 12);
            ASSERT_TRUE(checkpoint(*h));
        }
        auto h = open_handle(dir.path(), 8);
        EXPECT_EQ(stamps(h->store), range(0, 12)) << static_cast<int>(op);
    }
}

// After a failed append the log must be byte for byte what it was, because the next record is
// written directly behind it and replay stops at the first torn one.
TEST(WritePath, FailedLogWriteIsReportedAndLeavesNoTornRecord) {
    TestDir dir;
    HookGuard guard;
    std::string before;
    {
        auto h = open_handle(dir.path());
        write_all(*h, 0, 3);
        before = slurp(dir.file("wal.0.log"));
        persist::set_fault_hook([](persist::FaultOp op, const std::string&) {
            return op == persist::FaultOp::LogWrite ? ENOSPC : 0;
        });
        auto r = append_points(*h, {point("m", 3, 3)});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("TSDB write not durable: ")) << r.error();
        persist::set_fault_hook(nullptr);
        EXPECT_EQ(slurp(dir.file("wal.0.log")), before);
        EXPECT_EQ(stamps(h->store), range(0, 3));
        write_all(*h, 4, 5);
    }
    auto h = open_handle(dir.path());
    // Timestamp 3 stays absent: a write reported as failed must not come back after a restart.
    EXPECT_EQ(stamps(h->store), (std::vector<int64_t>{0, 1, 2, 4}));
}

// A batch larger than the log's buffer goes to the file past the buffer; when that write fails (a
// full disk) the write is refused as a whole: queries see none of it, the log holds none of it,
// and a retry writes each point once. (Batches of several writers failing together: the write
// group tests.)
TEST(WritePath, RefusedBatchLeavesNothingInMemoryOrLog) {
    TestDir dir;
    HookGuard guard;
    std::string before;
    {
        auto h = open_handle(dir.path());
        write_all(*h, 0, 3);
        before = slurp(dir.file("wal.0.log"));
        const uint64_t points_before = h->store.point_count();
        // Counts the log writes attempted while the hook is set. It fails the first one and each
        // later one, and the count proves that the error arose at the file and not earlier.
        int passes = 0;
        persist::set_fault_hook([&](persist::FaultOp op, const std::string&) {
            return op == persist::FaultOp::LogWrite && ++passes >= 1 ? ENOSPC : 0;
        });
        std::vector<Point> batch;
        // 20000 records of 25 bytes make 500000 bytes.
        for (int64_t i = 3; i < 20003; ++i) batch.push_back(point("m", i, static_cast<double>(i)));
        auto r = append_points(*h, batch);
        persist::set_fault_hook(nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "TSDB write not durable: " + base::IoError::from_errno(ENOSPC).text());
        ASSERT_GE(passes, 1) << "the batch must reach the file";
        EXPECT_EQ(h->store.point_count(), points_before);
        EXPECT_EQ(stamps(h->store), range(0, 3));
        EXPECT_EQ(slurp(dir.file("wal.0.log")), before);
        // The length kept in memory is rolled back with the file; if they differed, later appends
        // and rollbacks would use a wrong offset.
        EXPECT_EQ(h->store.log->log_bytes, before.size());
        auto again = append_points(*h, batch);
        ASSERT_TRUE(again) << again.error();
        // Any point kept from the refused attempt would appear twice here, since the retry sends
        // the same batch.
        EXPECT_EQ(stamps(h->store), range(0, 20003));
    }
    auto h = open_handle(dir.path());
    EXPECT_EQ(stamps(h->store), range(0, 20003));
}

// The log sink is a plain function without state of its own, so the captured lines are kept in a
// global. They are copied because the view need not outlive the call.
std::vector<std::string> g_log_lines;
void capture_line(std::string_view line) { g_log_lines.emplace_back(line); }

// A due checkpoint that fails does not fail the write: it is logged and the data stays in the log.
TEST(WritePath, FailedCheckpointAfterAWriteIsLoggedAndTheWriteSucceeds) {
    TestDir dir;
    HookGuard guard;
    g_log_lines.clear();
    base::set_log_sink(capture_line);
    {
        // The second 1 is the checkpoint threshold in bytes, so the very first write makes a
        // checkpoint due.
        auto h = open_handle(dir.path(), 1, 1);  // every point seals a block the checkpoint must write
        persist::set_fault_hook([](persist::FaultOp op, const std::string&) {
            return op == persist::FaultOp::BlockWrite ? EIO : 0;
        });
        auto r = append_points(*h, {point("m", 1, 1)});
        persist::set_fault_hook(nullptr);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 1u);
    }
    // The sink is removed before the checks, so a failed assertion cannot leave it installed for
    // later tests.
    base::set_log_sink(nullptr);
    ASSERT_EQ(g_log_lines.size(), 1u);
    EXPECT_TRUE(g_log_lines[0].starts_with("[tavri] TSDB checkpoint failed (data stays in the WAL): ")) << g_log_lines[0];
    auto h = open_handle(dir.path());
    EXPECT_EQ(stamps(h->store), (std::vector<int64_t>{1}));
}

// In this mode a write is acknowledged after the device flush. The bytes had already reached the
// file when the flush failed, so they have to be taken back out of it.
TEST(WritePath, FailedDeviceFlushIsReported) {
    TestDir dir;
    HookGuard guard;
    auto h = open_handle(dir.path());
    h->store.log->sync.kind = SyncMode::Kind::Always;
    persist::set_fault_hook([](persist::FaultOp op, const std::string&) { return op == persist::FaultOp::Sync ? EIO : 0; });
    auto r = append_points(*h, {point("m", 1, 1)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("TSDB write not durable: ")) << r.error();
    // The refused point is in neither memory nor the log.
    EXPECT_EQ(h->store.point_count(), 0u);
    EXPECT_EQ(fs::file_size(dir.file("wal.0.log")), 0u);
}

// Names are stored behind a 2-byte length, which ends at 65535, so 70000 characters cannot be
// encoded. The check covers the whole batch before the first record is logged, and the valid point
// beside the bad one is refused too.
TEST(WritePath, OversizedNamesAreRefusedBeforeLogging) {
    TestDir dir;
    auto h = open_handle(dir.path());
    Point p = Point::make(std::string(70000, 'x'), 1);
    p.field_float("v", 1);
    auto r = append_points(*h, {point("m", 1, 1), p});
    ASSERT_FALSE(r);
    EXPECT_EQ(fs::file_size(dir.file("wal.0.log")), 0u);
    EXPECT_TRUE(h->store.numeric.empty());
}

// A field holds numbers or strings in a measurement, never both: a write that would mix them is
// refused whole (against the stored type, across a restart, or earlier in the same batch), and
// every series of the field stays readable.
TEST(WritePath, FieldTypeConflictIsRefusedAndStoredPointsStayReadable) {
    TestDir dir;
    auto string_point = [](const std::string& m, int64_t ts, const std::string& host, const std::string& v) {
        Point p = Point::make(m, ts);
        p.tag("host", host).field_string("v", v);
        return p;
    };
    auto numeric_point = [](const std::string& m, int64_t ts, const std::string& host, double v) {
        Point p = Point::make(m, ts);
        p.tag("host", host).field_float("v", v);
        return p;
    };
    {
        auto h = open_handle(dir.path());
        ASSERT_TRUE(append_points(*h, {numeric_point("cpu", 1, "a", 0.5)}));
        // The two points differ in host and so belong to different series, yet they conflict: the
        // type belongs to the field within the measurement, not to one series. The valid first
        // point is refused along with the second.
        auto r = append_points(*h, {numeric_point("cpu", 2, "a", 0.7), string_point("cpu", 2, "b", "oops")});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "field type conflict: input field \"v\" on measurement \"cpu\" is type string, already exists as "
                  "type float");
        EXPECT_TRUE(h->store.strings.empty());
        EXPECT_EQ(h->store.point_count(), 1u);
        // Within one batch the first kind seen decides.
        auto mixed = append_points(*h, {string_point("ev", 1, "a", "on"), numeric_point("ev", 2, "b", 1)});
        ASSERT_FALSE(mixed);
        EXPECT_EQ(mixed.error(),
                  "field type conflict: input field \"v\" on measurement \"ev\" is type float, already exists as "
                  "type string");
        // Another measurement or another field is free to take the other kind.
        ASSERT_TRUE(append_points(*h, {string_point("ev", 3, "a", "on")}));
        Point other = Point::make("cpu", 4);
        other.field_string("state", "idle");
        ASSERT_TRUE(append_points(*h, {other}));
    }
    auto h = open_handle(dir.path());
    // No write has happened since the open, so the type can come only from what was replayed.
    auto r = append_points(*h, {numeric_point("ev", 5, "c", 2)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "field type conflict: input field \"v\" on measurement \"ev\" is type float, already exists as type "
              "string");
    EXPECT_TRUE(append_points(*h, {numeric_point("cpu", 6, "b", 0.9)}));
    auto q = handle_query(*h, *base::parse_json(R"({"measurement":"cpu","field":"v","agg":"count"})"));
    ASSERT_TRUE(q);
    // Two points are counted across both hosts, at timestamps 1 and 6. The result is one group
    // without tags, stamped with the earlier time, and the count is typed as float.
    EXPECT_EQ(base::to_json(*q), R"([{"tags":{},"type":"float","points":[{"ts":1,"value":2.0}]}])");
}

TEST(WritePath, IntervalSyncFlushesOnlyAfterQuiet) {
    TestDir dir;
    HookGuard guard;
    auto h = open_handle(dir.path());
    // An interval far longer than the test can take, so a slow machine never crosses it by accident; the test
    // moves the last flush back by hand instead.
    h->store.log->sync = SyncMode{SyncMode::Kind::Interval, std::chrono::hours(1)};
    std::atomic<int> syncs{0};
    persist::set_fault_hook([&](persist::FaultOp op, const std::string&) {
        if (op == persist::FaultOp::Sync) ++syncs;
        return 0;
    });
    // Starts the interval afresh, so the write that follows falls well inside the hour and is not
    // flushed.
    h->store.log->last_sync = std::chrono::steady_clock::now();
    write_all(*h, 0, 1);
    EXPECT_EQ(syncs.load(), 0);
    h->store.log->last_sync = std::chrono::steady_clock::now() - std::chrono::hours(2);
    write_all(*h, 1, 2);
    EXPECT_EQ(syncs.load(), 1);
    // The flush before this write moved last_sync to the present, so the interval has to pass
    // again before the next one.
    write_all(*h, 2, 3);
    EXPECT_EQ(syncs.load(), 1);
    // Off still reaches the file, not the device.
    h->store.log->sync.kind = SyncMode::Kind::Off;
    // The last flush again looks more than an hour old, so interval mode would flush now; the
    // unchanged count shows that Off does not.
    h->store.log->last_sync -= std::chrono::hours(2);
    write_all(*h, 3, 4);
    EXPECT_EQ(syncs.load(), 1);
    EXPECT_EQ(fs::file_size(dir.file("wal.0.log")), h->store.log->log_bytes);
}

// MANIFEST decides what is live: here generation 0, log sequence 1 and the committed block length.
// The open removes log, block and watermark files that belong to another generation or sequence
// and leaves names of other patterns alone.
TEST(Open, ReadsOnlyTheCommittedLengthAndSweepsStrays) {
    TestDir dir;
    {
        auto h = open_handle(dir.path(), 4);
        write_all(*h, 0, 8);
        ASSERT_TRUE(checkpoint(*h));
    }
    uint64_t committed = fs::file_size(dir.file("blocks.0.tsb"));
    // Imitates the tail left by a checkpoint that stopped after appending its blocks.
    std::string junk(50, '\x07');
    {
        std::string b = slurp(dir.file("blocks.0.tsb")) + junk;
        ASSERT_TRUE(base::write_file(dir.file("blocks.0.tsb"), b));
    }
    for (const char* stray : {"wal.0.log", "rollup_wm.0.json", "blocks.7.tsb", "wal.3.2.log"})
        ASSERT_TRUE(base::write_file(dir.file(stray), "x"));
    for (const char* kept : {"rollups.json", "MANIFEST.tmp", "notes.txt"}) ASSERT_TRUE(base::write_file(dir.file(kept), "[]"));
    auto h = open_handle(dir.path(), 4);
    EXPECT_EQ(stamps(h->store), range(0, 8));
    EXPECT_EQ(h->store.log->blocks_len, committed);
    EXPECT_EQ(fs::file_size(dir.file("blocks.0.tsb")), committed + 50);  // cut by the next checkpoint
    for (const char* stray : {"wal.0.log", "rollup_wm.0.json", "blocks.7.tsb", "wal.3.2.log"})
        EXPECT_FALSE(fs::exists(dir.file(stray))) << stray;
    for (const char* kept : {"rollups.json", "MANIFEST.tmp", "notes.txt"}) EXPECT_TRUE(fs::exists(dir.file(kept)));
    write_all(*h, 8, 9);
    ASSERT_TRUE(checkpoint(*h));
    // Equality means the junk is gone. Had the checkpoint kept it, the file would be longer than
    // the committed length.
    EXPECT_EQ(fs::file_size(dir.file("blocks.0.tsb")), h->store.log->blocks_len);
}

// The four texts are cut-off JSON, an object without a generation, a value that is not an object,
// and a negative generation. Without a valid generation the open cannot tell live files from
// strays, so a sweep could remove the real data.
TEST(Open, DamagedManifestRefusesTheOpenAndDeletesNothing) {
    for (const char* text : {"{\"generation\":2", "{\"blocks_len\":5}", "[]", "{\"generation\":-1,\"wal_seq\":0}"}) {
        TestDir dir;
        ASSERT_TRUE(base::write_file(dir.file("MANIFEST"), text));
        for (const char* f : {"blocks.2.tsb", "wal.2.4.log", "rollup_wm.2.4.json"})
            ASSERT_TRUE(base::write_file(dir.file(f), ""));
        auto s = persist::open_store(dir.path());
        EXPECT_FALSE(s) << text;
        for (const char* f : {"blocks.2.tsb", "wal.2.4.log", "rollup_wm.2.4.json"}) EXPECT_TRUE(fs::exists(dir.file(f)));
    }
}

// Only absence reads as "no file": a log or block file that exists but cannot be read refuses
// the open, so that the next checkpoint never replaces data it did not see.
TEST(Open, UnreadableFilesRefuseTheOpen) {
    for (const char* name : {"wal.0.log", "blocks.0.tsb"}) {
        TestDir dir;
        ASSERT_TRUE(base::write_file(dir.file("MANIFEST"), persist::manifest_text(0, 100, 0)));
        // A directory under the file's name exists but cannot be read as a file, even by a user
        // whom permission bits would not stop.
        fs::create_directory(dir.file(name));
        EXPECT_FALSE(persist::open_store(dir.path())) << name;
        EXPECT_TRUE(fs::is_directory(dir.file(name)));
    }
}

// A manifest may omit blocks_len. The block file is then read to its last whole record and the
// torn rest is cut at once, unlike the case with a committed length, where the tail waits for the
// next checkpoint.
TEST(Open, ManifestNumbersAndTornBlockRecord) {
    TestDir dir;
    std::string b1;
    std::string b2;
    {
        Store s;
        // Large enough that three points do not seal by themselves; seal is called by hand to get
        // exactly one block.
        s.block_points = 1000;
        for (int i = 0; i < 3; ++i) s.append_point(point("m", i, i));
        s.seal(s.numeric.at(vkey("m")));
        persist::encode_block_record(b1, vkey("m"), 1, s.numeric.at(vkey("m")).blocks[0]);
        persist::encode_block_record(b2, vkey("m"), 1, s.numeric.at(vkey("m")).blocks[0]);
    }
    // Both records have the same content; the second lacks its last three bytes.
    ASSERT_TRUE(base::write_file(dir.file("blocks.2.tsb"), b1 + b2.substr(0, b2.size() - 3)));
    ASSERT_TRUE(base::write_file(dir.file("MANIFEST"), "{\"generation\":2,\"wal_seq\":4}"));
    auto s = persist::open_store(dir.path());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->numeric.at(vkey("m")).blocks.size(), 1u);
    EXPECT_EQ(s->numeric.at(vkey("m")).kind, 1);
    EXPECT_EQ(s->log->blocks_len, b1.size());
    EXPECT_EQ(fs::file_size(dir.file("blocks.2.tsb")), b1.size());
    // The log named by generation 2 and sequence 4 did not exist, and the open creates it.
    EXPECT_TRUE(fs::exists(dir.file("wal.2.4.log")));
}

TEST(Open, BlockRecordsWithoutSummaryAndOddKinds) {
    TestDir dir;
    std::string data = gorilla::encode_block({{5, 2.0}, {6, 4.0}});
    // Builds a block record by hand: key, flag byte, first and last timestamp, point count, data
    // length, optional summary, data. Bit 0x80 of the flag announces the summary and the low bits
    // carry the kind, so 0x01 is kind 1 without summary and 0x85 is kind 5 with one.
    auto raw = [&](uint8_t flag) {
        std::string r;
        persist::encode_series_key(r, vkey(flag == 1 ? "a" : "b"));
        r.push_back(static_cast<char>(flag));
        std::string tail;
        auto le = [&](uint64_t v, int w) {
            // Writes the lowest byte first, so the layout does not depend on the machine's byte
            // order.
            for (int i = 0; i < w; ++i) r.push_back(static_cast<char>(v >> (8 * i)));
        };
        le(5, 8);
        le(6, 8);
        le(2, 4);
        le(data.size(), 4);
        if (flag & 0x80) r.append(56, '\0');
        r += data;
        return r;
    };
    ASSERT_TRUE(base::write_file(dir.file("blocks.0.tsb"), raw(0x01) + raw(0x85)));
    // The committed length is far beyond the end of the file, and the open accepts that and reads
    // what is there.
    ASSERT_TRUE(base::write_file(dir.file("MANIFEST"), persist::manifest_text(0, 1000000, 0)));
    auto s = persist::open_store(dir.path());
    ASSERT_TRUE(s) << s.error();
    const auto& a = s->numeric.at(vkey("a"));
    EXPECT_EQ(a.kind, 1);
    EXPECT_EQ(a.blocks[0].summary.sum, 6.0);  // computed by decoding
    EXPECT_EQ(a.blocks[0].summary.last_value, 4.0);
    // Kind 5 is unknown and falls back to 0, as in log replay.
    EXPECT_EQ(s->numeric.at(vkey("b")).kind, 0);
}

// A block file written before scaled blocks existed keeps reading exactly, and a checkpoint that
// appends scaled blocks beside its blocks leaves every value bit-identical after a reopen.
TEST(Open, BlocksOfBothFormsShareAFileAndReadBackExactly) {
    TestDir dir;
    // XOR-form block bytes as the encoder wrote them before.
    const std::string written =
        "060000000068e5cf8b0100000000000000505940f00000000000027108342e0ceb3fae147ae14f1bb48b22c8b22be0fffee4fa"
        "e147ae147effb90000000000009ffa3ae147ae147b00";
    // Two hex digits make one byte.
    std::string old_block;
    for (size_t i = 0; i < written.size(); i += 2)
        old_block.push_back(static_cast<char>(std::stoi(written.substr(i, 2), nullptr, 16)));
    const std::vector<gorilla::TimedValue> old_points = {{1700000000000, 101.25}, {1700000010000, 101.37},
                                                         {1700000020003, 100.98}, {1700000030000, -0.5},
                                                         {1700000040000, 100.0},  {1700000050000, 0.07}};
    std::string record;
    persist::encode_block_record(record, vkey("old"), 0,
                                 Block::make(old_block, 1700000000000, 1700000050000, 6, std::nullopt));
    ASSERT_TRUE(base::write_file(dir.file("blocks.0.tsb"), record));
    ASSERT_TRUE(base::write_file(dir.file("MANIFEST"), persist::manifest_text(0, record.size(), 0)));

    std::vector<gorilla::TimedValue> walk;
    std::vector<gorilla::TimedValue> odd;
    double x = 20;
    for (int i = 0; i < 300; ++i) {
        // Rounding to two decimals gives values that can be held as scaled whole numbers, the case
        // the scaled form is made for.
        x = std::round((x + std::sin(i) * 3) * 100) / 100;
        walk.push_back({i * 1000, x});
        // Negative zero and NaN have no scaled whole-number form. Both indexes lie in the third
        // block of 64 points, 128 to 191, so one block of this series must keep the XOR form.
        odd.push_back({i * 1000, i == 150 ? -0.0 : i == 151 ? std::nan("") : x});
    }
    {
        auto h = open_handle(dir.path(), 64);
        ASSERT_TRUE(h);
        std::vector<Point> batch;
        for (int i = 0; i < 300; ++i) {
            batch.push_back(point("new", walk[i].ts, walk[i].value));
            batch.push_back(point("odd", odd[i].ts, odd[i].value));
        }
        ASSERT_TRUE(append_points(*h, batch));
        auto r = checkpoint(*h);
        ASSERT_TRUE(r && *r);
        bool scaled = false;
        bool xor_form = false;
        for (const auto& b : h->store.numeric.at(vkey("odd")).blocks)
            (decimal_block::has_marker(*b.data) ? scaled : xor_form) = true;
        EXPECT_TRUE(scaled && xor_form)
            << "the block holding -0.0 and NaN keeps the XOR form, the others do not";
    }
    auto h = open_handle(dir.path(), 64);
    ASSERT_TRUE(h);
    auto same = [](const std::vector<gorilla::TimedValue>& got, const std::vector<gorilla::TimedValue>& want,
                   const char* what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].ts, want[i].ts) << what << " " << i;
            // Compares bit patterns, because NaN is unequal to itself and -0.0 equals 0.0 under
            // ordinary comparison, which would fail the one and hide the loss of the other.
            EXPECT_EQ(std::bit_cast<uint64_t>(got[i].value), std::bit_cast<uint64_t>(want[i].value))
                << what << " " << i;
        }
    };
    same(all_points(h->store, vkey("old")), old_points, "old");
    same(all_points(h->store, vkey("new")), walk, "new");
    same(all_points(h->store, vkey("odd")), odd, "odd");
    // Floating-point sums depend on the order of addition, so the values are added in time order
    // to match the block's summary exactly.
    double sum = 0;
    for (const auto& p : old_points) sum += p.value;
    EXPECT_EQ(h->store.numeric.at(vkey("old")).blocks[0].summary.sum, sum);
}

}  // namespace
}  // namespace tsdb
