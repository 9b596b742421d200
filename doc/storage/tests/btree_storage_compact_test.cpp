// Compaction of a disk-first store: a kill or a failure at any of its steps loses no document and
// brings none back, and writes made while the live records are copied land in the new file.
#include "doc/storage/btree_storage.h"
#include "doc/tests/support/fixtures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "doc/storage/storage.h"

namespace tavri {
namespace {

using test::doc_payload;
using test::TempDir;

const StorageOptions kDisk{true, false, true, 4194304, 0.5};

// The documents a store should hold: id -> body (absent: deleted or never written).
using Model = std::map<uint64_t, std::string>;

// Log then store, as the collection's write paths do; false when either step failed.
bool put(BtreeStorage& s, Model& m, uint64_t id, const std::string& body) {
    DocWalEntry e;
    e.kind = DocWalEntry::Kind::Insert;
    e.doc_id = id;
    e.payload = doc_payload(id, body);
    if (!s.log_entries({e}) || !s.append_document(id, e.payload)) return false;
    m[id] = body;
    return true;
}

bool erase(BtreeStorage& s, Model& m, uint64_t id) {
    DocWalEntry e;
    e.kind = DocWalEntry::Kind::Delete;
    e.doc_id = id;
    if (!s.log_entries({e})) return false;
    s.remove_document(id);
    m.erase(id);
    return true;
}

bool put_range(BtreeStorage& s, Model& m, uint64_t from, uint64_t to, const std::string& body) {
    for (uint64_t id = from; id <= to; ++id)
        if (!put(s, m, id, body)) return false;
    return true;
}

bool erase_range(BtreeStorage& s, Model& m, uint64_t from, uint64_t to) {
    for (uint64_t id = from; id <= to; ++id)
        if (!erase(s, m, id)) return false;
    return true;
}

std::shared_ptr<BtreeStorage> open_store(const TempDir& d) {
    auto s = BtreeStorage::open("c", d.path, nullptr, nullptr, kDisk, {});
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
}

// Every document of the model with its body, and nothing else.
void expect_holds(BtreeStorage& s, const Model& m, const std::string& when) {
    EXPECT_EQ(s.live_count(), m.size()) << when;
    for (uint64_t id : s.all_ids()) EXPECT_TRUE(m.contains(id)) << when << ": id " << id << " came back";
    for (const auto& [id, body] : m) {
        s.doc_cache().remove(id);
        auto d = s.get_document(id);
        ASSERT_TRUE(d) << when << ": lost id " << id;
        EXPECT_EQ(d->get("body")->as_string(), body) << when << ": id " << id;
    }
}

// The record file's own state: the log emptied after a save, so an open has only the file.
void expect_file_holds(const TempDir& d, std::shared_ptr<BtreeStorage>& s, const Model& m, const std::string& when) {
    ASSERT_TRUE(s->save_btree_snapshot(false));
    ASSERT_TRUE(s->wal()->truncate());
    s.reset();
    s = open_store(d);
    ASSERT_TRUE(s);
    expect_holds(*s, m, when + ", from the record file alone");
}

// What the store holds before a compaction: documents overwritten (most of the file dead) and
// deleted, saved with the log emptied, so the file is all an open has for them; then writes
// that only the log and the record buffer hold.
bool fill(BtreeStorage& s, Model& m) {
    if (!put_range(s, m, 1, 200, std::string(60, 'a')) || !put_range(s, m, 1, 200, std::string(60, 'b')) ||
        !erase_range(s, m, 1, 20))
        return false;
    if (!s.save_btree_snapshot(false) || !s.wal()->truncate()) return false;
    return put_range(s, m, 21, 40, "c");
}

// Writes made while the live records are copied (at the "copied" step): rewrites, deletes of
// documents already copied, new documents. The last round must carry them all.
bool write_during_copy(BtreeStorage& s, Model& m) {
    return put_range(s, m, 41, 60, "d") && erase_range(s, m, 61, 70) && put_range(s, m, 201, 210, "e");
}

// A child fills a store, compacts it with writes in the middle and is killed (_exit: no
// destructor writes anything) at the step named, or after the compaction returned and more
// writes followed. The parent's open must find exactly the documents the child's model holds
// at that point, leave no copy behind, and so must an open from the record file alone.
TEST(BtreeStorageCompaction, KillAtEachStepLosesNothingAndRevivesNothing) {
    constexpr int kKilled = 7;
    for (const std::string step : {"copied", "synced", "renamed", "returned"}) {
        SCOPED_TRACE(step);
        TempDir d;
        // The model as the child has it when killed (the parent rebuilds it the same way).
        Model expect;
        {
            auto s = open_store(d);
            ASSERT_TRUE(s);
            ASSERT_TRUE(fill(*s, expect));
            if (step != "copied") ASSERT_TRUE(write_during_copy(*s, expect));
            if (step == "returned") ASSERT_TRUE(put_range(*s, expect, 71, 80, "f"));
        }
        // The parent's store served only to build the model: start from an empty directory.
        std::filesystem::remove_all(d.path);
        std::filesystem::create_directories(d.path);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            base::set_log_sink([](std::string_view) {});
            Model m;
            auto s = BtreeStorage::open("c", d.path, nullptr, nullptr, kDisk, {});
            if (!s || !fill(**s, m)) std::_Exit(2);
            (*s)->set_compact_hook_for_test([&](std::string_view at) -> EngineResult<void> {
                if (at == step) std::_Exit(kKilled);
                if (at == "copied" && !write_during_copy(**s, m)) std::_Exit(3);
                return {};
            });
            auto r = (*s)->compact();
            if (!r || r->second >= r->first) std::_Exit(4);
            if (!put_range(**s, m, 71, 80, "f")) std::_Exit(5);
            std::_Exit(kKilled);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), kKilled);
        auto s = open_store(d);
        ASSERT_TRUE(s);
        EXPECT_FALSE(base::file_exists(d.file("c.bdat.compact")));
        expect_holds(*s, expect, "after the kill");
        expect_file_holds(d, s, expect, "after the kill");
    }
}

