#include "doc/storage/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "doc/storage/crypto.h"
#include "doc/tests/support/fixtures.h"

namespace tavri {
namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/tavri_storage_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& n) const { return path + "/" + n; }
};

std::vector<std::string> g_lines;
void capture(std::string_view line) { g_lines.emplace_back(line); }

SharedKey test_key(char fill = 'k') { return *crypto::key_from_bytes(std::string(32, fill)); }

TEST(Payload, CompressionSealingAndPlainForms) {
    std::string text(4000, 'a');
    auto z = *storage::encode_payload(true, nullptr, text);
    EXPECT_EQ(z.substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));
    EXPECT_EQ(*storage::decode_payload(nullptr, z), text);
    // Incompressible data stays as it is.
    std::string noise;
    uint32_t x = 12345;
    for (int i = 0; i < 64; ++i) {
        x = x * 1103515245u + 12345u;
        noise.push_back(static_cast<char>(x >> 23));
    }
    EXPECT_EQ(*storage::encode_payload(true, nullptr, noise), noise);
    EXPECT_EQ(*storage::decode_payload(nullptr, "\x28\xB5\x2F"), "\x28\xB5\x2F");
    auto key = test_key();
    auto sealed = *storage::encode_payload(true, key.get(), text);
    EXPECT_EQ(*storage::decode_payload(key.get(), sealed), text);
    // A record written before the key existed cannot be read with it.
    auto r = storage::decode_payload(key.get(), z);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Decryption);
    // A damaged zstd frame is an Io error.
    std::string broken = z;
    broken[broken.size() / 2] ^= 0x55;
    broken.resize(broken.size() - 2);
    auto br = storage::decode_payload(nullptr, broken);
    ASSERT_FALSE(br);
    EXPECT_EQ(br.error().kind(), EngineError::Kind::Io);
}

