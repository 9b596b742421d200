/*
 * Checks backup, import and point-in-time restore on databases in temporary directories, mostly by
 * opening an engine on the produced directory and comparing its documents with expected ones. A
 * database is exported to a gzip-compressed tar file, which is then either imported alone or
 * restored together with archived log segments up to a chosen stamp or time. PitrFixture prepares
 * the second road by placing a restore point between known inserts. Damaged or missing files and
 * occupied targets must be refused.
 */
#include <stdlib.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "doc/engine/archive_backup.h"
#include "doc/storage/archive.h"
#include "doc/collection/btree_collection.h"
#include "doc/storage/btree_storage.h"
#include "doc/engine/engine.h"
#include "doc/storage/gsn.h"
#include "doc/tests/support/engine_fixture.h"
#include "doc/storage/wal.h"

namespace tavri {
namespace {

namespace fs = std::filesystem;
using testing::EngineTempDir;
using testing::J;
using testing::open_engine;

// The collection's documents as sorted JSON texts.
std::vector<std::string> contents(Engine& e, const std::string& coll) {
    auto docs = e.find_json(coll, base::Document::object(), {});
    EXPECT_TRUE(docs) << (docs ? "" : docs.error().message());
    std::vector<std::string> out;
    if (docs)
        for (const auto& d : *docs) out.push_back(base::to_json(d));
    std::sort(out.begin(), out.end());
    return out;
}

// The "n" fields of a collection, sorted.
std::vector<int64_t> names(Engine& e, const std::string& coll) {
    // A failed query gives an empty list without a report of its own, and documents without an
    // integer n are skipped.
    std::vector<int64_t> out;
    auto docs = e.find_json(coll, base::Document::object(), {});
    if (docs)
        for (const auto& d : *docs)
            if (const auto* n = d.get("n"); n && n->as_i64()) out.push_back(*n->as_i64());
    std::sort(out.begin(), out.end());
    return out;
}

// The expected texts are read before the export, so the insert of "late" after it would show as a
// difference if it reached the backup. The update from age 21 to 99 checks that the backup carries
// changed documents, not just the first inserts.
TEST(ArchiveBackup, ExportThenImportReopensTheSameDatabase) {
    EngineTempDir data, out;
    std::vector<std::string> users, orders;
    {
        auto e = open_engine(data.path);
        ASSERT_TRUE(e);
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(e->insert_one("users", J(R"({"name":"u)" + std::to_string(i) + R"(","age":)" +
                                                 std::to_string(20 + i) + "}")));
        ASSERT_TRUE(e->create_index("orders", "sku"));
        ASSERT_TRUE(e->insert_one("orders", J(R"({"sku":"a","qty":1})")));
        ASSERT_TRUE(e->insert_one("orders", J(R"({"sku":"b","qty":[1,2.5,"x"]})")));
        ASSERT_TRUE(e->update("users", J(R"({"name":"u1"})"), J(R"({"$set":{"age":99}})"), false, false, {}));
        ASSERT_TRUE(base::write_file((data.path / "scratch.tmp").string(), "left out"));
        users = contents(*e, "users");
        orders = contents(*e, "orders");

        const std::string file = (out.path / "nested/dir/base.tar.gz").string();
        auto r = archive::export_archive(*e, file);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->path, file);
        EXPECT_EQ(r->collections, 2u);
        EXPECT_EQ(r->size_bytes, *base::file_size(file));
        // A second export to the same path, or onto any existing entry, is refused.
        for (const std::string& taken : {file, out.path.string()}) {
            auto again = archive::export_archive(*e, taken);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().message(), "backup error: output path already exists: " + taken);
        }
        // The database goes on after the export.
        ASSERT_TRUE(e->insert_one("users", J(R"({"name":"late"})")));
    }
    const std::string file = (out.path / "nested/dir/base.tar.gz").string();
    const std::string target = (out.path / "imported").string();
    auto imp = archive::import_archive(file, target);
    ASSERT_TRUE(imp) << imp.error().message();
    EXPECT_EQ(imp->path, target);
    EXPECT_EQ(imp->collections, 2u);
    EXPECT_FALSE(fs::exists(fs::path(target) / "scratch.tmp"));

