/*
 * Builds index files from (key, row id) pairs and checks what a reader finds in them. The pairs go
 * through IndexFileBuilder::add, which spills sorted runs once enough have gathered, and write()
 * merges the runs and the buffer into one .sidx file under the table and index name.
 * IndexFile::open then gives a result with two levels: an error for a damaged file, an empty value
 * for an absent one. Entries are addressed by their position in key order, which ties lower_bound,
 * find, entry_key and entry_row_ids together. The later tests damage a finished file by hand or
 * make a step of the write fail.
 */
#include "sql/src/storage/index_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "sql/src/storage/file_ops.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using IndexFiles = testing_support::TempDirTest;

IndexKey K(int64_t a) { return IndexKey(Value::integer(a)); }
IndexKey K2(int64_t a, int64_t b) { return IndexKey(std::vector<Value>{Value::integer(a), Value::integer(b)}); }

// A failed probe is recorded as a test failure before the empty list is returned, so a test that
// expects no ids cannot pass because of an error.
std::vector<uint64_t> lookup(const IndexFile& f, const IndexKey& k) {
    auto r = f.lookup(k.values());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<uint64_t>{};
}

TEST_F(IndexFiles, EmptyIndexIsAHeader) {
    IndexFileBuilder b(dir_, "t", "$pk", 1);
    ASSERT_TRUE(b.write());
    EXPECT_EQ(read("t.$pk.sidx").size(), 24u);
    auto f = IndexFile::open(dir_, "t", "$pk");
    ASSERT_TRUE(f && *f);
    EXPECT_TRUE(lookup(**f, K(1)).empty());
    // With no entries the lower bound is 0, which equals the entry count: the position past the
    // end stands for "no such key".
    EXPECT_EQ(*(*f)->lower_bound(K(1).values()), 0u);
    // An index without a file is not an error: the outer result holds and the inner value is
    // empty.
    auto none = IndexFile::open(dir_, "t", "other");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(IndexFiles, GroupsSortsAndProbes) {
    IndexFileBuilder b(dir_, "t", "by", 1);
    // Added as 7, 3, 9 under one key; the lookup below must give them in ascending order.
    for (uint64_t id : {7, 3, 9}) ASSERT_TRUE(b.add(IndexKey(Value::text("same")), id));
    ASSERT_TRUE(b.add(IndexKey(Value()), 4));
    ASSERT_TRUE(b.add(IndexKey(Value::real(1.0)), 5));
    ASSERT_TRUE(b.write());
    auto f = IndexFile::open(dir_, "t", "by");
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->entry_count(), 3u);
    EXPECT_TRUE((*(*f)->entry_key(0))[0].is_null());  // NULL sorts first
    EXPECT_EQ(lookup(**f, IndexKey(Value::text("same"))), (std::vector<uint64_t>{3, 7, 9}));
    EXPECT_EQ(lookup(**f, K(1)), (std::vector<uint64_t>{5}));  // INT 1 finds DOUBLE 1.0
    for (const char* tmp : {"t.tbl.tmp", "t.key.tmp", "t.ids.tmp", "t.by.sidx.tmp"}) {
        EXPECT_FALSE(base::file_exists(dir_ + "/" + tmp)) << tmp;
    }
}

// In key order the entries are (4,1), (5,1), (5,2), (6,0) at positions 0 to 3. A one-column key
// works as a prefix for lower_bound, so 5 lands on position 1 and 7 on 4, past the end. lookup
// wants the whole key and finds nothing for 5 alone.
TEST_F(IndexFiles, PrefixProbesOnTwoColumnKeys) {
    IndexFileBuilder b(dir_, "t", "ab", 2);
    ASSERT_TRUE(b.add(K2(4, 1), 1));
    ASSERT_TRUE(b.add(K2(5, 2), 2));
    ASSERT_TRUE(b.add(K2(5, 1), 3));
    ASSERT_TRUE(b.add(K2(6, 0), 4));
    ASSERT_TRUE(b.write());
    auto f = IndexFile::open(dir_, "t", "ab");
    ASSERT_TRUE(f && *f);
    EXPECT_EQ(*(*f)->lower_bound(K(5).values()), 1u);
    EXPECT_EQ((*(*f)->entry_key(1))[1].as_int(), 1);
    EXPECT_TRUE(lookup(**f, K(5)).empty());
    EXPECT_EQ(lookup(**f, K2(5, 2)), (std::vector<uint64_t>{2}));
    EXPECT_EQ(*(*f)->lower_bound(K(7).values()), 4u);
}