TEST(RecordFile, LocationsLimitsAndTombstones) {
    TempDir d;
    auto rf = *RecordFile::open(d.file("c.bdat"), nullptr, false);
    uint64_t a, b;
    {
        std::lock_guard g(rf->append_lock());
        a = *rf->append_record("hello", kRecordLive);
        b = *rf->append_record("wor", kRecordLive);
    }
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, (10ull << 24) | 3);
    EXPECT_EQ(*rf->read(b), "wor");
    ASSERT_TRUE(rf->mark_dead(a));
    ASSERT_TRUE(rf->write_out());
    EXPECT_EQ(*base::file_size(d.file("c.bdat")), 18u);
    EXPECT_EQ(*rf->read(a), "hello");
    {
        std::lock_guard g(rf->append_lock());
        auto big = rf->append_record(std::string(16777216, 'x'), kRecordLive);
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error().message(),
                  "io error: record exceeds packed offset-index limits (1 TiB file offset / 16 MiB document)");
        EXPECT_TRUE(rf->append_record(std::string(16777215, 'x'), kRecordLive));
    }
    EXPECT_EQ(*base::file_size(d.file("c.bdat")), 18u + 5 + 16777215);
    // Files are private.
    struct stat st {};
    ASSERT_EQ(::stat(d.file("c.bdat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Reads go through the file's map, which is renewed as the file grows: every record, old and
// new, reads back whole while appends and reads interleave past several renewals.
TEST(RecordFile, ReadsFollowTheGrowingFile) {
    TempDir d;
    auto rf = *RecordFile::open(d.file("c.bdat"), nullptr, false);
    std::vector<uint64_t> locs;
    auto body = [](size_t i) { return std::string(1000 + i % 7, static_cast<char>('a' + i % 26)) + std::to_string(i); };
    for (size_t i = 0; i < 5000; ++i) {
        locs.push_back(*rf->append_document(body(i)));
        if (i % 97 != 0) continue;
        for (size_t j : {size_t{0}, i / 2, i}) ASSERT_EQ(*rf->read(locs[j]), body(j)) << i << " " << j;
    }
    for (size_t i = 0; i < locs.size(); ++i) ASSERT_EQ(*rf->read(locs[i]), body(i)) << i;
}

// Appends gather in memory and reach the file in large writes (here the appends write out a
// buffer of 64 KiB themselves). Buffered records read back, tombstones reach them, and a write
// that fails stores nothing new, keeps what was buffered and is reported by sync until the file
// takes the bytes.
TEST(RecordFile, BufferedRecordsAndAFileWithoutRoom) {
    TempDir d;
    const std::string path = d.file("c.bdat");
    auto body = [](size_t i) { return std::string(20000, static_cast<char>('a' + i % 26)) + std::to_string(i); };
    std::vector<uint64_t> locs;
    {
        auto rf = *RecordFile::open(path, nullptr, false, 64 * 1024);
        for (size_t i = 0; i < 100; ++i) locs.push_back(*rf->append_document(body(i)));
        const uint64_t on_disk = *base::file_size(path);
        EXPECT_GT(on_disk, 0u);  // the buffer has been written out at least once
        EXPECT_EQ(on_disk, rf->written_length());
        EXPECT_LT(on_disk, rf->logical_length());
        ASSERT_TRUE(rf->mark_dead(locs[99]));  // buffered
        ASSERT_TRUE(rf->mark_dead(locs[0]));   // in the file
        for (size_t i = 0; i < locs.size(); ++i) ASSERT_EQ(*rf->read(locs[i]), body(i)) << i;

        // The file may not grow (a full device): the records wait in the buffer, readable, and
        // the sync that cannot write them fails with the device's error and leaves the file as
        // it was; past the held bound an append fails and stores nothing.
        test::NoRoom full(on_disk);
        for (size_t i = 100; i < 200; ++i) {
            auto loc = rf->append_document(body(i));
            ASSERT_TRUE(loc) << i << ": " << loc.error().message();
            locs.push_back(*loc);
        }
        // A record larger than the buffer waits with the others.
        const std::string big(200000, 'B');
        auto big_loc = rf->append_document(big);
        ASSERT_TRUE(big_loc) << big_loc.error().message();
        auto refused = rf->sync();
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is_no_room()) << refused.error().message();
        EXPECT_EQ(*base::file_size(path), on_disk);
        for (size_t i = 0; i < locs.size(); ++i) ASSERT_EQ(*rf->read(locs[i]), body(i)) << i;
        EXPECT_EQ(*rf->read(*big_loc), big);
        const std::string mib(1u << 20, 'M');
        bool bounded = false;
        for (int i = 0; i < 80 && !bounded; ++i) {
            const uint64_t before = rf->logical_length();
            auto loc = rf->append_document(mib);
            if (loc) continue;
            bounded = true;
            EXPECT_TRUE(loc.error().is_no_room()) << loc.error().message();
            EXPECT_EQ(rf->logical_length(), before);
        }
        EXPECT_TRUE(bounded);
        full.lift();
        // Room again: one sync writes every held record.
        ASSERT_TRUE(rf->sync());
        EXPECT_EQ(*base::file_size(path), rf->logical_length());
        EXPECT_EQ(*rf->read(*big_loc), big);
    }
    // Reopened: every record whole, both tombstones on disk.
    auto rf = *RecordFile::open(path, nullptr, false);
    std::string raw = *base::read_file(path);
    EXPECT_EQ(raw[location_offset(locs[0])], static_cast<char>(kRecordDead));
    EXPECT_EQ(raw[location_offset(locs[99])], static_cast<char>(kRecordDead));
    EXPECT_EQ(raw[location_offset(locs[98])], static_cast<char>(kRecordLive));
    for (size_t i = 0; i < locs.size(); ++i) ASSERT_EQ(*rf->read(locs[i]), body(i)) << i;
}

// After a reopen, each record at `locs` has its kind byte in the file and reads back as body(i).
template <typename Body>
void expect_records_after_reopen(const std::string& path, const std::vector<uint64_t>& locs,
                                 const std::vector<uint8_t>& kinds, Body&& body) {
    const std::string file = *base::read_file(path);
    auto rf = *RecordFile::open(path, nullptr, false);
    for (size_t i = 0; i < locs.size(); ++i) {
        ASSERT_EQ(static_cast<uint8_t>(file.at(location_offset(locs[i]))), kinds[i]) << i;
        ASSERT_EQ(*rf->read(locs[i]), body(i)) << i;
    }
}

// Appends wait in the buffer for a sync, which takes it whole and writes it outside the append
// lock. When that write fails (no room), the taken records go back in front of those appended
// since, so every location still reads its own record; marks and kind changes made on them then
// land in the buffer, and the sync that finally succeeds writes every record with its kind.
TEST(RecordFile, AFailedSyncPutsItsRecordsBackInFrontOfNewerOnes) {
    TempDir d;
    const std::string path = d.file("c.bdat");
    auto body = [](size_t i) { return std::string(700 + i % 13, static_cast<char>('a' + i % 26)) + std::to_string(i); };
    std::vector<uint64_t> locs;
    std::vector<uint8_t> kinds;
    {
        auto rf = *RecordFile::open(path, nullptr, false);
        auto append = [&](size_t i, uint8_t kind) {
            std::lock_guard g(rf->append_lock());
            locs.push_back(*rf->append_record(body(i), kind));
            kinds.push_back(kind);
        };
        for (size_t i = 0; i < 40; ++i) append(i, kRecordLive);
        ASSERT_TRUE(rf->sync());
        const uint64_t on_disk = *base::file_size(path);
        ASSERT_EQ(on_disk, rf->logical_length());
        for (size_t i = 40; i < 200; ++i) append(i, i % 3 == 0 ? kRecordTxLive : kRecordLive);
        EXPECT_EQ(rf->written_length(), on_disk);  // buffered, not written by the appends
        test::NoRoom full(on_disk);
        auto refused = rf->sync();
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is_no_room()) << refused.error().message();
        EXPECT_EQ(*base::file_size(path), on_disk);
        for (size_t i = 200; i < 260; ++i) append(i, kRecordLive);
        for (size_t i = 0; i < locs.size(); ++i) ASSERT_EQ(*rf->read(locs[i]), body(i)) << i;
        // Marks on records in the file, on the ones put back and on the newer ones; confirmations
        // of the put back transaction records.
        std::vector<uint64_t> dead;
        for (size_t i = 5; i < locs.size(); i += 4) {
            dead.push_back(locs[i]);
            kinds[i] = kRecordDead;
        }
        rf->mark_dead_many(dead);
        for (size_t i = 42; i < 200; i += 3)
            if (kinds[i] == kRecordTxLive) {
                ASSERT_TRUE(rf->set_kind(locs[i], kRecordLive));
                kinds[i] = kRecordLive;
            }
        full.lift();
        ASSERT_TRUE(rf->sync());
        EXPECT_EQ(*base::file_size(path), rf->logical_length());
    }
    expect_records_after_reopen(path, locs, kinds, body);
}

// The same with appends and marks beside failing syncs: records appended while a sync's write
// was failing stay behind the ones it put back, and marks made on the taken records meanwhile are
// not lost once the file has room again.
TEST(RecordFile, AppendsAndMarksBesideFailingSyncsKeepTheirPlaces) {
    TempDir d;
    const std::string path = d.file("c.bdat");
    auto body = [](size_t i) { return std::string(60 + i % 50, static_cast<char>('a' + i % 26)) + std::to_string(i); };
    constexpr size_t kRecords = 6000;
    std::vector<uint64_t> locs;
    std::vector<uint8_t> kinds;
    {
        auto rf = *RecordFile::open(path, nullptr, false);
        for (size_t i = 0; i < 40; ++i) {
            locs.push_back(*rf->append_document(body(i)));
            kinds.push_back(kRecordLive);
        }
        ASSERT_TRUE(rf->sync());
        test::NoRoom full(*base::file_size(path));
        std::atomic<bool> done{false};
        std::atomic<size_t> refused{0};
        std::thread syncer([&] {
            while (!done.load())
                if (auto r = rf->sync(); !r && r.error().is_no_room()) refused.fetch_add(1);
        });
        for (size_t i = 40; i < kRecords; ++i) {
            locs.push_back(*rf->append_document(body(i)));
            kinds.push_back(kRecordLive);
            if (i % 7 == 0) {
                rf->mark_dead_many({locs[i - 5]});
                kinds[i - 5] = kRecordDead;
            }
        }
        done.store(true);
        syncer.join();
        EXPECT_GT(refused.load(), 0u);
        for (size_t i = 0; i < locs.size(); ++i) ASSERT_EQ(*rf->read(locs[i]), body(i)) << i;
        full.lift();
        ASSERT_TRUE(rf->sync());
        EXPECT_EQ(*base::file_size(path), rf->logical_length());
    }
    expect_records_after_reopen(path, locs, kinds, body);
}

// A sync flushes outside the append lock: appends from other threads go on meanwhile, and every
// record, synced or not, reads back before and after a reopen.
TEST(RecordFile, SyncsRunBesideAppends) {
    TempDir d;
    const std::string path = d.file("c.bdat");
    auto body = [](size_t t, size_t i) { return std::string(3000 + i % 11, static_cast<char>('a' + t)) + std::to_string(i); };
    constexpr size_t kThreads = 3, kEach = 400;
    std::vector<std::vector<uint64_t>> locs(kThreads);
    {
        auto rf = *RecordFile::open(path, nullptr, false);
        std::atomic<bool> done{false};
        std::atomic<size_t> syncs{0};
        std::thread syncer([&] {
            while (!done.load()) {
                ASSERT_TRUE(rf->sync());
                syncs.fetch_add(1);
            }
        });
        std::vector<std::thread> writers;
        for (size_t t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                for (size_t i = 0; i < kEach; ++i) locs[t].push_back(*rf->append_document(body(t, i)));
            });
        for (auto& w : writers) w.join();
        done.store(true);
        syncer.join();
        EXPECT_GT(syncs.load(), 0u);
        for (size_t t = 0; t < kThreads; ++t)
            for (size_t i = 0; i < kEach; ++i) ASSERT_EQ(*rf->read(locs[t][i]), body(t, i)) << t << " " << i;
        ASSERT_TRUE(rf->sync());
        EXPECT_EQ(*base::file_size(path), rf->logical_length());
    }
    auto rf = *RecordFile::open(path, nullptr, false);
    for (size_t t = 0; t < kThreads; ++t)
        for (size_t i = 0; i < kEach; ++i) ASSERT_EQ(*rf->read(locs[t][i]), body(t, i)) << t << " " << i;
}

