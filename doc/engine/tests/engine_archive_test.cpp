/*
 * Checks how the archive status is summed up from the manifest alone: each test writes a manifest
 * text, or none, into a temporary directory and calls the static status function without opening
 * an engine. The archive directory variable is unset first, so a value from the surrounding
 * environment cannot affect the result.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "doc/storage/archive.h"
#include "doc/engine/engine.h"
#include "doc/tests/support/engine_fixture.h"

namespace tavri {
namespace {

namespace fs = std::filesystem;
using testing::EngineTempDir;

// The temporary stream closes at the end of its statement, so the text is on disk before the
// status is read.
void write_manifest_text(const fs::path& db, const std::string& text) {
    fs::create_directories(db / "_archive");
    std::ofstream(db / "_archive" / "manifest.json") << text;
}

archive::ManifestEntry entry(uint64_t start_gsn, uint64_t end_gsn, uint64_t start_wall, uint64_t end_wall,
                             uint64_t records) {
    archive::ManifestEntry e;
    e.segment = "c.wal.1.seg";
    e.original = "c.wal.1";
    e.start_gsn = start_gsn;
    e.end_gsn = end_gsn;
    e.start_wall_clock = start_wall;
    e.end_wall_clock = end_wall;
    e.record_count = records;
    return e;
}

void expect_zero(const ArchiveStatus& s) {
    EXPECT_EQ(s.segment_count, 0u);
    EXPECT_EQ(s.total_records, 0u);
    EXPECT_EQ(s.min_gsn, 0u);
    EXPECT_EQ(s.max_gsn, 0u);
    EXPECT_EQ(s.min_wall_clock, 0u);
    EXPECT_EQ(s.max_wall_clock, 0u);
}

TEST(EngineArchiveStatus, NoArchiveAndEmptyManifestAreAllZero) {
    ::unsetenv("TAVRI_ARCHIVE_DIR");
    EngineTempDir d;
    auto missing = Engine::archive_status(d.path);
    ASSERT_TRUE(missing) << missing.error().message();
    expect_zero(*missing);

    write_manifest_text(d.path, archive::manifest_json(archive::Manifest{}));
    auto empty = Engine::archive_status(d.path);
    ASSERT_TRUE(empty) << empty.error().message();
    expect_zero(*empty);
}

TEST(EngineArchiveStatus, SummarisesEntriesIgnoringZeroStarts) {
    ::unsetenv("TAVRI_ARCHIVE_DIR");
    EngineTempDir d;
    archive::Manifest m;
    // Each bound is taken on its own across the entries. The starts 0, 17, 0 give a minimum GSN of
    // 17, as zeros are skipped, and the ends 9, 40, 0 give 40. The latest wall clock, 500, comes
    // from the first entry, whose start is zero.
    m.segments = {entry(0, 9, 0, 500, 4), entry(17, 40, 300, 200, 6), entry(0, 0, 0, 0, 5)};
    write_manifest_text(d.path, archive::manifest_json(m));
    auto s = Engine::archive_status(d.path);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->segment_count, 3u);
    EXPECT_EQ(s->total_records, 15u);  // the all-zero entry's records count too
    EXPECT_EQ(s->min_gsn, 17u);
    EXPECT_EQ(s->max_gsn, 40u);
    EXPECT_EQ(s->min_wall_clock, 300u);
    EXPECT_EQ(s->max_wall_clock, 500u);
}

TEST(EngineArchiveStatus, MalformedManifestIsAnIoError) {
    ::unsetenv("TAVRI_ARCHIVE_DIR");
    EngineTempDir d;
    // The JSON breaks off inside the array; this must be an error, not the all-zero status of a
    // missing archive.
    write_manifest_text(d.path, "{\"segments\": [");
    auto s = Engine::archive_status(d.path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), EngineError::Kind::Io);
}

}  // namespace
}  // namespace tavri
