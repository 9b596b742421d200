/*
 * Checks the .rdat snapshot format from both sides: rows written by SnapshotWriter are read back
 * through SnapshotFile or load_snapshot_rows, and hand-built bytes check how damage is reported. A
 * file is an 8-byte header followed by records in ascending row id, each with a 16-byte prefix and
 * a payload of encoded cells. SnapshotFile checks the records when it opens, then seek_row turns
 * an id into an offset that the decode functions take. Later tests grow a file in place, where a
 * recorded length decides how much of it belongs to a snapshot. The tests share one table name,
 * "t", inside the fixture's temporary directory.
 */
#include "sql/src/storage/snapshot_file.h"
#include "sql/src/storage/cells.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "base/crc32.h"
#include "sql/src/storage/file_ops.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using Snapshots = testing_support::TempDirTest;

// Two cells, which is why most tests open the table with a column count of 2; the first cell
// repeats the row id, so a seek that lands on the wrong record is caught after decoding.
Row row_of(int64_t i) { return Row{Value::integer(i), Value::text("r" + std::to_string(i))}; }

// The ids must be passed in ascending order, because opening the file refuses records that are
// not. An ASSERT failing here leaves only this helper, and the calling test carries on.
void write_rows(const std::string& dir, const std::string& table, const std::vector<uint64_t>& ids) {
    auto w = SnapshotWriter::create(dir, table);
    ASSERT_TRUE(w);
    for (uint64_t id : ids) ASSERT_TRUE(w->write_row(id, row_of(static_cast<int64_t>(id))));
    ASSERT_TRUE(w->finish());
}

// Builds one record by hand: an 8-byte id, a 4-byte payload length, a 4-byte checksum, then the
// payload. The checksum covers the payload alone, not the id or the length.
std::string record(uint64_t id, std::string_view payload) {
    std::string r;
    fileio::put_u64(r, id);
    fileio::put_u32(r, static_cast<uint32_t>(payload.size()));
    fileio::put_u32(r, base::crc32(payload));
    return r + std::string(payload);
}

// The header is 4 bytes of magic, a 2-byte version and 2 bytes of padding; the parameters let the
// damage cases vary the last two.
std::string header(uint16_t version = 1, uint16_t pad = 0) {
    std::string h = "TASR";
    fileio::put_u16(h, version);
    fileio::put_u16(h, pad);
    return h;
}

// A missing file also yields "(opened)", since open succeeds with an empty pointer in that case.
// Callers therefore write the file first.
std::string open_error(const std::string& dir) {
    auto s = SnapshotFile::open(dir, "t", 2);
    return s ? std::string("(opened)") : s.error().message();
}

TEST_F(Snapshots, EmptyTableAndMissingFile) {
    // Absence is not an error: the result is a success whose pointer is empty, so callers have to
    // check both the result and the pointer.
    auto none = SnapshotFile::open(dir_, "t", 2);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    write_rows(dir_, "t", {});
    // An empty table still gets a file holding just the header, which keeps it distinguishable
    // from a table with no snapshot.
    EXPECT_EQ(read("t.rdat"), header());
    auto s = SnapshotFile::open(dir_, "t", 2);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->record_count(), 0u);
    EXPECT_FALSE((*s)->seek_row(1));
    EXPECT_FALSE(base::file_exists(dir_ + "/t.rdat.tmp"));
}

TEST_F(Snapshots, SeekIndexFindsEveryRowAndNoOther) {
    std::vector<uint64_t> ids;
    // Even ids from 10 to 208, so each odd number between them is a gap that seek_row must refuse
    // instead of returning a neighbour.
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
    // One id below the first row, one in a gap, one just past the last row (208) and one far
    // beyond it.
    for (uint64_t absent : {uint64_t{9}, uint64_t{11}, uint64_t{209}, uint64_t{1000}}) EXPECT_FALSE((*s)->seek_row(absent));
    auto rows = storage::load_snapshot_rows(dir_, "t", 2);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 100u);
    EXPECT_EQ(rows->back().first, 208u);
}