// Dead marks reach the file in runs of nearby marks, each written with the bytes between its
// marks: only the marked kind bytes change, whether a run's bytes are in the file's map (written
// before the last sync) or read from the file (written out since), and marks of buffered records,
// repeated marks and marks far apart land too.
TEST(RecordFile, DeadMarksChangeOnlyTheirKindBytes) {
    TempDir d;
    const std::string path = d.file("c.bdat");
    auto body = [](size_t i) {
        const size_t n = i % 500 == 499 ? 9000 : 40 + (i * 37) % 300;  // some records span pages
        return std::string(n, static_cast<char>('a' + i % 26)) + std::to_string(i);
    };
    std::vector<uint64_t> locs;
    std::vector<bool> dead;
    {
        auto rf = *RecordFile::open(path, nullptr, false);
        for (size_t i = 0; i < 3000; ++i) locs.push_back(*rf->append_document(body(i)));
        ASSERT_TRUE(rf->sync());  // mapped
        for (size_t i = 3000; i < 3500; ++i) locs.push_back(*rf->append_document(body(i)));
        ASSERT_TRUE(rf->write_out());  // in the file, past the map
        const std::string before = *base::read_file(path);
        ASSERT_EQ(before.size(), rf->logical_length());
        for (size_t i = 3500; i < 3540; ++i) locs.push_back(*rf->append_document(body(i)));  // buffered
        dead.assign(locs.size(), false);
        std::vector<uint64_t> many;
        auto mark = [&](size_t i) {
            many.push_back(locs[i]);
            dead[i] = true;
        };
        mark(0);
        for (size_t i = 100; i < 400; ++i) mark(i);         // dense: many to a page
        for (size_t i = 400; i < 3540; i += 97) mark(i);    // sparse: a page apart and more
        for (size_t i = 2990; i < 3010; ++i) mark(i);       // across the end of the map
        for (size_t i = 3495; i < 3505; ++i) mark(i);       // the end of the file and the buffer
        mark(3539);
        rf->mark_dead_many(many);
        ASSERT_TRUE(rf->mark_dead(locs[150]));  // once more
        ASSERT_TRUE(rf->mark_dead(locs[1234]));
        dead[1234] = true;
        ASSERT_TRUE(rf->sync());
        const std::string after = *base::read_file(path);
        ASSERT_EQ(after.size(), rf->logical_length());
        std::string expected = before;
        for (size_t i = 0; i < 3500; ++i)
            if (dead[i]) expected[location_offset(locs[i])] = static_cast<char>(kRecordDead);
        ASSERT_EQ(after.substr(0, before.size()), expected);
        for (size_t i = 3500; i < locs.size(); ++i)
            EXPECT_EQ(after[location_offset(locs[i])], static_cast<char>(dead[i] ? kRecordDead : kRecordLive)) << i;
    }
    auto rf = *RecordFile::open(path, nullptr, false);
    for (size_t i = 0; i < locs.size(); ++i) ASSERT_EQ(*rf->read(locs[i]), body(i)) << i;
}

