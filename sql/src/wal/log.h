// The SQL write-ahead log, wal/live.wal: an 8-byte header ("TASW", version 1) and CRC-framed
// records (crc32 of LSN + payload, payload length, LSN, the record's JSON text).
//
// A checkpoint that writes its generation while writes go on switches the log to a new segment,
// wal/seg.K.wal (K rising): frames up to the switch stay in the sealed segments, later ones go to
// the new one, whose first frame is an empty Batch carrying the last LSN written before it. Once
// the generation holds everything up to that LSN the sealed segments go and the segment is
// renamed live.wal; if no frame followed that first one, the log is cut back to its header.
// Replay reads live.wal, then the segments by K, each frame once; a segment
// whose first LSN the earlier ones (or MANIFEST) do not reach follows a lost tail, so it and all
// later ones are dropped: their frames were never acknowledged, because a flush covers the
// sealed segments before any later frame counts as durable.
//
// Wal is the writer (under the database mutex); WalSync makes written frames durable by group
// commit outside that mutex: one flush covers every frame completely written before it began,
// and up to two run at once. Not preallocated, the log's blocks are reserved ahead of its end
// (LogSpace) while its length stays its last frame's end.
// A failed flush or a failed reset poisons the log until the database is reopened: a flush error
// may have dropped the dirty pages, so a later flush that "succeeds" proves nothing.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <functional>
#include <span>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sql/src/value/error.h"
#include "sql/src/storage/file_ops.h"
#include "sql/src/value/types.h"
#include "sql/src/wal/log_space.h"

namespace sql {

struct WalRecord;
struct DbState;

struct WalFrameRef {
    uint64_t lsn = 0;
    uint64_t payload_offset = 0;
    uint32_t payload_len = 0;
};

struct WalScan {
    std::vector<WalFrameRef> frames;  // LSN above wal_seq, in file order
    uint64_t valid_end = 0;           // just past the last good frame; 0 without a header
    uint64_t highest_lsn = 0;
    std::optional<uint64_t> first_lsn;  // of the first good frame, whatever wal_seq says
    fileio::UniqueFd replay_fd;  // open when frames is not empty
};

class WalSync {
  public:
    // Guards `flushing` and `waiters`; one flush runs at a time, outside the lock.
    std::mutex sync_lock;
    // A committer waiting while another flushes sleeps on its own condition until the flush
    // that covers its frame wakes it (it returns without taking the shared lock again), or until
    // a flush that does not cover it hands it the next one. A flush covers every frame written
    // before it began, so the waiters of one flush share the next. Each waiter has its own
    // condition so that an ending flush wakes only those it covered and one leader, not a herd
    // that queues on the shared lock. Shared, so that the waker still holds a waiter it is waking
    // when that one has already returned.
    struct FlushWaiter {
        enum class State : uint8_t { Waiting, Covered, Lead };
        uint64_t target = 0;
        std::mutex mu;
        std::condition_variable woken;
        State state = State::Waiting;  // under mu
    };
    std::vector<std::shared_ptr<FlushWaiter>> waiters;  // oldest first
    // A flush starts as soon as its leader asks: waiting for committers still writing their
    // frames would hold the device idle, and long so on a busy core where such a committer is
    // descheduled; those frames go to the next flush, which the waiters of this one share.
    // Up to kFlushesInFlight run at once: a flush sleeps on the device several times (the data,
    // the inode, the cache flush) and, on a busy core, waits for the core after each; a frame
    // written meanwhile need not wait for all of that before its own flush starts. The file
    // system orders them: a flush that returns has made durable everything written before it
    // began, whatever another flush of the file still has under way. A flush that must cover
    // sealed segments runs alone (only it closes them). Each flush running at once uses a
    // description of the file of its own (`fd`, `more_fds`), all opened before the segment took
    // frames: the kernel reports a write-back error once to each open description, so a flush
    // sharing one with another could miss an error the other took and count lost frames as
    // durable.
    static constexpr int kFlushesInFlight = 2;
    int in_flight = 0;
    uint64_t started_lsn = 0;  // the highest frame a flush started so far covers
    std::atomic<uint64_t> durable_lsn{0};
    std::atomic<uint64_t> written_lsn{0};
    // The log's bytes (Wal::size) as of the last frame written: what the automatic checkpoint
    // weighs after every statement without taking the catalog lock.
    std::atomic<uint64_t> log_bytes{0};
    // The active segment; sealed ones whose frames a flush has not yet covered since the
    // switch are flushed before it, oldest first.
    fileio::UniqueFd fd;
    std::vector<fileio::UniqueFd> more_fds;  // fewer than kFlushesInFlight - 1: fewer at once
    std::array<bool, kFlushesInFlight> busy{};  // [0] fd, [i] more_fds[i - 1]: a flush uses it
    std::vector<fileio::UniqueFd> retired;
    bool plain_fsync = false;
    std::atomic<bool> failed{false};

