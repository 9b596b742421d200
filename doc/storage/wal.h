// DocWal: the write-ahead log of one collection ("{name}.wal", rotated into "{name}.wal.{n}").
// Header "TAWA" v1, or v2 with an epoch, then frames of CRC-32 (started from the epoch's seed in
// v2), length and entry bytes. Every document write is logged
// here before the store changes; open replays it over the snapshot or record file.
// Callers: BtreeStorage (open, writes), the batch append, the engine's checkpoint and commit,
// archive/restore.
//
// Durability is shared: writers append under the log's mutex without flushing and then wait in
// sync_to for their write sequence; one device flush, run outside the mutex by the first waiter,
// serves every writer whose entries it covers. A failed flush leaves the log refusing writes until
// it is reopened (a later flush could not vouch for the pages the failed one lost), and the live
// file is cut back to what earlier flushes made durable, so no write answered with an error
// comes back on replay.
//
// The live file grows in zeroed steps ahead of its records, so that most flushes are data-only
// (fdatasync with no size change for the file system to journal). Once a log is busy, a
// background thread ("wal-ahead") keeps a few MiB zeroed and flushed ahead of its records, so
// that neither its writers nor their flushes pay for the growth. The reader stops at the
// zeroed space as at any end; a closed log, and a segment, is cut back to its records, and the
// first append after an open cuts what a crash left after the last whole append.
//
// A removed segment's file is kept as the spare ("{name}.wal.spare"): the same thread writes a
// v2 header with a new epoch over its own and flushes it; the next rotation renames it into place
// as the live file. Appends then go over the frames of its last use, in blocks the file system
// has already allocated and written: no zeros are written for them, and the writers' flushes are
// data-only from the first append on. Those old frames were made under another epoch and fail
// their CRC under the new one, so a replay ends after the new records. The spare is never read:
// a crash leaves it to the next open, which removes it. A fresh file is version 1.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/storage/crypto.h"
#include "doc/common/engine_error.h"
#include "doc/storage/gsn.h"

namespace tavri {

struct DocWalEntry {
    enum class Kind : uint8_t { Insert = 0, Update = 1, Delete = 2 };
    Kind kind = Kind::Insert;
    uint64_t doc_id = 0;
    uint64_t tx_id = 0;
    std::string payload;  // encoded document (insert, update); empty for deletes
    // Filled by replay; 0 when the entry had no stamp.
    uint64_t gsn = 0;
    uint64_t wall_micros = 0;

    // Entry bytes: op (kind + 1, +128 with a stamp, +64 on all but the last entry of one append),
    // tx id, doc id, [gsn, micros], payload sealed
    // with the key when one is given.
    static EngineResult<std::string> encode(const DocWalEntry& e, const std::optional<GsnStamp>& stamp,
                                            const EncryptionKey* key);
};

// Version 1: frames' CRCs start from 0. Version 2 (a reused file, see DocWal): from its epoch.
inline constexpr uint16_t kWalVersion = 2;
inline constexpr size_t kWalHeaderLen = 8;

class DocWal {
public:
    enum class HeaderState : uint8_t { Empty = 0, Present = 1, Headerless = 2 };

    // Opens (creating, 0600) the live file; refuses an unsupported header version.
    static EngineResult<std::unique_ptr<DocWal>> open(const std::string& path, SharedKey key);

    ~DocWal();
    DocWal(const DocWal&) = delete;
    DocWal& operator=(const DocWal&) = delete;

    // Attaches the database's sequencer (archiving on): stamps entries, rotates at its segment size.
    void attach_sequencer(std::shared_ptr<GsnAllocator> seq);
    const std::shared_ptr<GsnAllocator>& sequencer() const { return sequencer_; }

    // Appends all entries as one write (whole or not at all) without flushing; returns the write
    // sequence that sync_to must reach for them to be durable.
    EngineResult<uint64_t> append_unsynced(const std::vector<DocWalEntry>& entries);
    // Returns once every entry up to write sequence `seq` is on the device. The first waiter
    // flushes (on a duplicate descriptor, outside the mutex) everything appended so far; waiters
    // it covers return without a flush of their own. `led`, when given, tells whether this call
    // ran a device flush. An error means the entries are not durable (and never will be).
    EngineResult<void> sync_to(uint64_t seq, bool* led = nullptr);
    // append_unsynced, then sync_to its sequence when `durable`.
    EngineResult<void> append(const std::vector<DocWalEntry>& entries, bool durable);
    // Entries of frames that end within `limit` bytes, in file order; stops at the first damage.
    EngineResult<std::vector<DocWalEntry>> replay(uint64_t limit = UINT64_MAX);
    // The same entries handed to `visit` one at a time, the file read a piece at a time, so that a
    // replay of a long log holds one entry rather than all of them. An append's entries are given
    // only once the append is whole. Stops at the first error of `visit`; the number of entries
    // given. The log's mutex is held throughout: `visit` must not call back into this log.
    EngineResult<uint64_t> replay_each(uint64_t limit, const std::function<EngineResult<void>(DocWalEntry&&)>& visit);
    // Closes the live file as the next segment and starts an empty one.
    EngineResult<void> rotate();
    // Empties the live file (a snapshot covers its entries).
    EngineResult<void> truncate();
    // Deletes this log's segments (segment 0 is left empty).
    EngineResult<void> remove_rotated_segments();
    // Makes everything appended so far durable (sync_to the current write sequence).
    EngineResult<void> sync();

