/*
 * Exercises log segment archiving, pruning, backup, restore and path confinement against real
 * files in temporary directories. The tests build their input with the real log and GSN allocator,
 * with hand-written bytes where an exact age or a leftover file is wanted, or with libarchive
 * where an archive must be one that a backup would not produce. They then check the returned
 * counts or errors together with what is left on disk, since a refused restore must also leave
 * nothing behind. Logs are opened in inner scopes, so that they are closed before a pass or a
 * replay works on the same directory.
 */
#include "doc/storage/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "doc/storage/gsn.h"
#include "doc/storage/wal.h"

namespace tavri {
namespace {

namespace fs = std::filesystem;

// A directory of its own for a test, deleted with everything in it on destruction. Declared before
// the logs and allocators that use it, it is destroyed after them, so their files are closed by
// then.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char t[] = "/tmp/tavri_archive_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const std::string& n) const { return path + "/" + n; }
};

TEST(Archive, SegmentNames) {
    EXPECT_EQ(archive::parse_wal_segment_name("orders.wal.17"), (std::pair<bool, uint64_t>{true, 17}));
    EXPECT_TRUE(archive::parse_wal_segment_name("orders.wal.+7").first);
    // The long number is 2^64, one more than uint64_t can hold: it has to be refused, not wrapped
    // to 0. A plus sign is accepted above, but not without digits after it.
    for (const char* bad : {"orders.wal", "orders.wal.", "orders.wal.+", "orders.wal.-1", "orders.wal.1x",
                            "orders.wal.18446744073709551616", "orders.log.3"})
        EXPECT_FALSE(archive::parse_wal_segment_name(bad).first) << bad;
    EXPECT_EQ(*archive::segment_collection("orders.wal.17"), "orders");
    EXPECT_FALSE(archive::segment_collection("orders.wal"));
}

TEST(Archive, PassCopiesClosedSegmentsWithTrailersAndManifest) {
    TempDir data, arch;
    auto gsn = *GsnAllocator::open(data.file("_gsn"), 1 << 20);
    {
        auto w = *DocWal::open(data.file("orders.wal"), nullptr);
        w->attach_sequencer(gsn);
        // Three separate appends take three consecutive GSNs, which the record count and the GSN
        // span below rely on.
        for (uint64_t i = 1; i <= 3; ++i) {
            DocWalEntry e;
            e.doc_id = i;
            e.payload = "{}";
            ASSERT_TRUE(w->append({e}, false));
        }
        // Closes the log with its three records as orders.wal.0; the next rotation then has
        // nothing to close but an empty log.
        ASSERT_TRUE(w->rotate());
        ASSERT_TRUE(w->rotate());  // an empty segment 1
    }
    ASSERT_TRUE(base::make_dirs(arch.file("segments")));
    // Stands for a copy that was cut short; the pass has to clear it away and not count it as a
    // segment.
    ASSERT_TRUE(base::write_file(arch.file("segments/stale.seg.tmp"), "x"));
    auto counts = archive::run_archive_pass(data.path, arch.path, nullptr);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->archived, 1u);
    EXPECT_EQ(counts->empty_removed, 1u);
    EXPECT_FALSE(base::file_exists(arch.file("segments/stale.seg.tmp")));
    EXPECT_FALSE(base::file_exists(data.file("orders.wal.1")));
    auto entry = *archive::read_segment_trailer(arch.file("segments/orders.wal.0.seg"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->original, "orders.wal.0");
    EXPECT_EQ(entry->record_count, 3u);
    // Both ends are inclusive, so three records span 2: GSNs 10, 11 and 12 would give 12 - 10.
    EXPECT_EQ(entry->end_gsn - entry->start_gsn, 2u);
    // Reads the source segment's size after the pass, so this also requires that archiving leaves
    // a non-empty segment in the data directory.
    EXPECT_EQ(entry->wal_byte_len, *base::file_size(data.file("orders.wal.0")));
    EXPECT_GT(entry->start_wall_clock, 0u);
    auto m = *archive::read_manifest(arch.path);
    ASSERT_EQ(m.segments.size(), 1u);
    // The manifest's entry must equal the one read from the segment's own trailer in whatever the
    // entry's comparison covers.
    EXPECT_EQ(m.segments[0], *entry);
    // A second pass finds it archived and writes nothing.
    auto again = *archive::run_archive_pass(data.path, arch.path, nullptr);
    EXPECT_EQ(again.already_archived, 1u);
    EXPECT_EQ(again.archived, 0u);
    // Empty manifest text form.
    EXPECT_EQ(archive::manifest_json({}), "{\n  \"format_version\": 1,\n  \"segments\": []\n}");
}

TEST(Archive, PruneRemovesExpiredCopiesOnly) {
    TempDir data, arch;
    ASSERT_TRUE(base::make_dirs(arch.file("segments")));
    // Builds a 56-byte trailer that is zero but for the end time at offset 24, in the machine's
    // byte order, and the four-byte tag that ends it at offset 52.
    auto trailer = [](uint64_t end_wall) {
        std::string t(56, '\0');
        std::memcpy(t.data() + 24, &end_wall, 8);
        std::memcpy(t.data() + 52, "SAAT", 4);
        return t;
    };
    // The three end times are 1 microsecond (long expired), 0 and the present. The copy with 0
    // must stay although the number is smaller than 1, so zero may not be taken for a very old
    // time.
    ASSERT_TRUE(base::write_file(arch.file("segments/a.wal.3.seg"), "wal" + trailer(1)));
    ASSERT_TRUE(base::write_file(arch.file("segments/b.wal.4.seg"), "wal" + trailer(0)));
    ASSERT_TRUE(base::write_file(arch.file("segments/c.wal.5.seg"), "wal" + trailer(wall_clock_micros())));
    // The source of the expired copy is still in the data directory and must go along with it.
    ASSERT_TRUE(base::write_file(data.file("a.wal.3"), "x"));
    archive::run_pass_and_prune("periodic", data.path, arch.path, nullptr, 1);
    EXPECT_FALSE(base::file_exists(arch.file("segments/a.wal.3.seg")));
    EXPECT_FALSE(base::file_exists(data.file("a.wal.3")));
    EXPECT_TRUE(base::file_exists(arch.file("segments/b.wal.4.seg")));
    EXPECT_TRUE(base::file_exists(arch.file("segments/c.wal.5.seg")));
    // The test writes no manifest itself, so the two entries come from this run and must leave out
    // the pruned segment.
    EXPECT_EQ(archive::read_manifest(arch.path)->segments.size(), 2u);
}

TEST(Archive, BackupRoundTrip) {
    TempDir data, out;
    ASSERT_TRUE(base::write_file(data.file("c.bdat"), "records"));
    ASSERT_TRUE(base::make_dirs(data.file("_fts")));
    ASSERT_TRUE(base::write_file(data.file("_fts/x.mtidx"), "fts"));
    // This file and the next must stay out of the backup; their absence is checked after the
    // restore.
    ASSERT_TRUE(base::write_file(data.file("c.btree.tmp"), "skip"));
    ASSERT_TRUE(base::write_file(data.file("c.wal.spare"), "a past segment kept for reuse"));
    // The directory b does not exist yet, so writing the backup has to create it.
    std::string file = out.file("b/backup.tar.gz");
    auto size = archive::write_backup_file(data.path, file);
    ASSERT_TRUE(size) << size.error().message();
    // An existing backup is refused, not overwritten.
    EXPECT_EQ(archive::write_backup_file(data.path, file).error().message(),
              "backup error: output path already exists: " + file);
    std::string target = out.file("restored");
    ASSERT_TRUE(archive::extract_archive(file, target));
    EXPECT_EQ(*base::read_file(target + "/c.bdat"), "records");
    EXPECT_EQ(*base::read_file(target + "/_fts/x.mtidx"), "fts");
    EXPECT_FALSE(base::file_exists(target + "/c.btree.tmp"));
    EXPECT_FALSE(base::file_exists(target + "/c.wal.spare"));
    // The first extraction filled the target, so the same call now fails instead of mixing two
    // restores.
    EXPECT_EQ(archive::extract_archive(file, target).error().message(),
              "backup error: target directory is not empty: " + target);
    EXPECT_EQ(archive::extract_archive(out.file("none"), out.file("t2")).error().message(),
              "backup error: archive not found: " + out.file("none"));
}

// A tar with one entry of the given name and type.
std::string hostile_tar(const TempDir& d, const char* name, unsigned type, const char* link = nullptr) {
    // The path is the same for each call, so a new archive replaces the one made before it in that
    // directory.
    std::string path = d.file("hostile.tar.gz");
    fs::remove(path);
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, 0644);
    if (link) archive_entry_set_symlink(e, link);
    // The size goes into the header ahead of the data, so it must match the 4 bytes written below;
    // a link carries no data.
    archive_entry_set_size(e, type == AE_IFREG ? 4 : 0);
    archive_write_header(a, e);
    if (type == AE_IFREG) archive_write_data(a, "evil", 4);
    archive_entry_free(e);
    // Closing writes out the end of the archive and of the gzip stream; the file is complete only
    // after this.
    archive_write_close(a);
    archive_write_free(a);
    return path;
}

