/*
 * Checks the snapshot file from both ends: files made by SnapshotWriter are opened and searched,
 * and bytes put together by hand are given to the same readers. A file is an eight-byte header
 * followed by records in ascending id order, each with its id, payload length, checksum and
 * encoded cells. SnapshotFile::open reports damage up front and then serves lookups by offset,
 * while load_snapshot_rows returns the rows as a list and differs on some damaged files. The last
 * test makes single file operations fail and looks at what is left on disk.
 */
#include "sql/src/storage.h"

#include <gtest/gtest.h>

#include "base/crc32.h"
#include "sql/src/file_ops.h"
#include "temp_dir.h"

namespace sql {
namespace {

using Snapshots = testing_support::TempDirTest;

Row row_of(int64_t i) { return Row{Value::integer(i), Value::text("r" + std::to_string(i))}; }

// The assertions end this helper but not the test that called it, so callers check for themselves
// that the snapshot opens.
void write_rows(const std::string& dir, const std::string& table, const std::vector<uint64_t>& ids) {
    auto w = SnapshotWriter::create(dir, table);
    ASSERT_TRUE(w);
    for (uint64_t id : ids) ASSERT_TRUE(w->write_row(id, row_of(static_cast<int64_t>(id))));
    ASSERT_TRUE(w->finish());
}

// Builds a record of 16 leading bytes (8 for the id, 4 for the length, 4 for the checksum) and
// then the payload. The checksum covers the payload alone.
std::string record(uint64_t id, std::string_view payload) {
    std::string r;
    fileio::put_u64(r, id);
    fileio::put_u32(r, static_cast<uint32_t>(payload.size()));
    fileio::put_u32(r, base::crc32(payload));
    return r + std::string(payload);
}

// Four magic bytes, a two-byte version and two bytes of padding, eight in all. The parameters let
// a test set a wrong version or a padding other than zero.
std::string header(uint16_t version = 1, uint16_t pad = 0) {
    std::string h = "TASR";
    fileio::put_u16(h, version);
    fileio::put_u16(h, pad);
    return h;
}

// Gives a text in both cases, so that the table of damaged files can compare a success and a
// failure in the same way.
std::string open_error(const std::string& dir) {
    auto s = SnapshotFile::open(dir, "t", 2);
    return s ? std::string("(opened)") : s.error().message();
}

TEST_F(Snapshots, EmptyTableAndMissingFile) {
    // A table without a file is not an error: the result is good and the snapshot inside it is
    // empty.
    auto none = SnapshotFile::open(dir_, "t", 2);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    write_rows(dir_, "t", {});
    // With no rows the file is the bare eight-byte header.
    EXPECT_EQ(read("t.rdat"), header());
    auto s = SnapshotFile::open(dir_, "t", 2);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->record_count(), 0u);
    EXPECT_FALSE((*s)->seek_row(1));
    // The temporary file must be gone once finish has succeeded.
    EXPECT_FALSE(base::file_exists(dir_ + "/t.rdat.tmp"));
}

TEST_F(Snapshots, SeekIndexFindsEveryRowAndNoOther) {
    std::vector<uint64_t> ids;
    // The ids are 10, 12 and so on up to 208, which leaves a gap after each for the lookups of
    // absent ids.
    for (uint64_t i = 0; i < 100; ++i) ids.push_back(10 + 2 * i);
    write_rows(dir_, "t", ids);
    auto s = SnapshotFile::open(dir_, "t", 2);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->record_count(), 100u);
    for (uint64_t id : ids) {
        auto off = (*s)->seek_row(id);
        ASSERT_TRUE(off) << id;
        Row row;
        ASSERT_TRUE(storage::decode_snapshot_row(**s, *off, row));
        EXPECT_EQ(row[0].as_int(), static_cast<int64_t>(id));
    }
    // One id before the first, one in a gap, one just past the last and one far beyond it: an
    // index that settled for the nearest row would fail here.
    for (uint64_t absent : {uint64_t{9}, uint64_t{11}, uint64_t{209}, uint64_t{1000}}) EXPECT_FALSE((*s)->seek_row(absent));
    auto rows = storage::load_snapshot_rows(dir_, "t", 2);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 100u);
    EXPECT_EQ(rows->back().first, 208u);
}

