#include "doc/storage/btree_storage.h"
#include "doc/tests/support/crash_harness.h"
#include "doc/tests/support/fixtures.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <shared_mutex>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "doc/common/doc_codec.h"
#include "doc/storage/storage.h"

namespace tavri {
namespace {

using test::doc_payload;
using test::TempDir;
using test::delete_document;
using test::put_document;

std::vector<std::string> g_lines;
void capture(std::string_view line) { g_lines.emplace_back(line); }
struct CaptureLog {
    CaptureLog() {
        g_lines.clear();
        base::set_log_sink(capture);
    }
    ~CaptureLog() { base::set_log_sink(nullptr); }
    bool saw(std::string_view part) const {
        for (auto& l : g_lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

const StorageOptions kDisk{true, false, true, 4194304, 0.5};
const StorageOptions kMemory{false, false, true, 4194304, 0.5};

std::shared_ptr<BtreeStorage> open_store(const TempDir& d, std::optional<StorageOptions> o, SharedKey key = nullptr,
                                         std::set<uint64_t> committed = {}) {
    auto s = BtreeStorage::open("c", d.path, std::move(key), nullptr, o, committed);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
}

std::string body_of(const BtreeStorage& s, uint64_t id) {
    auto d = s.get_document(id);
    if (!d) return "<absent>";
    return d->get("body")->as_string();
}

TEST(BtreeStorage, DiskFirstVersionsTombstonesAndReopen) {
    TempDir d;
    {
        auto s = open_store(d, kDisk);
        EXPECT_TRUE(base::file_exists(d.file("c.bopts")));
        put_document(*s, 1, "one");
        put_document(*s, 1, "uno");
        put_document(*s, 2, "two");
        EXPECT_EQ(s->live_count(), 2u);
        EXPECT_EQ(s->live_bytes(), doc_payload(1, "uno").size() + doc_payload(2, "two").size());
        EXPECT_EQ(body_of(*s, 1), "uno");
        ASSERT_TRUE(s->record_file()->write_out());
        auto bytes = *base::read_file(d.file("c.bdat"));
        EXPECT_EQ(bytes[0], kRecordDead);
        struct stat st {};
        ASSERT_EQ(::stat(d.file("c.wal").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        delete_document(*s, 2);
        EXPECT_FALSE(s->remove_document(99));
    }
    // No save happened: the reopen replays the log over the record file.
    auto s = open_store(d, std::nullopt);
    ASSERT_TRUE(s->is_disk_first());
    EXPECT_EQ(s->live_count(), 1u);
    EXPECT_EQ(body_of(*s, 1), "uno");
    EXPECT_EQ(body_of(*s, 2), "<absent>");
    EXPECT_GT(s->replayed_at_open(), 0u);
    EXPECT_EQ(*base::file_size(d.file("c.wal")), 0u);
    // The id counter never goes back to a deleted top id.
    EXPECT_EQ(s->peek_next_id(), 3u);
}

TEST(BtreeStorage, IdsAreNeverReusedAcrossReopens) {
    for (const auto& opts : {kDisk, kMemory}) {
        TempDir d;
        {
            auto s = open_store(d, opts);
            put_document(*s, s->take_next_id());
            uint64_t top = s->take_next_id();
            put_document(*s, top);
            ASSERT_TRUE(s->save_btree_snapshot(false));
            delete_document(*s, top);
            ASSERT_TRUE(s->save_btree_snapshot(false));
            ASSERT_TRUE(s->wal()->truncate());
        }
        auto s = open_store(d, opts);
        EXPECT_EQ(s->take_next_id(), 3u) << opts.disk_first;
    }
}

// While the counter sits one above the largest document (inserts only), a save writes no id mark:
// an open derives the counter from the documents. Once the largest document is deleted, the save
// writes it, and later opens start above the deleted id.
TEST(BtreeStorage, IdMarkIsWrittenOnlyWhenTheDocumentsCannotTellIt) {
    for (const auto& opts : {kDisk, kMemory}) {
        TempDir d;
        {
            auto s = open_store(d, opts);
            for (int i = 0; i < 3; ++i) put_document(*s, s->take_next_id());
            ASSERT_TRUE(s->save_btree_snapshot(false));
            EXPECT_FALSE(base::file_exists(d.file("c.nextid"))) << opts.disk_first;
            ASSERT_TRUE(s->wal()->truncate());
        }
        {
            auto s = open_store(d, opts);
            EXPECT_EQ(s->peek_next_id(), 4u) << opts.disk_first;
            delete_document(*s, 3);
            ASSERT_TRUE(s->save_btree_snapshot(false));
            EXPECT_TRUE(base::file_exists(d.file("c.nextid"))) << opts.disk_first;
            ASSERT_TRUE(s->wal()->truncate());
        }
        auto s = open_store(d, opts);
        EXPECT_EQ(s->take_next_id(), 4u) << opts.disk_first;
    }
}

TEST(BtreeStorage, MemorySnapshotRoundTripAndLayout) {
    TempDir d;
    {
        auto s = open_store(d, kMemory);
        ASSERT_TRUE(s->save_btree_snapshot(false));
        EXPECT_EQ(*base::read_file(d.file("c.btree")), std::string("TABT\x01\x00\x00\x00", 8));
        put_document(*s, 1, "a");
        put_document(*s, 2, "b");
        ASSERT_TRUE(s->save_btree_snapshot(false));
        ASSERT_TRUE(s->wal()->truncate());
    }
    ASSERT_TRUE(base::write_file(d.file("c.btree.tmp"), "stale"));
    auto s = open_store(d, std::nullopt);
    EXPECT_FALSE(s->is_disk_first());
    EXPECT_FALSE(base::file_exists(d.file("c.btree.tmp")));
    EXPECT_FALSE(base::file_exists(d.file("c.bopts")));
    EXPECT_EQ(body_of(*s, 1), "a");
    EXPECT_EQ(body_of(*s, 2), "b");
    EXPECT_EQ(s->replayed_at_open(), 0u);
    // With a commit in flight a conditional save is skipped.
    s->inflight_commits().fetch_add(1);
    EXPECT_FALSE(*s->save_btree_snapshot(true));
    s->inflight_commits().fetch_sub(1);
    EXPECT_TRUE(*s->save_btree_snapshot(true));
    // Empty sealed snapshot: 12 + 8 + 16 bytes.
    TempDir e;
    auto key = *crypto::key_from_bytes(std::string(32, 'k'));
    auto k = open_store(e, kMemory, key);
    ASSERT_TRUE(k->save_btree_snapshot(false));
    EXPECT_EQ(*base::file_size(e.file("c.btree")), 36u);
}

TEST(BtreeStorage, DamagedSnapshotKeepsWhatIsReadableAndTheOriginal) {
    TempDir d;
    {
        auto s = open_store(d, kMemory);
        put_document(*s, 1, "a");
        put_document(*s, 2, "b");
        ASSERT_TRUE(s->save_btree_snapshot(false));
        ASSERT_TRUE(s->wal()->truncate());
    }
    std::string full = *base::read_file(d.file("c.btree"));
    ASSERT_TRUE(base::write_file(d.file("c.btree"), full.substr(0, full.size() - 2)));
    CaptureLog log;
    auto s = open_store(d, std::nullopt);
    EXPECT_TRUE(log.saw("[btree] c.btree partially loaded (1 records, " + std::to_string(full.size() - 2) +
                        " bytes total) before error: codec error: truncated btree file \u2014 WAL replay will reconcile"));
    EXPECT_EQ(s->live_count(), 1u);
    EXPECT_EQ(s->live_bytes(), doc_payload(1, "a").size());
    // The damaged file is kept aside, and what was read is saved at once: a crash now finds it.
    EXPECT_EQ(*base::read_file(d.file("c.btree.corrupt")), full.substr(0, full.size() - 2));
    EXPECT_TRUE(base::file_exists(d.file("c.btree")));
    s.reset();
    // A second damaged snapshot never replaces the first copy.
    std::string one = *base::read_file(d.file("c.btree"));
    ASSERT_TRUE(base::write_file(d.file("c.btree"), full.substr(0, full.size() - 2) + "x"));
    s = open_store(d, std::nullopt);
    EXPECT_EQ(s->live_count(), 1u);
    EXPECT_EQ(*base::read_file(d.file("c.btree.corrupt")), full.substr(0, full.size() - 2));
    EXPECT_EQ(*base::read_file(d.file("c.btree.corrupt.1")), full.substr(0, full.size() - 2) + "x");
    EXPECT_EQ(*base::read_file(d.file("c.btree")), one);

    // Unsupported version refuses the open.
    std::string v2 = full;
    v2[4] = 2;
    ASSERT_TRUE(base::write_file(d.file("c.btree"), v2));
    auto r = BtreeStorage::open("c", d.path, nullptr, nullptr, kMemory, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "io error: unsupported .btree format version 2 at " + d.file("c.btree") +
                                       "; this binary understands version 1");
}

TEST(BtreeStorage, WrongOrMissingKeyNeverLosesData) {
    auto key = *crypto::key_from_bytes(std::string(32, 'k'));
    auto other = *crypto::key_from_bytes(std::string(32, 'o'));
    // Memory mode: a snapshot the key cannot open refuses the open, as a disk-first record does;
    // the file stays where it is, unchanged, and the right key brings the documents back.
    {
        TempDir d;
        {
            auto s = open_store(d, kMemory, key);
            put_document(*s, 1, "secret");
            ASSERT_TRUE(s->save_btree_snapshot(false));
            ASSERT_TRUE(s->wal()->truncate());
        }
        std::string sealed = *base::read_file(d.file("c.btree"));
        for (int attempt = 0; attempt < 2; ++attempt) {
            CaptureLog log;
            auto r = BtreeStorage::open("c", d.path, other, nullptr, kMemory, {});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), EngineError::Kind::Decryption);
            EXPECT_TRUE(log.saw("[btree] c.btree decryption failed: decryption error: decryption failed: "));
            // Without a key the sealed bytes are no entries either: refused, not read as empty.
            auto plain = BtreeStorage::open("c", d.path, nullptr, nullptr, kMemory, {});
            ASSERT_FALSE(plain);
            EXPECT_NE(plain.error().message().find("damaged before its first document"), std::string::npos);
            EXPECT_EQ(*base::read_file(d.file("c.btree")), sealed);
            EXPECT_FALSE(base::file_exists(d.file("c.btree.corrupt")));
        }
        auto s = open_store(d, kMemory, key);
        EXPECT_EQ(body_of(*s, 1), "secret");
    }
    // Logged entries that the key cannot open refuse the open and stay in the log.
    {
        TempDir d;
        {
            auto s = open_store(d, kMemory, key);
            put_document(*s, 1, "logged");
        }
        uint64_t len = *base::file_size(d.file("c.wal"));
        for (SharedKey k : {other, SharedKey()}) {
            auto r = BtreeStorage::open("c", d.path, k, nullptr, kMemory, {});
            ASSERT_FALSE(r);
            EXPECT_EQ(*base::file_size(d.file("c.wal")), len);
        }
        auto s = open_store(d, kMemory, key);
        EXPECT_EQ(body_of(*s, 1), "logged");
    }
    // Disk-first: a record the key cannot open fails the open; the file is untouched.
    {
        TempDir d;
        {
            auto s = open_store(d, kDisk, key);
            put_document(*s, 1, "rec");
            ASSERT_TRUE(s->save_btree_snapshot(false));
            ASSERT_TRUE(s->wal()->truncate());
        }
        EXPECT_EQ(base::read_file(d.file("c.bdat"))->find("rec"), std::string::npos);
        auto r = BtreeStorage::open("c", d.path, other, nullptr, kDisk, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Decryption);
        auto s = open_store(d, kDisk, key);
        EXPECT_EQ(body_of(*s, 1), "rec");
    }
}

TEST(BtreeStorage, TornLogAndRecordTailsKeepEveryWholeWrite) {
    TempDir d;
    {
        auto s = open_store(d, kDisk);
        put_document(*s, 1, "a");
        put_document(*s, 2, "b");
    }
    // Cut the log inside its last frame and leave half a record in the record file.
    std::string wal = *base::read_file(d.file("c.wal"));
    ASSERT_TRUE(base::write_file(d.file("c.wal"), wal.substr(0, wal.size() - 4)));
    {
        auto f = base::AppendFile::open(d.file("c.bdat"));
        ASSERT_TRUE(f->append(std::string("\x00\x40\x00\x00\x00", 5) + "xy"));
    }
    CaptureLog log;
    auto s = open_store(d, std::nullopt);
    EXPECT_TRUE(log.saw("truncating torn tail"));
    EXPECT_TRUE(log.saw("[wal] truncated payload at offset"));
    // Entry 2 was whole in the record file, so it survives although its log frame was torn.
    EXPECT_EQ(body_of(*s, 1), "a");
    EXPECT_EQ(body_of(*s, 2), "b");
}

TEST(BtreeStorage, FailedRecordAppendIsReportedAndTheLogKept) {
    TempDir d;
    std::string big = doc_payload(5, std::string(17 << 20, 'x'));
    {
        auto s = open_store(d, kDisk);
        put_document(*s, 1, "kept");
        DocWalEntry e;
        e.kind = DocWalEntry::Kind::Insert;
        e.doc_id = 5;
        e.payload = big;
        ASSERT_TRUE(s->log_entries({e}));
        CaptureLog log;
        auto r = s->append_document(5, big);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("record exceeds packed offset-index limits"), std::string::npos);
        EXPECT_TRUE(log.saw("[btree-disk] c append failed: "));
        // No save may drop the log entry while the store lacks it.
        EXPECT_FALSE(s->save_btree_snapshot(false));
    }
    // The reopen cannot store it either: the open refuses and the log stays whole.
    uint64_t len = *base::file_size(d.file("c.wal"));
    {
        CaptureLog log;
        EXPECT_FALSE(BtreeStorage::open("c", d.path, nullptr, nullptr, kDisk, {}));
    }
    EXPECT_EQ(*base::file_size(d.file("c.wal")), len);
    // A later delete of the same id settles it.
    {
        auto w = *DocWal::open(d.file("c.wal"), nullptr);
        DocWalEntry e;
        e.kind = DocWalEntry::Kind::Delete;
        e.doc_id = 5;
        ASSERT_TRUE(w->append({e}, true));
    }
    CaptureLog log;
    auto s = open_store(d, kDisk);
    EXPECT_EQ(body_of(*s, 1), "kept");
    EXPECT_TRUE(s->save_btree_snapshot(false));
}

// After a crash the log still holds writes the record file already has (the log is emptied only
// by a checkpoint). Replaying them must not append anything: after a full disk there is no room
// for a second copy. Writes the store lacks are still applied, deletes included.
TEST(BtreeStorage, ReplayOverStoredRecordsWritesNothingNew) {
    TempDir d;
    {
        auto s = open_store(d, kDisk);
        for (uint64_t id = 1; id <= 40; ++id) put_document(*s, id, "v0");
        for (int round = 1; round <= 3; ++round)
            for (uint64_t id = 1; id <= 40; ++id) put_document(*s, id, "v" + std::to_string(round));
        for (uint64_t id = 31; id <= 40; ++id) delete_document(*s, id);
        ASSERT_TRUE(s->save_btree_snapshot(false));
    }
    const uint64_t stored = *base::file_size(d.file("c.bdat"));
    {
        // One logged write that never reached the record file (the process died in between).
        auto w = *DocWal::open(d.file("c.wal"), nullptr);
        DocWalEntry e;
        e.kind = DocWalEntry::Kind::Update;
        e.doc_id = 7;
        e.payload = doc_payload(7, "late");
        ASSERT_TRUE(w->append({e}, true));
    }
    auto s = open_store(d, kDisk);
    EXPECT_EQ(s->live_count(), 30u);
    EXPECT_EQ(body_of(*s, 1), "v3");
    EXPECT_EQ(body_of(*s, 7), "late");
    EXPECT_EQ(body_of(*s, 35), "<absent>");
    // Only the one missing record was appended.
    EXPECT_EQ(*base::file_size(d.file("c.bdat")), stored + 5 + doc_payload(7, "late").size());
    EXPECT_EQ(*base::file_size(d.file("c.wal")), 0u);
}

TEST(BtreeStorage, TransactionalEntriesNeedACommittedId) {
    TempDir d;
    {
        auto s = open_store(d, kMemory);
        put_document(*s, 1, "plain");
        DocWalEntry e;
        e.kind = DocWalEntry::Kind::Insert;
        e.doc_id = 2;
        e.tx_id = 7;
        e.payload = doc_payload(2, "tx7");
        ASSERT_TRUE(s->log_entries({e}));
        e.doc_id = 3;
        e.tx_id = 8;
        e.payload = doc_payload(3, "tx8");
        ASSERT_TRUE(s->log_entries({e}));
    }
    auto s = open_store(d, std::nullopt, nullptr, {7});
    EXPECT_EQ(body_of(*s, 1), "plain");
    EXPECT_EQ(body_of(*s, 2), "tx7");
    EXPECT_EQ(body_of(*s, 3), "<absent>");
    EXPECT_EQ(s->replayed_at_open(), 2u);
}

TEST(BtreeStorage, PagesAndVersions) {
    auto s = BtreeStorage::new_empty("m");
    for (uint64_t id : {5, 1, 9, 3, 7}) ASSERT_TRUE(s->append_document(id, doc_payload(id)));
    auto [page, max] = s->id_page(std::nullopt, std::nullopt, 3);
    EXPECT_EQ(page, (std::vector<uint64_t>{1, 3, 5}));
    EXPECT_EQ(max, 9u);
    auto [p2, m2] = s->id_page(3, 7, 10);
    EXPECT_EQ(p2, (std::vector<uint64_t>{5, 7}));
    EXPECT_TRUE(s->id_page(std::nullopt, std::nullopt, 0).first.empty());
    auto prev = s->append_document(5, doc_payload(5, "new"));
    ASSERT_TRUE(prev && *prev);
    EXPECT_EQ(**prev, doc_payload(5));
    for (auto [text, v] : {std::pair<const char*, uint64_t>{R"({"_version":3})", 3}, {R"({"_version":"3"})", 0},
                           {R"({"_version":3.0})", 0}, {R"({"_version":-3})", 0}}) {
        ASSERT_TRUE(s->append_document(20, *doc_codec::encode(*base::parse_json(text))));
        s->doc_cache().remove(20);
        EXPECT_EQ(s->document_version(20), v) << text;
    }
    ASSERT_TRUE(s->append_document(21, "garbage!"));
    EXPECT_EQ(s->get_document(21), nullptr);
    EXPECT_EQ(s->document_version(21), 0u);
}

TEST(BtreeStorage, TransactionContextKeepsSupersededRecordsLive) {
    TempDir d;
    auto s = open_store(d, kDisk);
    put_document(*s, 1, "a");
    TxWriteContext ctx;
    ASSERT_TRUE(s->append_document(1, doc_payload(1, "b"), &ctx));
    ASSERT_EQ(ctx.written.size(), 1u);
    ASSERT_EQ(ctx.superseded.size(), 1u);
    ASSERT_TRUE(s->record_file()->write_out());
    auto bytes = *base::read_file(d.file("c.bdat"));
    EXPECT_EQ(bytes[0], kRecordLive);
    EXPECT_EQ(static_cast<uint8_t>(bytes[location_offset(ctx.written[0])]), kRecordTxLive);
}

// Copies a store's directory while the store is open: the files as a kill would leave them (the
// record file's buffer and its deferred dead marks lost, every write made to the file kept).
void copy_as_killed(const TempDir& from, const TempDir& to) {
    std::filesystem::remove_all(to.path);
    std::filesystem::copy(from.path, to.path, std::filesystem::copy_options::recursive);
}

// A replacement in place marks the record it supersedes dead only at the next sync. A kill before
// it leaves both records of the id live, with the log still holding the replacement; the open
// that follows keeps the newer one. Once that one is deleted and the log cut, no later open may
// find the older record live: the deleted document would come back with its old value.
TEST(BtreeStorage, RecordSupersededBeforeAKillStaysDeadAcrossLaterOpens) {
    TempDir live, killed;
    {
        auto s = open_store(live, kDisk);
        put_document(*s, 1, "old");
        ASSERT_TRUE(s->save_btree_snapshot(false));
        DocWalEntry e;
        e.kind = DocWalEntry::Kind::Update;
        e.doc_id = 1;
        e.payload = doc_payload(1, "new");
        ASSERT_TRUE(s->log_entries({e}));
        std::vector<uint64_t> dead;
        ASSERT_TRUE(s->append_document(1, e.payload, nullptr, &dead));
        ASSERT_EQ(dead.size(), 1u);
        s->record_file()->mark_dead_many(dead);
        // A record larger than the write buffer sends the replacement's record to the file; the
        // dead mark still waits.
        put_document(*s, 2, std::string(100000, 'x'));
        copy_as_killed(live, killed);
    }
    ASSERT_EQ((*base::read_file(killed.file("c.bdat")))[0], kRecordLive);

    // The second kill lands after the delete, before or after a checkpoint has cut the log.
    for (const bool checkpointed : {false, true}) {
        TempDir first, second;
        copy_as_killed(killed, first);
        {
            auto s = open_store(first, kDisk);
            ASSERT_EQ(body_of(*s, 1), "new");
            DocWalEntry e;
            e.kind = DocWalEntry::Kind::Delete;
            e.doc_id = 1;
            ASSERT_TRUE(s->log_entries({e}));
            ASSERT_EQ(s->remove_documents({1}), std::vector<uint64_t>{1});
            if (checkpointed) {
                ASSERT_TRUE(s->save_btree_snapshot(false));
                ASSERT_TRUE(s->wal()->truncate());
            }
            copy_as_killed(first, second);
        }
        // The first open replays what the log holds; the second finds only what the files hold.
        for (int open = 0; open < 2; ++open) {
            auto s = open_store(second, kDisk);
            EXPECT_EQ(body_of(*s, 1), "<absent>") << "checkpointed " << checkpointed << ", open " << open;
            EXPECT_EQ(body_of(*s, 2), std::string(100000, 'x'));
            EXPECT_EQ(s->live_count(), 1u);
        }
    }
}
// A group of replacements waits in the record file's buffer until a sync writes it out, in one
// write outside the append lock, and then the dead marks of the records it superseded. A kill can
// come before that write, or cut the file anywhere inside it; the device may keep the marks
// (written next, flushed together) without the records. For every cut, the files open with each
// id at its newest whole record: without the log (never cut before that sync's flush, so only
// while the marks have not been written) the new version where its record is whole in the file
// and the old one otherwise, never neither; with the log, every new version, marks or not. Once
// that open is saved and its log cut, no later open finds an old version again.
TEST(BtreeStorage, KillInsideASyncsWriteOutKeepsEachIdsNewestWholeRecord) {
    constexpr uint64_t kIds = 150;
    auto old_body = [](uint64_t id) { return "old" + std::to_string(id) + std::string(300, 'o'); };
    auto new_body = [](uint64_t id) { return "new" + std::to_string(id) + std::string(500 + id * 7 % 400, 'n'); };
    TempDir live, before_sync, after_sync;
    std::vector<uint64_t> ends;  // where each id's new record ends in the file
    uint64_t group_start = 0;
    {
        auto s = open_store(live, kDisk);
        for (uint64_t id = 1; id <= kIds; ++id) put_document(*s, id, old_body(id));
        ASSERT_TRUE(s->save_btree_snapshot(false));
        ASSERT_TRUE(s->wal()->truncate());
        std::vector<DocWalEntry> entries(kIds);
        std::vector<uint64_t> ids;
        std::vector<std::string_view> payloads;
        group_start = s->record_file()->logical_length();
        uint64_t at = group_start;
        for (uint64_t id = 1; id <= kIds; ++id) {
            DocWalEntry& e = entries[id - 1];
            e.kind = DocWalEntry::Kind::Update;
            e.doc_id = id;
            e.payload = doc_payload(id, new_body(id));
            at += 5 + e.payload.size();
            ends.push_back(at);
        }
        ASSERT_TRUE(s->log_entries(entries));
        for (const auto& e : entries) {
            ids.push_back(e.doc_id);
            payloads.push_back(e.payload);
        }
        std::vector<uint64_t> dead;
        auto made = s->append_documents(ids, payloads, dead);
        ASSERT_FALSE(made.error) << made.error->message();
        ASSERT_EQ(made.stored, kIds);
        ASSERT_EQ(dead.size(), kIds);
        s->record_file()->mark_dead_many(dead);
        EXPECT_EQ(s->record_file()->logical_length(), ends.back());
        // The whole group waits for the sync: nothing of it is in the file, and reads find it.
        ASSERT_EQ(s->record_file()->written_length(), group_start);
        for (uint64_t id = 1; id <= kIds; id += 37) ASSERT_EQ(body_of(*s, id), new_body(id)) << "id " << id;
        copy_as_killed(live, before_sync);
        ASSERT_TRUE(s->record_file()->sync());
        ASSERT_EQ(s->record_file()->written_length(), ends.back());
        copy_as_killed(live, after_sync);
    }
    const std::string unmarked = *base::read_file(before_sync.file("c.bdat"));
    const std::string image = *base::read_file(after_sync.file("c.bdat"));
    ASSERT_EQ(unmarked.size(), group_start);
    ASSERT_EQ(image.size(), ends.back());
    ASSERT_NE(image.substr(0, group_start), unmarked);  // the sync marked the old records
    std::vector<uint64_t> cuts{group_start};
    for (uint64_t k = 0; k < kIds; k += 7) {
        const uint64_t start = k == 0 ? group_start : ends[k - 1];
        cuts.insert(cuts.end(), {start + 3, (start + ends[k]) / 2, ends[k]});
    }
    cuts.push_back(image.size());
    for (uint64_t cut : cuts) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << image.size());
        for (const bool with_log : {false, true}) {
            TempDir d;
            std::filesystem::copy(after_sync.path, d.path,
                                  std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
            std::string bytes = image.substr(0, cut);
            if (!with_log) bytes.replace(0, group_start, unmarked);
            ASSERT_TRUE(base::write_file(d.file("c.bdat"), bytes));
            if (!with_log) std::filesystem::remove(d.file("c.wal"));
            {
                auto s = open_store(d, kDisk);
                ASSERT_TRUE(s);
                ASSERT_EQ(s->live_count(), kIds);
                for (uint64_t id = 1; id <= kIds; ++id)
                    ASSERT_EQ(body_of(*s, id), with_log || ends[id - 1] <= cut ? new_body(id) : old_body(id))
                        << "id " << id << (with_log ? ", with the log" : ", without the log");
                if (!with_log) continue;
                ASSERT_TRUE(s->save_btree_snapshot(false));
                ASSERT_TRUE(s->wal()->truncate());
            }
            auto s = open_store(d, kDisk);
            EXPECT_EQ(s->live_count(), kIds);
            for (uint64_t id = 1; id <= kIds; ++id) ASSERT_EQ(body_of(*s, id), new_body(id)) << "id " << id;
        }
    }
}

TEST(BtreeStorage, CompactionKeepsEveryDocument) {
    TempDir d;
    auto s = open_store(d, kDisk);
    for (uint64_t id = 1; id <= 50; ++id) put_document(*s, id, std::string(100, 'a'));
    for (uint64_t id = 1; id <= 50; ++id) put_document(*s, id, std::string(100, 'b'));
    for (uint64_t id = 1; id <= 25; ++id) delete_document(*s, id);
    ASSERT_TRUE(base::write_file(d.file("c.bdat.compact"), "leftover"));
    uint64_t before = s->record_file()->logical_length();
    auto r = s->compact();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, before);
    uint64_t expect = 0;
    for (uint64_t id = 26; id <= 50; ++id) expect += 5 + doc_payload(id, std::string(100, 'b')).size();
    EXPECT_EQ(r->second, expect);
    EXPECT_FALSE(base::file_exists(d.file("c.bdat.compact")));
    for (uint64_t id = 26; id <= 50; ++id) {
        s->doc_cache().remove(id);
        EXPECT_EQ(body_of(*s, id), std::string(100, 'b'));
    }
    EXPECT_EQ(s->live_count(), 25u);
    s->inflight_commits().fetch_add(1);
    EXPECT_EQ(*s->compact(), (std::pair<uint64_t, uint64_t>{0, 0}));
    s->inflight_commits().fetch_sub(1);
}

// A batch of replacements holds the locations of the records it supersedes until it marks them
// dead together, under the write gate but between its record appends. A compaction meanwhile
// would move every record to a new file, where those locations point at other records: here, as
// the documents are replaced in id order with payloads of the same size, at the kind bytes of the
// replacements' own records. The compaction waits for the gate.
TEST(BtreeStorage, CompactionWaitsForReplacementsToMarkTheirSupersededRecords) {
    TempDir d;
    auto s = open_store(d, kDisk);
    constexpr uint64_t kIds = 16;
    for (uint64_t id = 1; id <= kIds; ++id) put_document(*s, id, "v0");
    ASSERT_TRUE(s->compact());
    std::vector<uint64_t> dead;
    std::atomic<bool> compacted{false};
    std::thread compactor;
    {
        std::shared_lock gate(s->write_gate());
        for (uint64_t id = 1; id <= kIds; ++id) {
            DocWalEntry e;
            e.kind = DocWalEntry::Kind::Update;
            e.doc_id = id;
            e.payload = doc_payload(id, "v1");
            ASSERT_TRUE(s->log_entries({e}));
            ASSERT_TRUE(s->append_document(id, e.payload, nullptr, &dead));
        }
        compactor = std::thread([&] {
            EXPECT_TRUE(s->compact());
            compacted.store(true);
            compacted.notify_all();
        });
        // The compaction must not finish while the gate is held: give it time to (a state that
        // never comes, so this wait runs to its end).
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!compacted.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(compacted.load());
        s->record_file()->mark_dead_many(dead);
    }
    compactor.join();
    ASSERT_TRUE(s->save_btree_snapshot(false));
    ASSERT_TRUE(s->wal()->truncate());
    s.reset();
    s = open_store(d, kDisk);
    EXPECT_EQ(s->live_count(), kIds);
    for (uint64_t id = 1; id <= kIds; ++id) EXPECT_EQ(body_of(*s, id), "v1") << id;
}

TEST(StorageOptions, JsonFormsAndDefaults) {
    auto o = *StorageOptions::parse(R"({"disk_first": false})");
    EXPECT_EQ(o, (StorageOptions{false, true, true, 4194304, 0.5}));
    auto a = *StorageOptions::parse(R"([true, false, false, 10, 0.25])");
    EXPECT_EQ(a, (StorageOptions{true, false, false, 10, 0.25}));
    EXPECT_FALSE(StorageOptions::parse("[true,true,true,1,0.5,1]"));
    EXPECT_FALSE(StorageOptions::parse(R"({"compress": "yes"})"));
    EXPECT_EQ(StorageOptions{}.to_json_text(),
              "{\n  \"disk_first\": true,\n  \"compress\": false,\n  \"auto_compact\": true,\n"
              "  \"compact_min_bytes\": 4194304,\n  \"compact_dead_ratio\": 0.5\n}");
}

// A child appends documents with a flush per write and acknowledges each id; the parent kills it
// after a random number of acknowledgements (plus a random delay, so the kill lands inside an
// append or a flush) and checks that every acknowledged document came back intact, in both modes.
TEST(BtreeStorage, CrashDuringAppendsLosesNoAcknowledgedWrite) {
    TempDir disk_dir, memory_dir;
    std::mt19937_64 rng(12345);
    std::set<uint64_t> acked_disk, acked_memory;
    const int rounds = test::crash::rounds();
    for (int round = 0; round < rounds; ++round) {
        const bool memory = round % 2 == 1;
        const TempDir& d = memory ? memory_dir : disk_dir;
        std::set<uint64_t>& acked = memory ? acked_memory : acked_disk;
        test::crash::KillPlan plan;
        plan.min_acks = 1;
        plan.max_acks = 300;
        plan.max_extra_delay = std::chrono::microseconds(3000);
        auto r = test::crash::run_round(rng, plan, [&] {
            auto s = BtreeStorage::open("c", d.path, nullptr, nullptr, memory ? kMemory : kDisk, {});
            if (!s) std::_Exit(3);
            for (;;) {
                // The collection's write order: the log entry is durable before the store takes it.
                const uint64_t id = (*s)->take_next_id();
                DocWalEntry e;
                e.kind = DocWalEntry::Kind::Insert;
                e.doc_id = id;
                e.payload = test::doc_payload(id, std::string(300, 'z'));
                if (!(*s)->log_entries({e}) || !(*s)->append_document(id, e.payload)) std::_Exit(4);
                test::crash::ack(std::to_string(id));
            }
        });
        ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.failure;
        for (const auto& line : r.lines) acked.insert(std::stoull(line));
        auto s = BtreeStorage::open("c", d.path, nullptr, nullptr, memory ? kMemory : kDisk, {});
        ASSERT_TRUE(s) << s.error().message();
        for (uint64_t id : acked) {
            auto doc = (*s)->get_document(id);
            ASSERT_TRUE(doc) << "round " << round << " lost id " << id;
            EXPECT_EQ(doc->get("body")->as_string(), std::string(300, 'z'));
            EXPECT_EQ(*doc->get("_id")->as_u64(), id);
        }
        EXPECT_GT((*s)->peek_next_id(), acked.empty() ? 0 : *acked.rbegin());
    }
}

}  // namespace
}  // namespace tavri
