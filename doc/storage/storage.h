// The payload pipeline (optional zstd compression, optional sealing) and the append-only record
// file of a disk-first collection. A record is kind byte, u32 length, payload; a document is
// addressed by its packed location (offset << 24 | length). Used by BtreeStorage and compaction.
//
// Appends gather in an in-process buffer that a sync writes out, on its own thread and outside
// the append lock (the appending thread writes it only past 128 MiB): the collection's log,
// written first, carries every record until a sync has made the file durable, so a crash loses
// nothing that replay does not bring back. A record superseded while buffered is marked dead
// there, so it costs no write of its mark later. Written records are handed to the device's
// writeback a few MiB at a time. Reads see buffered records. While
// the device is full the buffer holds the records it cannot write (up to 64 MiB, unbounded
// during an open's replay), so neither an open nor a logged write needs room in the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "doc/storage/crypto.h"
#include "doc/common/engine_error.h"

namespace tavri {

namespace storage {

// Bytes to store: zstd frame when `compress` and it saves a byte, then sealed when a key is given.
EngineResult<std::string> encode_payload(bool compress, const EncryptionKey* key, std::string_view plain);

// Undoes encode_payload: opens the envelope when a key is given, then decompresses a zstd or LZ4
// frame; other bytes are returned as they are.
EngineResult<std::string> decode_payload(const EncryptionKey* key, std::string_view stored);

// Decompression alone (no key), as decode_payload's second half.
EngineResult<std::string> decompress_payload(std::string_view bytes);

}  // namespace storage

// Record kinds.
inline constexpr uint8_t kRecordLive = 0;
inline constexpr uint8_t kRecordDead = 1;
inline constexpr uint8_t kRecordTxLive = 2;

inline constexpr uint64_t kMaxRecordPayload = (1ull << 24) - 1;
inline constexpr uint64_t kMaxRecordOffset = 1ull << 40;

inline uint64_t pack_location(uint64_t offset, uint64_t len) { return (offset << 24) | (len & 0xFFFFFF); }
inline uint64_t location_offset(uint64_t loc) { return loc >> 24; }
inline uint64_t location_len(uint64_t loc) { return loc & 0xFFFFFF; }

// Appends gather in the buffer until a sync writes them out, or until the buffer would outgrow
// this many bytes, when the appending thread writes it out itself.
inline constexpr size_t kRecordAppendHold = 128u << 20;

class RecordFile {
public:
    // Creates the parent directory (0700), cuts a torn tail (with its "[tavri] " line), opens
    // the write and read handles and maps the file as it is. `append_hold` bounds the buffer
    // before an append writes it out (smaller in tests that cut files inside such write-outs).
    static EngineResult<std::shared_ptr<RecordFile>> open(const std::string& path, SharedKey key, bool compress,
                                                          size_t append_hold = kRecordAppendHold);

    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Appends one record; the caller holds append_lock(). A failed write leaves the file as it
    // was and the record unstored; a device without room leaves the record buffered instead,
    // up to the held bound.
    EngineResult<uint64_t> append_record(std::string_view payload, uint8_t kind);
    // Lifts the held bound (an open replaying its log into the file, whose records must all be
    // taken however full the device is), or restores it.
    void hold_unbounded(bool on) {
        std::lock_guard g(append_mutex_);
        hold_unbounded_ = on;
    }
    // Runs the payload pipeline on an encoded document and appends it as kind 0 (locks itself).
    EngineResult<uint64_t> append_document(std::string_view encoded);
    // append_document of a group, in order, under one hold of the append lock: each record goes
    // where append_document would put it (the buffer written out as it fills, midway if need be),
    // and the locations are added to `locations` in the group's order. On an error the records
    // before the failing one stay appended, their locations added; the rest are not stored.
    EngineResult<void> append_documents(std::span<const std::string_view> encoded, std::vector<uint64_t>& locations);
    // Appends copies of `src`'s records at `locations` as live records, in order, and adds their
    // locations here to `out`: their stored bytes as they are (no pipeline), gathered from src's
    // mapping and buffers into `scratch` (reused from call to call, so no allocation per record)
    // and put in the buffer under one hold of the append lock (locks itself; src's locks are not
    // held meanwhile). On an error nothing of the group is stored.
    EngineResult<void> append_copies(const RecordFile& src, std::span<const uint64_t> locations,
                                     std::vector<uint64_t>& out, std::string& scratch);
    // A file that replaces another (a compaction's copy) takes the buffers its writers filled,
    // their pages already touched, instead of growing and faulting in new ones under the writers
    // (a store's serial apply) or touching fresh ones itself. take_spare_buffer, at the swap:
    // `from`'s spare buffer (its room from its last sync) becomes this one's when larger.
    // take_buffered_room, once no one but the caller can reach `from` (retired, its last
    // reference held by the caller): `from`'s append buffer, its records dropped, becomes this
    // one's spare when larger. Neither does anything while either file is writing a buffer out.
    void take_spare_buffer(RecordFile& from);
    void take_buffered_room(RecordFile& from);
    // Reads a record's payload and undoes the pipeline.
    EngineResult<std::string> read(uint64_t location) const;
    // Reads a record's stored bytes without undoing the pipeline.
    EngineResult<std::string> read_raw(uint64_t location) const;
    // Overwrites the kind byte with 1 (dead); takes the append lock.
    EngineResult<void> mark_dead(uint64_t location);
    // Marks many records dead under one lock: those still buffered at once, those in the file at
    // the next sync or write_out, together in file order (marks near each other in one write of
    // the bytes between them). A record's dead mark matters only once the log that removes it is
    // cut, and that follows a sync; until then the replay removes it (a delete's record), or the
    // open's walk finds it live beside a newer record of its id and marks it dead again.
    void mark_dead_many(const std::vector<uint64_t>& locations);
    // Overwrites the kind byte (commit of a transaction confirms kind 2 records as 0).
    EngineResult<void> set_kind(uint64_t location, uint8_t kind);

