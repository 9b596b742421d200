// A disk-held table that changed in part is written from its old files and overlay; the files
// must be exactly those that a full rewrite of the same rows gives (a memory-held database
// writes every table in full), and must read back as the rows.
#include "sql/src/storage/checkpoint_merge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "sql/src/storage/file_ops.h"
#include "sql/src/db/database.h"
#include "sql/src/storage/snapshot_lengths.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

namespace fs = std::filesystem;

class CheckpointMerge : public testing_support::TempDirTest {
  protected:
    static std::shared_ptr<SqlDatabase> open_at(const std::string& dir, bool disk_first) {
        SqlOpenOptions o;
        o.disk_first = disk_first;
        o.checkpoint_bytes = 0;
        auto db = SqlDatabase::open(dir, o);
        EXPECT_TRUE(db) << db.error().message();
        return db ? *db : nullptr;
    }
    static void run(SqlDatabase& db, const std::string& sql) {
        std::optional<uint64_t> slot;
        auto r = db.execute(sql, {}, slot);
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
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
        const std::string gen = db.state.root + "/gen." + std::to_string(db.state.generation);
        for (const auto& e : fs::directory_iterator(gen)) {
            const std::string name = e.path().filename().string();
            if (name.ends_with(".rdat") || name.ends_with(".sidx")) out[name] = base::read_file(e.path().string()).value();
        }
        return out;
    }
    static std::string live_file(SqlDatabase& db, const std::string& name) {
        return db.state.root + "/gen." + std::to_string(db.state.generation) + "/" + name;
    }
    static ino_t inode_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_ino;
    }
    static std::string ids(SqlDatabase& db, const std::string& table) {
        return query(db, "SELECT a FROM " + table + " ORDER BY a");
    }
    // The same tables on both layouts, seeded, checkpointed, changed and checkpointed again:
    // the disk-held files (merged) must equal the memory-held ones (written in full), and both
    // must answer alike, also after a reopen.
    void merged_equals_rewrite(const std::vector<std::string>& seed, const std::vector<std::string>& changes) {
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
            for (const std::string& s : seed) run(*db, s);
            ASSERT_TRUE(db->checkpoint_now());
            for (const std::string& s : changes) run(*db, s);
        }
        {
            std::lock_guard lock(disk->mu);
            ASSERT_TRUE(disk->state.stores.at("t").disk);
        }
        ASSERT_TRUE(disk->checkpoint_now());
        ASSERT_TRUE(mem->checkpoint_now());
        auto got = files(*disk), want = files(*mem);
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [name, bytes] : want) {
            ASSERT_TRUE(got.contains(name)) << name;
            EXPECT_TRUE(got[name] == bytes) << name << " differs (" << got[name].size() << " vs " << bytes.size() << " bytes)";
        }
        // Served from the new files, and again after a reopen.
        const std::string all = "SELECT * FROM t ORDER BY id";
        const std::string by_keys = "SELECT id FROM t WHERE g = 1 OR u = 'u5' OR id = 8 ORDER BY id";
        const std::string want_all = query(*mem, all), want_keys = query(*mem, by_keys);
        EXPECT_EQ(query(*disk, all), want_all);
        EXPECT_EQ(query(*disk, by_keys), want_keys);
        disk.reset();
        disk = open_at(disk_dir, true);
        ASSERT_TRUE(disk);
        EXPECT_EQ(query(*disk, all), want_all);
        EXPECT_EQ(query(*disk, by_keys), want_keys);
    }
};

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
    std::string values;
    for (int i = 1; i <= 12; ++i) {
        if (i > 1) values += ", ";
        values += "(" + std::to_string(i) + ", " + (i % 4 == 0 ? std::string("NULL") : "'u" + std::to_string(i) + "'") +
                  ", " + (i % 6 == 0 ? std::string("NULL") : std::to_string(i % 3)) + ", 'n" + std::to_string(i) + "')";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        merged_equals_rewrite({"INSERT INTO t VALUES " + values}, c.changes);
    }
}

