/*
 * Drives a store's backup and restore end to end on real files in a temporary directory. A backup
 * takes a snapshot under the store's lock, writes the archive from it with the lock released, then
 * ends the backup under the lock again. The tests read the archive's member list with libarchive
 * or restore it and count the points. A last case builds an archive by hand to see which members a
 * restore lets through.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>

#include "test_dir.h"
#include "tsdb/src/lib.h"

namespace tsdb {
namespace {

namespace fs = std::filesystem;
using testing::open_handle;
using testing::point;
using testing::TestDir;

// Lists member names in archive order, so comparisons also check the order. Only gzip and tar are
// enabled. The loop ends at the first result other than ARCHIVE_OK, so a damaged archive gives a
// shorter list, not an error.
std::vector<std::string> members(const std::string& path) {
    std::vector<std::string> out;
    struct archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        out.push_back(archive_entry_pathname(e));
        archive_read_data_skip(a);
    }
    archive_read_free(a);
    return out;
}

// The lock is held only at both ends, so writes and checkpoints can run while the archive is
// written. Once a snapshot exists, end_backup runs whether or not the archive was written, and the
// write's result is returned after it. A refused snapshot has nothing to end.
std::expected<uint64_t, std::string> backup(SharedStore& s, const std::string& target) {
    std::expected<BackupSnapshot, std::string> snap;
    {
        std::unique_lock lock(s.lock);
        snap = s.store.begin_backup();
    }
    if (!snap) return std::unexpected(snap.error());
    auto r = persist::write_backup_archive(*snap, target);
    std::unique_lock lock(s.lock);
    s.store.end_backup(snap->generation, snap->wal_seq);
    return r;
}

uint64_t count(const Store& s) { return s.point_count(); }

TEST(Backup, FreshStoreHoldsManifestAndLog) {
    TestDir dir;
    auto h = open_handle(dir.file("store"));
    ASSERT_TRUE(append_points(*h, {point("m", 1, 1)}));
    // Nothing here creates out/deep, so the backup has to make the missing parent directories.
    auto size = backup(*h, dir.file("out/deep/b.tgz"));
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, fs::file_size(dir.file("out/deep/b.tgz")));
    EXPECT_EQ(members(dir.file("out/deep/b.tgz")), (std::vector<std::string>{"MANIFEST", "wal.0.log"}));
    // An existing target, even an empty file, is refused before anything is written.
    auto again = backup(*h, dir.file("out/deep/b.tgz"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "backup target already exists: " + dir.file("out/deep/b.tgz"));
    // The refused second backup must leave no files pinned.
    EXPECT_TRUE(h->store.log->pinned.empty());
    SharedStore mem;
    EXPECT_EQ(backup(mem, dir.file("x.tgz")).error(), "in-memory TSDB has no on-disk data to back up");
}

// Takes the backup's steps one by one, so that an append and a checkpoint can fall between the
// snapshot and the archive.
TEST(Backup, CheckpointDuringBackupKeepsPinnedFilesUntilItEnds) {
    TestDir dir;
    auto h = open_handle(dir.file("store"), 4);
    ASSERT_TRUE(append_points(*h, {point("m", 1, 1), point("m", 2, 2), point("m", 3, 3), point("m", 4, 4), point("m", 5, 5)}));
    ASSERT_TRUE(checkpoint(*h));
    ASSERT_TRUE(append_points(*h, {point("m", 6, 6)}));
    std::expected<BackupSnapshot, std::string> snap;
    {
        std::unique_lock lock(h->lock);
        snap = h->store.begin_backup();
    }
    ASSERT_TRUE(snap);
    ASSERT_TRUE(append_points(*h, {point("m", 7, 7)}));  // after the snapshot: not in the archive
    ASSERT_TRUE(checkpoint(*h));
    // The second checkpoint has moved past these files, but the open snapshot still names them.
    // They go only at end_backup, as the checks after it show.
    EXPECT_TRUE(fs::exists(dir.file("store/wal.0.1.log")));
    EXPECT_TRUE(fs::exists(dir.file("store/rollup_wm.0.1.json")));
    ASSERT_TRUE(persist::write_backup_archive(*snap, dir.file("b.tgz")));
    {
        std::unique_lock lock(h->lock);
        h->store.end_backup(snap->generation, snap->wal_seq);
    }
    EXPECT_FALSE(fs::exists(dir.file("store/wal.0.1.log")));
    EXPECT_FALSE(fs::exists(dir.file("store/rollup_wm.0.1.json")));
    EXPECT_EQ(members(dir.file("b.tgz")),
              (std::vector<std::string>{"MANIFEST", "blocks.0.tsb", "wal.0.1.log", "rollup_wm.0.1.json"}));
    ASSERT_TRUE(persist::restore_backup(dir.file("b.tgz"), dir.file("restored")));
    auto r = open_handle(dir.file("restored"), 4);
    ASSERT_TRUE(r);
    // Points 1 to 5 come from the first checkpoint and point 6 from the log. Point 7, logged after
    // the snapshot, would make it 7.
    EXPECT_EQ(count(r->store), 6u);
}

TEST(Restore, TargetRulesAndMissingArchive) {
    TestDir dir;
    auto h = open_handle(dir.file("store"));
    ASSERT_TRUE(append_points(*h, {point("m", 1, 1)}));
    ASSERT_TRUE(backup(*h, dir.file("b.tgz")));
    EXPECT_EQ(persist::restore_backup(dir.file("none.tgz"), dir.file("t")).error(),
              "backup archive not found: " + dir.file("none.tgz"));
    fs::create_directories(dir.file("busy"));
    ASSERT_TRUE(base::write_file(dir.file("busy/x"), "x"));
    EXPECT_EQ(persist::restore_backup(dir.file("b.tgz"), dir.file("busy")).error(),
              "restore target is not empty: " + dir.file("busy"));
    fs::create_directories(dir.file("empty"));
    ASSERT_TRUE(persist::restore_backup(dir.file("b.tgz"), dir.file("empty")));
    EXPECT_EQ(count(open_handle(dir.file("empty"))->store), 1u);
    // A target that is a regular file is refused too.
    EXPECT_FALSE(persist::restore_backup(dir.file("b.tgz"), dir.file("busy/x")));
}

// Members that are not a store's own regular files never reach the disk: no parent-directory
// component, no absolute path, no link.
TEST(Restore, ForeignMembersAreNotWritten) {
    TestDir dir;
    std::string path = dir.file("evil.tgz");
    struct archive* a = archive_write_new();
    archive_write_set_format_gnutar(a);
    archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    // A tar header carries the body's size, so it is set before the header is written; a link has
    // size 0 and no body.
    auto add = [&](const char* name, unsigned type, const char* body, const char* link = nullptr) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name);
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, type == AE_IFREG ? static_cast<la_int64_t>(strlen(body)) : 0);
        if (link) archive_entry_set_symlink(e, link);
        archive_write_header(a, e);
        if (type == AE_IFREG) archive_write_data(a, body, strlen(body));
        archive_entry_free(e);
    };
    // With t/inner as the target, this name would land at t/escape.log, which is checked below.
    add("../escape.log", AE_IFREG, "x");
    add("/tmp/abs_escape_wal.0.log", AE_IFREG, "x");
    add("sub/wal.0.log", AE_IFREG, "x");
    // The name is one a store uses, so only the entry's type can rule it out.
    add("wal.0.log", AE_IFLNK, "", "/etc/passwd");
    add("./MANIFEST", AE_IFREG, "{\"generation\":0,\"blocks_len\":0,\"wal_seq\":0}");
    add("notes.txt", AE_IFREG, "x");
    archive_write_close(a);
    archive_write_free(a);
    // Foreign members are skipped, and the restore still succeeds.
    ASSERT_TRUE(persist::restore_backup(path, dir.file("t/inner")));
    EXPECT_FALSE(fs::exists(dir.file("t/escape.log")));
    EXPECT_FALSE(fs::exists("/tmp/abs_escape_wal.0.log"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.file("t/inner"))) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"MANIFEST"}));
    // The archive says 0644 but the restored file is 0600: the mode is not taken from the archive.
    EXPECT_EQ(fs::status(dir.file("t/inner/MANIFEST")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace tsdb