    auto e = open_engine(target);
    ASSERT_TRUE(e);
    EXPECT_EQ(contents(*e, "users"), users);
    EXPECT_EQ(contents(*e, "orders"), orders);
    auto by_index = e->find_json("orders", J(R"({"sku":"b"})"), {});
    ASSERT_TRUE(by_index);
    EXPECT_EQ(by_index->size(), 1u);
}

TEST(ArchiveBackup, ImportRefusesATargetThatIsNotEmpty) {
    EngineTempDir data, out;
    const std::string file = (out.path / "b.tar.gz").string();
    {
        auto e = open_engine(data.path);
        ASSERT_TRUE(e->insert_one("c", J(R"({"n":1})")));
        ASSERT_TRUE(archive::export_archive(*e, file));
    }
    const std::string empty = (out.path / "empty").string();
    ASSERT_TRUE(base::make_dirs(empty));
    EXPECT_TRUE(archive::import_archive(file, empty));

    const std::string full = (out.path / "full").string();
    ASSERT_TRUE(base::make_dirs(full));
    ASSERT_TRUE(base::write_file(full + "/keep", "mine"));
    auto r = archive::import_archive(file, full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "backup error: target directory is not empty: " + full);
    EXPECT_EQ(*base::read_file(full + "/keep"), "mine");

    auto missing = archive::restore_to_point((out.path / "nope.tar.gz").string(), (out.path / "arch").string(),
                                             (out.path / "t").string(), {}, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "backup error: archive not found: " + (out.path / "nope.tar.gz").string());
}

// Runs `s` through zlib in gzip framing, one way or the other.
std::string gzip_pass(const std::string& s, bool compress) {
    z_stream z{};
    // Window bits 15 select the 32 KB window, and the added 16 selects a gzip header and trailer
    // in place of zlib's own framing, in both directions.
    EXPECT_EQ(compress ? deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY)
                       : inflateInit2(&z, 15 + 16),
              Z_OK);
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    int rc = Z_OK;
    // The whole input is handed over up front, so on Z_OK the loop only has to offer a fresh
    // output buffer. Z_STREAM_END leaves the loop after the last bytes were appended; an error
    // code leaves it too and fails the check below.
    while (rc == Z_OK) {
        char buf[65536];
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = compress ? deflate(&z, Z_FINISH) : inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    compress ? deflateEnd(&z) : inflateEnd(&z);
    return out;
}

// The backup with one byte of a stored file's content changed, packed again into a valid deflate
// stream that keeps the original CRC trailer: only the trailer check can tell.
std::string changed_content_same_trailer(const std::string& gz) {
    std::string tar = gzip_pass(gz, false);
    // A tar file is a run of 512-byte blocks: a header for an entry, then its content padded to a
    // whole block.
    for (size_t at = 0; at + 512 <= tar.size();) {
        const char* h = tar.data() + at;
        // The size is octal text in 12 bytes at offset 124, so the digits 1750 mean 1000. The copy
        // into a string guarantees the terminating zero that strtoull needs, even if the field has
        // none.
        size_t size = std::strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
        // Type flag '0' or NUL marks a regular file. A NUL first byte of the name means an
        // end-of-archive block, and an empty file has no byte to change.
        if ((h[156] == '0' || h[156] == '\0') && size > 0 && h[0] != '\0') {
            // Content starts one block after the header. Flipping one bit keeps the length, and
            // the header with its checksum is untouched, so the tar structure still parses.
            tar[at + 512 + size / 2] = static_cast<char>(tar[at + 512 + size / 2] ^ 0x01);
            break;
        }
        // Skips the header and the content rounded up to whole blocks: a size of 700 gives 1211 /
        // 512 = 2 blocks, so the next header is 1536 bytes further on.
        at += 512 + (size + 511) / 512 * 512;
    }
    std::string out = gzip_pass(tar, true);
    // The last 8 bytes of a gzip stream hold the CRC-32 and the length of the uncompressed data.
    // The length still fits, so the old CRC is what disagrees with the new content.
    out.replace(out.size() - 8, 8, gz.substr(gz.size() - 8));
    return out;
}

