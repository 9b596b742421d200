#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/document.h"
#include "doc/tests/support/fixtures.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_idmap.h"
#include "doc/common/doc_codec.h"

namespace tavri {
namespace {

using test::doc_payload;
using test::TempDir;
using test::delete_document;
using test::put_document;

std::string body_of_payload(std::string_view p) {
    auto d = doc_codec::decode(p);
    if (!d) return "<undecodable>";
    return d->get("body")->as_string();
}

struct Mode {
    const char* name;
    StorageOptions options;
};
const Mode kModes[] = {
    {"disk", {true, false, true, 4194304, 0.5}},
    {"disk-compressed", {true, true, true, 4194304, 0.5}},
    {"memory", {false, false, true, 4194304, 0.5}},
};

std::shared_ptr<BtreeStorage> open_store(const TempDir& d, const StorageOptions& o) {
    auto s = BtreeStorage::open("c", d.path, nullptr, nullptr, o, {});
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
}

std::map<uint64_t, std::string> scan_all(const BtreeStorage& s, std::vector<uint64_t>* order = nullptr) {
    std::map<uint64_t, std::string> seen;
    auto r = s.scan_payloads([&](uint64_t id, std::string_view p) -> EngineResult<bool> {
        EXPECT_FALSE(seen.contains(id)) << id << " visited twice";
        seen[id] = body_of_payload(p);
        if (order) order->push_back(id);
        return true;
    });
    EXPECT_TRUE(r);
    return seen;
}

constexpr uint64_t kFarId = (1ull << 40) + 7;  // past the paged range of the id maps

// Ids across several map pages and scan batches, versions replaced and removed, one id outside
// the paged range: every live document once, ascending, in its last version; the same after reopen.
TEST(BtreeStorageScan, EveryLiveDocumentOnceInIdOrder) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        TempDir d;
        std::map<uint64_t, std::string> expect;
        {
            auto s = open_store(d, m.options);
            for (uint64_t id = 1; id <= 3000; ++id) {
                put_document(*s, id, "v1-" + std::to_string(id));
                expect[id] = "v1-" + std::to_string(id);
            }
            for (uint64_t id = 1; id <= 3000; id += 7) {
                put_document(*s, id, "v2-" + std::to_string(id));
                expect[id] = "v2-" + std::to_string(id);
            }
            for (uint64_t id : {1ull, 1023ull, 1024ull, 1025ull, 2048ull, 3000ull}) {
                delete_document(*s, id);
                expect.erase(id);
            }
            put_document(*s, kFarId, "far");
            expect[kFarId] = "far";
            std::vector<uint64_t> order;
            EXPECT_EQ(scan_all(*s, &order), expect);
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
            EXPECT_EQ(s->live_count(), expect.size());
            EXPECT_EQ(s->max_document_id(), kFarId);
            ASSERT_TRUE(s->save_btree_snapshot(false));
        }
        auto s = open_store(d, m.options);
        EXPECT_EQ(scan_all(*s), expect);
        EXPECT_EQ(s->all_ids().size(), expect.size());
    }
}

TEST(BtreeStorageScan, StepStopsTheScanOrFailsIt) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        TempDir d;
        auto s = open_store(d, m.options);
        for (uint64_t id = 1; id <= 2100; ++id) put_document(*s, id, "x");
        for (uint64_t stop_at : {1ull, 5ull, 1024ull, 1025ull, 2100ull}) {
            uint64_t visited = 0;
            auto r = s->scan_payloads([&](uint64_t id, std::string_view) -> EngineResult<bool> {
                ++visited;
                return id < stop_at;
            });
            ASSERT_TRUE(r);
            EXPECT_EQ(visited, stop_at);
        }
        auto r = s->scan_payloads([&](uint64_t id, std::string_view) -> EngineResult<bool> {
            if (id == 3) return fail(EngineError::codec("stop here"));
            return true;
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), EngineError::codec("stop here").message());
        // An empty store visits nothing.
        TempDir e;
        auto empty = open_store(e, m.options);
        EXPECT_TRUE(scan_all(*empty).empty());
    }
}