TEST(Archive, ExtractNeverWritesOutsideTheTarget) {
    TempDir d;
    struct Case {
        const char* name;
        unsigned type;
        const char* link;
    };
    // With the target at d/t, the first two names both lead to d/escape: in the second, "a" is
    // undone by the first ".." and the next one leaves the target.
    const Case cases[] = {
        {"../escape", AE_IFREG, nullptr},
        {"a/../../escape", AE_IFREG, nullptr},
        {"/tmp/tavri_absolute_escape", AE_IFREG, nullptr},
        {"link", AE_IFLNK, "/etc"},
    };
    for (const auto& c : cases) {
        std::string tar = hostile_tar(d, c.name, c.type, c.link);
        std::string target = d.file("t");
        // Starts without a target, so that a refusal comes from the entry and not from files of an
        // earlier case.
        fs::remove_all(target);
        auto r = archive::extract_archive(tar, target);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Backup) << c.name;
        EXPECT_FALSE(fs::exists(d.file("escape")));
        EXPECT_FALSE(fs::exists("/tmp/tavri_absolute_escape"));
        // symlink_status looks at the link itself; a plain exists would follow it and report on
        // what it points to.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target + "/link")));
    }
}

// Names in `dir` (recursively) that a restore works under until it is whole.
std::vector<std::string> unfinished_below(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (archive::is_unfinished_name(e.path().filename().string())) out.push_back(e.path().string());
    return out;
}