// A busy store hands a sync pass tens of thousands of marks in the order its writes superseded
// records, with repeats: each lands on its own kind byte, and no other byte of the file changes.
TEST(RecordFile, ManyDeadMarksInAnyOrderLandOnceEach) {
    TempDir d;
    const std::string path = d.file("c.bdat");
    auto body = [](size_t i) { return std::string(150 + (i * 53) % 200, static_cast<char>('a' + i % 26)); };
    constexpr size_t kRecords = 20000;  // past 4 MiB: offsets of three digits of the radix sort
    auto rf = *RecordFile::open(path, nullptr, false);
    std::vector<uint64_t> locs;
    for (size_t i = 0; i < kRecords; ++i) locs.push_back(*rf->append_document(body(i)));
    ASSERT_TRUE(rf->sync());
    const std::string before = *base::read_file(path);
    ASSERT_GT(before.size(), 4u << 20);
    std::vector<uint64_t> marks;
    std::string expected = before;
    for (size_t i = 0; i < kRecords; ++i) {
        if (i % 3 != 0 && i % 5 != 0) continue;
        marks.push_back(locs[i]);
        if (i % 4 == 0) marks.push_back(locs[i]);
        expected[location_offset(locs[i])] = static_cast<char>(kRecordDead);
    }
    std::shuffle(marks.begin(), marks.end(), std::mt19937(42));
    const size_t half = marks.size() / 2;
    rf->mark_dead_many(std::vector<uint64_t>(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(half)));
    rf->mark_dead_many(std::vector<uint64_t>(marks.begin() + static_cast<std::ptrdiff_t>(half), marks.end()));
    ASSERT_TRUE(rf->sync());
    const std::string after = *base::read_file(path);
    ASSERT_EQ(after.size(), expected.size());
    for (size_t i = 0; i < kRecords; ++i)
        ASSERT_EQ(after[location_offset(locs[i])], expected[location_offset(locs[i])]) << "record " << i;
    EXPECT_TRUE(after == expected);
}

