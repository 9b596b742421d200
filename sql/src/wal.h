// The SQL write-ahead log, wal/live.wal: an 8-byte header ("TASW", version 1) and CRC-framed
// records (crc32 of LSN + payload, payload length, LSN, the record's JSON text).
//
// Wal is the writer (under the database mutex); WalSync makes written frames durable by group
// commit outside that mutex: one flush covers every frame completely written before it began.
// A failed flush or a failed reset poisons the log until the database is reopened: a flush error
// may have dropped the dirty pages, so a later flush that "succeeds" proves nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sql/src/error.h"
#include "sql/src/file_ops.h"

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
    fileio::UniqueFd replay_fd;  // open when frames is not empty
};

class WalSync {
  public:
    // Guards `flushing` and `committing`; one flush runs at a time, outside the lock.
    std::mutex sync_lock;
    std::condition_variable flushed;
    bool flushing = false;
    // Committers between taking an LSN and calling sync_to; a flush about to start waits a
    // moment for them so that one flush serves them all.
    uint64_t committing = 0;
    std::atomic<uint64_t> durable_lsn{0};
    std::atomic<uint64_t> written_lsn{0};
    fileio::UniqueFd fd;
    bool plain_fsync = false;
    std::atomic<bool> failed{false};

    // Group commit: returns once every frame up to `target` is on the device.
    SqlResult<void> sync_to(uint64_t target);
    // Brackets a committer's append: begin before taking the database mutex, end (by sync_to,
    // or by abandon after a failed append).
    void begin_commit();
    void abandon_commit();
    static void raise(std::atomic<uint64_t>& a, uint64_t v);

  private:
    void end_commit_locked();
};

class Wal {
  public:
    uint64_t next_lsn = 1;
    uint64_t tail = 8;
    uint64_t prealloc_bytes = 0;
    uint64_t allocated_len = 0;
    fileio::UniqueFd fd;
    // Set by a failed reset: appends are refused until reopen.
    bool failed = false;

    static constexpr uint64_t kHeaderLen = 8;
    static constexpr uint64_t kFrameHeaderLen = 16;

    static SqlResult<void> write_header(int fd);
    // Frames and writes one record at `tail` (steps before the in-memory apply): takes an LSN,
    // raises written_lsn. A failure leaves tail unchanged; the LSN is lost.
    SqlResult<uint64_t> write_record(WalSync& sync, const WalRecord& record);
    // Writes the record and applies it to the database state (defined with the database).
    static SqlResult<uint64_t> append(DbState& state, WalSync& sync, const WalRecord& record);
    // The same, the record's rows moved into the tables instead of copied.
    static SqlResult<uint64_t> append(DbState& state, WalSync& sync, WalRecord&& record);
    // Group commit outside the database mutex (WalSync::sync_to).
    static SqlResult<void> sync_to(WalSync& sync, uint64_t target) { return sync.sync_to(target); }
    // Empties the log after a checkpoint; LSN counters are kept.
    SqlResult<void> reset();

    static SqlResult<WalScan> scan(const std::string& path, uint64_t wal_seq);
    struct Opened;
    static SqlResult<Opened> open(const std::string& path, const WalScan& scan, uint64_t wal_seq);
    static SqlResult<std::string> read_payload(int replay_fd, const WalFrameRef& frame);
};

struct Wal::Opened {
    Wal wal;
    std::unique_ptr<WalSync> sync;
};

namespace wal {
// TAVRI_SQL_WAL_PREALLOC in MiB as bytes (0: off).
uint64_t prealloc_bytes();
// TAVRI_SQL_SYNC is "data", "datasync" or "barrier" (ASCII case ignored): flush data only.
bool plain_fsync();
}  // namespace wal

}  // namespace sql