// A disk-first scan holds no lock of the store while the step runs: the step may write, and a
// compaction that replaces the record file mid-scan leaves every later view correct.
TEST(BtreeStorageScan, DiskFirstStepMayWriteAndCompactionMayRun) {
    TempDir d;
    StorageOptions o = kModes[0].options;
    auto s = open_store(d, o);
    for (uint64_t id = 1; id <= 3000; ++id) put_document(*s, id, std::string(50, 'a') + std::to_string(id));
    for (uint64_t id = 1; id <= 3000; id += 2) delete_document(*s, id);
    std::map<uint64_t, std::string> seen;
    auto r = s->scan_payloads([&](uint64_t id, std::string_view p) -> EngineResult<bool> {
        seen[id] = body_of_payload(p);
        if (id == 10) {
            auto c = s->compact();
            EXPECT_TRUE(c && c->second < c->first);
        }
        if (id == 2000) put_document(*s, 2000, "rewritten");
        return true;
    });
    ASSERT_TRUE(r);
    ASSERT_EQ(seen.size(), 1500u);
    for (auto& [id, body] : seen) {
        EXPECT_EQ(id % 2, 0u);
        EXPECT_EQ(body, std::string(50, 'a') + std::to_string(id)) << id;
    }
    s->doc_cache().remove(2000);
    EXPECT_EQ(scan_all(*s)[2000], "rewritten");
}

// The id page walk over sparse ids across map pages and past the paged range.
TEST(BtreeStorageScan, IdPagesAcrossMapPages) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        TempDir d;
        auto s = open_store(d, m.options);
        const std::vector<uint64_t> ids = {1, 1023, 1024, 5000, 1ull << 20, kFarId};
        for (uint64_t id : ids) put_document(*s, id, "x");
        struct Case {
            std::optional<uint64_t> lower, upper;
            size_t n;
            std::vector<uint64_t> want;
        };
        const Case cases[] = {
            {std::nullopt, std::nullopt, 100, ids},
            {std::nullopt, std::nullopt, 2, {1, 1023}},
            {1, std::nullopt, 2, {1023, 1024}},
            {1023, 5000, 10, {1024, 5000}},
            {5000, (1ull << 20) - 1, 10, {}},
            {1ull << 20, std::nullopt, 10, {kFarId}},
            {kFarId, std::nullopt, 10, {}},
            {UINT64_MAX, std::nullopt, 10, {}},
            {std::nullopt, std::nullopt, 0, {}},
        };
        for (const Case& c : cases) {
            auto [page, max] = s->id_page(c.lower, c.upper, c.n);
            EXPECT_EQ(page, c.want) << c.lower.value_or(0) << ".." << c.upper.value_or(0);
            EXPECT_EQ(max, kFarId);
        }
        EXPECT_EQ(s->all_ids(), ids);
        delete_document(*s, kFarId);
        delete_document(*s, 1ull << 20);
        EXPECT_EQ(s->id_page(std::nullopt, std::nullopt, 1).second, 5000u);
        EXPECT_FALSE(s->contains(kFarId));
        EXPECT_TRUE(s->contains(1024));
    }
}

TEST(BtreeStorageIdMap, LocationsSwapAndEraseInOneStep) {
    btree_storage::LocationMap m;
    using btree_storage::LocationMap;
    EXPECT_EQ(m.exchange(5, 50), LocationMap::kNone);
    EXPECT_EQ(m.exchange(5, 51), 50u);
    EXPECT_EQ(m.exchange(kFarId, 7), LocationMap::kNone);
    EXPECT_EQ(m.find(5), std::optional<uint64_t>(51));
    EXPECT_EQ(m.find(6), std::nullopt);
    EXPECT_EQ(m.find(1ull << 35), std::nullopt);  // page never created
    EXPECT_EQ(m.erase(5), 51u);
    EXPECT_EQ(m.erase(5), LocationMap::kNone);
    EXPECT_EQ(m.erase(kFarId), 7u);
    EXPECT_FALSE(m.contains(kFarId));
    // Location 0 (first record, empty payload) is a location like any other.
    EXPECT_EQ(m.exchange(1, 0), LocationMap::kNone);
    EXPECT_EQ(m.find(1), std::optional<uint64_t>(0));
}