TEST(ArchiveBackup, DamagedBackupIsAnIoError) {
    EngineTempDir data, out;
    const std::string file = (out.path / "b.tar.gz").string();
    {
        auto e = open_engine(data.path);
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(e->insert_one("c", J(R"({"n":)" + std::to_string(i) + "}")));
        ASSERT_TRUE(archive::export_archive(*e, file));
    }
    auto bytes = *base::read_file(file);
    struct Case {
        const char* what;
        std::string content;
    };
    std::string flipped = bytes;
    flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x5a);
    const Case cases[] = {
        {"truncated", bytes.substr(0, bytes.size() / 2)},
        {"flipped byte", flipped},
        {"not gzip", std::string(600, 'x')},
        {"changed content under the original trailer", changed_content_same_trailer(bytes)},
    };
    for (const auto& c : cases) {
        const std::string bad = (out.path / "bad.tar.gz").string();
        ASSERT_TRUE(base::write_file(bad, c.content));
        const std::string target = (out.path / "t").string();
        // Clears what an earlier case may have left, so that the refusal of a non-empty target
        // cannot be what makes the import fail.
        fs::remove_all(target);
        auto r = archive::import_archive(bad, target);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Io) << c.what << ": " << r.error().message();
        fs::remove(bad);
    }
}

// An archiving database: a base backup, then more writes that reach the archive only.
struct PitrFixture {
    EngineTempDir data, out;
    std::string backup;
    std::string archive;
    uint64_t gsn_b1 = 0;      // stamp of the insert n=11
    uint64_t wall_after_b1 = 0;
    std::vector<int64_t> all;

    // The order of steps defines what the restore tests expect. TAVRI_PITR is set only while this
    // engine opens, so the engines that tests open later on restored directories run without it.
    // If the opening fails, the constructor returns early and `all` stays empty, which a test can
    // check before relying on the rest.
    PitrFixture() {
        ::setenv("TAVRI_PITR", "1", 1);
        backup = (out.path / "base.tar.gz").string();
        archive = archive::archive_dir(data.path.string());
        auto e = open_engine(data.path);
        ::unsetenv("TAVRI_PITR");
        if (!e) return;
        for (int i = 1; i <= 3; ++i) (void)e->insert_one("c", J(R"({"n":)" + std::to_string(i) + "}"));
        (void)e->insert_one("d", J(R"({"n":100})"));
        auto r = archive::export_archive(*e, backup);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());

        // A committed transaction over both collections, then the writes around the point.
        uint64_t tx = e->begin_transaction();
        EXPECT_TRUE(e->tx_insert(tx, "c", J(R"({"n":10})")));
        EXPECT_TRUE(e->tx_insert(tx, "d", J(R"({"n":101})")));
        EXPECT_TRUE(e->commit_transaction(tx));
        EXPECT_TRUE(e->insert_one("c", J(R"({"n":11})")));
        // One less than the next stamp is the stamp of the last write, the insert of n=11. Any
        // write placed before this line would move the restore point.
        gsn_b1 = e->gsn_allocator()->peek_next() - 1;
        // The pauses keep the recorded time apart from the inserts on both sides. Without them an
        // insert could carry the same clock reading as the point, and it would be unclear which
        // side it belongs to.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        wall_after_b1 = wall_clock_micros();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_TRUE(e->insert_one("c", J(R"({"n":12})")));
        // Removes a document that was in the backup, so d reads {100, 101} at the point but {101}
        // in the latest state.
        EXPECT_TRUE(e->delete_matching("d", J(R"({"n":100})"), std::nullopt));
        all = names(*e, "c");
        // Close the live logs as segments and copy them into the archive.
        for (const char* c : {"c", "d"}) EXPECT_TRUE((*e->collection(c))->wal()->rotate());
        auto pass = archive::run_archive_pass(data.path.string(), archive, nullptr);
        EXPECT_TRUE(pass) << (pass ? "" : pass.error().message());
    }
};