    // (segment number, path) of the live path's segments, in directory order.
    static std::vector<std::pair<uint64_t, std::string>> list_segments(const std::string& live_path);
    static std::string segment_path(const std::string& live_path, uint64_t n);
    static std::string spare_path(const std::string& live_path);
    // Frame bytes: CRC-32 of the entry bytes, u32 length, entry bytes.
    static std::string frame_record(std::string_view entry_bytes);

    // Building blocks for batch writers holding lock(): header, raw append (cut back on failure).
    EngineResult<void> ensure_header();
    EngineResult<void> append_bytes(std::string_view bytes);
    std::mutex& lock() { return mutex_; }
    // The live file's descriptor, for a writer holding lock() that must flush (restore).
    int fd_for_restore() const { return fd_; }

    // Bytes of the live file's records (header included; the zeroed space ahead of them is not).
    uint64_t file_len() const;
    HeaderState header_state() const { return header_state_; }
    const std::string& path() const { return path_; }
    const SharedKey& key() const { return key_; }
    uint64_t write_sequence() const { return write_seq_.load(); }
    uint64_t synced_sequence() const { return synced_seq_.load(); }
    uint64_t next_segment() const { return next_segment_.load(); }
    // Device flushes run by sync_to, sync and rotation.
    uint64_t flush_count() const { return flushes_.load(); }
    // True once a flush failed: the log refuses writes until reopened.
    bool failed() const { return failed_.load(); }
    // True when a spare file is ready for the next rotation.
    bool spare_ready() const;
    // For tests: returns once no space ahead of the records (nor a spare) is asked for or being
    // prepared.
    void wait_for_space_ahead() const;
    // Test hook: called before each device flush; returning false makes that flush fail (EIO).
    void set_flush_hook(std::function<bool()> hook);
    // Transaction ids with entries in the live file or in a segment not yet removed. A replay
    // applies a transaction's entries only while the commit log lists its id (older entries of
    // the same documents win otherwise), so the engine keeps these ids listed.
    std::set<uint64_t> logged_tx_ids() const;
    // True when the live file or a segment holds entries of a transaction (logged_tx_ids not empty).
    bool has_tx_entries() const;
    // Records the transaction ids of entries an open replayed and left in the live file and in
    // the segments (it could not save the store), so that logged_tx_ids names them too.
    void note_kept_tx_ids(std::set<uint64_t> live, std::set<uint64_t> segments);
    // Number of distinct transactions whose entries the live file and the segments hold.
    size_t tx_id_count() const;
    // True when the last replay stopped at a payload the key could not open.
    bool replay_stopped_on_key() const { return stopped_on_key_; }

private:
    DocWal() = default;
    EngineResult<uint64_t> append_locked(const std::vector<DocWalEntry>& entries);
    EngineResult<void> rotate_locked();
    // One device flush of everything appended so far; marks the log failed when it fails.
    EngineResult<void> flush_appended();
    base::IoResult<void> device_flush(int fd, const std::function<bool()>& hook);
    // Records the first failure and cuts the live file back to its durable end. Holds mutex_.
    void fail_locked(const EngineError& e);
    uint64_t current_end_locked();
    // End of the records, read from the file when not known (after an open); what follows them
    // there is cut. Holds mutex_.
    EngineResult<uint64_t> data_end_locked();