    // Group commit: returns once every frame up to `target` is on the device.
    SqlResult<void> sync_to(uint64_t target);
    // The log moved to a new segment (`next` duplicates its descriptor, `next_more` are
    // descriptions of their own): the old one is flushed by the next flush, before the new one.
    void switch_segment(fileio::UniqueFd next, std::vector<fileio::UniqueFd> next_more);
    static void raise(std::atomic<uint64_t>& a, uint64_t v);

  private:
    // Ends a flush that made every frame up to `covered` durable (or failed, when `failed` is
    // set): wakes the waiters it covered (all of them after a failure) and hands the next flush
    // to the oldest one left that no running flush covers, when another may start. Called with
    // `lock` held; returns with it released.
    void finish_flush(std::unique_lock<std::mutex>& lock, uint64_t covered);
    // Whether another flush may start now (under sync_lock).
    bool may_start_flush() const {
        return in_flight == 0 || (static_cast<size_t>(in_flight) <= more_fds.size() && retired.empty());
    }
};

class Wal {
  public:
    uint64_t next_lsn = 1;
    uint64_t tail = 8;
    uint64_t prealloc_bytes = 0;
    uint64_t allocated_len = 0;
    // Not preallocated: how far the active segment's blocks have been asked for past its end
    // (LogSpace), the bytes the log held when it was last cut or sealed (what it will likely
    // need again), and the thread that reserves them.
    uint64_t reserved_to = 0;
    uint64_t held_before = 0;
    std::unique_ptr<LogSpace> space;
    fileio::UniqueFd fd;
    // Set by a failed reset: appends are refused until reopen.
    bool failed = false;
    // The log's folder, the active segment's path, the older segments still on disk (oldest
    // first) and their bytes, the highest LSN written to any segment, the next segment number.
    struct SealedSegment {
        std::string path;
        uint64_t bytes = 0;
    };
    std::string dir;
    std::string path;
    std::vector<SealedSegment> sealed;
    uint64_t last_written = 0;
    uint64_t next_segment = 1;
    // Where the active segment's first frame, the switch's empty Batch, ends (0: it has none).
    uint64_t marker_end = 0;
    // write_record's frame, reused while it stays at most kKeptFrameBytes.
    std::string frame_buffer;
    static constexpr size_t kKeptFrameBytes = size_t{4} << 20;

    // Bytes of every segment: what the automatic checkpoint weighs.
    uint64_t size() const {
        uint64_t n = tail;
        for (const SealedSegment& s : sealed) n += s.bytes;
        return n;
    }

