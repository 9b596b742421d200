#include "doc/storage/wal.h"
#include "doc/tests/support/fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "doc/storage/gsn.h"

namespace tavri {
namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/tavri_wal_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& n) const { return path + "/" + n; }
};

std::vector<std::string> g_lines;
void capture(std::string_view line) { g_lines.emplace_back(line); }

DocWalEntry entry(DocWalEntry::Kind k, uint64_t id, std::string payload = {}, uint64_t tx = 0) {
    DocWalEntry e;
    e.kind = k;
    e.doc_id = id;
    e.tx_id = tx;
    e.payload = std::move(payload);
    return e;
}

std::vector<DocWalEntry> replay_logged(const std::string& path) {
    g_lines.clear();
    base::set_log_sink(capture);
    auto w = DocWal::open(path, nullptr);
    auto r = (*w)->replay();
    base::set_log_sink(nullptr);
    return *r;
}

// Runs `write(id, i)` on `threads` threads, `each` writes apiece, for ids 1 to threads × each
// (i counts a thread's writes from 0); returns how many writes failed.
template <typename Fn>
int write_from_threads(int threads, int each, Fn write) {
    std::atomic<int> failures{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                if (!write(static_cast<uint64_t>(t * each + i + 1), i)) failures.fetch_add(1);
        });
    for (auto& t : running) t.join();
    return failures.load();
}

TEST(DocWal, HeaderFramesAndEntryBytes) {
    TempDir d;
    std::string path = d.file("c.wal");
    auto w = *DocWal::open(path, nullptr);
    ASSERT_TRUE(w->append({}, true));
    EXPECT_EQ(*base::file_size(path), 0u);
    ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 9, std::string(100, 'p'), 4)}, true));
    ASSERT_EQ(w->file_len(), 8u + 8 + 117);
    auto bytes = base::read_file(path)->substr(0, w->file_len());
    EXPECT_EQ(bytes.substr(0, 8), std::string("TAWA\x01\x00\x00\x00", 8));
    EXPECT_EQ(bytes[16], 1);
    EXPECT_EQ(bytes[17], 4);   // transaction id, little-endian
    EXPECT_EQ(bytes[25], 9);   // document id
    auto stamped = DocWalEntry::encode(entry(DocWalEntry::Kind::Delete, 3), GsnStamp{5, 6}, nullptr);
    ASSERT_EQ(stamped->size(), 33u);
    EXPECT_EQ(static_cast<uint8_t>((*stamped)[0]), 131);
    EXPECT_EQ(w->write_sequence(), 1u);
    EXPECT_EQ(w->synced_sequence(), 1u);
    auto back = w->replay();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].doc_id, 9u);
    EXPECT_EQ((*back)[0].tx_id, 4u);
    EXPECT_EQ((*back)[0].payload, std::string(100, 'p'));
}

TEST(DocWal, ReplayStopsAtDamageAndKeepsWhatCameBefore) {
    TempDir d;
    std::string path = d.file("c.wal");
    {
        auto w = *DocWal::open(path, nullptr);
        ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 1, "aaaa")}, true));
        ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Update, 2, "bbbb")}, true));
    }
    std::string good = *base::read_file(path);
    const size_t second = 8 + 8 + 21;  // offset of the second frame

    // Torn tail: the second frame's payload cut short.
    ASSERT_TRUE(base::write_file(path, good.substr(0, good.size() - 3)));
    auto torn = replay_logged(path);
    EXPECT_EQ(torn.size(), 1u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("[wal] truncated payload at offset " + std::to_string(second) +
                              " (need 21 bytes, file has 18), stopping replay"),
              std::string::npos)
        << g_lines[0];

    // One flipped payload bit.
    std::string flipped = good;
    flipped[good.size() - 1] ^= 0x01;
    ASSERT_TRUE(base::write_file(path, flipped));
    auto crc = replay_logged(path);
    EXPECT_EQ(crc.size(), 1u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("[wal] CRC mismatch at offset " + std::to_string(second) + ": stored=0x"),
              std::string::npos);
    EXPECT_NE(g_lines[0].find("stopping replay (1 entries recovered)"), std::string::npos);
    EXPECT_EQ(g_lines[0].find("stored=0x") + 9 + 8, g_lines[0].find(" computed=0x"));

    // An unknown operation ends the replay silently; so does an entry of 16 bytes.
    for (auto [op, len] : {std::pair<uint8_t, size_t>{4, 17}, {1, 16}}) {
        std::string e(len, '\0');
        e[0] = static_cast<char>(op);
        ASSERT_TRUE(base::write_file(path, good + DocWal::frame_record(e)));
        auto r = replay_logged(path);
        EXPECT_EQ(r.size(), 2u);
        EXPECT_TRUE(g_lines.empty());
    }

    // A limit reads only the frames that end within it.
    ASSERT_TRUE(base::write_file(path, good));
    auto w = *DocWal::open(path, nullptr);
    EXPECT_EQ(w->replay(second + 10)->size(), 1u);
}