// seek_row finds every record and no other id, whether a group of records is found by its places
// (consecutive ids) or walked: ids with gaps, a record too far past its seek point for a place, a
// last group cut short, ids at the top of the range.
TEST_F(Snapshots, SeekFindsRecordsByPlaceOrByWalk) {
    constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* name;
        std::vector<uint64_t> ids;
        uint64_t wide = 0;  // the id whose record is too long for a place (0: none)
    };
    std::vector<uint64_t> dense, gaps, top, cut;
    // Seek points stand at every 32nd record, so 200 ids span several groups. Leaving out 45, 90,
    // 135 and 180 breaks the run of ids inside some groups, 70 ids end exactly at the largest
    // uint64_t, and 33 ids leave a last group of a single record.
    for (uint64_t i = 1; i <= 200; ++i) dense.push_back(i);
    for (uint64_t i = 1; i <= 200; ++i)
        if (i % 45 != 0) gaps.push_back(i);
    for (uint64_t i = 0; i < 70; ++i) top.push_back(kTop - 69 + i);
    for (uint64_t i = 0; i < 33; ++i) cut.push_back(1000 + i);
    const std::vector<Case> cases = {
        {"dense", dense}, {"gaps", gaps}, {"top", top}, {"cut", cut}, {"one", {7}}, {"wide", dense, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto w = SnapshotWriter::create(dir_, "t");
            ASSERT_TRUE(w);
            for (uint64_t id : c.ids) {
                Row row = row_of(static_cast<int64_t>(id));
                // In the "wide" case id 40 is record 39, in the group that starts at record 32.
                // Its 70000-byte text pushes the records for ids 41 to 64 more than 70000 bytes
                // past their seek point, while the records before it stay close.
                if (id == c.wide) row[1] = Value::text(std::string(70000, 'w'));
                ASSERT_TRUE(w->write_row(id, row));
            }
            ASSERT_TRUE(w->finish());
        }
        auto s = SnapshotFile::open(dir_, "t", 2);
        ASSERT_TRUE(s && *s);
        std::set<uint64_t> held(c.ids.begin(), c.ids.end());
        std::set<uint64_t> probes = {0, 1, kTop - 1, kTop};
        for (uint64_t id : c.ids)
            for (uint64_t p : {id - 1, id, id + 1}) probes.insert(p);
        for (uint64_t p : probes) {
            auto off = (*s)->seek_row(p);
            ASSERT_EQ(off.has_value(), held.count(p) == 1) << p;
            if (!off) continue;
            // The id stored in the record is checked as well as the decoded cell, so the offset
            // has to point at the start of the right record.
            EXPECT_EQ((*s)->row_id_at(*off), p);
            Row row;
            ASSERT_TRUE(storage::decode_snapshot_row(**s, *off, row));
            EXPECT_EQ(row[0].as_int(), static_cast<int64_t>(p));
        }
    }
}

TEST_F(Snapshots, DamageIsReported) {
    std::string payload = types::encoded_cells(row_of(5));
    struct Case {
        std::string file;
        // The same bytes go through two readers: mapped is the message expected from
        // SnapshotFile::open, streamed the one from load_snapshot_rows. They word some failures
        // differently, and a null pointer in either field means that reader accepts the file.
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
    // Two cases are not refused by both readers. A repeated row 5 fails in SnapshotFile::open,
    // which needs ascending ids, yet loads as a stream; nonzero padding in the header is ignored
    // by both. The cut at 20 bytes leaves the 16-byte prefix and 4 payload bytes, hence a
    // truncated payload, while the cut at 10 bytes ends inside the prefix.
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
    // The last byte belongs to the payload, so the framing stays valid and only the checksum can
    // reveal the change.
    flipped.back() ^= 1;
    write("t.rdat", flipped);
    EXPECT_EQ(open_error(dir_), "corrupt storage: crc mismatch in t snapshot (row 5)");
    // A 4 GiB length field allocates nothing and is refused.
    std::string huge = header();
    fileio::put_u64(huge, 1);
    fileio::put_u32(huge, UINT32_MAX);
    // The zero checksum is never the reported fault, because a length that runs past the end of
    // the file is refused first.
    fileio::put_u32(huge, 0);
    write("t.rdat", huge);
    EXPECT_EQ(open_error(dir_), "corrupt storage: truncated payload in t snapshot");
    EXPECT_FALSE(storage::load_snapshot_rows(dir_, "t", 2));
}

TEST_F(Snapshots, WrongColumnCountFailsOnDecode) {
    write_rows(dir_, "t", {3});
    // Opening with 3 columns succeeds although the rows hold 2 cells: open checks framing and
    // checksums, and the column count matters only once a row is decoded. The failure then comes
    // when the decoder looks for the tag of a third cell.
    auto s = SnapshotFile::open(dir_, "t", 3);
    ASSERT_TRUE(s && *s);
    Row row;
    auto r = storage::decode_snapshot_row(**s, SnapshotFile::kFirstRecord, row);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "corrupt storage: snapshot row 3 failed to decode: corrupt storage: truncated cell tag");
    // The mask covers only the first of two columns. A column beyond the mask's end is not
    // selected and comes back as NULL.
    std::vector<bool> mask = {true};
    auto s2 = SnapshotFile::open(dir_, "t", 2);
    ASSERT_TRUE(storage::decode_snapshot_row_projected(**s2, SnapshotFile::kFirstRecord, mask, row));
    EXPECT_EQ(row[0].as_int(), 3);
    EXPECT_TRUE(row[1].is_null());
}