    std::string path_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    SharedKey key_;
    std::shared_ptr<GsnAllocator> sequencer_;
    std::atomic<uint64_t> next_segment_{0};
    std::atomic<uint64_t> write_seq_{0};
    std::atomic<uint64_t> synced_seq_{0};
    std::atomic<uint64_t> flushes_{0};
    std::atomic<bool> failed_{false};
    std::optional<EngineError> failure_;  // guarded by mutex_
    std::string frames_;  // guarded by mutex_: the frame buffer of an append, kept between appends
    // Bytes of the live file known to be on the device, and a counter of live-file replacements
    // (rotation, truncation) so that a flush of an older file does not move it. Guarded by mutex_.
    uint64_t durable_end_ = 0;
    uint64_t file_generation_ = 0;
    std::function<bool()> flush_hook_;  // guarded by mutex_
    // See logged_tx_ids: ids of the live file, and of the rotated segments. Guarded by mutex_.
    std::set<uint64_t> live_tx_ids_;
    std::set<uint64_t> segment_tx_ids_;
    // The flush in progress: at most one at a time. Writers waiting for it each wait on a word of
    // their own, so that a flush wakes only the writers it covered, and one writer it did not
    // cover to run the next flush (rather than every waiter, to queue on one mutex). Shared, so
    // that the waker still holds a waiter it is waking when that one has already returned.
    struct FlushWaiter {
        uint64_t seq = 0;
        std::atomic<uint32_t> state{0};  // kWaiting, kWoken (covered, or the log failed), kLead
    };
    std::mutex flush_mutex_;
    bool flushing_ = false;                               // guarded by flush_mutex_
    std::vector<std::shared_ptr<FlushWaiter>> waiters_;  // guarded by flush_mutex_
    // Ends a flush: wakes the waiters it covered (all of them once the log failed) and hands the
    // next flush to one it did not cover.
    void finish_flush();
    HeaderState header_state_ = HeaderState::Empty;
    bool stopped_on_key_ = false;
    // End of the records of the live file after this writer's last append, and end of the file
    // itself (zeros follow the records up to it); -1: unknown, ask the file. Guarded by mutex_.
    int64_t known_end_ = -1;
    int64_t alloc_end_ = -1;
    // Zeroed space ahead of the records, prepared by the wal-ahead thread: asked for once the
    // records come near the end of it (guarded by mutex_). prepare_ahead runs on that thread.
    bool ahead_asked_ = false;
    // Set when the log is being closed: space still being prepared is left unfinished, as the
    // close cuts it anyway (guarded by mutex_).
    bool closing_ = false;
    void prepare_ahead();
    // The spare: a removed segment's file whose new header is being written (Preparing), or
    // written and flushed (Ready). Guarded by mutex_. prepare_spare runs on the wal-ahead
    // thread, outside the mutex (no writer touches the spare).
    enum class Spare : uint8_t { None, Preparing, Ready };
    Spare spare_ = Spare::None;
    // Start of the live file's frame CRCs while it has a header: 0 in version 1, the epoch's seed in
    // 2 (an empty file's next header is version 1, so appends then start from 0). Guarded by mutex_.
    uint32_t seed_ = 0;
    void prepare_spare();
    friend class WalAhead;
};

// What a plain writer waits for once it has released its locks: the log and the write sequence
// its entries need on the device. Empty (nothing to wait for) without a log or with lazy sync.
struct WalDurability {
    DocWal* wal = nullptr;
    uint64_t seq = 0;
    // Also waits for a later append of the same writer (e.g. a compensating entry).
    void cover(const WalDurability& later) {
        if (!wal) wal = later.wal;
        if (later.wal == wal) seq = std::max(seq, later.seq);
    }
    // Flushes, or hands the wait to the thread's open WalSyncDeferral when there is one.
    EngineResult<void> wait() const;
};

// While one lives on a thread, the plain writes of that thread (insert, update, delete) return
// once their entries are appended, without waiting for the device: the waits are gathered here,
// and `wait` makes them all durable at once, after the caller has released its own locks. A
// caller that answers anyone about those writes calls `wait` first and reports its error. A write
// whose flush then fails has its entries cut from the log like any failed flush, but stays in the
// store until the collection is reopened. Scopes nest: an inner one hands its waits to the outer.
// The caller keeps the stores written alive until `wait` returns.
class WalSyncDeferral {
public:
    WalSyncDeferral();
    ~WalSyncDeferral();  // waits for what is left, dropping the error
    WalSyncDeferral(const WalSyncDeferral&) = delete;
    WalSyncDeferral& operator=(const WalSyncDeferral&) = delete;

    // Every log written since the last call is on the device, or the first error.
    EngineResult<void> wait();
    bool empty() const { return waits_.empty(); }
    // Hands the gathered waits (log, write sequence) to a caller that waits for them later.
    std::vector<std::pair<DocWal*, uint64_t>> take() { return std::exchange(waits_, {}); }
    // The thread's innermost open scope, or null.
    static WalSyncDeferral* current();
    void add(DocWal* wal, uint64_t seq);

private:
    std::vector<std::pair<DocWal*, uint64_t>> waits_;
    WalSyncDeferral* outer_;
};

// Appends without flushing; the result says what to wait for (nothing when `lazy`). A null
// `wal` accepts and logs nothing.
EngineResult<WalDurability> append_deferred(DocWal* wal, const std::vector<DocWalEntry>& entries, bool lazy);

}  // namespace tavri