// A crash can cut an append's write at any byte, frame boundaries inside it included: replay
// gives back whole appends only, at every cut, and the log goes on after a cut one.
TEST(DocWal, AnAppendCutAnywhereComesBackWholeOrNotAtAll) {
    TempDir d;
    std::string path = d.file("c.wal");
    const std::vector<size_t> sizes = {1, 3, 1, 4};  // entries per append
    std::vector<size_t> ends;                         // file length after each append
    {
        auto w = *DocWal::open(path, nullptr);
        uint64_t id = 1;
        for (size_t n : sizes) {
            std::vector<DocWalEntry> batch;
            for (size_t i = 0; i < n; ++i, ++id) batch.push_back(entry(DocWalEntry::Kind::Insert, id, "doc" + std::to_string(id)));
            ASSERT_TRUE(w->append(batch, true));
            ends.push_back(w->file_len());
        }
    }
    const std::string good = *base::read_file(path);
    ASSERT_EQ(good.size(), ends.back());  // closed: the records alone
    for (size_t cut = 8; cut <= good.size(); ++cut) {
        size_t expect = 0, appends = 0;
        while (appends < ends.size() && ends[appends] <= cut) expect += sizes[appends++];
        ASSERT_TRUE(base::write_file(path, good.substr(0, cut)));
        auto back = replay_logged(path);
        ASSERT_EQ(back.size(), expect) << "cut at " << cut;
        for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].doc_id, i + 1);
    }
    // Cut inside the second append at a frame boundary: the first append alone comes back.
    ASSERT_TRUE(base::write_file(path, good.substr(0, ends[0] + 8 + 21)));
    auto cut = replay_logged(path);
    ASSERT_EQ(cut.size(), 1u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("ends early (1 of its entries present), dropping it"), std::string::npos) << g_lines[0];
}

// Replay reads the file a piece at a time: entries larger than a piece and entries that straddle
// two come back byte for byte, a cut inside a large frame keeps what came before it, and a
// visitor's error stops the replay with that error.
TEST(DocWal, ReplayInPiecesKeepsLargeAndStraddlingEntriesWhole) {
    TempDir d;
    std::string path = d.file("p.wal");
    const std::vector<size_t> sizes = {3 << 20, 3 << 20, 9 << 20, 100, 5 << 20, 1};
    std::vector<size_t> ends;
    {
        auto w = *DocWal::open(path, nullptr);
        for (size_t i = 0; i < sizes.size(); ++i) {
            ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, i + 1, std::string(sizes[i], char('a' + i)))}, true));
            ends.push_back(w->file_len());
        }
    }
    auto back = replay_logged(path);
    ASSERT_EQ(back.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(back[i].doc_id, i + 1);
        EXPECT_EQ(back[i].payload, std::string(sizes[i], char('a' + i))) << i;
    }

    {
        auto w = *DocWal::open(path, nullptr);
        size_t seen = 0;
        auto stopped = w->replay_each(UINT64_MAX, [&](DocWalEntry&&) -> EngineResult<void> {
            if (++seen == 3) return std::unexpected(EngineError::invalid_query("enough"));
            return {};
        });
        ASSERT_FALSE(stopped);
        EXPECT_EQ(seen, 3u);
    }

    const std::string good = *base::read_file(path);
    ASSERT_TRUE(base::write_file(path, good.substr(0, ends[1] + (5 << 20))));  // inside the 9 MiB frame
    auto cut = replay_logged(path);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[1].payload, std::string(sizes[1], 'b'));
}