// Scattered changes in a table of thousands of rows: the snapshot's untouched records and the
// index entries between the touched ones go over in blocks, which must still give the bytes of
// a full rewrite.
TEST_F(CheckpointMerge, ScatteredChangesInALargeTableEqualAFullRewrite) {
    std::vector<std::string> seed;
    for (int start = 1; start <= 3000; start += 500) {
        std::string values;
        for (int i = start; i < start + 500; ++i) {
            if (i > start) values += ", ";
            values += "(" + std::to_string(i) + ", " + (i % 7 == 0 ? std::string("NULL") : "'u" + std::to_string(i) + "'") +
                      ", " + std::to_string(i % 40) + ", 'n" + std::to_string(i) + "')";
        }
        seed.push_back("INSERT INTO t VALUES " + values);
    }
    merged_equals_rewrite(seed, {"UPDATE t SET note = 'again' WHERE id % 97 = 0", "UPDATE t SET g = g + 100 WHERE id % 101 = 0",
                                 "DELETE FROM t WHERE id % 250 = 0", "UPDATE t SET u = 'moved' WHERE id = 1500",
                                 "UPDATE t SET u = NULL WHERE id = 2999", "INSERT INTO t VALUES (5000, 'u5000', 1, 'late')"});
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
    ASSERT_TRUE(db->checkpoint_now());
    {
        std::lock_guard lock(db->mu);
        EXPECT_TRUE(checkpoint::can_merge(db->state.stores.at("t")));
    }
    EXPECT_EQ(query(*db, "SELECT id FROM t WHERE g = 3"), "Int(3) \n");
}

// A table that only gained rows keeps its snapshot's file: the new records are appended to it
// (the same inode in the next generation), the index files are merged, and the lengths the
// generation records match its files.
TEST_F(CheckpointMerge, AppendOnlyTableGrowsItsFile) {
    auto db = open_at(dir_, true);
    ASSERT_TRUE(db);
    run(*db, "CREATE TABLE ins (a INT, c TEXT)");
    run(*db, "CREATE TABLE k (a INT PRIMARY KEY, g INT)");
    run(*db, "CREATE INDEX k_g ON k (g)");
    run(*db, "INSERT INTO ins VALUES (1, 'x'), (2, 'y')");
    run(*db, "INSERT INTO k VALUES (1, 1), (2, 2)");
    ASSERT_TRUE(db->checkpoint_now());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const ino_t ins_file = inode_of(live_file(*db, "ins.rdat")), k_file = inode_of(live_file(*db, "k.rdat"));
        const std::string base = std::to_string(10 * (round + 1));
        run(*db, "INSERT INTO ins VALUES (" + base + ", 'r'), (" + base + " + 1, NULL)");
        run(*db, "INSERT INTO k VALUES (" + base + ", 1), (" + base + " + 1, 3)");
        {
            std::lock_guard lock(db->mu);
            EXPECT_TRUE(checkpoint::can_append(db->state.stores.at("ins"), db->state.stores.at("ins").snapshot->size()));
            EXPECT_FALSE(checkpoint::can_append(db->state.stores.at("ins"), std::nullopt));
        }
        ASSERT_TRUE(db->checkpoint_now());
        EXPECT_EQ(inode_of(live_file(*db, "ins.rdat")), ins_file);
        EXPECT_EQ(inode_of(live_file(*db, "k.rdat")), k_file);
        auto lengths = snapshot_lengths::load(db->state.root + "/gen." + std::to_string(db->state.generation));
        ASSERT_TRUE(lengths && *lengths);
        for (const char* t : {"ins", "k"}) {
            EXPECT_EQ(snapshot_lengths::of(*lengths, t), fs::file_size(live_file(*db, std::string(t) + ".rdat"))) << t;
        }
    }
    const std::string want_ins = "Int(1) \nInt(2) \nInt(10) \nInt(11) \nInt(20) \nInt(21) \nInt(30) \nInt(31) \n";
    EXPECT_EQ(ids(*db, "ins"), want_ins);
    EXPECT_EQ(query(*db, "SELECT a FROM k WHERE g = 1 ORDER BY a"), "Int(1) \nInt(10) \nInt(20) \nInt(30) \n");
    db.reset();
    db = open_at(dir_, true);
    ASSERT_TRUE(db);
    EXPECT_EQ(ids(*db, "ins"), want_ins);
    EXPECT_EQ(query(*db, "SELECT a FROM k WHERE g = 3 ORDER BY a"), "Int(11) \nInt(21) \nInt(31) \n");
    // A memory-held open reads the same rows.
    db.reset();
    db = open_at(dir_, false);
    ASSERT_TRUE(db);
    EXPECT_EQ(ids(*db, "ins"), want_ins);
}