// A step that fails before the swap leaves the store on its old file, the copy removed; a failed
// flush, rename or directory flush after it leaves the store on the new file, whole, and the
// next save puts that file in place. Either way the store takes writes after, and the record
// file alone holds everything once saved.
TEST(BtreeStorageCompaction, FailureAtEachStepLeavesAWholeStore) {
    struct Case {
        const char* step;
        bool swapped;  // the new file is in use afterwards
    };
    for (const Case c : {Case{"copied", false}, Case{"synced", true}, Case{"renamed", true}}) {
        SCOPED_TRACE(c.step);
        TempDir d;
        base::set_log_sink([](std::string_view) {});
        Model m;
        auto s = open_store(d);
        ASSERT_TRUE(s);
        ASSERT_TRUE(fill(*s, m));
        const uint64_t before = s->record_file()->logical_length();
        const std::string step = c.step;
        s->set_compact_hook_for_test([&](std::string_view at) -> EngineResult<void> {
            if (at == "copied" && !write_during_copy(*s, m)) return fail(EngineError::io(base::IoError::other("write")));
            if (at == step) return fail(EngineError::io(base::IoError::other("forced failure at " + step)));
            return {};
        });
        EXPECT_FALSE(s->compact());
        if (c.swapped) {
            EXPECT_LT(s->record_file()->logical_length(), before / 2);
        } else {
            EXPECT_GE(s->record_file()->logical_length(), before);
            EXPECT_FALSE(base::file_exists(d.file("c.bdat.compact")));
        }
        expect_holds(*s, m, "after the failure");
        // While the hook still fails the step, no save succeeds (the caller would cut the log).
        if (c.swapped) {
            EXPECT_FALSE(s->save_btree_snapshot(false));
            // A compaction that fails before its own swap must not take the name of the file in
            // use with it.
            s->set_compact_hook_for_test([](std::string_view at) -> EngineResult<void> {
                if (at == "copied") return fail(EngineError::io(base::IoError::other("forced failure at copied")));
                return {};
            });
            EXPECT_FALSE(s->compact());
        }
        s->set_compact_hook_for_test({});
        ASSERT_TRUE(put_range(*s, m, 150, 160, "g"));
        ASSERT_TRUE(erase_range(*s, m, 161, 165));
        ASSERT_TRUE(s->save_btree_snapshot(false));
        EXPECT_FALSE(base::file_exists(d.file("c.bdat.compact")));
        expect_file_holds(d, s, m, "after the failure");
        base::set_log_sink(nullptr);
    }
}

// A writer rewrites and deletes documents without pause while compactions run: each compaction
// ends with every document at its last acknowledged state, in memory and in the file.
TEST(BtreeStorageCompaction, ConcurrentWritesLandInTheNewFile) {
    TempDir d;
    base::set_log_sink([](std::string_view) {});
    auto s = open_store(d);
    ASSERT_TRUE(s);
    Model m;
    ASSERT_TRUE(put_range(*s, m, 1, 2000, std::string(80, 'a')));
    std::mutex model_mutex;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> writes{0};
    std::thread writer([&] {
        for (uint64_t n = 0; !stop.load(); ++n) {
            const uint64_t id = 1 + (n * 7919) % 2100;  // ids past 2000 come and go
            std::lock_guard g(model_mutex);
            const bool ok = n % 5 == 4 ? erase(*s, m, id) : put(*s, m, id, "w" + std::to_string(n));
            if (!ok) return;
            writes.fetch_add(1);
        }
    });
    for (int i = 0; i < 3; ++i) {
        const uint64_t at = writes.load();
        auto r = s->compact();
        ASSERT_TRUE(r) << r.error().message();
        // Wait until the writer has gone on past the compaction (a slow machine may not have
        // scheduled it meanwhile), so the next one has new records to miss.
        for (int w = 0; w < 2000 && writes.load() < at + 500; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.store(true);
    writer.join();
    ASSERT_GT(writes.load(), 0u);
    expect_holds(*s, m, "after the compactions");
    ASSERT_TRUE(s->compact());
    expect_file_holds(d, s, m, "after the compactions");
    base::set_log_sink(nullptr);
}

}  // namespace
}  // namespace tavri