// The live file grows in zeroed steps ahead of its records. A kill leaves that space: replay
// stops at it silently with every flushed record, a torn append inside it is dropped, and the
// reopened log appends right after the last whole append, where the next replay finds it.
TEST(DocWal, ZeroedTailAfterAKillKeepsFlushedRecordsAndTakesAppendsAfterThem) {
    TempDir d;
    const std::string path = d.file("c.wal");
    std::string image;  // the file as a kill leaves it: records, then zeros
    uint64_t records = 0;
    {
        auto w = *DocWal::open(path, nullptr);
        for (uint64_t id = 1; id <= 3; ++id)
            ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, id, std::string(200, 'a'))}, true));
        ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Delete, 2)}, true));  // ends in zero bytes
        records = w->file_len();
        image = *base::read_file(path);
        ASSERT_EQ(image.size() % (64 * 1024), 0u);
        ASSERT_GT(image.size(), records);
        EXPECT_EQ(image.find_first_not_of('\0', records), std::string::npos);
        // Growing past the step moves the file end by whole steps; the records stay contiguous.
        ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 9, std::string(100 * 1024, 'b'))}, true));
        EXPECT_EQ(*base::file_size(path) % (64 * 1024), 0u);
        EXPECT_GT(*base::file_size(path), w->file_len());
        EXPECT_EQ(w->replay()->size(), 5u);
    }
    EXPECT_EQ(*base::file_size(path), 8u + 4 * (8 + 17) + 3 * 200 + (8 + 17 + 100 * 1024));  // closed: cut to the records

    const std::string good = image.substr(0, records);
    const std::string torn_frame = DocWal::frame_record(*DocWalEntry::encode(
        entry(DocWalEntry::Kind::Insert, 5, std::string(300, 't')), std::nullopt, nullptr));
    // A whole frame marked as followed by more of its append, the rest of which never came.
    auto more_entry = *DocWalEntry::encode(entry(DocWalEntry::Kind::Insert, 5, std::string(300, 't')), std::nullopt, nullptr);
    more_entry[0] = static_cast<char>(static_cast<uint8_t>(more_entry[0]) | 0x40);
    const std::string more_frame = DocWal::frame_record(more_entry);
    struct Case {
        const char* name;
        std::string after_records;  // written over the zeros, as a kill during an append leaves it
        bool logged;                // a torn frame is reported; the zeroed space is not
    } cases[] = {
        {"zeros only", "", false},
        {"frame header only", torn_frame.substr(0, 8), true},
        {"half a frame", torn_frame.substr(0, torn_frame.size() / 2), true},
        {"a frame whose append did not end", more_frame, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string crashed = image;
        crashed.replace(records, c.after_records.size(), c.after_records);
        ASSERT_TRUE(base::write_file(path, crashed));
        auto back = replay_logged(path);
        ASSERT_EQ(back.size(), 4u);
        EXPECT_EQ(back[3].kind, DocWalEntry::Kind::Delete);
        EXPECT_EQ(back[3].doc_id, 2u);
        EXPECT_EQ(!g_lines.empty(), c.logged);
        {
            base::set_log_sink(capture);
            auto w = *DocWal::open(path, nullptr);
            ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Update, 1, "after")}, true));
            base::set_log_sink(nullptr);
            EXPECT_EQ(base::read_file(path)->substr(0, records), good);
        }
        back = replay_logged(path);
        ASSERT_EQ(back.size(), 5u);
        EXPECT_EQ(back[4].payload, "after");
        EXPECT_TRUE(g_lines.empty());
    }
}