TEST_F(IndexFiles, SpilledRunsMergeToTheSameFile) {
    // Two full spills and one pair more, so write() has to merge two runs on disk with a buffer
    // that is not empty.
    const uint64_t n = 2 * IndexFileBuilder::kSpillEntries + 1;
    IndexFileBuilder spilled(dir_, "t", "big", 1);
    for (uint64_t i = 0; i < n; ++i) {
        // 7919 and 1000 share no factor, so any 1000 consecutive values of i reach each key from 0
        // to 999 once, out of order (0, 919, 838, ...). Each key therefore has ids in both runs.
        ASSERT_TRUE(spilled.add(K(static_cast<int64_t>((i * 7919) % 1000)), i));
        if (i + 1 == IndexFileBuilder::kSpillEntries) {
            EXPECT_EQ(spilled.runs(), 1u);
            EXPECT_TRUE(base::file_exists(dir_ + "/t.big.run0"));
        }
    }
    EXPECT_EQ(spilled.runs(), 2u);
    ASSERT_TRUE(spilled.write());
    std::string merged = read("t.big.sidx");
    EXPECT_FALSE(base::file_exists(dir_ + "/t.big.run0"));

    // The same entries in key order (spilled at other boundaries) give the same bytes.
    std::vector<std::pair<int64_t, uint64_t>> sorted;
    for (uint64_t i = 0; i < n; ++i) sorted.emplace_back(static_cast<int64_t>((i * 7919) % 1000), i);
    std::sort(sorted.begin(), sorted.end());
    // The other table name keeps the two files apart in one directory; equal bytes also show that
    // the name is not part of the content.
    IndexFileBuilder in_order(dir_, "u", "big", 1);
    for (const auto& [k, id] : sorted) ASSERT_TRUE(in_order.add(K(k), id));
    ASSERT_TRUE(in_order.write());
    EXPECT_EQ(read("u.big.sidx"), merged);

    auto f = IndexFile::open(dir_, "t", "big");
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->entry_count(), 1000u);
    uint64_t total = 0;
    for (uint64_t e = 0; e < 1000; ++e) {
        auto ids = (*f)->entry_row_ids(e);
        ASSERT_TRUE(ids);
        EXPECT_TRUE(std::is_sorted(ids->begin(), ids->end()));
        total += ids->size();
        EXPECT_EQ((*(*f)->entry_key(e))[0].as_int(), static_cast<int64_t>(e));
    }
    // Together with the sorted ids of each entry, the sum shows that the merge neither lost a pair
    // nor wrote one twice.
    EXPECT_EQ(total, n);
}

TEST_F(IndexFiles, SameKeyInRunsAndBufferIsOneEntry) {
    IndexFileBuilder b(dir_, "t", "k", 1);
    // Odd ids go to key 1 and even ids to key 2. The last add fills the buffer and spills it, so
    // the two adds that follow sit in a fresh buffer while their key is already in the run.
    for (uint64_t i = 0; i < IndexFileBuilder::kSpillEntries; ++i) ASSERT_TRUE(b.add(K(i % 2 ? 1 : 2), i));
    ASSERT_TRUE(b.add(K(1), 5));  // again, in the buffer: a repeat is dropped
    ASSERT_TRUE(b.add(K(1), 1u << 20));
    ASSERT_TRUE(b.write());
    auto f = IndexFile::open(dir_, "t", "k");
    ASSERT_TRUE(f && *f);
    auto ids = lookup(**f, K(1));
    // Half of the run's ids belong to key 1. Id 5 is among them and adds nothing; only 1 << 20 is
    // new, hence one more and not two.
    EXPECT_EQ(ids.size(), IndexFileBuilder::kSpillEntries / 2 + 1);
    EXPECT_EQ(ids.back(), 1u << 20);
}