// A sync writes its dead marks with appends, marks, kind changes and other write-outs going on
// beside it: every record keeps its bytes, and every kind byte ends as its last writer left it
// (a mark on the record it names; a confirmation, written between a pass's read back of a span
// and its write, not put back to the old kind).
TEST(RecordFile, MarksWrittenBesideAppendsAndKindChangesLandOnTheirRecords) {
    TempDir d;
    const std::string path = d.file("c.bdat");
    auto body = [](size_t t, size_t i) { return std::string(40 + (i * 13) % 120, static_cast<char>('a' + t)) + std::to_string(i); };
    constexpr size_t kMarkers = 2, kEach = 12000;
    struct Written {
        uint64_t loc;
        uint8_t kind;
    };
    std::vector<std::vector<Written>> all(kMarkers + 1);
    {
        auto rf = *RecordFile::open(path, nullptr, false);
        std::atomic<size_t> running{kMarkers + 1};
        std::atomic<size_t> syncs{0};
        auto until_done = [&](auto step) {
            return std::thread([&, step] {
                while (running.load() != 0) step();
            });
        };
        std::thread syncer = until_done([&] {
            ASSERT_TRUE(rf->sync());
            syncs.fetch_add(1);
        });
        std::thread second_syncer = until_done([&] { ASSERT_TRUE(rf->sync()); });
        std::thread writer_out = until_done([&] { ASSERT_TRUE(rf->write_out()); });
        std::vector<std::thread> threads;
        // Markers: append, and now and then mark dead every other record of the last few
        // hundred (most of them in the file by then, so their marks wait for a sync).
        for (size_t t = 0; t < kMarkers; ++t)
            threads.emplace_back([&, t] {
                auto& mine = all[t];
                for (size_t i = 0; i < kEach; ++i) {
                    mine.push_back({*rf->append_document(body(t, i)), kRecordLive});
                    if (i % 300 == 299) {
                        std::vector<uint64_t> dead;
                        for (size_t j = i - 299; j <= i; j += 2) {
                            dead.push_back(mine[j].loc);
                            mine[j].kind = kRecordDead;
                        }
                        rf->mark_dead_many(dead);
                    }
                }
                running.fetch_sub(1);
            });
        // Transaction records, each confirmed a while after its append (most of them written
        // out by then, among the markers' records and their marks).
        threads.emplace_back([&] {
            auto& mine = all[kMarkers];
            for (size_t i = 0; i < kEach; ++i) {
                const std::string b = body(kMarkers, i);
                {
                    std::lock_guard g(rf->append_lock());
                    mine.push_back({*rf->append_record(b, kRecordTxLive), kRecordTxLive});
                }
                if (i >= 200 && i % 2 == 0) {
                    ASSERT_TRUE(rf->set_kind(mine[i - 200].loc, kRecordLive));
                    mine[i - 200].kind = kRecordLive;
                }
            }
            running.fetch_sub(1);
        });
        for (auto& th : threads) th.join();
        syncer.join();
        second_syncer.join();
        writer_out.join();
        EXPECT_GT(syncs.load(), 0u);
        ASSERT_TRUE(rf->sync());
    }
    const std::string file = *base::read_file(path);
    auto rf = *RecordFile::open(path, nullptr, false);
    for (size_t t = 0; t < all.size(); ++t)
        for (size_t i = 0; i < kEach; ++i) {
            const Written& w = all[t][i];
            ASSERT_EQ(static_cast<uint8_t>(file.at(location_offset(w.loc))), w.kind) << t << " " << i;
            ASSERT_EQ(*rf->read(w.loc), body(t, i)) << t << " " << i;
        }
}