// Waits (with a time-out) until `ready` holds.
template <typename Fn>
bool eventually(Fn ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A busy log gets zeroed space prepared ahead of its records by a background thread. Two writers
// append while it does, so a zeroed piece written over a record would lose an entry; appends
// into the prepared space do not grow the file; a closed log is cut back to its records, and an
// emptied one starts again at its header.
TEST(DocWal, BusyLogGetsSpaceAheadAndKeepsEveryRecord) {
    TempDir d;
    const std::string path = d.file("c.wal");
    constexpr int kThreads = 2, kEach = 900;
    const std::string payload(3000, 'p');
    uint64_t records = 0;
    {
        auto w = *DocWal::open(path, nullptr);
        EXPECT_EQ(write_from_threads(kThreads, kEach, [&](uint64_t id, int i) {
                      return w->append({entry(DocWalEntry::Kind::Insert, id, payload)}, i % 8 == 0).has_value();
                  }),
                  0);
        w->wait_for_space_ahead();
        ASSERT_GE(*base::file_size(path), w->file_len() + (8u << 20))
            << *base::file_size(path) << " bytes for " << w->file_len() << " of records";
        const uint64_t size = *base::file_size(path);
        ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 999999, std::string(64 * 1024, 'q'))}, true));
        EXPECT_EQ(*base::file_size(path), size);
        EXPECT_EQ(w->replay()->size(), size_t{kThreads * kEach + 1});
        records = w->file_len();
    }
    EXPECT_EQ(*base::file_size(path), records);
    auto back = replay_logged(path);
    std::set<uint64_t> ids;
    for (auto& e : back) ids.insert(e.doc_id);
    EXPECT_EQ(back.size(), size_t{kThreads * kEach + 1});
    EXPECT_EQ(ids.size(), back.size());
    EXPECT_TRUE(g_lines.empty());

    auto w = *DocWal::open(path, nullptr);
    ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 1, std::string(2u << 20, 'r'))}, true));
    ASSERT_TRUE(w->truncate());
    ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Delete, 1)}, true));
    EXPECT_EQ(w->file_len(), 8u + 8 + 17);
    EXPECT_EQ(w->replay()->size(), 1u);
}

// Logs closed right after they asked for space ahead: the thread preparing it must be done
// with a log before the log is gone.
TEST(DocWal, ClosingALogWhileItsSpaceIsPreparedIsSafe) {
    TempDir d;
    const std::string big(1100 * 1024, 'b');
    for (int i = 0; i < 12; ++i) {
        const std::string path = d.file("c" + std::to_string(i) + ".wal");
        {
            auto w = *DocWal::open(path, nullptr);
            ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 1, big)}, false));
        }
        EXPECT_EQ(*base::file_size(path), 8u + 8 + 17 + big.size());
    }
}

TEST(DocWal, VersionAndHeaderlessFiles) {
    TempDir d;
    std::string path = d.file("c.wal");
    ASSERT_TRUE(base::write_file(path, std::string("TAWA\x03\x00\x00\x00", 8)));
    auto r = DocWal::open(path, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "io error: unsupported WAL format version 3 at " + path + "; this binary understands versions 1 and 2");

    // A headerless log is read from offset 0 and stays headerless.
    auto frame = DocWal::frame_record(*DocWalEntry::encode(entry(DocWalEntry::Kind::Insert, 7, "x"), std::nullopt, nullptr));
    ASSERT_TRUE(base::write_file(path, frame));
    auto w = *DocWal::open(path, nullptr);
    EXPECT_EQ(w->header_state(), DocWal::HeaderState::Headerless);
    ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Delete, 7)}, false));
    EXPECT_EQ(w->replay()->size(), 2u);
    EXPECT_EQ(base::read_file(path)->substr(0, 4) == "TAWA", false);
}