    // Writes the records buffered when it is called to the file, then the deferred dead marks
    // and the flush to the device, all outside the append lock (appends go on into a new
    // buffer), then remaps when grown. On return every record appended and every mark made
    // before the call is durable; on failure the records stay buffered and the marks deferred.
    EngineResult<void> sync();
    // Writes the buffered records and the deferred dead marks to the file, as sync does (appends
    // go on meanwhile), without the flush (for readers of the file itself).
    EngineResult<void> write_out();
    // Renames the file over `target` (a compaction's copy taking the collection's name) and
    // takes that path; the handles, the buffer and the mapping stay. On failure nothing changed.
    EngineResult<void> rename_over(const std::string& target);
    // The file is no longer the collection's (a compaction replaced it, or gave its copy up):
    // closing it writes nothing more to it. Reads go on as before.
    void retire() {
        std::lock_guard g(append_mutex_);
        retired_ = true;
    }
    // End of the records present in the file (the rest is buffered).
    uint64_t written_length() const { return published_length_.load(std::memory_order_acquire); }

    std::mutex& append_lock() { return append_mutex_; }
    uint64_t logical_length() const;
    // The file's path (a compaction's copy takes the collection's name while in use).
    std::string path() const;
    const SharedKey& key() const { return key_; }
    bool compress() const { return compress_; }

private:
    RecordFile() = default;
    EngineResult<std::string> read_stored(uint64_t location) const;
    // Appends the records at `locations` to `out`, each as a live record's header and its stored
    // bytes; runs in the mapping or the buffers under one hold of their lock.
    EngineResult<void> gather_records(std::span<const uint64_t> locations, std::string& out) const;
    // Copies a buffered record's payload; nullopt once the record is in the file.
    std::optional<std::string> read_buffered(uint64_t location) const;
    // With the append lock held: the buffered records to the file; on failure the file is cut
    // back and the buffer kept.
    EngineResult<void> write_out_locked();
    // With the mark lock held: takes the buffer whole and writes it to the file outside the append
    // lock, then the deferred dead marks; on failure the records stay buffered, the marks deferred.
    EngineResult<void> write_buffer_and_marks();
    // With the append lock held: a failed sync's taken records back in front of the buffer, and
    // the marks made on them meanwhile into it.
    void restore_writing_locked();
    // With the append lock held: records from `at` to `end` are written; starts their writeback
    // once enough have gathered.
    void note_written(uint64_t at, uint64_t end);
    // With the append lock held: the offset where pending_ begins.
    uint64_t pending_from() const { return published_length_.load(std::memory_order_relaxed) + writing_.size(); }
    // With the append lock held: the deferred dead marks to the file, ascending by offset; on
    // failure the marks not yet written are kept.
    EngineResult<void> write_dead_marks_locked();
    // With the mark lock held: sorted, distinct marks to the file, those below `end` (the written
    // records) spans at a time; on failure `marks` keeps the ones not yet written.
    EngineResult<void> write_marks(std::vector<uint64_t>& marks, uint64_t end);

    // Maps the file by its current path.
    base::IoResult<base::MappedFile> map_file() const;

    mutable std::mutex path_mutex_;
    std::string path_;  // under path_mutex_ once the file is shared
    // Held by whoever writes kind bytes into written records (a sync's dead marks, set_kind,
    // write_out), so that a span of marks, read back and written again, never runs beside another
    // write of those bytes. Taken before append_mutex_, never after it. A sync writes its marks
    // under this lock alone, so appends go on meanwhile.
    std::mutex marks_mutex_;
    mutable std::mutex append_mutex_;
    uint64_t length_ = 0;  // under append_mutex_
    bool hold_unbounded_ = false;  // under append_mutex_
    bool retired_ = false;  // under append_mutex_
    bool no_room_ = false;  // the last write of records found the device full; under append_mutex_
    size_t append_hold_ = kRecordAppendHold;
    std::vector<uint64_t> dead_marks_;  // file offsets of records to mark dead; under append_mutex_
    // Records from pending_from() to length_. Changed with both locks held; readers take
    // pending_mutex_ only, so a read never waits for the append lock.
    std::string pending_;
    // Records from published_length_ that a sync took from pending_ and is writing to the file
    // outside the append lock (it holds the mark lock meanwhile); empty otherwise. Changed with
    // both locks held; read by that sync and by readers under pending_mutex_.
    std::string writing_;
    mutable std::mutex pending_mutex_;
    int write_fd_ = -1;
    SharedKey key_;
    // Maps the file again when reads reach past the map and it has grown by a good share since.
    void remap_if_grown(uint64_t end) const;

    mutable std::shared_mutex map_mutex_;
    mutable base::MappedFile map_;  // under map_mutex_
    std::atomic<uint64_t> published_length_{0};  // end of the records written to the file
    // Where the records written out but not yet handed to the device's writeback begin (under
    // append_mutex_).
    uint64_t writeback_from_ = 0;
    int read_fd_ = -1;
    bool compress_ = false;
};

}  // namespace tavri