// A group append puts each record where appends one at a time would: the buffer is written out
// as it fills in the middle of the group, a record larger than the buffer goes to the file on its
// own, and the pipeline runs on each payload. The same bytes reach the file (sealing aside, whose
// nonces differ), and every record reads back before and after a reopen.
TEST(RecordFile, GroupAppendLaysOutRecordsAsSingleAppendsDo) {
    // Noise, so that compressed records are as large as plain ones.
    uint32_t x = 7;
    auto noise = [&](size_t n) {
        std::string out(n, '\0');
        for (char& c : out) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 23);
        }
        return out;
    };
    std::vector<std::string> bodies;
    for (size_t i = 0; i < 120; ++i) bodies.push_back(noise(200 + (i * 397) % 2900));
    bodies.insert(bodies.begin() + 40, noise(100000));     // larger than the buffer
    bodies.insert(bodies.begin() + 80, noise(65536 - 5));  // exactly a buffer
    std::vector<std::string_view> views(bodies.begin(), bodies.end());
    struct Mode {
        bool compress;
        bool sealed;
    };
    for (const Mode mode : {Mode{false, false}, Mode{true, false}, Mode{false, true}}) {
        SCOPED_TRACE(testing::Message() << "compress " << mode.compress << ", sealed " << mode.sealed);
        TempDir d;
        SharedKey key = mode.sealed ? test_key() : nullptr;
        std::vector<uint64_t> one_by_one, grouped;
        uint64_t first = 0;
        {
            auto single = *RecordFile::open(d.file("single.bdat"), key, mode.compress, 64 * 1024);
            auto group = *RecordFile::open(d.file("group.bdat"), key, mode.compress, 64 * 1024);
            // A record already buffered: the group starts part way into the buffer.
            ASSERT_TRUE(single->append_document("first"));
            first = *group->append_document("first");
            for (std::string_view b : views) one_by_one.push_back(*single->append_document(b));
            ASSERT_TRUE(group->append_documents(views, grouped));
            ASSERT_EQ(grouped, one_by_one);
            EXPECT_EQ(group->logical_length(), single->logical_length());
            // Part of the group is in the file, the rest still buffered.
            EXPECT_GT(group->written_length(), 0u);
            EXPECT_LT(group->written_length(), group->logical_length());
            for (size_t i = 0; i < views.size(); ++i) ASSERT_EQ(*group->read(grouped[i]), bodies[i]) << i;
            ASSERT_TRUE(group->sync());
            ASSERT_TRUE(single->sync());
        }
        if (!mode.sealed) EXPECT_EQ(*base::read_file(d.file("group.bdat")), *base::read_file(d.file("single.bdat")));
        auto rf = *RecordFile::open(d.file("group.bdat"), key, mode.compress);
        EXPECT_EQ(*rf->read(first), "first");
        for (size_t i = 0; i < views.size(); ++i) ASSERT_EQ(*rf->read(grouped[i]), bodies[i]) << i;
    }
}

// A record the file cannot take ends the group there: the records before it are stored and their
// locations given, nothing of the rest is, and appends go on after the last stored record.
TEST(RecordFile, GroupAppendStopsAtTheRecordItCannotTake) {
    TempDir d;
    auto rf = *RecordFile::open(d.file("c.bdat"), nullptr, false);
    const std::string a(40000, 'a'), b(40000, 'b'), too_big(1u << 24, 'x'), c = "c";
    const std::vector<std::string_view> group{a, b, too_big, c};
    std::vector<uint64_t> locs;
    auto r = rf->append_documents(group, locs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "io error: record exceeds packed offset-index limits (1 TiB file offset / 16 MiB document)");
    ASSERT_EQ(locs.size(), 2u);
    EXPECT_EQ(rf->logical_length(), 2 * (5 + 40000u));
    const uint64_t next = *rf->append_document("next");
    EXPECT_EQ(location_offset(next), 2 * (5 + 40000u));
    ASSERT_TRUE(rf->sync());
    auto reopened = *RecordFile::open(d.file("c.bdat"), nullptr, false);
    EXPECT_EQ(*reopened->read(locs[0]), a);
    EXPECT_EQ(*reopened->read(locs[1]), b);
    EXPECT_EQ(*reopened->read(next), "next");
    EXPECT_EQ(reopened->logical_length(), location_offset(next) + 5 + 4);
}