TEST(DocWal, SealedPayloadsNeedTheirKey) {
    TempDir d;
    std::string path = d.file("c.wal");
    auto key = *crypto::key_from_bytes(std::string(32, 'q'));
    {
        auto w = *DocWal::open(path, key);
        ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 1, "secret")}, true));
    }
    EXPECT_EQ(base::read_file(path)->find("secret"), std::string::npos);
    auto ok = *DocWal::open(path, key);
    EXPECT_EQ((*ok->replay())[0].payload, "secret");
    auto wrong = *DocWal::open(path, *crypto::key_from_bytes(std::string(32, 'w')));
    EXPECT_TRUE(wrong->replay()->empty());
    EXPECT_TRUE(wrong->replay_stopped_on_key());
}

TEST(DocWal, RotationSegmentsAndRemoval) {
    TempDir d;
    std::string path = d.file("orders.wal");
    auto gsn = *GsnAllocator::open(d.file("_gsn"), 100);
    auto w = *DocWal::open(path, nullptr);
    w->attach_sequencer(gsn);
    for (uint64_t i = 1; i <= 6; ++i) ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, i, std::string(40, 'x'))}, false));
    auto segs = DocWal::list_segments(path);
    EXPECT_GE(segs.size(), 2u);
    // Stamps are strictly increasing across segments and the live file.
    uint64_t last = 0;
    std::sort(segs.begin(), segs.end());
    for (auto& [n, p] : segs) {
        auto sw = *DocWal::open(p, nullptr);
        auto entries = *sw->replay();
        for (auto& e : entries) {
            EXPECT_GT(e.gsn, last);
            last = e.gsn;
        }
    }
    ASSERT_TRUE(base::write_file(d.file("orders.wal.x1"), "junk"));
    ASSERT_TRUE(w->remove_rotated_segments());
    segs = DocWal::list_segments(path);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].first, 0u);
    EXPECT_EQ(*base::file_size(segs[0].second), 0u);
    EXPECT_TRUE(base::file_exists(d.file("orders.wal.x1")));
    EXPECT_EQ((*DocWal::open(path, nullptr))->next_segment(), 1u);
}

// Concurrent durable writers share device flushes: a slow device makes them queue up behind one
// flush, and every acknowledged entry is in the file.
TEST(DocWal, ConcurrentDurableAppendsShareFlushes) {
    TempDir d;
    std::string path = d.file("c.wal");
    constexpr int kThreads = 16, kEach = 25;
    {
        auto w = *DocWal::open(path, nullptr);
        w->set_flush_hook(test::slow_flush);
        EXPECT_EQ(write_from_threads(kThreads, kEach, [&](uint64_t id, int) {
                      auto seq = w->append_unsynced({entry(DocWalEntry::Kind::Insert, id, "doc")});
                      return seq && w->sync_to(*seq) && w->synced_sequence() >= *seq;
                  }),
                  0);
        EXPECT_EQ(w->write_sequence(), uint64_t{kThreads * kEach});
        EXPECT_LT(w->flush_count(), uint64_t{kThreads * kEach} / 2);
        // Already covered: no flush of its own.
        uint64_t before = w->flush_count();
        bool led = true;
        ASSERT_TRUE(w->sync_to(w->write_sequence(), &led));
        EXPECT_FALSE(led);
        EXPECT_EQ(w->flush_count(), before);
    }
    auto back = replay_logged(path);
    std::set<uint64_t> ids;
    for (auto& e : back) ids.insert(e.doc_id);
    EXPECT_EQ(back.size(), size_t{kThreads * kEach});
    EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
}