    // A segment made ready outside the database mutex: header written and flushed, directory
    // entry flushed, preallocated like the log (or, not preallocated, its first blocks reserved).
    struct Segment {
        std::string path;
        fileio::UniqueFd fd;
        std::vector<fileio::UniqueFd> more;  // descriptions of their own for the flushes beside
        uint64_t allocated_len = 0;
        uint64_t reserved_to = 0;
    };
    static std::string live_path(const std::string& dir) { return dir + "/live.wal"; }
    static std::string segment_path(const std::string& dir, uint64_t k) {
        return dir + "/seg." + std::to_string(k) + ".wal";
    }
    // Creates segment `next_segment` (not yet used by anything). `expected_bytes`: what the
    // log holds now (WalSync::log_bytes; the caller need not hold the database mutex), which
    // sizes the blocks reserved for it when not preallocated.
    SqlResult<Segment> prepare_segment(uint64_t expected_bytes = 0) const;
    // Under the mutex: `seg` takes every later frame. Writes its first frame, an empty Batch
    // with the last LSN written so far, and hands its descriptor to `sync`. Returns that LSN:
    // everything up to it is in the segments now sealed. On failure nothing changed.
    SqlResult<uint64_t> switch_to(Segment seg, WalSync& sync);
    // After a checkpoint that holds every frame of the `sealed_now` segments: removes them and
    // renames the active segment live.wal, each step flushed. Only file operations (so it can run
    // outside the mutex); answers what is left, for the caller to record in `sealed` and `path`.
    struct Cleanup {
        std::vector<SealedSegment> remaining;
        std::string active;
    };
    Cleanup remove_sealed_files(const std::vector<SealedSegment>& sealed_now, const std::string& active_now) const;
    // Under the mutex, once the active segment is live.wal again with nothing sealed before it:
    // the switch's empty Batch bounds nothing there (live.wal is always replayed), so when no
    // frame followed it the log goes back to its bare header. A failed cut keeps the frame,
    // which replay skips (its LSN is covered).
    void drop_marker();

    static constexpr uint64_t kHeaderLen = 8;
    static constexpr uint64_t kFrameHeaderLen = 16;

    static SqlResult<void> write_header(int fd);
    // Frames and writes one record at `tail` (steps before the in-memory apply): takes an LSN,
    // raises written_lsn. A failure leaves tail unchanged; the LSN is lost.
    SqlResult<uint64_t> write_record(WalSync& sync, const WalRecord& record);
    // The same for the Batch of one Insert per row that an INSERT logs, framed straight from the
    // rows (the text of WalRecord::write_insert_batch_json).
    SqlResult<uint64_t> write_insert_batch(WalSync& sync, const std::string& table, uint64_t first_id,
                                           std::span<const Row> rows);
    // Writes the record and applies it to the database state (defined with the database).
    static SqlResult<uint64_t> append(DbState& state, WalSync& sync, const WalRecord& record);
    // The same, the record's rows moved into the tables instead of copied.
    static SqlResult<uint64_t> append(DbState& state, WalSync& sync, WalRecord&& record);
    // Group commit outside the database mutex (WalSync::sync_to).
    static SqlResult<void> sync_to(WalSync& sync, uint64_t target) { return sync.sync_to(target); }
    // Empties the log after a checkpoint; LSN counters are kept. The active segment is then the
    // only one, named live.wal (sealed segments removed).
    SqlResult<void> reset();

    static SqlResult<WalScan> scan(const std::string& path, uint64_t wal_seq);
    struct Opened;
    static SqlResult<Opened> open(const std::string& path, const WalScan& scan, uint64_t wal_seq);
    static SqlResult<std::string> read_payload(int replay_fd, const WalFrameRef& frame);

  private:
    using PayloadWriter = std::function<std::expected<void, std::string>(std::string&)>;
    // Frames `record` under `lsn` into `frame` (header and payload).
    static SqlResult<void> encode_frame(uint64_t lsn, const WalRecord& record, std::string& frame);
    // Frames the payload `write` appends under `lsn` into `frame`.
    static SqlResult<void> encode_payload(uint64_t lsn, const PayloadWriter& write, std::string& frame);
    SqlResult<uint64_t> write_payload(WalSync& sync, const PayloadWriter& write);
    // Not preallocated: asks the space thread for blocks ahead of the tail once it nears the
    // end of what was reserved (`cut`: the file was just cut back, whatever is pending is stale).
    void keep_space_ahead(bool cut = false);
};

struct Wal::Opened {
    Wal wal;
    std::unique_ptr<WalSync> sync;
};

namespace wal {
// TAVRI_SQL_WAL_PREALLOC in MiB as bytes (0: off, the default). A preallocated log grows in
// written chunks: a frame then lands on blocks the file already has, so a data flush of the group
// commit carries the frames and the device's cache flush alone, not a journal commit for the
// file's length on every flush.
uint64_t prealloc_bytes();
// TAVRI_SQL_SYNC is "data", "datasync" or "barrier" (ASCII case ignored): flush data only
// (fdatasync: the frames and what reading them needs, the file's length included). Otherwise
// the full flush (fsync).
bool plain_fsync();
}  // namespace wal

}  // namespace sql