// A restore that fails part-way through the unpacking (an entry refused after others were
// written) leaves the target as it was, absent or empty, with no parent it created and nothing
// unfinished beside it; a whole backup then restores to the same name.
TEST(Archive, ExtractLeavesTheTargetWholeOrAsItWas) {
    TempDir d;
    std::string bad = d.file("bad.tar.gz");
    {
        struct archive* a = archive_write_new();
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
        archive_write_open_filename(a, bad.c_str());
        // The order matters: two good entries come first, so files have been unpacked by the time
        // the third is refused.
        for (const char* name : {"c.bdat", "sub/c.idx", "../escape"}) {
            archive_entry* e = archive_entry_new();
            archive_entry_set_pathname(e, name);
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, 4);
            archive_write_header(a, e);
            archive_write_data(a, "data", 4);
            archive_entry_free(e);
        }
        archive_write_close(a);
        archive_write_free(a);
    }
    TempDir data;
    ASSERT_TRUE(base::write_file(data.file("c.bdat"), "records"));
    std::string good = d.file("good.tar.gz");
    ASSERT_TRUE(archive::write_backup_file(data.path, good));
    struct Case {
        const char* what;
        std::string target;
        bool empty_dir;
    };
    // The case with absent parents must stay last: its good restore creates p, which the check in
    // the loop expects to be missing in each case.
    const Case cases[] = {
        {"absent", d.file("t"), false},
        {"empty directory", d.file("e"), true},
        {"absent with absent parents", d.file("p/q/t"), false},
    };
    for (const auto& c : cases) {
        if (c.empty_dir) {
            ASSERT_TRUE(base::make_dirs(c.target));
        }
        auto r = archive::extract_archive(bad, c.target);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), "backup error: archive entry outside the target refused: ../escape") << c.what;
        // An absent target must still be absent, and an empty directory must still be there.
        EXPECT_EQ(fs::exists(c.target), c.empty_dir) << c.what;
        if (c.empty_dir) {
            EXPECT_TRUE(fs::is_empty(c.target)) << c.what;
        }
        EXPECT_FALSE(fs::exists(d.file("p"))) << c.what;
        EXPECT_FALSE(fs::exists(d.file("escape"))) << c.what;
        // Comparing with an empty vector, not testing for emptiness, makes a failure print the
        // names left over.
        EXPECT_EQ(unfinished_below(d.path), std::vector<std::string>()) << c.what;
        ASSERT_TRUE(archive::extract_archive(good, c.target)) << c.what;
        EXPECT_EQ(*base::read_file(c.target + "/c.bdat"), "records") << c.what;
        EXPECT_EQ(unfinished_below(d.path), std::vector<std::string>()) << c.what;
    }
}