// A failed flush is an error for every writer it covered and for every later one; the entries
// that were never acknowledged are cut from the file, the acknowledged ones stay.
TEST(DocWal, FailedFlushFailsTheLogAndCutsUnacknowledgedEntries) {
    TempDir d;
    std::string path = d.file("c.wal");
    {
        std::atomic<bool> fail_now{false};
        auto w = *DocWal::open(path, nullptr);
        ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 1, "kept")}, true));
        const uint64_t durable_len = w->file_len();
        fail_now = true;
        w->set_flush_hook([&] { return !fail_now.load(); });
        auto a = w->append_unsynced({entry(DocWalEntry::Kind::Insert, 2, "lost")});
        auto b = w->append_unsynced({entry(DocWalEntry::Kind::Update, 1, "lost too")});
        ASSERT_TRUE(a && b);
        g_lines.clear();
        base::set_log_sink(capture);
        auto rb = w->sync_to(*b);
        base::set_log_sink(nullptr);
        ASSERT_FALSE(rb);
        EXPECT_EQ(rb.error().kind(), EngineError::Kind::Io);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_NE(g_lines[0].find("refuses writes until it is reopened"), std::string::npos);
        EXPECT_TRUE(w->failed());
        EXPECT_EQ(w->file_len(), durable_len);
        // The device recovers, but nothing vouches for what the failed flush lost.
        fail_now = false;
        EXPECT_FALSE(w->sync_to(*a));
        EXPECT_FALSE(w->append({entry(DocWalEntry::Kind::Insert, 3, "late")}, true));
        EXPECT_FALSE(w->append_unsynced({entry(DocWalEntry::Kind::Insert, 3, "late")}));
        EXPECT_FALSE(w->sync());
        EXPECT_FALSE(w->truncate());
        EXPECT_FALSE(w->rotate());
        EXPECT_EQ(w->file_len(), durable_len);
    }
    auto back = replay_logged(path);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].payload, "kept");
    // A reopened log is usable again.
    auto w = *DocWal::open(path, nullptr);
    ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 4, "after")}, true));
    EXPECT_EQ(replay_logged(path).size(), 2u);
}

// Writers queued behind a flush that fails: none is left waiting, every one told success has its
// entry in the file, and no entry of a writer told of the failure is.
TEST(DocWal, QueuedWritersOfAFailedFlushAllHearAndOnlyAcknowledgedEntriesStay) {
    TempDir d;
    std::string path = d.file("c.wal");
    constexpr int kThreads = 16, kEach = 20;
    std::vector<std::vector<uint64_t>> acknowledged(kThreads);
    int refused = 0;
    {
        auto w = *DocWal::open(path, nullptr);
        std::atomic<int> flushes{0};
        w->set_flush_hook([&] { return test::slow_flush() && flushes.fetch_add(1) < 6; });
        base::set_log_sink(capture);
        refused = write_from_threads(kThreads, kEach, [&](uint64_t id, int) {
            auto seq = w->append_unsynced({entry(DocWalEntry::Kind::Insert, id, "doc")});
            if (!seq || !w->sync_to(*seq)) return false;
            acknowledged[(id - 1) / kEach].push_back(id);  // each thread has ids of its own
            return true;
        });
        base::set_log_sink(nullptr);
        EXPECT_TRUE(w->failed());
    }
    std::set<uint64_t> expect;
    for (auto& ids : acknowledged) expect.insert(ids.begin(), ids.end());
    EXPECT_GT(refused, 0);
    EXPECT_EQ(expect.size() + static_cast<size_t>(refused), size_t{kThreads * kEach});
    std::set<uint64_t> back;
    for (auto& e : replay_logged(path)) back.insert(e.doc_id);
    EXPECT_EQ(back, expect);
}

// The first entries after a fresh header: a failed flush cuts the header too, and the next
// open sees an empty log.
TEST(DocWal, FailedFirstFlushLeavesAnEmptyLog) {
    TempDir d;
    std::string path = d.file("c.wal");
    {
        auto w = *DocWal::open(path, nullptr);
        w->set_flush_hook([] { return false; });
        base::set_log_sink(capture);
        EXPECT_FALSE(w->append({entry(DocWalEntry::Kind::Insert, 1, "x")}, true));
        base::set_log_sink(nullptr);
    }
    EXPECT_EQ(*base::file_size(path), 0u);
    auto w = *DocWal::open(path, nullptr);
    EXPECT_EQ(w->header_state(), DocWal::HeaderState::Empty);
}

