/*
 * Writes snapshot files with SnapshotWriter and checks what read_snapshot_file, parse_snapshot and
 * SnapshotReceiver make of them when they are whole, damaged or delivered in chunks. A file is a
 * header line with magic, version and meta, then one line per record, then a trailer line with the
 * byte count and CRC-32 of everything before it. The fixture gives each test its own directory,
 * and its write() supplies the good file as well as the raw bytes that tests cut, alter or send
 * on.
 */
#include "server/src/raft/snapshot_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "base/crc32.h"
#include "base/file.h"

namespace {

using namespace raft;

// Everything but the index and the id is fixed, so two calls with the same arguments compare equal
// and a test can rebuild the meta it expects.
RaftSnapshotMeta meta_at(uint64_t index, const std::string& id) {
    RaftSnapshotMeta m;
    m.last_log_id = RaftLogId{{3, 1}, index};
    m.last_membership.log_id = RaftLogId{{1, 1}, 0};
    m.last_membership.membership.configs = {{1, 2, 3}};
    m.last_membership.membership.nodes = {{1, {"127.0.0.1:1"}}, {2, {"127.0.0.1:2"}}, {3, {"127.0.0.1:3"}}};
    m.snapshot_id = id;
    return m;
}

class SnapshotFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the XXXXXX, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/raft_snapfile_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const char* name) const { return dir_ + "/" + name; }

    // A finished snapshot file at `name` holding `records`; its bytes.
    std::string write(const char* name, const RaftSnapshotMeta& meta, const std::vector<std::string>& records) {
        auto w = SnapshotWriter::create(path(name), meta);
        // The streamed error() is evaluated only when the check fails, so it is not read from a
        // result that holds a value.
        EXPECT_TRUE(w.has_value()) << w.error();
        for (const auto& r : records) EXPECT_TRUE(w->add(r).has_value());
        auto size = w->finish();
        EXPECT_TRUE(size.has_value()) << size.error();
        auto bytes = base::read_file(path(name));
        // finish() reports the size of the whole file, header and trailer included.
        EXPECT_EQ(bytes->size(), *size);
        return *bytes;
    }

    static std::vector<std::string> records_of(const SnapshotFile& f) {
        std::vector<std::string> out;
        auto r = f.for_each_record([&](std::string_view line) -> std::expected<void, std::string> {
            out.emplace_back(line);
            return {};
        });
        EXPECT_TRUE(r.has_value());
        return out;
    }

    std::string dir_;
};

TEST_F(SnapshotFileTest, WrittenFileReadsBackWithItsMetaAndRecords) {
    std::vector<std::string> records = {R"({"database":"tavri"})", R"({"doc":{"_id":1,"a":"x"}})", "{}"};
    write("snap", meta_at(41, "41-1"), records);
    auto f = read_snapshot_file(path("snap"));
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->meta, meta_at(41, "41-1"));
    EXPECT_EQ(records_of(*f), records);
    EXPECT_FALSE(base::file_exists(path("snap.tmp")));

    // No record at all is a valid (empty) state.
    write("empty", meta_at(0, "0-1"), {});
    auto e = read_snapshot_file(path("empty"));
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_TRUE(records_of(*e).empty());

    auto w = SnapshotWriter::create(path("x"), meta_at(1, "1-1"));
    ASSERT_TRUE(w.has_value());
    // The line break is a raw byte inside the JSON. Records are told apart by line ends, so this
    // one would read back as two.
    EXPECT_FALSE(w->add("{\"a\":\n1}").has_value()) << "a record is one line";
}

TEST_F(SnapshotFileTest, AbandonedWriteLeavesThePreviousSnapshot) {
    std::string before = write("snap", meta_at(10, "10-1"), {R"({"doc":1})"});
    {
        // The inner scope ends the writer's life before the checks below: dropping it has to
        // remove snap.tmp, and only finish() may replace snap.
        auto w = SnapshotWriter::create(path("snap"), meta_at(20, "20-1"));
        ASSERT_TRUE(w.has_value());
        ASSERT_TRUE(w->add(R"({"doc":2})"));
        // dropped without finish(): a crash or an error half-way
    }
    EXPECT_EQ(*base::read_file(path("snap")), before);
    EXPECT_FALSE(base::file_exists(path("snap.tmp")));
    EXPECT_EQ(read_snapshot_file(path("snap"))->meta.snapshot_id, "10-1");
}

