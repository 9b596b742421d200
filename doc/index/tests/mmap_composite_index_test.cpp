/*
 * Tests the composite index both in memory and backed by a file. Documents are turned into keys
 * with one value per field, and ids are read back by a key prefix, either as a walk in key order
 * or as a set. In the file-backed form an opened index answers from the file's entries combined
 * with later insertions and removals, and write folds those into the next file. The tests cover
 * that path step by step, then the layout and the error for each kind of damage, and finally
 * random operations compared with a plain map.
 */
#include "doc/tests/support/fixtures.h"
#include "doc/index/mmap_composite_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <random>
#include <map>

#include "base/file.h"
#include "base/json.h"
#include "doc/index/index.h"

using namespace tavri;

using test::J;
using test::TempDir;

namespace {

// Returns ids in the order of range_scan, largest key first. The id is stored before the limit is
// tested, and returning false ends the scan, so a limit of 1 yields one id.
std::vector<uint64_t> desc(const MmapCompositeIndex& ix, CompositeKey prefix, size_t stop_after = 100) {
    std::vector<uint64_t> out;
    ix.range_scan(prefix, [&](uint64_t id) {
        out.push_back(id);
        return out.size() < stop_after;
    });
    return out;
}

TEST(CompositeIndexTest, KeysScansAndUpdates) {
    auto key = MmapCompositeIndex::key_for_document({"a", "b.c", "x"}, J(R"({"a":[1],"b":{"c":2}})"));
    ASSERT_EQ(key.size(), 3u);
    EXPECT_EQ(key[0].kind(), IndexValue::Kind::String);  // an array is its JSON text
    EXPECT_EQ(key[1].as_int(), 2);
    // The document has no x, and a missing field is keyed as null, so the key keeps one value per
    // field.
    EXPECT_TRUE(key[2].is_null());
    // A dotted path does not step into the elements of an array, so a.b finds nothing here.
    EXPECT_TRUE(MmapCompositeIndex::key_for_document({"a.b"}, J(R"({"a":[{"b":1}]})"))[0].is_null());

    MmapCompositeIndex ix({"a", "b"});
    ix.insert_document(1, J(R"({"a":5,"b":1})"));
    ix.insert_document(2, J(R"({"a":5,"b":3})"));
    ix.insert_document(3, J(R"({"a":5.5,"b":9})"));
    ix.insert_document(4, J(R"({"a":6,"b":0})"));
    ix.insert_document(5, J(R"({"a":5.0,"b":2})"));
    // Under a = 5 the values of b are 3, 2 and 1 for ids 2, 5 and 1. Id 5 belongs because 5.0
    // equals 5; id 3 with 5.5 does not.
    EXPECT_EQ(desc(ix, {IndexValue::integer(5)}), (std::vector<uint64_t>{2, 5, 1}));
    EXPECT_EQ(desc(ix, {IndexValue::integer(5)}, 1), (std::vector<uint64_t>{2}));
    // range_scan visits nothing for an empty prefix, unlike prefix_ids, which returns every id for
    // it.
    EXPECT_TRUE(desc(ix, {}).empty());
    std::vector<uint64_t> asc;
    ix.walk_ascending({IndexValue::integer(5)}, [&](uint64_t id) {
        asc.push_back(id);
        return true;
    });
    EXPECT_EQ(asc, (std::vector<uint64_t>{1, 5, 2}));
    // Int 1 to Float 1.0 is no change of key.
    ix.update_document(1, J(R"({"a":5,"b":1})"), J(R"({"a":5,"b":1.0})"));
    // The id must still be found, and just once, under Int 1.
    EXPECT_EQ(desc(ix, {IndexValue::integer(5), IndexValue::integer(1)}), (std::vector<uint64_t>{1}));
    // The old document supplies the key to take the id from, the new one the key to file it under.
    ix.update_document(1, J(R"({"a":5,"b":1})"), J(R"({"a":7,"b":1})"));
    EXPECT_EQ(desc(ix, {IndexValue::integer(5)}), (std::vector<uint64_t>{2, 5}));
    ix.unindex_document(2, J(R"({"a":5,"b":3})"));
    EXPECT_EQ(desc(ix, {IndexValue::integer(5)}), (std::vector<uint64_t>{5}));
}

TEST(CompositeIndexTest, FileRoundTripAndDamage) {
    TempDir dir;
    std::string path = dir.path + "/c." + composite_file_stem({"a", "b"}) + ".mcidx";
    MmapCompositeIndex ix({"a", "b"}, path);
    ix.insert_document(1, J(R"({"a":"x","b":1})"));
    ix.insert_document(2, J(R"({"a":"x","b":2})"));
    // Without b the key is ("y", null), which makes three separate keys in the file.
    ix.insert_document(3, J(R"({"a":"y"})"));
    ASSERT_TRUE(ix.write().has_value());
    auto opened = MmapCompositeIndex::open(path);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ((*opened)->fields(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(desc(**opened, {IndexValue::string("x")}), (std::vector<uint64_t>{2, 1}));
    EXPECT_EQ((*opened)->live_entries().size(), 3u);
    auto bytes = *base::read_file(path);
    // The cuts fall inside the magic, inside the header and inside the id table at the end.
    for (size_t cut : {size_t{3}, size_t{12}, bytes.size() - 4}) {
        ASSERT_TRUE(base::write_file(path, bytes.substr(0, cut)).has_value());
        EXPECT_FALSE(MmapCompositeIndex::open(path).has_value()) << cut;
    }
}

IndexValue I(int64_t v) { return IndexValue::integer(v); }

std::vector<std::pair<CompositeKey, std::vector<uint64_t>>> entries_of(const MmapCompositeIndex& ix) {
    return ix.live_entries();
}

// The set makes these ids ascending and unique, whereas desc shows the order of the keys.
std::vector<uint64_t> ids_under(const MmapCompositeIndex& ix, CompositeKey prefix) {
    auto s = ix.prefix_ids(prefix);
    return {s.begin(), s.end()};
}

// A file-backed index over ("a") holding a = 1 -> {1, 2}, a = 2 -> {3}, a = 3 -> {4}, written.
struct FileFixture {
    TempDir dir;
    std::string path = dir.path + "/c.a.mcidx";
    std::shared_ptr<MmapCompositeIndex> ix;
    FileFixture() {
        // Written by one index and then opened by another, so the tests start from entries in the
        // file with nothing pending.
        MmapCompositeIndex w({"a"}, path);
        w.insert(1, {I(1)});
        w.insert(2, {I(1)});
        w.insert(3, {I(2)});
        w.insert(4, {I(3)});
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns from the
        // function and cannot be used in a constructor.
        EXPECT_TRUE(w.write().has_value());
        reopen();
    }
    // A failed open ends this function alone and leaves ix at its former value.
    void reopen() {
        auto o = MmapCompositeIndex::open(path);
        ASSERT_TRUE(o.has_value()) << o.error();
        ix = *o;
    }
    std::string bytes() const { return *base::read_file(path); }
    // Header 13 bytes for one one-letter field, then the two counts; entries of 25 bytes.
    static constexpr size_t kEntries = 29, kEntry = 25;
};

TEST(CompositeIndexFileTest, ValidationMessages) {
    FileFixture f;
    const std::string good = f.bytes();
    // Overwrites bytes in place without changing the length, so each case disturbs one field and
    // leaves later offsets valid.
    auto patched = [&](size_t at, std::string with) {
        std::string b = good;
        b.replace(at, with.size(), with);
        return b;
    };
    struct Case {
        std::string bytes;
        const char* error;
    };
    // The version starts at byte 4, the slot count at 8, the name length at 10, the name at 12 and
    // the entry count at 13, low byte first. Strings with zero bytes are given an explicit length,
    // as a plain literal would end at the first zero. The byte 0xff never occurs in UTF-8, and the
    // huge entry count times 25 bytes does not fit in 64 bits.
    const Case cases[] = {
        {good.substr(0, 9), "mcidx: bad magic or truncated header"},
        {"", "mcidx: bad magic or truncated header"},
        {patched(0, "TACY"), "mcidx: bad magic or truncated header"},
        {patched(4, std::string("\x02\0\0\0", 4)), "mcidx: unsupported version"},
        {patched(8, std::string("\0\0", 2)), "mcidx: zero slots"},
        {good.substr(0, 11), "mcidx: truncated field names"},
        {patched(10, std::string("\x09\0", 2)).substr(0, 16), "mcidx: truncated field name"},
        {patched(12, "\xff"), "mcidx: bad utf8"},
        {good.substr(0, 20), "mcidx: truncated counts"},
        {patched(13, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)), "mcidx: entry count overflow"},
        {good.substr(0, FileFixture::kEntries + 10), "mcidx: truncated entry table"},
        {good.substr(0, good.size() - 4), "mcidx: truncated id table"},
        // Entries 0 and 1 swapped.
        {patched(FileFixture::kEntries, good.substr(FileFixture::kEntries + FileFixture::kEntry, FileFixture::kEntry) +
                                            good.substr(FileFixture::kEntries, FileFixture::kEntry)),
         "mcidx: entries out of order"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(base::write_file(f.path, c.bytes).has_value());
        auto o = MmapCompositeIndex::open(f.path);
        ASSERT_FALSE(o.has_value()) << c.error;
        // The exact message shows which check refused the file, not merely that one did.
        EXPECT_EQ(o.error(), c.error);
    }
}

TEST(CompositeIndexFileTest, EntriesReadInPlace) {
    FileFixture f;
    // Four ids but three entries, since ids 1 and 2 share the key 1.
    EXPECT_EQ(f.ix->entry_count(), 3u);
    EXPECT_EQ(f.ix->entry_ids(0), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(f.ix->entry_key(2)->at(0).as_int(), 3);
    // Entry 3 is one past the end: its key is absent and its id list empty.
    EXPECT_FALSE(f.ix->entry_key(3));
    EXPECT_TRUE(f.ix->entry_ids(3).empty());
    EXPECT_EQ(f.ix->lower_bound({I(2)}), 1u);
    // A key above all others gives the entry count; null sorts before numbers and gives 0.
    EXPECT_EQ(f.ix->lower_bound({I(9)}), 3u);
    EXPECT_EQ(f.ix->lower_bound({IndexValue::null()}), 0u);

    // A key slot with tag 6 reads as absent; a binary search meeting it stops at its lower end.
    std::string b = f.bytes();
    // Byte 29 + 25 = 54 is the tag that opens entry 1, the key a = 2.
    b[FileFixture::kEntries + FileFixture::kEntry] = 6;
    ASSERT_TRUE(base::write_file(f.path, b).has_value());
    f.reopen();
    EXPECT_FALSE(f.ix->entry_key(1));
    // The intact file would give 2. Stopping at 0 is too early rather than too late, so a read
    // that starts there still reaches a = 3.
    EXPECT_EQ(f.ix->lower_bound({I(3)}), 0u);
    EXPECT_EQ(ids_under(*f.ix, {I(3)}), (std::vector<uint64_t>{4}));  // the damaged entry is skipped

    // Zero entries open, and every lower bound is 0.
    TempDir d;
    MmapCompositeIndex empty({"a", "b"}, d.path + "/e.mcidx");
    ASSERT_TRUE(empty.write().has_value());
    auto o = MmapCompositeIndex::open(d.path + "/e.mcidx");
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ((*o)->entry_count(), 0u);
    // Opening a file without entries must not make the search read one.
    EXPECT_EQ((*o)->lower_bound({I(5)}), 0u);
    EXPECT_TRUE((*o)->live_entries().empty());
}

TEST(CompositeIndexFileTest, OverlayAndPendingFoldIntoTheNextFile) {
    FileFixture f;
    MmapCompositeIndex& ix = *f.ix;
    // A key in the file and in pending is visited once with both ids; a removed id is not.
    ix.insert(7, {I(1)});
    ix.remove(2, {I(1)});
    ix.remove(2, {I(1)});                       // recorded once
    // Removal matches by key equality, not by the kind of number, so id 3 disappears from a = 2.
    ix.remove(3, {IndexValue::floating(2.0)});  // Float 2.0 equals the file's Int 2
    ix.insert(9, {I(5)});
    ix.remove(9, {I(5)});                       // pending only: gone at once
    // Id 7 comes from pending and id 1 from the file, while the removed id 2 is hidden though the
    // file still lists it.
    EXPECT_EQ(desc(ix, {I(1)}), (std::vector<uint64_t>{7, 1}));
    EXPECT_EQ(ids_under(ix, {I(2)}), std::vector<uint64_t>{});
    // The empty prefix covers every key: 3 and 9 are gone, and 4 was never touched.
    EXPECT_EQ(ids_under(ix, {}), (std::vector<uint64_t>{1, 4, 7}));
    // This must cancel the recorded removal, or the next write would drop id 2 from a = 1.
    ix.insert(2, {I(1)});  // back under the key it was removed from
    ASSERT_TRUE(ix.write().has_value());
    EXPECT_EQ(ix.entry_count(), 2u);  // the entry of a = 2 lost its only id
    f.reopen();
    auto e = entries_of(*f.ix);
    ASSERT_EQ(e.size(), 2u);
    // The reopened file alone now gives the merged list: 1 from the old file, 2 restored and 7
    // from pending.
    EXPECT_EQ(e[0].second, (std::vector<uint64_t>{1, 2, 7}));
    EXPECT_EQ(e[1].second, (std::vector<uint64_t>{4}));
}

TEST(CompositeIndexFileTest, WriteSkipsWhenNothingChangedAndRecreatesAMissingFile) {
    FileFixture f;
    // The extra byte is a marker: if write replaced the file, it would be gone.
    std::string marked = f.bytes() + "X";  // bytes after the id table are ignored
    ASSERT_TRUE(base::write_file(f.path, marked).has_value());
    f.reopen();
    ASSERT_TRUE(f.ix->write().has_value());
    EXPECT_EQ(f.bytes(), marked);
    // With nothing pending, a missing file is still reason enough to write, and the result equals
    // the first file without the marker.
    ASSERT_TRUE(base::remove_file(f.path).has_value());
    ASSERT_TRUE(f.ix->write().has_value());
    EXPECT_EQ(f.bytes() + "X", marked);
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(f.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CompositeIndexFileTest, EmptyStringKeyTakesTheTableLength) {
    TempDir d;
    std::string path = d.path + "/s.mcidx";
    MmapCompositeIndex w({"a"}, path);
    w.insert(1, {IndexValue::string("")});
    w.insert(2, {IndexValue::string("xy")});
    w.insert(3, {IndexValue::string("xyz")});
    ASSERT_TRUE(w.write().has_value());
    std::string b = *base::read_file(path);
    // Reads a key slot from the raw bytes: after the tag at byte 0 come an 8-byte string offset at
    // 1 and a 4-byte length at 9. Since v starts at zero, copying 4 bytes gives the right number
    // on a little-endian machine.
    auto slot = [&](size_t entry, size_t at) {
        uint64_t v = 0;
        std::memcpy(&v, b.data() + FileFixture::kEntries + entry * FileFixture::kEntry + at, at == 1 ? 8 : 4);
        return v;
    };
    EXPECT_EQ(slot(0, 1), 0u);  // "" first: offset 0, length 0
    EXPECT_EQ(slot(0, 9), 0u);
    EXPECT_EQ(slot(1, 1), 0u);
    EXPECT_EQ(slot(1, 9), 2u);
    // "xy" takes bytes 0 and 1 of the string table, so "xyz" begins at 2; the empty string before
    // them takes no room.
    EXPECT_EQ(slot(2, 1), 2u);
    auto o = MmapCompositeIndex::open(path);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ((*o)->entry_key(0)->at(0).as_string(), "");
    EXPECT_EQ(ids_under(**o, {IndexValue::string("xyz")}), std::vector<uint64_t>{3});
}

TEST(CompositeIndexTest, PrefixIdsCollectsEveryKeyOfThePrefix) {
    MmapCompositeIndex ix({"a", "b"});
    ix.insert_document(4, J(R"({"a":1,"b":2})"));
    ix.insert_document(2, J(R"({"a":1,"b":1})"));
    ix.insert_document(3, J(R"({"a":1.0,"b":3})"));
    ix.insert_document(1, J(R"({"a":2,"b":1})"));
    ix.insert_document(5, J(R"({"b":1})"));
    // Ids come back in id order whatever their b, and 1.0 falls under the prefix 1.
    EXPECT_EQ(ids_under(ix, {I(1)}), (std::vector<uint64_t>{2, 3, 4}));
    EXPECT_EQ(ids_under(ix, {I(1), I(2)}), std::vector<uint64_t>{4});
    // Document 5 has no a, so it is found under null.
    EXPECT_EQ(ids_under(ix, {IndexValue::null(), I(1)}), std::vector<uint64_t>{5});
    EXPECT_TRUE(ix.prefix_ids({I(7)}).empty());
}

// Random inserts, updates and removals against a plain model, in both forms, with writes and
// reopens in between for the file-backed one: every prefix read agrees with the model.
TEST(CompositeIndexTest, RandomizedAgainstAModel) {
    // The values are few so that keys collide often, and they mix kinds and include numbers that
    // are equal in different forms, such as 1 and 1.0.
    static const char* const kVals[] = {"1", "1.0", "2", "-0.0", "0", "\"a\"", "\"\"", "null", "true", "[1]"};
    for (bool file_backed : {false, true}) {
        SCOPED_TRACE(file_backed ? "file" : "memory");
        TempDir dir;
        std::string path = dir.path + "/r.mcidx";
        auto ix = file_backed ? std::make_shared<MmapCompositeIndex>(std::vector<std::string>{"a", "b"}, path)
                              : std::make_shared<MmapCompositeIndex>(std::vector<std::string>{"a", "b"});
        std::map<uint64_t, base::Document> model;
        // The fixed seed and the plain use of % give the same operations on every run, so a
        // failure can be repeated.
        std::mt19937 rng(3);
        auto random_doc = [&] {
            std::string t = "{";
            // Each field is left out about one time in four, so null keys come from missing fields
            // as well as from a literal null.
            if (rng() % 4) t += std::string("\"a\":") + kVals[rng() % 10];
            if (rng() % 4) t += std::string(t.size() > 1 ? "," : "") + "\"b\":" + kVals[rng() % 10];
            return J(t + "}");
        };
        // The ASSERT macros inside return from this lambda alone, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        auto check = [&](const MmapCompositeIndex& got) {
            for (const char* v : kVals) {
                CompositeKey prefix{IndexValue::from_json(J(v))};
                std::set<uint64_t> want;
                for (const auto& [id, doc] : model)
                    if (MmapCompositeIndex::key_for_document({"a", "b"}, doc)[0] == prefix[0]) want.insert(id);
                ASSERT_EQ(got.prefix_ids(prefix), want) << v;
                // The descending walk gives the same ids with keys from the largest down.
                std::vector<uint64_t> down = desc(got, prefix, 1000);
                ASSERT_EQ(std::set<uint64_t>(down.begin(), down.end()), want) << v;
                for (size_t i = 1; i < down.size(); ++i) {
                    auto hi = MmapCompositeIndex::key_for_document({"a", "b"}, model.at(down[i - 1]));
                    auto lo = MmapCompositeIndex::key_for_document({"a", "b"}, model.at(down[i]));
                    // Neighbours may have equal keys, but a later key must not be greater than the
                    // one before it.
                    ASSERT_FALSE(CompositeKeyLess{}(hi, lo)) << v;
                }
            }
        };
        for (int round = 0; round < 600; ++round) {
            // 600 rounds over 40 ids bring each id back many times, so updates and removals meet
            // existing entries.
            uint64_t id = 1 + rng() % 40;
            auto it = model.find(id);
            if (it == model.end()) {
                base::Document d = random_doc();
                ix->insert_document(id, d);
                model.emplace(id, d);
            } else if (rng() % 3) {
                base::Document d = random_doc();
                // The index needs the old document to find the old key, so the model is
                // overwritten afterwards.
                ix->update_document(id, it->second, d);
                it->second = d;
            } else {
                // The model entry is erased last because the index reads the document from it.
                ix->unindex_document(id, it->second);
                model.erase(it);
            }
            if (round % 50 == 0) {
                ASSERT_NO_FATAL_FAILURE(check(*ix));
            }
            // Writes happen after rounds 89, 179 and so on up to 539, six in all.
            if (file_backed && round % 90 == 89) {
                ASSERT_TRUE(ix->write().has_value());
                // About half the time the index is replaced by one opened from the file; otherwise
                // the same object goes on after its own write, and both must keep agreeing with
                // the model.
                if (rng() % 2) {
                    auto o = MmapCompositeIndex::open(path);
                    ASSERT_TRUE(o.has_value()) << o.error();
                    ix = *o;
                }
            }
        }
        // The last check in the loop is at round 550, so this one covers the remaining rounds and
        // the final write.
        ASSERT_NO_FATAL_FAILURE(check(*ix));
    }
}

}  // namespace