TEST_F(Snapshots, DamageIsReported) {
    std::string payload = types::encoded_cells(row_of(5));
    // The cut files stop at chosen places. Four stray bytes, or a second record cut to 10, end
    // inside the 16-byte record header, while 20 bytes keep that header and four bytes of payload.
    // A null mapped text means that open succeeds: a repeated id 5 is refused by open and accepted
    // by the streamed load, and padding of 0xBEEF is ignored by both.
    struct Case {
        std::string file;
        const char* mapped;
        const char* streamed;  // nullptr: loads
    } cases[] = {
        {"", "corrupt storage: bad .rdat magic for t", "io error: failed to fill whole buffer"},
        {"TASX" + header().substr(4), "corrupt storage: bad .rdat magic for t", "corrupt storage: bad .rdat magic for t"},
        {header(2), "corrupt storage: unknown .rdat version 2 for t", "corrupt storage: unknown .rdat version 2 for t"},
        {header() + "abcd", "corrupt storage: truncated record header in t snapshot",
         "corrupt storage: truncated record header in t snapshot"},
        {header() + record(5, payload).substr(0, 20), "corrupt storage: truncated payload in t snapshot",
         "io error: failed to fill whole buffer"},
        {header() + record(5, payload) + record(7, payload).substr(0, 10),
         "corrupt storage: truncated record header in t snapshot",
         "corrupt storage: truncated record header in t snapshot"},
        {header() + record(5, payload) + record(5, payload),
         "corrupt storage: t snapshot is not in ascending row_id order (row 5 follows 5)", nullptr},
        {header(1, 0xBEEF) + record(5, payload), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        write("t.rdat", c.file);
        EXPECT_EQ(open_error(dir_), c.mapped ? c.mapped : "(opened)") << c.mapped;
        auto rows = storage::load_snapshot_rows(dir_, "t", 2);
        if (c.streamed) {
            ASSERT_FALSE(rows) << c.streamed;
            EXPECT_EQ(rows.error().message(), c.streamed);
        } else {
            EXPECT_TRUE(rows) << rows.error().message();
        }
    }
    std::string flipped = header() + record(5, payload);
    // One changed bit in the last payload byte leaves the lengths right, so the checksum is what
    // catches it.
    flipped.back() ^= 1;
    write("t.rdat", flipped);
    EXPECT_EQ(open_error(dir_), "corrupt storage: crc mismatch in t snapshot (row 5)");
    // A 4 GiB length field allocates nothing and is refused.
    std::string huge = header();
    fileio::put_u64(huge, 1);
    // The record claims UINT32_MAX bytes and ends right after its checksum field. The error is the
    // truncation and not a checksum mismatch, so the length is tested against the file first.
    fileio::put_u32(huge, UINT32_MAX);
    fileio::put_u32(huge, 0);
    write("t.rdat", huge);
    EXPECT_EQ(open_error(dir_), "corrupt storage: truncated payload in t snapshot");
    EXPECT_FALSE(storage::load_snapshot_rows(dir_, "t", 2));
}

TEST_F(Snapshots, WrongColumnCountFailsOnDecode) {
    write_rows(dir_, "t", {3});
    // The file has two columns and is opened as three. Opening succeeds because the record itself
    // is intact; the mismatch shows when decoding looks for a third cell after the payload has
    // ended.
    auto s = SnapshotFile::open(dir_, "t", 3);
    ASSERT_TRUE(s && *s);
    Row row;
    auto r = storage::decode_snapshot_row(**s, SnapshotFile::kFirstRecord, row);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "corrupt storage: snapshot row 3 failed to decode: corrupt storage: truncated cell tag");
    // A mask shorter than the row leaves the remaining columns out, so column 1 reads as NULL
    // although the file holds r3.
    std::vector<bool> mask = {true};
    auto s2 = SnapshotFile::open(dir_, "t", 2);
    ASSERT_TRUE(storage::decode_snapshot_row_projected(**s2, SnapshotFile::kFirstRecord, mask, row));
    EXPECT_EQ(row[0].as_int(), 3);
    EXPECT_TRUE(row[1].is_null());
}

TEST_F(Snapshots, FailedWriteNeverTakesTheFinalName) {
    for (fileio::FileOp op : {fileio::FileOp::Write, fileio::FileOp::Flush, fileio::FileOp::Rename}) {
        // The hook answers false for the one operation under test and lets the others through.
        fileio::set_fault_hook([op](fileio::FileOp o, const std::string&) { return o != op; });
        auto w = SnapshotWriter::create(dir_, "t");
        bool failed = !w;
        // Which call reports the failure depends on the operation, so the first one to fail
        // counts, and finish is not tried after a failed write.
        if (w) failed = !w->write_row(1, row_of(1)) || !w->finish();
        // Cleared before the checks, so that the next round and later tests start with working
        // file operations.
        fileio::set_fault_hook(nullptr);
        EXPECT_TRUE(failed);
        EXPECT_FALSE(base::file_exists(dir_ + "/t.rdat"));
    }
}

}  // namespace
}  // namespace sql