// An appending checkpoint whose MANIFEST never lands has grown the live generation's file: the
// live generation still reads to its recorded length (the log brings the rows back once), a torn
// tail past it changes nothing, and the next checkpoint appends from that length.
TEST_F(CheckpointMerge, AppendThatNeverBecameLiveIsNotRead) {
    auto db = open_at(dir_, true);
    ASSERT_TRUE(db);
    run(*db, "CREATE TABLE ins (a INT, c TEXT)");
    run(*db, "INSERT INTO ins VALUES (1, 'x'), (2, 'y')");
    ASSERT_TRUE(db->checkpoint_now());
    const std::string gen1 = live_file(*db, "ins.rdat");
    const uint64_t gen1_len = fs::file_size(gen1);
    run(*db, "INSERT INTO ins VALUES (3, 'z'), (4, NULL)");
    fileio::set_fault_hook([](fileio::FileOp op, const std::string& path) {
        return !(op == fileio::FileOp::Rename && path.find("MANIFEST") != std::string::npos);
    });
    auto failed = db->checkpoint_now();
    fileio::set_fault_hook(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_GT(fs::file_size(gen1), gen1_len);  // the append landed in the shared file
    const std::string want = "Int(1) \nInt(2) \nInt(3) \nInt(4) \n";
    EXPECT_EQ(ids(*db, "ins"), want);
    db.reset();
    for (bool disk_first : {true, false}) {
        db = open_at(dir_, disk_first);
        ASSERT_TRUE(db);
        EXPECT_EQ(db->state.generation, 1u);
        EXPECT_EQ(ids(*db, "ins"), want) << disk_first;
        db.reset();
    }
    {
        int fd = ::open(gen1.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "torn", 4), 4);
        ::close(fd);
    }
    db = open_at(dir_, true);
    ASSERT_TRUE(db);
    EXPECT_EQ(ids(*db, "ins"), want);
    run(*db, "INSERT INTO ins VALUES (5, 'w')");
    ASSERT_TRUE(db->checkpoint_now());
    EXPECT_EQ(db->state.generation, 2u);
    db.reset();
    db = open_at(dir_, true);
    ASSERT_TRUE(db);
    EXPECT_EQ(ids(*db, "ins"), "Int(1) \nInt(2) \nInt(3) \nInt(4) \nInt(5) \n");
    auto lengths = snapshot_lengths::load(dir_ + "/gen.2");
    ASSERT_TRUE(lengths && *lengths);
    EXPECT_EQ(snapshot_lengths::of(*lengths, "ins"), fs::file_size(live_file(*db, "ins.rdat")));
}

// A generation without recorded lengths (written before they were kept) opens whole, and its
// files are never appended to: the next checkpoint writes a new file.
TEST_F(CheckpointMerge, GenerationWithoutLengthsIsNotAppendedTo) {
    auto db = open_at(dir_, true);
    ASSERT_TRUE(db);
    run(*db, "CREATE TABLE ins (a INT, c TEXT)");
    run(*db, "INSERT INTO ins VALUES (1, 'x')");
    ASSERT_TRUE(db->checkpoint_now());
    db.reset();
    fs::remove(dir_ + "/gen.1/" + snapshot_lengths::kFileName);
    db = open_at(dir_, true);
    ASSERT_TRUE(db);
    const ino_t old_file = inode_of(live_file(*db, "ins.rdat"));
    run(*db, "INSERT INTO ins VALUES (2, 'y')");
    ASSERT_TRUE(db->checkpoint_now());
    EXPECT_NE(inode_of(live_file(*db, "ins.rdat")), old_file);
    EXPECT_EQ(ids(*db, "ins"), "Int(1) \nInt(2) \n");
    // From this generation on the lengths are there again.
    run(*db, "INSERT INTO ins VALUES (3, 'z')");
    const ino_t new_file = inode_of(live_file(*db, "ins.rdat"));
    ASSERT_TRUE(db->checkpoint_now());
    EXPECT_EQ(inode_of(live_file(*db, "ins.rdat")), new_file);
}

// Rows deleted or rewritten since the snapshot are not an append: such a table is merged into
// a new file.
TEST_F(CheckpointMerge, OnlyPureAppendsAppend) {
    const char* changes[] = {"DELETE FROM ins WHERE a = 10", "UPDATE ins SET c = 'u' WHERE a = 20",
                             "INSERT INTO ins VALUES (40, 'n'); DELETE FROM ins WHERE a = 20"};
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        fs::remove_all(dir_ + "/db");
        auto db = open_at(dir_ + "/db", true);
        ASSERT_TRUE(db);
        run(*db, "CREATE TABLE ins (a INT, c TEXT)");
        run(*db, "INSERT INTO ins VALUES (10, 'x'), (20, 'y')");
        ASSERT_TRUE(db->checkpoint_now());
        const ino_t old_file = inode_of(live_file(*db, "ins.rdat"));
        run(*db, change);
        {
            std::lock_guard lock(db->mu);
            const TableStore& store = db->state.stores.at("ins");
            EXPECT_FALSE(checkpoint::can_append(store, store.snapshot->size()));
        }
        const std::string want = ids(*db, "ins");
        ASSERT_TRUE(db->checkpoint_now());
        EXPECT_NE(inode_of(live_file(*db, "ins.rdat")), old_file);
        db.reset();
        db = open_at(dir_ + "/db", true);
        ASSERT_TRUE(db);
        EXPECT_EQ(ids(*db, "ins"), want);
    }
}

}  // namespace
}  // namespace sql