TEST(RecordFile, TornTailIsCutAtOpen) {
    struct Case {
        std::string tail;
        const char* what;
    };
    const Case cases[] = {
        {std::string("\x00\x05\x00", 3), "partial header"},
        {std::string("\x00\x05\x00\x00\x00", 5) + "ab", "partial payload"},
    };
    for (const auto& c : cases) {
        TempDir d;
        std::string path = d.file("c.bdat");
        {
            auto rf = *RecordFile::open(path, nullptr, false);
            std::lock_guard g(rf->append_lock());
            ASSERT_TRUE(rf->append_record("first", kRecordLive));
        }
        {
            int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
            ASSERT_EQ(::write(fd, c.tail.data(), c.tail.size()), static_cast<ssize_t>(c.tail.size()));
            ::close(fd);
        }
        g_lines.clear();
        base::set_log_sink(capture);
        auto rf = RecordFile::open(path, nullptr, false);
        base::set_log_sink(nullptr);
        ASSERT_TRUE(rf) << c.what;
        EXPECT_EQ((*rf)->logical_length(), 10u);
        EXPECT_EQ(*base::file_size(path), 10u);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_NE(g_lines[0].find(path + ": truncating torn tail at byte 10 (file was " +
                                  std::to_string(10 + c.tail.size()) + " bytes)"),
                  std::string::npos)
            << g_lines[0];
        EXPECT_EQ(*(*rf)->read(5), "first");
        // Appends after the cut and outside the map read back.
        std::lock_guard g((*rf)->append_lock());
        auto loc = *(*rf)->append_record("next", kRecordLive);
        EXPECT_EQ(*(*rf)->read(loc), "next");
    }
}