// Bytes written in place at the end of dir/name (the same inode, as a checkpoint's append).
void append_in_place(const std::string& path, std::string_view bytes) {
    // O_APPEND without O_TRUNC or a rename keeps the existing file, so a snapshot that is already
    // open still refers to it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A snapshot read to a recorded length ignores what lies past it (appended records, a torn
// one); extending it to a longer length checks only the appended records and finds every row.
TEST_F(Snapshots, RecordedLengthAndExtension) {
    std::vector<uint64_t> ids;
    for (uint64_t i = 1; i <= 40; ++i) ids.push_back(i);
    write_rows(dir_, "t", ids);
    const uint64_t first_len = read("t.rdat").size();
    std::string more;
    for (uint64_t i = 41; i <= 75; ++i) more += record(i, types::encoded_cells(row_of(static_cast<int64_t>(i))));
    append_in_place(dir_ + "/t.rdat", more);
    const uint64_t grown_len = first_len + more.size();
    // Only 20 bytes of record 76 are written, its 16-byte prefix and 4 bytes of payload. grown_len
    // was taken before this, so it ends cleanly after row 75.
    append_in_place(dir_ + "/t.rdat", record(76, types::encoded_cells(row_of(76))).substr(0, 20));

    auto s = SnapshotFile::open(dir_, "t", 2, first_len);
    ASSERT_TRUE(s && *s) << (s ? "" : s.error().message());
    EXPECT_EQ((*s)->record_count(), 40u);
    EXPECT_EQ((*s)->last_row_id(), 40u);
    EXPECT_EQ((*s)->size(), first_len);
    EXPECT_FALSE((*s)->seek_row(41));
    // With no row at or above 41 inside the recorded length, the offset returned is the end of the
    // snapshot, even though record 41 does start there in the longer file.
    EXPECT_EQ((*s)->first_offset_from(41), first_len);
    auto rows = storage::load_snapshot_rows(dir_, "t", 2, first_len);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 40u);
    // Without the length the torn record is damage.
    EXPECT_EQ(open_error(dir_), "corrupt storage: truncated payload in t snapshot");
    // The file is only 20 bytes longer than grown_len, so a recorded length 100 past it claims
    // bytes that do not exist. Both readers must refuse this instead of loading what is there.
    auto too_long = SnapshotFile::open(dir_, "t", 2, grown_len + 100);
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().message().find("its generation records"), std::string::npos);
    EXPECT_FALSE(storage::load_snapshot_rows(dir_, "t", 2, grown_len + 100));

    // extended returns a separate snapshot and leaves the one it was called on unchanged, so
    // readers of the old length can go on using it.
    auto grown = (*s)->extended(dir_, "t", grown_len);
    ASSERT_TRUE(grown) << grown.error().message();
    EXPECT_EQ(grown->record_count(), 75u);
    EXPECT_EQ(grown->last_row_id(), 75u);
    EXPECT_EQ(grown->seek_points().size(), 3u);  // records 0, 32 and 64
    for (uint64_t id = 1; id <= 75; ++id) {
        auto off = grown->seek_row(id);
        ASSERT_TRUE(off) << id;
        Row row;
        ASSERT_TRUE(storage::decode_snapshot_row(*grown, *off, row));
        EXPECT_EQ(row[0].as_int(), static_cast<int64_t>(id));
    }
    EXPECT_FALSE(grown->seek_row(76));
    // The original still reads as it was.
    EXPECT_EQ((*s)->record_count(), 40u);
    // One byte more ends inside the prefix of the torn record 76, and one byte less than first_len
    // would shrink the snapshot; extension accepts neither.
    EXPECT_FALSE((*s)->extended(dir_, "t", grown_len + 1));
    EXPECT_FALSE((*s)->extended(dir_, "t", first_len - 1));

    // A damaged appended record is found; so is a file that is not the snapshot's own.
    std::string bytes = read("t.rdat");
    // This is the last payload byte of row 75, in the part that *s has not checked yet. It is
    // changed with pwrite on the same file, so the extension fails on the checksum and not on the
    // file's identity.
    bytes[grown_len - 1] ^= 1;
    {
        int fd = ::open((dir_ + "/t.rdat").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data() + grown_len - 1, 1, static_cast<off_t>(grown_len - 1)), 1);
        ::close(fd);
    }
    auto damaged = (*s)->extended(dir_, "t", grown_len);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), "corrupt storage: crc mismatch in t snapshot (row 75)");
    // The new file has the same rows and the same length as the original, so contents alone could
    // not tell them apart. The extension must still be refused, because the snapshot's earlier
    // checks were made on another file.
    write_rows(dir_, "t", ids);
    auto other = (*s)->extended(dir_, "t", first_len);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().message().find("is not the file of the snapshot"), std::string::npos);
}

