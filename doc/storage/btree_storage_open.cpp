// BtreeStorage open and recovery, the ".btree" snapshot and the id mark.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/crc32.h"
#include "base/file.h"
#include "base/log.h"
#include "base/settings.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_idmap.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/storage/record_file_walk.h"

namespace tavri {

// Private access for the open and persistence paths.
struct BtreeStorageAccess {
    static std::shared_ptr<BtreeStorage> make() { return std::shared_ptr<BtreeStorage>(new BtreeStorage()); }
    static void put_payload(BtreeStorage& s, uint64_t id, std::string payload) {
        const uint64_t len = payload.size();
        if (auto prev = s.payloads_->put(id, std::move(payload)))
            s.live_bytes_.fetch_sub(prev->size());
        else
            s.count_.fetch_add(1);
        s.live_bytes_.fetch_add(len);
    }
    static void mark_snapshot_moved_aside(BtreeStorage& s) { s.snapshot_moved_aside_ = true; }
    // Points the id at `loc`; the location it pointed at before, if any.
    static std::optional<uint64_t> put_location(BtreeStorage& s, uint64_t id, uint64_t loc) {
        std::optional<uint64_t> old;
        if (uint64_t prev = s.locations_->exchange(id, loc); prev != btree_storage::LocationMap::kNone) {
            s.live_bytes_.fetch_sub(location_len(prev));
            old = prev;
        } else {
            s.count_.fetch_add(1);
        }
        s.live_bytes_.fetch_add(location_len(loc));
        return old;
    }
};

namespace {

std::string file_in(const std::filesystem::path& dir, const std::string& name, const char* suffix) {
    return (dir / (name + suffix)).string();
}

EngineError invalid_data(std::string m) { return EngineError::io(base::IoError::other(std::move(m))); }

// The id counter mark: "TANI", u16 1, u16 0, u64 next id, CRC-32 of the preceding 16 bytes.
constexpr char kIdMagic[4] = {'T', 'A', 'N', 'I'};

std::optional<uint64_t> read_id_mark(const std::string& path) {
    auto c = base::read_file(path);
    if (!c || c->size() != 20 || std::memcmp(c->data(), kIdMagic, 4) != 0) return std::nullopt;
    uint16_t v;
    std::memcpy(&v, c->data() + 4, 2);
    uint32_t crc;
    std::memcpy(&crc, c->data() + 16, 4);
    if (v != 1 || crc != base::crc32(c->data(), 16)) return std::nullopt;
    uint64_t n;
    std::memcpy(&n, c->data() + 8, 8);
    return n;
}

EngineResult<void> write_id_mark(const std::string& path, uint64_t next) {
    std::string b(kIdMagic, 4);
    uint16_t v = 1, r = 0;
    b.append(reinterpret_cast<const char*>(&v), 2);
    b.append(reinterpret_cast<const char*>(&r), 2);
    b.append(reinterpret_cast<const char*>(&next), 8);
    uint32_t crc = base::crc32(b);
    b.append(reinterpret_cast<const char*>(&crc), 4);
    if (auto w = base::atomic_write_file(path, b); !w) return fail(EngineError::io(w.error()));
    return {};
}

std::optional<uint64_t> document_id_of(const base::Document& d) {
    const base::Document* id = d.get("_id");
    if (!id || !id->is_number()) return std::nullopt;
    return base::parse_u64(id->number_text());
}

EngineResult<std::shared_ptr<BtreeStorage>> load_memory(const std::string& name, const std::filesystem::path& dir,
                                                        SharedKey key, const StorageOptions& options,
                                                        std::shared_ptr<BtreeStorage> s) {
    std::string path = file_in(dir, name, ".btree");
    std::string tmp = file_in(dir, name, ".btree.tmp");
    if (base::file_exists(tmp)) (void)base::remove_file(tmp);
    if (!base::file_exists(path)) return s;
    auto raw = base::read_file(path);
    if (!raw) return fail(EngineError::io(raw.error()));
    std::string content;
    if (key) {
        auto plain = crypto::decrypt(*key, *raw);
        if (!plain) {
            // Most often a wrong key. Starting empty would let the next save replace the only copy
            // of the documents; refuse the open, as a disk-first collection does, and touch nothing.
            base::logf("[btree] ", "{}.btree decryption failed: {} \u2014 the collection is not opened; its files are kept",
                       name, plain.error().message());
            return fail(EngineError::decryption(path + " cannot be opened with the configured key (" +
                                                plain.error().message() + "); the collection is not opened"));
        }
        content = std::move(*plain);
    } else {
        content = std::move(*raw);
    }
    size_t pos = 0;
    if (content.size() >= 8 && std::memcmp(content.data(), "TABT", 4) == 0) {
        uint16_t v;
        std::memcpy(&v, content.data() + 4, 2);
        if (v != 1)
            return fail(invalid_data("unsupported .btree format version " + std::to_string(v) + " at " + path +
                                     "; this binary understands version 1"));
        pos = 8;
    }
    while (content.size() - pos >= 12) {
        uint64_t id;
        uint32_t len;
        std::memcpy(&id, content.data() + pos, 8);
        std::memcpy(&len, content.data() + pos + 8, 4);
        if (content.size() - pos - 12 < len) {
            EngineError e = EngineError::codec("truncated btree file");
            if (s->live_count() == 0)
                // Nothing readable (a sealed file read without a key, or damage at the start):
                // saving would replace every document with an empty store.
                return fail(EngineError::codec(path + " is damaged before its first document (" + e.message() +
                                               "); the collection is not opened"));
            base::logf("[btree] ", "{}.btree partially loaded ({} records, {} bytes total) before error: {} \u2014 WAL replay will reconcile",
                       name, s->live_count(), content.size(), e.message());
            // The next save rewrites the file from what was loaded: keep the damaged original.
            auto mv = base::move_aside_corrupt(path);
            if (!mv) return fail(EngineError::io(mv.error()));
            base::logf("[btree] ", "{}.btree kept as {}", name, *mv);
            BtreeStorageAccess::mark_snapshot_moved_aside(*s);
            break;
        }
        BtreeStorageAccess::put_payload(*s, id, content.substr(pos + 12, len));
        pos += 12 + len;
    }
    (void)options;
    return s;
}

EngineResult<std::shared_ptr<BtreeStorage>> load_disk(const std::string& name, const std::filesystem::path& dir,
                                                      SharedKey key, const StorageOptions& options,
                                                      std::shared_ptr<BtreeStorage> s,
                                                      std::shared_ptr<RecordFile>& rf_out) {
    if (auto r = base::make_dirs(dir.string()); !r) return fail(EngineError::io(r.error()));
    // A compaction killed before its rename leaves its copy: the record file is the old one.
    (void)base::remove_file(file_in(dir, name, ".bdat.compact"));
    std::string bopts = file_in(dir, name, ".bopts");
    if (!base::file_exists(bopts)) (void)base::atomic_write_file(bopts, options.to_json_text());
    auto rf = RecordFile::open(file_in(dir, name, ".bdat"), key, options.compress);
    if (!rf) return fail(rf.error());
    // Read through a bounded buffer, not mapped whole: a large file's pages are not all the
    // process's at once. Records are appended in write order, so of the live records of an id the
    // last one in the file is its newest write.
    std::vector<uint64_t> superseded;
    auto walked = walk_records((*rf)->path(), (*rf)->logical_length(),
                               [&](uint64_t o, uint8_t kind, std::string_view stored) -> EngineResult<void> {
                                   if (kind != kRecordLive) return {};
                                   auto plain = storage::decode_payload(key.get(), stored);
                                   if (!plain) return fail(plain.error());
                                   if (auto d = doc_codec::decode(*plain))
                                       if (auto id = document_id_of(*d))
                                           if (auto old = BtreeStorageAccess::put_location(
                                                   *s, *id, pack_location(o, stored.size())))
                                               superseded.push_back(*old);
                                   return {};
                               });
    if (!walked) return fail(walked.error());
    // An older record still live beside a newer one of its id lost its dead mark to a crash (the
    // mark waits for a sync, RecordFile::mark_dead_many). The log that superseded it may be cut
    // once this open has saved, and the record would then be the id's state as soon as the newer
    // one is marked dead (a delete): it is marked dead here, written by the next sync, which comes
    // before any cut of the log. A crash before that sync leaves the walk to find it again.
    if (!superseded.empty()) (*rf)->mark_dead_many(superseded);
    rf_out = std::move(*rf);
    return s;
}

}  // namespace

EngineResult<std::shared_ptr<BtreeStorage>> BtreeStorage::load_documents(const std::string& name,
                                                                         const std::filesystem::path& dir,
                                                                         SharedKey key, const StorageOptions& options) {
    auto s = BtreeStorageAccess::make();
    s->name_ = name;
    s->dir_ = dir;
    s->options_ = options;
    s->key_ = key;
    s->mode_ = options.disk_first ? Mode::DiskFirst : Mode::Memory;
    if (!options.disk_first) return load_memory(name, dir, std::move(key), options, std::move(s));
    std::shared_ptr<RecordFile> rf;
    auto r = load_disk(name, dir, std::move(key), options, s, rf);
    if (!r) return r;
    s->record_file_ = std::move(rf);
    return s;
}

EngineResult<uint64_t> BtreeStorage::replay_log_into(DocWal& wal, const std::string& path, BtreeStorage& store,
                                                     const std::set<uint64_t>& committed, std::set<uint64_t>& tx_ids,
                                                     bool keyed) {
    // First pass: each document's last applicable entry (by its place in the file), the id
    // counter, the transaction ids, and whether every logged document decodes.
    std::unordered_map<uint64_t, uint64_t> last;
    uint64_t applied = 0, at = 0;
    std::optional<EngineError> undecodable;
    auto first = wal.replay_each(UINT64_MAX, [&](DocWalEntry&& e) -> EngineResult<void> {
        const uint64_t place = at++;
        if (e.tx_id != 0) tx_ids.insert(e.tx_id);
        if (!undecodable && e.kind != DocWalEntry::Kind::Delete)
            if (auto d = doc_codec::decode(e.payload); !d)
                undecodable = EngineError::codec(path + ": logged document " + std::to_string(e.doc_id) +
                                                 " does not decode (" + d.error().message() + ")");
        if (e.tx_id != 0 && !committed.contains(e.tx_id)) return {};
        // Logged ids count for the id counter even when the document is gone again.
        store.raise_next_id(e.doc_id + 1);
        last[e.doc_id] = place;
        ++applied;
        return {};
    });
    if (!first) return fail(first.error());
    // A log payload that does not open or decode means a wrong or missing key (or damage inside
    // the log): refuse the open and keep the log, rather than drop entries.
    if (keyed && wal.replay_stopped_on_key())
        return fail(EngineError::decryption(path + ": log entry cannot be opened with the configured key"));
    if (undecodable) return fail(*undecodable);
    if (last.empty()) return applied;
    // Second pass: only the last applicable entry of a document is applied, and not at all when
    // the store already holds that payload, so a replay over what is already stored writes
    // nothing new (a restart after a full disk needs no new space).
    at = 0;
    auto second = wal.replay_each(UINT64_MAX, [&](DocWalEntry&& e) -> EngineResult<void> {
        const uint64_t place = at++;
        if (auto it = last.find(e.doc_id); it == last.end() || it->second != place) return {};
        if (e.kind == DocWalEntry::Kind::Delete) {
            store.remove_document(e.doc_id);
        } else if (store.get_payload(e.doc_id) != e.payload) {
            (void)store.append_document(e.doc_id, e.payload);
        }
        return {};
    });
    if (!second) return fail(second.error());
    return applied;
}

EngineResult<std::shared_ptr<BtreeStorage>> BtreeStorage::open(const std::string& name, const std::filesystem::path& dir,
                                                               SharedKey key, std::shared_ptr<GsnAllocator> sequencer,
                                                               std::optional<StorageOptions> options,
                                                               const std::set<uint64_t>& committed) {
    if (auto r = base::make_dirs(dir.string()); !r) return fail(EngineError::io(r.error()));
    StorageOptions opts;
    if (options) {
        opts = *options;
    } else {
        std::optional<StorageOptions> read;
        if (auto text = base::read_file(file_in(dir, name, ".bopts")))
            if (auto p = StorageOptions::parse(*text)) read = *p;
        if (read) {
            opts = *read;
        } else {
            opts = StorageOptions::from_env();
            if (base::file_exists(file_in(dir, name, ".bdat")))
                opts.disk_first = true;
            else if (base::file_exists(file_in(dir, name, ".btree")))
                opts.disk_first = false;
        }
    }
    auto loaded = load_documents(name, dir, key, opts);
    if (!loaded) return loaded;
    std::shared_ptr<BtreeStorage> s = std::move(*loaded);

    std::string wal_path = file_in(dir, name, ".wal");
    auto wal = DocWal::open(wal_path, key);
    if (!wal) return fail(wal.error());
    if (sequencer) (*wal)->attach_sequencer(sequencer);

    // The replay takes every logged write however full the device is: records the file has no
    // room for stay buffered, and the log keeps them until a save has written them.
    struct HoldDuringReplay {
        RecordFile* rf;
        explicit HoldDuringReplay(RecordFile* f) : rf(f) {
            if (rf) rf->hold_unbounded(true);
        }
        ~HoldDuringReplay() {
            if (rf) rf->hold_unbounded(false);
        }
    } hold(s->record_file_.get());
    uint64_t applied = 0;
    std::set<uint64_t> segment_tx_ids, live_tx_ids;  // of the entries replayed, for a log that is kept
    auto segs = DocWal::list_segments(wal_path);
    std::sort(segs.begin(), segs.end());
    for (auto& [n, seg] : segs) {
        auto sw = DocWal::open(seg, key);
        if (!sw) return fail(sw.error());
        auto replayed = replay_log_into(**sw, seg, *s, committed, segment_tx_ids, key != nullptr);
        if (!replayed) return fail(replayed.error());
        applied += *replayed;
    }
    {
        auto replayed = replay_log_into(**wal, wal_path, *s, committed, live_tx_ids, key != nullptr);
        if (!replayed) return fail(replayed.error());
        applied += *replayed;
    }
    if (s->has_unapplied_writes())
        return fail(EngineError::io(base::IoError::other("replay of " + wal_path +
                                                         " could not store every entry; the log is kept")));

    bool segments_hold_data = false;
    for (auto& [n, seg] : DocWal::list_segments(wal_path))
        if (auto sz = base::file_size(seg); sz && *sz > 0) segments_hold_data = true;
    s->wal_ = std::move(*wal);

    // The id counter: one above the largest live id, any replayed id and the durable mark.
    uint64_t mark = read_id_mark(file_in(dir, name, ".nextid")).value_or(1);
    s->raise_next_id(std::max<uint64_t>(mark, s->max_document_id() + 1));

    // On a device without room the replayed state cannot be saved: the collection opens with it
    // in memory (its records buffered for the file), its log and segments kept whole, and stays
    // marked changed so that the sync pass saves it once there is room; until then the log
    // refuses what it cannot take, and nothing it acknowledged is lost.
    bool unsaved = false;
    auto save_replayed = [&]() -> EngineResult<void> {
        auto saved = s->save_btree_snapshot(false);
        if (saved) return {};
        if (!saved.error().is_no_room()) return fail(saved.error());
        base::logf("[btree] ", "{}: replayed writes not saved yet ({}); the log is kept until a save succeeds", name,
                   saved.error().message());
        unsaved = true;
        return {};
    };
    if (applied != 0 || segments_hold_data || s->snapshot_moved_aside_) {
        if (auto r = save_replayed(); !r) return fail(r.error());
    }
    if (segments_hold_data && !sequencer && !unsaved) {
        if (auto r = s->wal_->remove_rotated_segments(); !r) return fail(r.error());
    }
    uint64_t len = s->wal_->file_len();
    bool has_entries = s->wal_->header_state() == DocWal::HeaderState::Present ? len >= 9 : len > 0;
    if (has_entries && !unsaved) {
        if (applied == 0 && !segments_hold_data) {
            // Entries that were all skipped (uncommitted transactions) are dropped with the log;
            // the store must be durable first.
            if (auto r = save_replayed(); !r) return fail(r.error());
        }
        if (unsaved) {
            // Kept: the skipped entries go with the log at a later checkpoint.
        } else if (sequencer) {
            // Archiving keeps the segments, and every open replays them. Dropping the newer live
            // entries while the older segments stay would let those older entries win at the
            // next open (a deleted document back, an update undone), and the archive would never
            // see them: the live log joins the segments instead.
            if (auto r = s->wal_->rotate(); !r) return fail(r.error());
        } else if (auto r = s->wal_->truncate(); !r) {
            return fail(r.error());
        }
    }
    // A kept log still holds its transactions' entries: their ids must stay listed as committed
    // (and new ids must not meet them) until the log is emptied.
    if (unsaved) s->wal_->note_kept_tx_ids(std::move(live_tx_ids), std::move(segment_tx_ids));
    s->replayed_at_open_ = applied;

    IndexLoadContext ctx{dir.string(), name, opts.disk_first, applied != 0, s->live_count(), s->peek_next_id()};
    if (auto r = btree_storage::load_indexes(*s, ctx); !r) return fail(r.error());

    if (auto w = WormLocks::open((dir / name).string())) s->worm_ = std::move(*w);
    s->doc_cache_ = DocCache::attach();
    s->doc_bytes_cache_ = DocBytesCache::attach();
    s->changed_.store(unsaved);
    return s;
}

EngineResult<bool> BtreeStorage::save_memory_snapshot(bool conditional) {
    std::string path = file_in(dir_, name_, ".btree");
    std::string buf;
    buf.reserve(live_bytes_.load() + 12 * count_.load() + 8);
    buf.append("TABT\x01\x00\x00\x00", 8);
    uint64_t gen = commit_generation_.load();
    if (conditional && inflight_commits_.load() != 0) return false;
    payloads_->scan_ids_from(0, [&](uint64_t id) {
        payloads_->with(id, [&](const std::string& p) {
            buf.append(reinterpret_cast<const char*>(&id), 8);
            uint32_t len = static_cast<uint32_t>(p.size());
            buf.append(reinterpret_cast<const char*>(&len), 4);
            buf.append(p);
        });
        return true;
    });
    if (conditional && (inflight_commits_.load() != 0 || commit_generation_.load() != gen)) return false;
    if (key_) {
        auto sealed = crypto::encrypt(*key_, buf);
        if (!sealed) return fail(sealed.error());
        buf = std::move(*sealed);
    }
    if (auto w = base::atomic_write_file(path, buf); !w) return fail(EngineError::io(w.error()));
    return true;
}

EngineResult<bool> BtreeStorage::save_btree_snapshot(bool conditional) {
    if (dir_.empty()) return true;
    std::lock_guard g(snapshot_mutex_);
    if (unapplied_writes_.load())
        return fail(EngineError::io(base::IoError::other(
            "collection " + name_ + " has logged writes that failed to store; keeping the log for replay")));
    if (mode_ == Mode::Memory) {
        auto r = save_memory_snapshot(conditional);
        if (!r || !*r) return r;
    } else {
        std::shared_lock m(maintenance_);
        if (auto r = record_file_->sync(); !r) return fail(r.error());
    }
    // A compaction's file in use but not yet in place: the caller may cut the log after this
    // save, so "{name}.bdat" must be that file, on the device, first.
    if (mode_ == Mode::DiskFirst)
        if (auto r = finish_compaction_rename(); !r) return fail(r.error());
    // The mark matters only for ids above the largest document, those of deleted ones: an open
    // takes one above the largest live or replayed id anyway. While the counter sits just above
    // the largest document (inserts only), the mark is not rewritten at every save; a document
    // newer than this save is in a log that the next open replays.
    uint64_t next = next_id_.load();
    if (next != next_id_mark_ && next != max_document_id() + 1) {
        if (auto w = write_id_mark(file_in(dir_, name_, ".nextid"), next); !w) return fail(w.error());
        next_id_mark_ = next;
    }
    return true;
}

}  // namespace tavri