// A copy takes each record from wherever the source holds it (its mapping, written past the
// mapping, its buffer, a large record written at once) and a dead-marked one as live; the copies
// sit beside ordinary appends, read back through the same pipeline, and the new file is the one
// single appends of the same payloads would have made (a buffer it outgrows written out first).
TEST(RecordFile, CopiesTakeEachRecordFromWhereverTheSourceHoldsIt) {
    struct Mode {
        bool compress;
        bool sealed;
        size_t hold;
    };
    for (const Mode mode : {Mode{false, false, kRecordAppendHold}, Mode{true, true, kRecordAppendHold},
                            Mode{false, false, 64 * 1024}}) {
        SCOPED_TRACE(testing::Message() << "compress " << mode.compress << ", sealed " << mode.sealed << ", hold "
                                        << mode.hold);
        TempDir d;
        SharedKey key = mode.sealed ? test_key() : nullptr;
        auto src = *RecordFile::open(d.file("src.bdat"), key, mode.compress);
        auto body = [](size_t i) { return std::string(300 + i % 11, static_cast<char>('a' + i % 26)) + std::to_string(i); };
        std::vector<std::string> bodies;
        std::vector<uint64_t> from;
        auto add = [&](std::string b) {
            from.push_back(*src->append_document(b));
            bodies.push_back(std::move(b));
        };
        for (size_t i = 0; i < 200; ++i) add(body(i));
        ASSERT_TRUE(src->sync());  // in the file and mapped
        for (size_t i = 200; i < 260; ++i) add(body(i));
        add(std::string(200000, 'L') + "large");  // goes to the file at once
        ASSERT_TRUE(src->write_out());  // written past the mapping
        for (size_t i = 260; i < 300; ++i) add(body(i));  // buffered
        ASSERT_TRUE(src->mark_dead(from[5]));
        src->mark_dead_many({from[250], from[280]});
        ASSERT_LT(src->written_length(), src->logical_length());

        // Out of file order, and some twice, as a compaction's rounds may ask.
        std::vector<size_t> order;
        for (size_t i = bodies.size(); i-- > 0;) order.push_back(i);
        order.push_back(5);
        order.push_back(280);
        std::vector<uint64_t> locs;
        for (size_t i : order) locs.push_back(from[i]);

        std::vector<std::string> stored;
        for (uint64_t l : locs) stored.push_back(*src->read_raw(l));
        uint64_t before, after, single_end = 0;
        std::vector<uint64_t> to;
        {
            auto single = *RecordFile::open(d.file("single.bdat"), key, mode.compress, mode.hold);
            auto dst = *RecordFile::open(d.file("dst.bdat"), key, mode.compress, mode.hold);
            before = *dst->append_document("before");
            {
                std::lock_guard g(single->append_lock());
                ASSERT_TRUE(single->append_record(*storage::encode_payload(mode.compress, key.get(), "before"), kRecordLive));
            }
            std::string scratch;
            // In groups, the scratch reused.
            for (size_t at = 0; at < locs.size(); at += 97) {
                std::span<const uint64_t> group(locs.data() + at, std::min<size_t>(97, locs.size() - at));
                ASSERT_TRUE(dst->append_copies(*src, group, to, scratch));
            }
            after = *dst->append_document("after");
            for (const std::string& s : stored) {
                std::lock_guard g(single->append_lock());
                ASSERT_TRUE(single->append_record(s, kRecordLive));
            }
            {
                std::lock_guard g(single->append_lock());
                ASSERT_TRUE(single->append_record(*storage::encode_payload(mode.compress, key.get(), "after"), kRecordLive));
            }
            ASSERT_EQ(to.size(), locs.size());
            for (size_t k = 0; k < locs.size(); ++k) {
                ASSERT_EQ(location_len(to[k]), location_len(locs[k])) << k;
                ASSERT_EQ(*dst->read(to[k]), bodies[order[k]]) << k;
            }
            EXPECT_EQ(*dst->read(before), "before");
            EXPECT_EQ(*dst->read(after), "after");
            ASSERT_TRUE(dst->sync());
            ASSERT_TRUE(single->sync());
            single_end = single->logical_length();
            EXPECT_EQ(dst->logical_length(), single_end);
        }
        if (!mode.sealed) EXPECT_EQ(*base::read_file(d.file("dst.bdat")), *base::read_file(d.file("single.bdat")));
        auto rf = *RecordFile::open(d.file("dst.bdat"), key, mode.compress);
        EXPECT_EQ(rf->logical_length(), single_end);
        for (size_t k = 0; k < locs.size(); ++k) ASSERT_EQ(*rf->read(to[k]), bodies[order[k]]) << k;
    }
}

TEST(RecordFile, AReplacingFileTakesTheOldBuffersButNoneOfTheirRecords) {
    // A compaction's copy takes the old file's spare buffer at the swap and its append buffer once
    // the old file is unreachable: the new file must go on exactly as one that took nothing, with
    // none of the old file's bytes in it, however the takes fall between its syncs.
    TempDir d;
    auto old = *RecordFile::open(d.file("old.bdat"), nullptr, false);
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(old->append_document(std::string(200, 'o') + std::to_string(i)));
    ASSERT_TRUE(old->sync());  // its spare keeps the room of those records
    for (int i = 0; i < 4000; ++i) ASSERT_TRUE(old->append_document(std::string(200, 'p') + std::to_string(i)));
    old->retire();

    auto taker = *RecordFile::open(d.file("taker.bdat"), nullptr, false);
    auto plain = *RecordFile::open(d.file("plain.bdat"), nullptr, false);
    std::vector<std::pair<uint64_t, std::string>> written;
    int next = 0;
    auto append = [&](int n) {
        for (int k = 0; k < n; ++k, ++next) {
            const std::string body = "n" + std::to_string(next) + std::string(next % 50, 'x');
            auto at = taker->append_document(body);
            ASSERT_TRUE(at);
            ASSERT_EQ(*at, *plain->append_document(body));
            written.emplace_back(*at, body);
        }
    };
    append(50);
    taker->take_spare_buffer(*old);
    append(50);
    ASSERT_TRUE(taker->sync());
    append(20);
    taker->take_buffered_room(*old);
    append(500);
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_TRUE(taker->sync());
        append(300);
    }
    for (const auto& [at, body] : written) ASSERT_EQ(*taker->read(at), body);
    ASSERT_TRUE(taker->sync());
    ASSERT_TRUE(plain->sync());
    EXPECT_EQ(*base::read_file(d.file("taker.bdat")), *base::read_file(d.file("plain.bdat")));
    // The old file lost only its buffered records, which nothing reads any more.
    EXPECT_EQ(*old->read(pack_location(0, 201)), std::string(200, 'o') + "0");
}

}  // namespace
}  // namespace tavri