TEST(ArchiveBackup, RestoreToAGsnAWallClockTimeAndLatest) {
    PitrFixture f;
    ASSERT_FALSE(f.all.empty());
    struct Case {
        const char* what;
        archive::RestoreTarget point;
        std::vector<int64_t> c;
        std::vector<int64_t> d;
    };
    // The first two cases name the same point in two ways, just after n=11, and so expect the same
    // lists. The latest state adds n=12 to c and applies the delete in d.
    const Case cases[] = {
        {"gsn", {archive::RestoreTarget::Kind::AtGsn, f.gsn_b1}, {1, 2, 3, 10, 11}, {100, 101}},
        {"wall clock", {archive::RestoreTarget::Kind::AtWallClock, f.wall_after_b1}, {1, 2, 3, 10, 11}, {100, 101}},
        {"latest", {archive::RestoreTarget::Kind::Latest, 0}, {1, 2, 3, 10, 11, 12}, {101}},
        // Just before the transaction's second half: neither half is restored, in either collection.
        {"inside a transaction", {archive::RestoreTarget::Kind::AtGsn, f.gsn_b1 - 2}, {1, 2, 3}, {100}},
    };
    int k = 0;
    for (const auto& c : cases) {
        // A new directory per case, t0 to t3, because a restore refuses a target that already has
        // files.
        const std::string target = (f.out.path / ("t" + std::to_string(k++))).string();
        auto r = archive::restore_to_point(f.backup, f.archive, target, c.point, nullptr);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        EXPECT_EQ(r->path, target);
        EXPECT_EQ(r->collections, 2u) << c.what;
        // A GSN target is reported back unchanged. A time resolves to the stamp of the last entry
        // not later than it, here the insert of n=11.
        if (c.point.kind == archive::RestoreTarget::Kind::AtGsn) {
            EXPECT_EQ(r->target_gsn, c.point.value);
        } else if (c.point.kind == archive::RestoreTarget::Kind::AtWallClock) {
            EXPECT_EQ(r->target_gsn, f.gsn_b1);
        }
        EXPECT_FALSE(fs::exists(fs::path(target) / "_tx_commit_log")) << c.what;
        EXPECT_FALSE(fs::exists(fs::path(target) / "_archive")) << c.what;
        if (c.point.kind == archive::RestoreTarget::Kind::Latest) {
            // Entries in both the backup's log and the archive's copy of it are written once:
            // c holds 3 + 1 + 2 entries, d 1 + 1 + 1 (the delete).
            EXPECT_EQ(r->records_applied, 9u);
        }
        auto e = open_engine(target);
        ASSERT_TRUE(e);
        EXPECT_EQ(names(*e, "c"), c.c) << c.what;
        EXPECT_EQ(names(*e, "d"), c.d) << c.what;
    }
    // Restoring at a time before every stamped entry resolves to GSN 0.
    auto early = archive::restore_to_point(f.backup, f.archive, (f.out.path / "early").string(),
                                           {archive::RestoreTarget::Kind::AtWallClock, 1}, nullptr);
    // The call succeeds with nothing applied: even the entries inside the base backup lie after
    // the target, so they are left out too.
    ASSERT_TRUE(early);
    EXPECT_EQ(early->target_gsn, 0u);
    EXPECT_EQ(early->records_applied, 0u);
}

// The restore keeps the same rule as the import, with the same message, and leaves the file
// already in the target unchanged.
TEST(ArchiveBackup, RestoreRefusesANonEmptyTarget) {
    PitrFixture f;
    const std::string target = (f.out.path / "busy").string();
    ASSERT_TRUE(base::make_dirs(target));
    ASSERT_TRUE(base::write_file(target + "/x.wal", "mine"));
    auto r = archive::restore_to_point(f.backup, f.archive, target, {}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "backup error: target directory is not empty: " + target);
    EXPECT_EQ(*base::read_file(target + "/x.wal"), "mine");
}

}  // namespace
}  // namespace tavri