// Rotation flushes the segment it closes: entries appended before it need no further flush.
TEST(DocWal, RotationMakesEarlierEntriesDurable) {
    TempDir d;
    std::string path = d.file("c.wal");
    auto w = *DocWal::open(path, nullptr);
    auto seq = w->append_unsynced({entry(DocWalEntry::Kind::Insert, 1, "x")});
    ASSERT_TRUE(seq);
    ASSERT_TRUE(w->rotate());
    const uint64_t flushes = w->flush_count();
    bool led = true;
    ASSERT_TRUE(w->sync_to(*seq, &led));
    EXPECT_FALSE(led);
    EXPECT_EQ(w->flush_count(), flushes);
    ASSERT_EQ((*DocWal::open(DocWal::segment_path(path, 0), nullptr))->replay()->size(), 1u);
    // A flush failing after the rotation cuts only the new live file.
    auto later = w->append_unsynced({entry(DocWalEntry::Kind::Insert, 2, "y")});
    w->set_flush_hook([] { return false; });
    base::set_log_sink(capture);
    EXPECT_FALSE(w->sync_to(*later));
    base::set_log_sink(nullptr);
    EXPECT_EQ(w->file_len(), 0u);
    EXPECT_EQ((*DocWal::open(DocWal::segment_path(path, 0), nullptr))->replay()->size(), 1u);
}

// A removed segment's file comes back as the live file at the next rotation, its last use's
// frames still in it after a new header. Five rounds of the same sizes of entries, so that the
// new records end exactly where an old frame starts: rounds 2 and 3 reuse files whose old frames
// are version 1, round 4 one whose old frames are version 2 of another epoch. The reused file as a
// crash leaves it, cut anywhere in the new appends with the old bytes after the cut, replays the
// whole new appends before the cut and never an old entry; an open of such an image appends after
// the new records, and a close cuts the old frames away.
TEST(DocWal, ReusedSegmentNeverReplaysItsOldFrames) {
    TempDir d;
    const std::string path = d.file("c.wal"), image_path = d.file("image.wal");
    constexpr uint64_t kPerRound = 400, kChecked = 5;
    auto w = *DocWal::open(path, nullptr);
    int reused = 0;
    for (uint64_t round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string before = *base::read_file(path);  // the new header, then the old frames
        const bool reuse = before.size() > 8;
        EXPECT_EQ(reuse, round >= 2);
        auto id = [&](uint64_t i) { return round * 1000 + i + 1; };
        auto doc = [&](uint64_t i) {
            return std::vector{entry(DocWalEntry::Kind::Insert, id(i), std::string(3000, static_cast<char>('a' + round)))};
        };
        std::vector<size_t> ends;
        for (uint64_t i = 0; i < kChecked; ++i) {
            ASSERT_TRUE(w->append(doc(i), true));
            ends.push_back(w->file_len());
        }
        if (reuse) {
            ++reused;
            EXPECT_EQ(before.substr(0, 4), "TAWA");
            EXPECT_EQ(before[4], 2);
            const std::string after = *base::read_file(path);
            ASSERT_EQ(after.size(), before.size());  // written in place
            // An old frame follows the new records at the same offset as a new one would.
            ASSERT_GT(before.size(), ends.back() + 3 * 3025);
            std::set<size_t> cuts = {8, 9, 16};
            for (size_t c = 8; c <= ends.back(); c += 97) cuts.insert(c);
            for (size_t e : ends) cuts.insert({e - 1, e, e + 1, e + 8});
            for (size_t cut : cuts) {
                size_t expect = 0;
                while (expect < ends.size() && ends[expect] <= cut) ++expect;
                std::string image = after.substr(0, cut) + before.substr(cut, ends.back() + 3 * 3025 - cut);
                ASSERT_TRUE(base::write_file(image_path, image));
                auto back = replay_logged(image_path);
                ASSERT_EQ(back.size(), expect) << "cut at " << cut;
                for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].doc_id, id(i));
            }
            {
                ASSERT_TRUE(base::write_file(image_path, after.substr(0, ends[2]) + before.substr(ends[2], 3 * 3025)));
                auto img = *DocWal::open(image_path, nullptr);
                ASSERT_TRUE(img->append({entry(DocWalEntry::Kind::Delete, 7)}, true));
            }
            auto back = replay_logged(image_path);
            ASSERT_EQ(back.size(), 4u);
            EXPECT_EQ(back[3].kind, DocWalEntry::Kind::Delete);
            EXPECT_EQ(*base::file_size(image_path), ends[2] + 8 + 17);
        }
        for (uint64_t i = kChecked; i < kPerRound; ++i)
            ASSERT_TRUE(w->append(doc(i), false));
        ASSERT_TRUE(w->sync());
        // (A second open of the live file would remove the spare.) The records end at the zeros
        // the reused file grew by, which end a replay silently as in a fresh file.
        g_lines.clear();
        base::set_log_sink(capture);
        auto live = *w->replay();
        base::set_log_sink(nullptr);
        EXPECT_TRUE(g_lines.empty()) << g_lines.front();
        ASSERT_EQ(live.size(), kPerRound);
        EXPECT_EQ(live.front().doc_id, id(0));
        EXPECT_EQ(live.back().doc_id, id(kPerRound - 1));
        ASSERT_TRUE(w->rotate());
        ASSERT_TRUE(w->remove_rotated_segments());
        w->wait_for_space_ahead();
        EXPECT_TRUE(w->spare_ready());
        EXPECT_TRUE(base::file_exists(DocWal::spare_path(path)));
    }
    EXPECT_EQ(reused, 3);
    // A closed log is cut to its records and leaves no spare; an open removes one a crash left.
    ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Delete, 1)}, true));
    const uint64_t records = w->file_len();
    w.reset();
    EXPECT_EQ(*base::file_size(path), records);
    EXPECT_FALSE(base::file_exists(DocWal::spare_path(path)));
    ASSERT_TRUE(base::write_file(DocWal::spare_path(path), "TAWA"));
    auto back = replay_logged(path);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_FALSE(base::file_exists(DocWal::spare_path(path)));
}