TEST_F(Snapshots, AppendCutsWhatLiesPastItsStart) {
    write_rows(dir_, "t", {1, 2});
    const uint64_t len = read("t.rdat").size();
    append_in_place(dir_ + "/t.rdat", "torn tail");
    // The append position comes from the caller, not from the current end of the file. Had the
    // torn tail stayed, the open further down, which is given no recorded length, would report
    // damage.
    auto w = SnapshotWriter::append(dir_, "t", len);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_row(3, row_of(3)));
    ASSERT_TRUE(w->finish());
    // length() counts the whole file, including the rows written before this writer was created,
    // so it can be used directly as the next recorded length.
    EXPECT_EQ(w->length(), read("t.rdat").size());
    EXPECT_FALSE(base::file_exists(dir_ + "/t.rdat.tmp"));
    auto s = SnapshotFile::open(dir_, "t", 2);
    ASSERT_TRUE(s && *s) << (s ? "" : s.error().message());
    EXPECT_EQ((*s)->record_count(), 3u);
    EXPECT_EQ((*s)->last_row_id(), 3u);
}

// Files of several MiB are handed to the device in steps as they are written; the appending
// writer's steps start at its offset, not at 0. Every row reads back either way.
TEST_F(Snapshots, LargeFilesWrittenAndAppendedReadBackWhole) {
    // The fill letter depends on the id, so neighbouring rows differ and a block written at the
    // wrong offset would change the text that is read back.
    auto big_row = [](uint64_t i) {
        return Row{Value::integer(static_cast<int64_t>(i)), Value::text(std::string(3000, static_cast<char>('a' + i % 26)))};
    };
    const uint64_t half = 2500;  // about 7.5 MB each way
    {
        auto w = SnapshotWriter::create(dir_, "t");
        ASSERT_TRUE(w);
        for (uint64_t id = 1; id <= half; ++id) ASSERT_TRUE(w->write_row(id, big_row(id)));
        ASSERT_TRUE(w->finish());
    }
    const uint64_t first_len = read("t.rdat").size();
    auto w = SnapshotWriter::append(dir_, "t", first_len);
    ASSERT_TRUE(w);
    for (uint64_t id = half + 1; id <= 2 * half; ++id) ASSERT_TRUE(w->write_row(id, big_row(id)));
    ASSERT_TRUE(w->finish());
    auto s = SnapshotFile::open(dir_, "t", 2);
    ASSERT_TRUE(s && *s) << (s ? "" : s.error().message());
    EXPECT_EQ((*s)->record_count(), 2 * half);
    EXPECT_EQ((*s)->size(), w->length());
    // These ids cover the first and last rows and both sides of the seam between the created part
    // and the appended part.
    for (uint64_t id : {uint64_t{1}, half, half + 1, 2 * half - 1, 2 * half}) {
        auto off = (*s)->seek_row(id);
        ASSERT_TRUE(off) << id;
        Row row;
        ASSERT_TRUE(storage::decode_snapshot_row(**s, *off, row));
        EXPECT_EQ(row[0].as_int(), static_cast<int64_t>(id));
        EXPECT_TRUE(row[1].same_as(big_row(id)[1])) << id;
    }
}

