/*
 * Checks the write-ahead log at the level of its bytes as well as its calls. Tests append entries
 * or write crafted files, reopen the log and compare what replay returns. They cover the layout,
 * damaged tails, headerless and unknown-version files, encrypted payloads, and the stamps and
 * removal of rotated segments.
 */
#include "src/wal.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "src/gsn.h"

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

// The sink is a plain function and carries no state, so captured lines go to this global.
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

// Opens and replays the log at path while capturing what is logged. Clearing g_lines first and
// resetting the sink afterwards leaves the lines of this one run. The results are dereferenced
// unchecked, so the path must hold a log that opens.
std::vector<DocWalEntry> replay_logged(const std::string& path) {
    g_lines.clear();
    base::set_log_sink(capture);
    auto w = DocWal::open(path, nullptr);
    auto r = (*w)->replay();
    base::set_log_sink(nullptr);
    return *r;
}

TEST(DocWal, HeaderFramesAndEntryBytes) {
    TempDir d;
    std::string path = d.file("c.wal");
    auto w = *DocWal::open(path, nullptr);
    ASSERT_TRUE(w->append({}, true));
    // Appending no entries writes nothing, not even the file header.
    EXPECT_EQ(*base::file_size(path), 0u);
    ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 9, std::string(100, 'p'), 4)}, true));
    auto bytes = *base::read_file(path);
    // The file header and the frame header take 8 bytes each. The entry is 1 operation byte, 8 for
    // the transaction id, 8 for the document id and 100 of payload, which makes 117.
    ASSERT_EQ(bytes.size(), 8u + 8 + 117);
    EXPECT_EQ(bytes.substr(0, 8), std::string("TAWA\x01\x00\x00\x00", 8));
    // Offset 16 is the first entry byte, the operation, right after the two headers.
    EXPECT_EQ(bytes[16], 1);
    EXPECT_EQ(bytes[17], 4);   // transaction id, little-endian
    EXPECT_EQ(bytes[25], 9);   // document id
    auto stamped = DocWalEntry::encode(entry(DocWalEntry::Kind::Delete, 3), GsnStamp{5, 6}, nullptr);
    // 17 fixed bytes plus 16 for the stamp, with no payload.
    ASSERT_EQ(stamped->size(), 33u);
    // 131 is 3 + 128: the high bit of the operation byte marks a stamped entry.
    EXPECT_EQ(static_cast<uint8_t>((*stamped)[0]), 131);
    // The empty append did not advance the sequence. The second append asked for a sync, so both
    // counters stand at 1.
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
        ASSERT_TRUE(w->append({entry(DocWalEntry::Kind::Insert, 1, "aaaa"), entry(DocWalEntry::Kind::Update, 2, "bbbb")},
                              true));
    }
    std::string good = *base::read_file(path);
    // The file header is 8 bytes, and the first frame is 8 bytes of frame header plus 17 + 4 bytes
    // of entry, so the second frame starts at 37.
    const size_t second = 8 + 8 + 21;  // offset of the second frame

    // Torn tail: the second frame's payload cut short.
    ASSERT_TRUE(base::write_file(path, good.substr(0, good.size() - 3)));
    // Three bytes are gone from the 21-byte entry, which leaves the 18 the message reports. The
    // first frame is intact and must survive.
    auto torn = replay_logged(path);
    EXPECT_EQ(torn.size(), 1u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("[wal] truncated payload at offset " + std::to_string(second) +
                              " (need 21 bytes, file has 18), stopping replay"),
              std::string::npos)
        << g_lines[0];

    // One flipped payload bit.
    std::string flipped = good;
    // The length is still right after this change, so only the checksum can reveal it.
    flipped[good.size() - 1] ^= 0x01;
    ASSERT_TRUE(base::write_file(path, flipped));
    auto crc = replay_logged(path);
    EXPECT_EQ(crc.size(), 1u);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("[wal] CRC mismatch at offset " + std::to_string(second) + ": stored=0x"),
              std::string::npos);
    EXPECT_NE(g_lines[0].find("stopping replay (1 entries recovered)"), std::string::npos);
    // "stored=0x" has 9 characters and 8 hex digits must follow it, so the checksum is printed at
    // full width.
    EXPECT_EQ(g_lines[0].find("stored=0x") + 9 + 8, g_lines[0].find(" computed=0x"));

    // An unknown operation ends the replay silently; so does an entry of 16 bytes.
    for (auto [op, len] : {std::pair<uint8_t, size_t>{4, 17}, {1, 16}}) {
        // frame_record wraps the bad entry in a well-formed frame, so the entry itself is what
        // stops replay. Operation 4 is unknown, and 16 bytes is one short of the 17 fixed ones.
        // Both earlier entries are still returned.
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
    // The limit is 47, while the second frame runs from 37 to 66, so it is left out.
    EXPECT_EQ(w->replay(second + 10)->size(), 1u);
}

TEST(DocWal, VersionAndHeaderlessFiles) {
    TempDir d;
    std::string path = d.file("c.wal");
    // The byte after the four-letter magic is the version, here 2 instead of 1.
    ASSERT_TRUE(base::write_file(path, std::string("TAWA\x02\x00\x00\x00", 8)));
    auto r = DocWal::open(path, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "io error: unsupported WAL format version 2 at " + path + "; this binary understands version 1");

    // A headerless log is read from offset 0 and stays headerless.
    auto frame = DocWal::frame_record(*DocWalEntry::encode(entry(DocWalEntry::Kind::Insert, 7, "x"), std::nullopt, nullptr));
    ASSERT_TRUE(base::write_file(path, frame));
    auto w = *DocWal::open(path, nullptr);
    EXPECT_EQ(w->header_state(), DocWal::HeaderState::Headerless);
    // A header added now would land behind existing frames, so the append has to keep the layout
    // it found. Both entries then replay.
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
    // The payload must not be readable in the raw file.
    EXPECT_EQ(base::read_file(path)->find("secret"), std::string::npos);
    auto ok = *DocWal::open(path, key);
    EXPECT_EQ((*ok->replay())[0].payload, "secret");
    auto wrong = *DocWal::open(path, *crypto::key_from_bytes(std::string(32, 'w')));
    // With another key replay succeeds but returns no entries, and the flag tells this case from
    // an empty log.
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
    // Sorting the pairs orders them by segment number, so stamps are compared in the order they
    // were written.
    std::sort(segs.begin(), segs.end());
    for (auto& [n, p] : segs) {
        auto sw = *DocWal::open(p, nullptr);
        auto entries = *sw->replay();
        for (auto& e : entries) {
            EXPECT_GT(e.gsn, last);
            last = e.gsn;
        }
    }
    // This name shares the log's prefix, but x1 is not a segment number, so listing and removal
    // must both pass it over.
    ASSERT_TRUE(base::write_file(d.file("orders.wal.x1"), "junk"));
    ASSERT_TRUE(w->remove_rotated_segments());
    segs = DocWal::list_segments(path);
    // Removal leaves one empty segment numbered 0, and a log opened afterwards continues with
    // number 1.
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].first, 0u);
    EXPECT_EQ(*base::file_size(segs[0].second), 0u);
    EXPECT_TRUE(base::file_exists(d.file("orders.wal.x1")));
    EXPECT_EQ((*DocWal::open(path, nullptr))->next_segment(), 1u);
}

}  // namespace
}  // namespace tavri
