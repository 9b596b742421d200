// A disk-held table that changed in part is written from its old files and overlay; the files
// must be exactly those that a full rewrite of the same rows gives (a memory-held database
// writes every table in full), and must read back as the rows.
#include "sql/src/checkpoint_merge.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "sql/src/lib.h"
#include "temp_dir.h"

namespace sql {
namespace {

namespace fs = std::filesystem;

// Helpers for running the same SQL against a disk-first and a memory-held database and comparing
// both their files and their answers.
class CheckpointMerge : public testing_support::TempDirTest {
  protected:
    // On failure this records the error and returns nullptr, so callers assert on the result
    // before using it.
    static std::shared_ptr<SqlDatabase> open_at(const std::string& dir, bool disk_first) {
        SqlOpenOptions o;
        o.disk_first = disk_first;
        o.checkpoint_bytes = 0;
        auto db = SqlDatabase::open(dir, o);
        EXPECT_TRUE(db) << db.error().message();
        return db ? *db : nullptr;
    }
    // ASSERT_TRUE needs a void function and leaves only this helper, so a test goes on after a
    // failed statement. The slot is new for each call, so no transaction carries over from one
    // statement to the next.
    static void run(SqlDatabase& db, const std::string& sql) {
        std::optional<uint64_t> slot;
        auto r = db.execute(sql, {}, slot);
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    // An error comes back as text, so that it shows up in the caller's comparison. Only the first
    // statement's rows are printed, with a space after each cell and a newline after each row: one
    // integer cell 3 gives "Int(3) \n".
    static std::string query(SqlDatabase& db, const std::string& sql) {
        std::optional<uint64_t> slot;
        auto r = db.execute(sql, {}, slot);
        if (!r) return "error: " + r.error().message();
        std::string out;
        for (const Row& row : r->at(0).rows) {
            for (const Value& v : row) out += v.debug() + " ";
            out += "\n";
        }
        return out;
    }
    // Every table file of the live generation, by name.
    static std::map<std::string, std::string> files(SqlDatabase& db) {
        std::map<std::string, std::string> out;
        // The directory follows state.generation at the time of the call, so call this after the
        // checkpoint whose files are wanted.
        const std::string gen = db.state.root + "/gen." + std::to_string(db.state.generation);
        for (const auto& e : fs::directory_iterator(gen)) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".rdat") || name.ends_with(".sidx")) out[name] = base::read_file(e.path().string()).value();
        }
        return out;
    }
};

// The name labels failures; the changes run in order after the first checkpoint, so they are what
// the second one has to merge.
struct Case {
    const char* name;
    std::vector<std::string> changes;
};