// A reused file's frames check against its epoch; once the log is emptied (the truncate after an
// open's replay) or rotated onto a fresh file (no spare ready), its next header is version 1 and
// the frames after it must check from seed 0, or a crash loses every write since.
TEST(DocWal, AnEmptiedReusedLogWritesFramesItsNewHeaderChecks) {
    for (const bool rotate : {false, true}) {
        SCOPED_TRACE(rotate ? "rotated onto a fresh file" : "truncated");
        TempDir d;
        const std::string path = d.file("c.wal");
        auto w = *DocWal::open(path, nullptr);
        const std::string body(3000, 'x');
        for (int round = 0; round < 2; ++round) {
            for (uint64_t i = 0; i < 40; ++i)
                ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, i + 1, body)}, true));
            ASSERT_TRUE(w->rotate());
            ASSERT_TRUE(w->remove_rotated_segments());
            w->wait_for_space_ahead();
        }
        ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 77, body)}, true));
        ASSERT_EQ((*base::read_file(path))[4], 2);  // the live file is a reused one
        if (rotate) {
            ASSERT_TRUE(w->rotate());  // onto the spare made by the last removal, if ready...
            ASSERT_TRUE(w->rotate());  // ...and then surely onto a fresh file
            ASSERT_TRUE(w->remove_rotated_segments());
        } else {
            ASSERT_TRUE(w->truncate());
        }
        ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 88, "y")}, true));
        ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Delete, 89)}, true));
        w.reset();
        auto back = replay_logged(path);
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[0].doc_id, 88u);
        EXPECT_EQ(back[1].kind, DocWalEntry::Kind::Delete);
    }
}

}  // namespace
}  // namespace tavri