TEST_F(SnapshotFileTest, DamagedFilesAreRefused) {
    std::string good = write("snap", meta_at(5, "5-1"), {R"({"doc":{"_id":1}})", R"({"doc":{"_id":2}})"});
    size_t body = good.find('\n') + 1;
    // Rebuilds the trailer over new content, so that only the header is wrong.
    auto resealed = [](std::string content) {
        // The content must end in its own line break so that the trailer starts a new line; the
        // byte count and the checksum cover that break too.
        return content + R"({"end":{"bytes":)" + std::to_string(content.size()) + R"(,"crc32":)" +
               std::to_string(base::crc32(content)) + "}}\n";
    };
    // Drops the trailer line. Starting the search at size - 2 skips the file's last line break: in
    // "H\nR\nT\n" it finds the one at 3, and the first 4 bytes, "H\nR\n", remain.
    std::string trailer_start = good.substr(0, good.rfind('\n', good.size() - 2) + 1);
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    std::string flipped = good;
    // Byte 3 of a record starting {"doc" is the o, which becomes n. The length stays the same, so
    // only the checksum can tell.
    flipped[body + 3] ^= 1;
    std::string header = trailer_start.substr(0, body);
    // The lost record leaves the old trailer in place, whose byte count is now larger than the
    // content; "cut short" is expected although the checksum would differ as well. The resealed
    // cases carry a matching trailer, so the refusal has to come from the header.
    const Case cases[] = {
        {"empty", "", "no trailer"},
        {"cut inside the trailer", good.substr(0, good.size() - 5), "no trailer"},
        {"cut before the trailer", trailer_start, "no trailer"},
        {"a body byte changed", flipped, "checksum"},
        {"a record lost", header + good.substr(good.find('\n', body) + 1), "cut short"},
        {"another format", resealed(R"({"magic":"other","version":1,"meta":{}})" "\n"), "not a snapshot file"},
        {"a later version", resealed(std::string(R"({"magic":")") + kSnapshotMagic + R"(","version":2,"meta":{}})" "\n"),
         "version 2"},
        {"no meta", resealed(std::string(R"({"magic":")") + kSnapshotMagic + R"(","version":1})" "\n"), "no meta"},
    };
    for (const auto& c : cases) {
        auto f = parse_snapshot(c.bytes);
        ASSERT_FALSE(f.has_value()) << c.what;
        EXPECT_NE(f.error().find(c.error), std::string::npos) << c.what << ": " << f.error();
    }
    EXPECT_TRUE(parse_snapshot(good).has_value());
}

TEST_F(SnapshotFileTest, ReceiverCollectsChunksInOrderAndTakesARepeatedChunk) {
    RaftSnapshotMeta meta = meta_at(7, "7-1");
    std::string file = write("source", meta, {R"({"doc":{"_id":1,"pad":"aaaaaaaaaaaaaaaa"}})", R"({"doc":2})"});
    // Splits the file into the chunks [0,40), [40,90) and [90,end); the size check makes sure the
    // last one is not empty.
    const size_t a = 40, b = 90;
    ASSERT_GT(file.size(), b);
    SnapshotReceiver rx(path("recv"));
    using Step = SnapshotReceiver::Step;
    EXPECT_EQ(rx.accept(meta, 0, file.substr(0, a), false), Step::More);
    // Answer lost: the same chunk again changes nothing.
    EXPECT_EQ(rx.accept(meta, 0, file.substr(0, a), false), Step::More);
    EXPECT_EQ(rx.accept(meta, a, file.substr(a, b - a), false), Step::More);
    EXPECT_EQ(rx.accept(meta, a, file.substr(a, b - a), false), Step::More);
    // A gap, a chunk from before, and a chunk of another snapshot are refused.
    EXPECT_FALSE(rx.accept(meta, b + 1, file.substr(b + 1), true).has_value());
    // Offset 1 is neither the next one expected (90) nor the start of the chunk taken last (40),
    // so it does not count as a repeat.
    EXPECT_FALSE(rx.accept(meta, 1, file.substr(1, 5), false).has_value());
    // The offset is the right one here, so only the differing meta can cause the refusal.
    auto other = rx.accept(meta_at(8, "8-1"), b, file.substr(b), true);
    ASSERT_FALSE(other.has_value());
    EXPECT_NE(other.error().find("does not belong"), std::string::npos) << other.error();
    EXPECT_FALSE(rx.complete());

    // Accepting offset 90 now also shows that the three refusals above left the collected bytes as
    // they were.
    EXPECT_EQ(rx.accept(meta, b, file.substr(b), true), Step::Complete);
    EXPECT_EQ(rx.complete(), meta);
    EXPECT_EQ(rx.accept(meta, b, file.substr(b), true), Step::Complete) << "the last chunk again";
    EXPECT_EQ(*base::read_file(path("recv")), file);

    ASSERT_TRUE(rx.install_as(path("snap")).has_value());
    EXPECT_FALSE(base::file_exists(path("recv")));
    EXPECT_EQ(read_snapshot_file(path("snap"))->meta, meta);
    // Installing moves the received file to its new name and clears the receiver, so a second
    // install has nothing to work on.
    EXPECT_FALSE(rx.complete());
    EXPECT_FALSE(rx.install_as(path("snap")).has_value()) << "nothing left to install";
}

TEST_F(SnapshotFileTest, ReceiverDropsAFileThatDoesNotCheckAndStartsAgainAtOffsetZero) {
    RaftSnapshotMeta meta = meta_at(7, "7-1");
    std::string file = write("source", meta, {R"({"doc":1})"});
    std::string bad = file;
    bad[bad.find("doc")] = 'D';
    SnapshotReceiver rx(path("recv"));
    // Offset 0 together with the last-chunk flag delivers the file in one call, so it is checked
    // at once.
    auto r = rx.accept(meta, 0, bad, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("checksum"), std::string::npos) << r.error();
    EXPECT_FALSE(base::file_exists(path("recv")));
    EXPECT_FALSE(rx.accept(meta, 5, file.substr(5), true).has_value()) << "nothing is being collected";

    // Whole file under another snapshot's name: its header names its own meta.
    EXPECT_FALSE(rx.accept(meta_at(9, "9-1"), 0, file, true).has_value());

    // A new transfer (offset 0) replaces a half-collected one.
    RaftSnapshotMeta newer = meta_at(12, "12-1");
    std::string next = write("next", newer, {R"({"doc":3})"});
    EXPECT_EQ(rx.accept(meta, 0, file.substr(0, 10), false), SnapshotReceiver::Step::More);
    EXPECT_EQ(rx.accept(newer, 0, next, true), SnapshotReceiver::Step::Complete);
    // Had the ten bytes of the older transfer been kept, they would stand in front of the new file
    // here.
    EXPECT_EQ(*base::read_file(path("recv")), next);
}

}  // namespace