// Resident kB of this process's mappings of `path`.
uint64_t mapped_kb(const std::string& path) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool in = false;
    uint64_t kb = 0;
    while (std::getline(smaps, line)) {
        // A mapping's header line starts with a hexadecimal address, but so might a field name
        // such as "AnonHugePages:". Requiring the first space to come before the first colon tells
        // them apart, since a field line has its colon directly after the name.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(" ") < line.find(":")) {
            in = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
        } else if (in && line.rfind("Rss:", 0) == 0) {
            // stoull skips the leading blanks and stops at the "kB" suffix. Values are summed
            // because the file may be mapped more than once, as when a snapshot and its extension
            // are both alive.
            kb += std::stoull(line.substr(4));
        }
    }
    return kb;
}

// Opening and extending walk every record once to check it; the pages walked are not left
// mapped (several MB of a file nobody reads yet would count as the server's memory), and a
// read afterwards still finds its row.
TEST_F(Snapshots, VerifiedPagesAreNotLeftResident) {
    auto big_row = [](uint64_t i) {
        return Row{Value::integer(static_cast<int64_t>(i)), Value::text(std::string(3000, static_cast<char>('a' + i % 26)))};
    };
    {
        auto w = SnapshotWriter::create(dir_, "t");
        ASSERT_TRUE(w);
        for (uint64_t id = 1; id <= 1000; ++id) ASSERT_TRUE(w->write_row(id, big_row(id)));
        ASSERT_TRUE(w->finish());
    }
    // smaps lists resolved paths, so a symbolic link in the temporary directory's path would keep
    // the suffix comparison from matching, and the count would be 0 whatever was resident.
    const std::string path = std::filesystem::canonical(dir_ + "/t.rdat").string();
    auto s = SnapshotFile::open(dir_, "t", 2);
    ASSERT_TRUE(s && *s) << (s ? "" : s.error().message());
    // The file holds about 3 MB (1000 rows of 3000 bytes), so a limit of 64 kB allows a few pages
    // to stay but not the walked file.
    EXPECT_LT(mapped_kb(path), 64u);
    auto w = SnapshotWriter::append(dir_, "t", (*s)->size());
    ASSERT_TRUE(w);
    for (uint64_t id = 1001; id <= 2000; ++id) ASSERT_TRUE(w->write_row(id, big_row(id)));
    ASSERT_TRUE(w->finish());
    auto grown = (*s)->extended(dir_, "t", w->length());
    ASSERT_TRUE(grown) << grown.error().message();
    EXPECT_LT(mapped_kb(path), 64u);
    // Row 999 lies in the part checked by open and row 1500 in the part checked by extended; both
    // must be readable again after their pages were dropped.
    for (uint64_t id : {uint64_t{999}, uint64_t{1500}}) {
        Row row;
        ASSERT_TRUE(storage::decode_snapshot_row(*grown, *grown->seek_row(id), row));
        EXPECT_TRUE(row[1].same_as(big_row(id)[1])) << id;
    }
}

TEST_F(Snapshots, FailedWriteNeverTakesTheFinalName) {
    for (fileio::FileOp op : {fileio::FileOp::Write, fileio::FileOp::Flush, fileio::FileOp::Rename}) {
        // The hook returns false for the chosen operation, which makes it fail, and true for the
        // others. It stays installed until it is replaced, so it is cleared below before any
        // expectation runs.
        fileio::set_fault_hook([op](fileio::FileOp o, const std::string&) { return o != op; });
        auto w = SnapshotWriter::create(dir_, "t");
        bool failed = !w;
        // The failure may surface at any stage, in create, write_row or finish, so the test
        // accepts whichever reports it first. What matters is that one of them does and that
        // t.rdat never appears.
        if (w) failed = !w->write_row(1, row_of(1)) || !w->finish();
        fileio::set_fault_hook(nullptr);
        EXPECT_TRUE(failed);
        EXPECT_FALSE(base::file_exists(dir_ + "/t.rdat"));
    }
}

}  // namespace
}  // namespace sql