TEST_F(CheckpointMerge, FilesEqualAFullRewrite) {
    const Case cases[] = {
        {"appends beyond the snapshot", {"INSERT INTO t VALUES (100, 'u100', 1, 'new'), (101, NULL, NULL, 'new')"}},
        {"rewrites of keys and of other cells",
         {"UPDATE t SET g = 7 WHERE id = 3", "UPDATE t SET u = 'moved' WHERE id = 4",
          "UPDATE t SET note = 'same keys' WHERE id = 5", "UPDATE t SET u = NULL, g = NULL WHERE id = 6"}},
        {"deletes emptying a key", {"DELETE FROM t WHERE g = 2", "DELETE FROM t WHERE id = 1"}},
        {"delete and insert of the same key", {"DELETE FROM t WHERE id = 8", "INSERT INTO t VALUES (8, 'u8', 3, 'again')"}},
        {"everything at once",
         {"INSERT INTO t VALUES (50, 'u50', 0, 'x')", "UPDATE t SET g = g + 1 WHERE id < 6", "DELETE FROM t WHERE id = 9",
          "INSERT INTO t VALUES (0, 'first', 4, 'low id')", "UPDATE t SET u = 'u7b' WHERE id = 7"}},
        {"every row deleted", {"DELETE FROM t"}},
        {"only an untouched second table changes", {"INSERT INTO other VALUES (2)"}},
        {"a column added since", {"ALTER TABLE t ADD COLUMN extra INT DEFAULT 5", "INSERT INTO t VALUES (60, 'u60', 1, 'y', 6)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same two directories, so they are emptied first. The previous case's
        // databases are already closed, as their handles ended with the loop body.
        const std::string disk_dir = dir_ + "/disk", mem_dir = dir_ + "/mem";
        fs::remove_all(disk_dir);
        fs::remove_all(mem_dir);
        auto disk = open_at(disk_dir, true);
        auto mem = open_at(mem_dir, false);
        ASSERT_TRUE(disk && mem);
        for (SqlDatabase* db : {disk.get(), mem.get()}) {
            run(*db, "CREATE TABLE t (id INT PRIMARY KEY, u TEXT UNIQUE, g INT, note TEXT)");
            run(*db, "CREATE INDEX t_g ON t (g)");
            run(*db, "CREATE TABLE other (k INT)");
            std::string values;
            for (int i = 1; i <= 12; ++i) {
                if (i > 1) values += ", ";
                // u is NULL for ids 4, 8 and 12, and g is NULL for 6 and 12, otherwise i % 3. Row
                // 4 is (4, NULL, 1, 'n4'), and g = 2 is held by ids 2, 5, 8 and 11, so the case
                // that deletes g = 2 empties that key.
                values += "(" + std::to_string(i) + ", " + (i % 4 == 0 ? std::string("NULL") : "'u" + std::to_string(i) + "'") +
                          ", " + (i % 6 == 0 ? std::string("NULL") : std::to_string(i % 3)) + ", 'n" + std::to_string(i) + "')";
            }
            run(*db, "INSERT INTO t VALUES " + values);
            // This snapshot must come before the changes: without one there are no old files to
            // merge with.
            ASSERT_TRUE(db->checkpoint_now());
            for (const std::string& s : c.changes) run(*db, s);
        }
        {
            // Shared state is read under the database's mutex. The check makes sure that the
            // changes left t disk-held; otherwise the comparison would not exercise the merge.
            std::lock_guard lock(disk->mu);
            ASSERT_TRUE(disk->state.stores.at("t").disk);
        }
        ASSERT_TRUE(disk->checkpoint_now());
        ASSERT_TRUE(mem->checkpoint_now());
        auto got = files(*disk), want = files(*mem);
        // Equal counts, together with every wanted name being found below, mean that both sides
        // have the same set of files.
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [name, bytes] : want) {
            ASSERT_TRUE(got.contains(name)) << name;
            // Comparing inside EXPECT_TRUE keeps raw file bytes out of the failure message, which
            // gives the two lengths instead.
            EXPECT_TRUE(got[name] == bytes) << name << " differs (" << got[name].size() << " vs " << bytes.size() << " bytes)";
        }
        // Served from the new files, and again after a reopen.
        const std::string all = "SELECT * FROM t ORDER BY id";
        // The three conditions look rows up by g, by u and by primary key. On the seed rows they
        // give ids 1, 4, 5, 7, 8 and 10.
        const std::string by_keys = "SELECT id FROM t WHERE g = 1 OR u = 'u5' OR id = 8 ORDER BY id";
        const std::string want_all = query(*mem, all), want_keys = query(*mem, by_keys);
        EXPECT_EQ(query(*disk, all), want_all);
        EXPECT_EQ(query(*disk, by_keys), want_keys);
        // The old handle is released before the same directory is opened again.
        disk.reset();
        disk = open_at(disk_dir, true);
        ASSERT_TRUE(disk);
        EXPECT_EQ(query(*disk, all), want_all);
        EXPECT_EQ(query(*disk, by_keys), want_keys);
    }
}

// A table whose index files did not come with its snapshot (an index created since) is written
// in full; one whose snapshot has every index file is merged.
TEST_F(CheckpointMerge, NeedsTheIndexFilesOfItsSnapshot) {
    auto db = open_at(dir_, true);
    ASSERT_TRUE(db);
    run(*db, "CREATE TABLE t (id INT PRIMARY KEY, g INT)");
    run(*db, "INSERT INTO t VALUES (1, 1), (2, 2)");
    {
        std::lock_guard lock(db->mu);
        EXPECT_FALSE(checkpoint::can_merge(db->state.stores.at("t")));  // no snapshot yet
    }
    ASSERT_TRUE(db->checkpoint_now());
    // A row written after the snapshot does not prevent a merge.
    run(*db, "INSERT INTO t VALUES (3, 3)");
    {
        std::lock_guard lock(db->mu);
        EXPECT_TRUE(checkpoint::can_merge(db->state.stores.at("t")));
    }
    run(*db, "CREATE INDEX t_g ON t (g)");
    {
        std::lock_guard lock(db->mu);
        EXPECT_FALSE(checkpoint::can_merge(db->state.stores.at("t")));
    }
    // This checkpoint writes the table in full, including a file for t_g, so the next one can
    // merge again.
    ASSERT_TRUE(db->checkpoint_now());
    {
        std::lock_guard lock(db->mu);
        EXPECT_TRUE(checkpoint::can_merge(db->state.stores.at("t")));
    }
    // Row 3 was inserted after the first snapshot but before the index existed, and must be found
    // after the full write.
    EXPECT_EQ(query(*db, "SELECT id FROM t WHERE g = 3"), "Int(3) \n");
}

}  // namespace
}  // namespace sql