// find() answers what the bisecting lower_bound answers, for files of INT keys (searched by
// interpolation over the stored integers) and files that also hold other kinds (where the search
// must not trust its integer guesses): dense, skewed, negative and extreme keys, keys of several
// row ids, probes on, between and beyond every key.
TEST_F(IndexFiles, IntegerSearchAnswersAsBisection) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* name;
        std::vector<Value> keys;  // one row id each, in order of addition
    };
    auto ints = [](std::vector<int64_t> v) {
        std::vector<Value> out;
        for (int64_t x : v) out.push_back(Value::integer(x));
        return out;
    };
    std::vector<int64_t> dense, skewed, straddling, repeated;
    for (int64_t i = 1; i <= 3000; ++i) dense.push_back(i);
    for (int64_t i = -300; i <= 300; ++i) skewed.push_back(i * i * i);
    // One far outlier after the cubes: a straight line from the lowest key to kMax puts 27000000
    // near position 0, though it is at 600, so a search that trusted its first guess would miss.
    skewed.push_back(kMax);
    // The last block starts at kMax - 99 so that its hundredth key is exactly kMax and the
    // addition does not overflow.
    for (int64_t base : {int64_t{-5000}, int64_t{0}, int64_t{1} << 40, kMax - 99})
        for (int64_t i = 0; i < 100; ++i) straddling.push_back(base + i);
    for (int64_t i = 0; i < 2000; ++i) repeated.push_back(i % 37);
    std::vector<Value> mixed = ints({-3, 1, 2, 5, 8, 13});
    // 7.0 has no INT twin in the list, but the probe 8 - 1 = 7 compares equal to it, so find()
    // must match across kinds here too.
    for (Value v : {Value::real(2.5), Value::real(7.0), Value::text("x"), Value(), Value::decimal(Decimal{40, 1})})
        mixed.push_back(v);
    const std::vector<Case> cases = {
        {"dense", ints(dense)},
        {"extremes", ints({kMin, kMin + 1, -5, -1, 0, 1, kMax - 1, kMax})},
        {"one", ints({kMin})},
        {"skewed", ints(skewed)},
        {"straddling", ints(straddling)},
        {"repeated", ints(repeated)},
        {"mixed", mixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexFileBuilder b(dir_, "t", c.name, 1);
        std::set<int64_t> probes = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
        for (size_t i = 0; i < c.keys.size(); ++i) {
            ASSERT_TRUE(b.add(IndexKey(c.keys[i]), i + 1));
            if (c.keys[i].kind() != Value::Kind::Int) continue;
            const int64_t k = c.keys[i].as_int();
            for (int64_t d : {-1, 0, 1}) {
                int64_t q;
                // Neighbours that do not fit are left out: kMin - 1 and kMax + 1 have no int64_t
                // value.
                if (!__builtin_add_overflow(k, d, &q)) probes.insert(q);
            }
        }
        ASSERT_TRUE(b.write());
        auto f = IndexFile::open(dir_, "t", c.name);
        ASSERT_TRUE(f && *f);
        const IndexFile& file = **f;
        for (int64_t p : probes) {
            const IndexKey probe = K(p);
            auto lb = file.lower_bound(probe.values());
            ASSERT_TRUE(lb);
            std::optional<uint64_t> expected;
            // lower_bound gives the first entry not below the probe, which is a hit only if it
            // compares equal. The range check comes first because a probe above every key yields
            // entry_count(), where there is no entry to read.
            if (*lb < file.entry_count() && IndexKey::cmp_values((*file.entry_key(*lb)).values(), probe.values()) == 0)
                expected = *lb;
            auto found = file.find(probe.values());
            ASSERT_TRUE(found) << found.error().message();
            EXPECT_EQ(*found, expected) << p;
        }
    }
}

TEST_F(IndexFiles, DamagedFiles) {
    IndexFileBuilder b(dir_, "t", "i", 1);
    ASSERT_TRUE(b.add(K(1), 1));
    ASSERT_TRUE(b.write());
    std::string good = read("t.i.sidx");
    // Each call overwrites the same file and leaves it that way, so the checks after the last call
    // work on the bytes of that call.
    auto err = [&](std::string bytes) {
        write("t.i.sidx", bytes);
        auto f = IndexFile::open(dir_, "t", "i");
        return f ? std::string("(opened)") : f.error().message();
    };
    // One byte short of the 24-byte header.
    EXPECT_EQ(err(good.substr(0, 23)), "corrupt storage: bad .sidx magic for t.i");
    std::string v2 = good;
    v2[4] = 2;
    EXPECT_EQ(err(v2), "corrupt storage: unknown .sidx version 2 for t.i");
    std::string more = good;
    // The entry count starts at byte 8, low byte first. The file now claims two entries but has a
    // table for one.
    more[8] = 2;
    EXPECT_EQ(err(more), "corrupt storage: truncated .sidx entry table for t.i");
    std::string huge = good;
    // A count of 2^64 - 1 would wrap around if multiplied by an entry size, and the wrapped size
    // could seem to fit; the same error must come out.
    for (int i = 8; i < 16; ++i) huge[i] = '\xff';
    EXPECT_EQ(err(huge), "corrupt storage: truncated .sidx entry table for t.i");
    // Row ids cut off: the probe reports it instead of reading past the mapping.
    EXPECT_EQ(err(good.substr(0, good.size() - 1)), "(opened)");
    auto f = IndexFile::open(dir_, "t", "i");
    auto ids = (*f)->lookup(K(1).values());
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().message(), "corrupt storage: truncated .sidx row ids");
}

TEST_F(IndexFiles, FailedWriteLeavesNoFinalFile) {
    for (fileio::FileOp op : {fileio::FileOp::Write, fileio::FileOp::Flush, fileio::FileOp::Rename}) {
        IndexFileBuilder b(dir_, "t", "i", 1);
        ASSERT_TRUE(b.add(K(1), 1));
        // The hook refuses one kind of operation by returning false. It is set after add(), so
        // only write() meets it.
        fileio::set_fault_hook([op](fileio::FileOp o, const std::string&) { return o != op; });
        auto r = b.write();
        fileio::set_fault_hook(nullptr);
        EXPECT_FALSE(r);
        EXPECT_FALSE(base::file_exists(dir_ + "/t.i.sidx"));
    }
}

}  // namespace
}  // namespace sql
