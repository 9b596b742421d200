// SQL engines through a snapshot file: what one node holds, another holds after the restore,
// whatever it held before, and a restore run again over a done one changes nothing.
#include "server/src/raft/sql_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "server/src/raft/snapshot_file.h"
#include "server/src/raft/tests/sql_fixture.h"

namespace {

using namespace raft;

using raft_test::open_db;
using raft_test::run;
using raft_test::TempDir;

// What a client can see of a database, row ids included through the order of an unsorted scan.
std::string contents(sql::SqlDatabase& db) {
    std::string out;
    for (const char* q : {"SHOW TABLES", "SHOW INDEXES", "SHOW VIEWS", "SELECT id, v FROM t", "SELECT v FROM w",
                          "SELECT NEXT VALUE FOR s"})
        out += run(db, q) + "\n";
    return out;
}

SnapshotFile snapshot_of(sql::SqlDatabase& db, const std::filesystem::path& path) {
    RaftSnapshotMeta meta;
    meta.snapshot_id = "1-0";
    auto w = SnapshotWriter::create(path.string(), meta);
    EXPECT_TRUE(w.has_value());
    SnapshotCapture capture(std::move(*w), 0);
    auto d = sql_snapshot::dump_engine(db, "tavri", capture);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
    EXPECT_TRUE(capture.finish().has_value());
    auto f = read_snapshot_file(path.string());
    EXPECT_TRUE(f.has_value());
    return *f;
}

void restore(const SnapshotFile& file, std::shared_ptr<sql::SqlDatabase> db) {
    sql_snapshot::Restore r;
    r.engine_for = [db](const std::string&) -> std::expected<std::shared_ptr<sql::SqlDatabase>, std::string> {
        return db;
    };
    auto done = file.for_each_record([&](std::string_view line) -> std::expected<void, std::string> {
        auto v = base::parse_json(line);
        if (!v || !v->is_object() || v->as_object().size() != 1) return std::unexpected(std::string("bad line"));
        auto& [key, value] = v->as_object().members().front();
        if (!sql_snapshot::Restore::owns(key)) return {};
        return r.record(key, std::move(value));
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_TRUE(r.finish().has_value());
}

TEST(SqlSnapshot, ARestoredEngineHoldsWhatTheDumpedOneHeld) {
    TempDir a_dir, b_dir, files;
    auto a = open_db(a_dir.path);
    auto b = open_db(b_dir.path);
    ASSERT_TRUE(a && b);
    // More rows than one snapshot line holds, a gap in the row ids, an index, a view, a sequence.
    run(*a, "CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, v TEXT UNIQUE)");
    std::string insert = "INSERT INTO t (v) VALUES ('r0')";
    for (size_t i = 1; i < sql_snapshot::kRecordsPerLine + 10; ++i) insert += ", ('r" + std::to_string(i) + "')";
    ASSERT_EQ(run(*a, insert).find("error"), std::string::npos);
    run(*a, "DELETE FROM t WHERE id = 3");
    run(*a, "CREATE INDEX t_v ON t (v)");
    run(*a, "CREATE VIEW w AS SELECT v FROM t WHERE id < 5");
    run(*a, "CREATE SEQUENCE s");
    run(*a, "SELECT NEXT VALUE FOR s");
    // The other node holds things the snapshot does not.
    run(*b, "CREATE TABLE stale (x INT)");
    run(*b, "CREATE TABLE t (id INT, other TEXT)");
    run(*b, "CREATE VIEW old AS SELECT x FROM stale");

    SnapshotFile file = snapshot_of(*a, files.path / "snap");
    const std::string want = contents(*a);
    restore(file, b);
    EXPECT_EQ(contents(*b), want);
    restore(file, b);
    EXPECT_EQ(contents(*b), want);
    // New rows continue after the restored ones, as on the node that was dumped.
    EXPECT_EQ(run(*a, "INSERT INTO t (v) VALUES ('next')"), run(*b, "INSERT INTO t (v) VALUES ('next')"));
    EXPECT_EQ(run(*a, "SELECT id FROM t WHERE v = 'next'"), run(*b, "SELECT id FROM t WHERE v = 'next'"));
    // The unique constraint came along.
    EXPECT_NE(run(*b, "INSERT INTO t (v) VALUES ('r1')").find("duplicate key"), std::string::npos);

    // A reopen finds the restored engine on disk.
    b.reset();
    auto reopened = open_db(b_dir.path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(contents(*reopened), contents(*a));
}

}  // namespace