// Ids that move on (each replaced by a higher one) leave emptied pages behind: the scans skip
// them, yet still find every id of a page that kept one, a page filled again after it emptied,
// and a slot whose location was only replaced.
TEST(BtreeStorageIdMap, ScansSkipEmptiedPages) {
    using btree_storage::kPageSlots;
    btree_storage::LocationMap m;
    for (uint64_t id = 0; id < 5 * kPageSlots; ++id) ASSERT_EQ(m.exchange(id, id), btree_storage::LocationMap::kNone);
    for (uint64_t id = 0; id < 5 * kPageSlots; ++id) {
        bool keep = id == kPageSlots + 7 || id == 4 * kPageSlots - 1;
        if (!keep) { ASSERT_EQ(m.erase(id), id); }
    }
    EXPECT_EQ(m.exchange(kPageSlots + 7, 99), kPageSlots + 7);  // replaced, still live
    EXPECT_EQ(m.erase(2 * kPageSlots), btree_storage::LocationMap::kNone);  // already gone
    EXPECT_EQ(m.exchange(3 * kPageSlots + 5, 5), btree_storage::LocationMap::kNone);  // page refilled
    const std::vector<uint64_t> live = {kPageSlots + 7, 3 * kPageSlots + 5, 4 * kPageSlots - 1};
    std::vector<uint64_t> up, down, tail;
    m.scan_from(0, [&](uint64_t id, uint64_t) { return up.push_back(id), true; });
    m.scan_down([&](uint64_t id, uint64_t) { return down.push_back(id), true; });
    m.scan_from(kPageSlots + 8, [&](uint64_t id, uint64_t) { return tail.push_back(id), true; });
    EXPECT_EQ(up, live);
    EXPECT_EQ(down, std::vector<uint64_t>(live.rbegin(), live.rend()));
    EXPECT_EQ(tail, std::vector<uint64_t>(live.begin() + 1, live.end()));
}

// Writers interleaved id by id (so that they race to create the same pages) with a scanning
// reader: every id ends up once with its last location, and the scan never sees a torn slot.
TEST(BtreeStorageIdMap, ConcurrentWritersShareNewPages) {
    btree_storage::LocationMap m;
    constexpr uint64_t kThreads = 4, kPerThread = 20000;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            m.scan_from(0, [&](uint64_t id, uint64_t loc) {
                EXPECT_EQ(loc % 1000000, id);
                return true;
            });
        }
    });
    std::vector<std::thread> writers;
    for (uint64_t t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (uint64_t i = 0; i < kPerThread; ++i) {
                uint64_t id = i * kThreads + t;
                EXPECT_EQ(m.exchange(id, id), btree_storage::LocationMap::kNone);
                EXPECT_EQ(m.exchange(id, 1000000 + id), id);
                if (id % 3 == 0) {
                    EXPECT_EQ(m.erase(id), 1000000 + id);
                }
            }
        });
    for (auto& w : writers) w.join();
    done.store(true);
    reader.join();
    uint64_t seen = 0;
    m.scan_from(0, [&](uint64_t id, uint64_t loc) {
        EXPECT_NE(id % 3, 0u);
        EXPECT_EQ(loc, 1000000 + id);
        ++seen;
        return true;
    });
    const uint64_t total = kThreads * kPerThread;
    EXPECT_EQ(seen, total - (total + 2) / 3);
}

// The same race on a memory-mode store: writers replace and remove payloads while a scan reads
// them in place; every payload seen is a whole version of its own document.
TEST(BtreeStorageIdMap, MemoryStoreScanDuringWrites) {
    auto s = BtreeStorage::new_empty("m");
    constexpr uint64_t kThreads = 4, kPerThread = 3000;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            auto r = s->scan_payloads([&](uint64_t id, std::string_view p) -> EngineResult<bool> {
                auto d = doc_codec::decode(p);
                EXPECT_TRUE(d && d->get("_id")->as_u64() == std::optional<uint64_t>(id));
                return true;
            });
            EXPECT_TRUE(r);
        }
    });
    std::vector<std::thread> writers;
    for (uint64_t t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (uint64_t i = 1; i <= kPerThread; ++i) {
                uint64_t id = i * kThreads + t;
                EXPECT_TRUE(s->append_document(id, doc_payload(id, "a")));
                EXPECT_TRUE(s->append_document(id, doc_payload(id, std::string(40, 'b'))));
                if (id % 3 == 0) s->remove_document(id);
            }
        });
    for (auto& w : writers) w.join();
    done.store(true);
    reader.join();
    const auto seen = scan_all(*s);
    EXPECT_EQ(seen.size(), s->live_count());
    for (auto& [id, body] : seen) {
        EXPECT_NE(id % 3, 0u);
        EXPECT_EQ(body, std::string(40, 'b'));
    }
}

}  // namespace
}  // namespace tavri