// What a restore killed midway leaves is its folder beside the target, which the start-up sweep
// removes; the target name stays free.
TEST(Archive, KilledRestoreLeavesOnlyWhatStartUpClears) {
    TempDir d, data;
    ASSERT_TRUE(base::write_file(data.file("c.bdat"), "records"));
    std::string good = d.file("good.tar.gz");
    ASSERT_TRUE(archive::write_backup_file(data.path, good));
    std::string target = d.file("restored");
    std::string left;
    {
        auto staged = archive::StagedRestore::unpack(good, target);
        ASSERT_TRUE(staged) << staged.error().message();
        left = staged->dir();
        EXPECT_EQ(fs::path(left).parent_path(), fs::path(d.path));
        EXPECT_TRUE(archive::is_unfinished_name(fs::path(left).filename().string())) << left;
        EXPECT_FALSE(fs::exists(target));
        // A kill here: the folder stays (a copy stands for it, as the object removes its own).
        fs::copy(left, left + "-copy", fs::copy_options::recursive);
    }
    // Leaving the scope destroyed the staged restore, which removed its folder and freed the name
    // for the copy.
    EXPECT_FALSE(fs::exists(left));
    // The copy is renamed, not copied again, so exactly one unfinished folder is there for the
    // sweep to count.
    fs::rename(left + "-copy", left);
    EXPECT_EQ(archive::clear_unfinished(d.path), 1u);
    EXPECT_FALSE(fs::exists(left));
    ASSERT_TRUE(archive::extract_archive(good, target));
    EXPECT_EQ(*base::read_file(target + "/c.bdat"), "records");
}

TEST(Archive, ReplayToPointKeepsWholeTransactionsUpToTheTarget) {
    TempDir target, arch;
    auto gsn = *GsnAllocator::open(target.file("_gsn"), 1 << 20);
    auto entry = [](uint64_t id, uint64_t tx) {
        DocWalEntry e;
        e.doc_id = id;
        e.tx_id = tx;
        e.payload = "{}";
        return e;
    };
    {
        // Segment 0 (archived): gsn 1..3, the first half of transaction 9 at gsn 3.
        auto w = *DocWal::open(target.file("c.wal"), nullptr);
        w->attach_sequencer(gsn);
        ASSERT_TRUE(w->append({entry(1, 0), entry(2, 0), entry(3, 9)}, true));
        ASSERT_TRUE(w->rotate());
        // Live log: gsn 4..5, the end of transaction 9 at gsn 5.
        ASSERT_TRUE(w->append({entry(4, 0), entry(5, 9)}, true));
    }
    ASSERT_TRUE(archive::run_archive_pass(target.path, arch.path, nullptr));
    // With the closed segment gone from the data directory, entries 1 to 3 can come only from the
    // archive.
    std::filesystem::remove(target.file("c.wal.0"));
    uint64_t first = 0;
    {
        auto w = *DocWal::open(target.file("c.wal"), nullptr);
        // The live log now begins with entry 4, three GSNs after entry 1. If entry 4 has GSN 104,
        // first is 101.
        first = (*w->replay())[0].gsn - 3;  // gsn of entry 1
    }
    // The point is entry 4's own GSN and is inclusive. With first at 101 it is 104: entry 3 at 103
    // lies before it, but its transaction ends with entry 5 at 105.
    archive::RestoreTarget point{archive::RestoreTarget::Kind::AtGsn, first + 3};
    auto r = archive::replay_to_point(target.path, arch.path, point, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->target_gsn, first + 3);
    EXPECT_EQ(r->collections, 1u);
    // Entries 1, 2 and 4 are kept; both halves of transaction 9 are skipped (it ends after the point).
    auto w = *DocWal::open(target.file("c.wal"), nullptr);
    // The collection's log now holds the kept entries from both the archive and the old live log,
    // in GSN order.
    auto kept = *w->replay();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].doc_id, 1u);
    EXPECT_EQ(kept[1].doc_id, 2u);
    EXPECT_EQ(kept[2].doc_id, 4u);
    EXPECT_EQ(r->records_applied, 3u);
    // Entries 3 and 5; with the three applied they account for all five that were appended.
    EXPECT_EQ(r->skipped, 2u);
}

TEST(Archive, ConfinePath) {
    TempDir d;
    // The expected path is canonicalised too, as the temporary directory may itself be reached
    // through a link.
    EXPECT_EQ(*archive::confine_path(d.path, "b.tar.gz"), fs::weakly_canonical(d.path + "/b.tar.gz").string());
    // An absolute path is accepted when it lies below the directory. The strings with a NUL below
    // are given explicit lengths, 3 and 11, because construction from a plain literal would stop
    // at the NUL.
    EXPECT_TRUE(archive::confine_path(d.path, d.path + "/sub/x"));
    // A NUL would cut the name the file system sees ("x\0y" is "x").
    for (const std::string& bad : std::initializer_list<std::string>{"../x", "/etc/passwd", "a/../../x", "",
                                                                     std::string("x\0y", 3),
                                                                     std::string("ok.csv\0.txt", 11)})
        EXPECT_FALSE(archive::confine_path(d.path, bad)) << bad;
    // "out/passwd" has no ".." and is relative, so only resolving the link shows that it leaves
    // the directory. The cleanup removes the link without following it.
    fs::create_directory_symlink("/etc", d.file("out"));
    EXPECT_FALSE(archive::confine_path(d.path, "out/passwd"));
}

}  // namespace
}  // namespace tavri
