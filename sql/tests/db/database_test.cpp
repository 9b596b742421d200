/*
 * Runs the SQL engine on a temporary folder and checks rows, counters and files after appends,
 * checkpoints and reopens. Records go in through append_durable, which logs them and applies them
 * to db->state; checkpoint_now writes the state as a gen.N directory and a MANIFEST naming it; a
 * reopen loads that generation and replays the log frames above its wal_seq. One engine may hold
 * the folder at a time, so a test drops its handle, by reset or by scope, before it opens again.
 * Failures come from a hook that sees the file operations and returns false to fail one; the hook
 * lives outside the database object and has to be cleared after the call under test.
 */
#include "sql/src/db/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <map>

#include "base/crc32.h"
#include "sql/src/storage/catalog_files.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

// dir_ comes from the base fixture. Handles made by open() and open_error() work on that one
// folder, so the state a test leaves there is what its next open sees.
class Database : public testing_support::TempDirTest {
  protected:
    // These tests read and cut the log as frames end to end: no preallocated zeros after them.
    void SetUp() override {
        // The base fixture goes first here and last in TearDown, so the folder outlives the
        // setting. Tests open the database in their bodies, by which time the variable is in
        // place.
        TempDirTest::SetUp();
        ::setenv("TAVRI_SQL_WAL_PREALLOC", "0", 1);
    }
    // The environment belongs to the whole process, so the variable is removed again and does not
    // leak into other tests of the same binary.
    void TearDown() override {
        ::unsetenv("TAVRI_SQL_WAL_PREALLOC");
        TempDirTest::TearDown();
    }
    // A failed open is recorded as a test failure and gives a null pointer instead of ending the
    // test. The caller owns the database: the folder stays in use until the last copy of the
    // pointer is gone.
    std::shared_ptr<SqlDatabase> open(SqlOpenOptions o = {}) {
        auto db = SqlDatabase::open(dir_, o);
        EXPECT_TRUE(db) << db.error().message();
        return db ? *db : nullptr;
    }
    // Returns the message of a failed open, or "(opened)". On success the handle is local and dies
    // on return, so the folder is free again and a test may call this several times in a row.
    std::string open_error(SqlOpenOptions o = {}) {
        auto db = SqlDatabase::open(dir_, o);
        return db ? std::string("(opened)") : db.error().message();
    }
    // The id column keeps the default type of Column. The primary key is not among the store's
    // unique checks, so uniques[0] is email, and email sits at column position 1.
    static Table orders() {
        Column id;
        id.name = "id";
        id.primary_key = true;
        id.auto_increment = true;
        Column email;
        email.name = "email";
        email.type = SqlType::Text;
        email.nullable = true;
        email.unique = true;
        return Table{"orders", {id, email}, {}};
    }
    // Row id and primary key value are the same number, which lets a test look a row up either
    // way. Used with an id that already exists, the record replaces that row.
    static WalRecord ins(uint64_t id, std::string email) {
        return WalRecord::insert("orders", id, {Value::integer(static_cast<int64_t>(id)), Value::text(std::move(email))});
    }
    // Reads through the row cursor, so rows from the snapshot file and later changes come back as
    // one list in id order. It takes db.mu itself and must not be called with that lock held.
    static std::vector<std::pair<uint64_t, std::string>> rows(SqlDatabase& db) {
        std::vector<std::pair<uint64_t, std::string>> out;
        std::lock_guard lock(db.mu);
        auto& s = db.state.stores.at("orders");
        auto cur = storage::open_row_cursor(s);
        RowItem item;
        while (*cur->next(item)) out.emplace_back(item.id, item.row()[1].is_null() ? "NULL" : item.row()[1].as_text());
        return out;
    }
    // The log holds nothing to replay over the generation MANIFEST names: only the header, or
    // (after a checkpoint beside writers) the empty first frame of its segment.
    void expect_log_covered(uint64_t wal_seq) {
        // The scan shows that no frame is left to apply; the size bound shows that the old frames
        // are really gone from the file. A new log is 8 bytes long, so the limit is 36 bytes.
        auto scan = Wal::scan(dir_ + "/wal/live.wal", wal_seq);
        ASSERT_TRUE(scan);
        EXPECT_TRUE(scan->frames.empty());
        EXPECT_LE(read("wal/live.wal").size(), 8u + 28u);
    }
    // Adds rows from..to, both ends included, as one Batch: one log frame and one LSN however many
    // rows there are. fill(db, 6, 6) adds a single row. The wal_seq and next_lsn values expected
    // in the tests count on this.
    void fill(SqlDatabase& db, uint64_t from, uint64_t to) {
        std::vector<WalRecord> batch;
        for (uint64_t i = from; i <= to; ++i) batch.push_back(ins(i, "e" + std::to_string(i)));
        ASSERT_TRUE(db.append_durable(WalRecord::batch(std::move(batch))));
    }
};

// Generation 0 means that no checkpoint has been made yet. Opening an empty folder creates the log
// with its header alone and writes no MANIFEST.
TEST_F(Database, EmptyDirectory) {
    auto db = open();
    EXPECT_EQ(db->state.generation, 0u);
    EXPECT_TRUE(db->state.catalog.tables.empty());
    EXPECT_EQ(read("wal/live.wal").size(), 8u);
    EXPECT_FALSE(base::file_exists(dir_ + "/MANIFEST"));
    // The default idle limit, 300000 ms, is five minutes.
    EXPECT_EQ(db->idle_limit_ms, 300000u);
}

TEST_F(Database, ReplayRestoresRowsAndCounters) {
    {
        // The inner scope closes this database before the second open, which then has nothing but
        // the log to rebuild from.
        auto db = open();
        ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
        fill(*db, 1, 3);
        ASSERT_TRUE(db->append_durable(WalRecord::batch({WalRecord::remove("orders", 2)})));
    }
    auto db = open();
    EXPECT_EQ(rows(*db), (std::vector<std::pair<uint64_t, std::string>>{{1, "e1"}, {3, "e3"}}));
    auto& s = db->state.stores.at("orders");
    // The counters follow the highest id ever replayed, not the number of rows: ids 1 to 3 were
    // used and 2 was deleted, so the next is 4 and a deleted id is not handed out again.
    EXPECT_EQ(s.next_row_id, 4u);
    EXPECT_EQ(s.next_auto_increment, 4);
    EXPECT_TRUE(*s.unique_value_exists(s.uniques[0], Value::text("e3")));
    // Replaying the delete also has to release the unique value, or "e2" could never be inserted
    // again.
    EXPECT_FALSE(*s.unique_value_exists(s.uniques[0], Value::text("e2")));
}

TEST_F(Database, CheckpointWritesAGenerationAndReopensFromIt) {
    // Both layouts write the same set of files and must read them back alike; they differ in what
    // is held in memory after a reopen.
    for (bool disk_first : {true, false}) {
        // Each round starts without the folder, so the generation numbers and LSNs below begin
        // anew. The open creates it again.
        std::filesystem::remove_all(dir_);
        SqlOpenOptions o;
        o.disk_first = disk_first;
        {
            auto db = open(o);
            ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
            ASSERT_TRUE(db->append_durable(WalRecord::create_index(IndexDef{"by_email", "orders", {"email"}, false})));
            fill(*db, 1, 5);
            ASSERT_TRUE(db->checkpoint_now());
            EXPECT_EQ(db->state.generation, 1u);
            // wal_seq is the LSN of the last frame the generation contains. Three appends came
            // before: the table is LSN 1, the index LSN 2 and the batch of five rows LSN 3.
            EXPECT_EQ(read("MANIFEST"), R"({"version":1,"generation":1,"wal_seq":3})");
            expect_log_covered(3);
            // Besides the catalog and the row file there is one index file for the primary key,
            // one per unique column, where $uq1 carries the column position of email, and one per
            // named index.
            for (const char* f : {"gen.1/catalog.json", "gen.1/orders.rdat", "gen.1/orders.$pk.sidx",
                                  "gen.1/orders.$uq1.sidx", "gen.1/orders.by_email.sidx"}) {
                EXPECT_TRUE(base::file_exists(dir_ + "/" + f)) << f;
                struct stat st;
                ::stat((dir_ + "/" + f).c_str(), &st);
                // The mask keeps only the permission bits. Files are readable and writable by
                // their owner alone, and the directory below may be entered by its owner alone.
                EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
            }
            struct stat st;
            ::stat((dir_ + "/gen.1").c_str(), &st);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            // These two changes come after the checkpoint and exist only in the log, so the reopen
            // has to lay them over gen.1: 5 rows plus 1 minus 1 leaves 5.
            fill(*db, 6, 6);
            ASSERT_TRUE(db->append_durable(WalRecord::batch({WalRecord::remove("orders", 1)})));
        }
        auto db = open(o);
        EXPECT_EQ(rows(*db).size(), 5u) << disk_first;
        auto& s = db->state.stores.at("orders");
        EXPECT_EQ(s.next_row_id, 7u);
        // Key 3 is found in what the checkpoint wrote. Key 1 is in there too, but the delete
        // replayed from the log has to hide it.
        EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value::integer(3))), std::optional<uint64_t>(3));
        EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value::integer(1))), std::optional<uint64_t>());
        EXPECT_TRUE(*s.unique_value_exists(s.uniques[0], Value::text("e6")));
        // With disk_first the store keeps using the primary key index file after the open; the
        // memory-held layout has no such file attached.
        EXPECT_EQ(disk_first, s.pk_file.has_value());
        ASSERT_TRUE(db->checkpoint_now());
        // Once gen.2 is the current generation, the one before it is removed.
        EXPECT_FALSE(base::file_exists(dir_ + "/gen.1"));
        EXPECT_TRUE(base::file_exists(dir_ + "/gen.2/orders.rdat"));
    }
}

TEST_F(Database, UnchangedTablesAreLinked) {
    auto db = open();
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
    fill(*db, 1, 2);
    ASSERT_TRUE(db->checkpoint_now());
    // Inode numbers tell whether two generations share one file. a keeps the number from gen.1
    // through the whole test, while b is read anew after each checkpoint.
    struct stat a, b;
    ::stat((dir_ + "/gen.1/orders.rdat").c_str(), &a);
    ASSERT_TRUE(db->checkpoint_now());
    ::stat((dir_ + "/gen.2/orders.rdat").c_str(), &b);
    // An equal inode means that gen.2 got a hard link to the file instead of a copy, so it lives
    // on when gen.1 is deleted.
    EXPECT_EQ(a.st_ino, b.st_ino);
    // Rows only added: the file grows in place. A row deleted: a new file.
    fill(*db, 3, 3);
    ASSERT_TRUE(db->checkpoint_now());
    ::stat((dir_ + "/gen.3/orders.rdat").c_str(), &b);
    EXPECT_EQ(a.st_ino, b.st_ino);
    ASSERT_TRUE(db->append_durable(WalRecord::remove("orders", 1)));
    ASSERT_TRUE(db->checkpoint_now());
    ::stat((dir_ + "/gen.4/orders.rdat").c_str(), &b);
    // The old file still exists in gen.3 while gen.4 is written, so its inode number cannot be
    // reused and a new file is sure to differ.
    EXPECT_NE(a.st_ino, b.st_ino);
    db.reset();
    auto again = open();
    // Three rows minus the deleted one. This reads back the file that was linked, grown and then
    // rewritten.
    EXPECT_EQ(rows(*again).size(), 2u);
}

TEST_F(Database, FirstCheckpointClearsTheRoot) {
    // Builds a database whose catalog and row file lie directly in the folder, with no MANIFEST
    // and no generation directory. The open accepts this layout, and the first checkpoint moves it
    // into a generation.
    Catalog c;
    c.tables["orders"] = orders();
    ASSERT_TRUE(Catalog::save(dir_, c));
    auto w = SnapshotWriter::create(dir_, "orders");
    ASSERT_TRUE(w->write_row(4, Row{Value::integer(4), Value::text("root")}));
    // The snapshot has to be finished before the open reads it.
    ASSERT_TRUE(w->finish());
    auto db = open();
    EXPECT_EQ(rows(*db).size(), 1u);
    ASSERT_TRUE(db->checkpoint_now());
    // The files in the root go once a generation has replaced them, so there are not two sets of
    // table files side by side.
    EXPECT_FALSE(base::file_exists(dir_ + "/catalog.json"));
    EXPECT_FALSE(base::file_exists(dir_ + "/orders.rdat"));
}

// An INSERT builds its rows from the definition it read before taking the mutex; columns an
// ADD COLUMN appended since take their defaults, in both layouts.
TEST_F(Database, RowsBuiltBeforeAnAddColumnTakeItsDefault) {
    for (bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "disk-held" : "memory-held");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        SqlOpenOptions o;
        o.disk_first = disk;
        auto db = open(o);
        std::optional<uint64_t> slot;
        ASSERT_TRUE(db->execute("CREATE TABLE t (id INT PRIMARY KEY, v INT)", {}, slot));
        ASSERT_TRUE(db->execute("ALTER TABLE t ADD COLUMN c INT DEFAULT 7", {}, slot));
        ASSERT_TRUE(db->execute("ALTER TABLE t ADD COLUMN d TEXT", {}, slot));
        // Calling insert_rows directly hands over rows shorter than the table's four columns, as
        // if they had been built earlier. The first was made before both ALTERs and has two
        // values; the second was made between them and has three.
        auto n = db->insert_rows("t", {Row{Value::integer(1), Value::integer(10)},
                                       Row{Value::integer(2), Value::integer(20), Value::integer(3)}});
        ASSERT_TRUE(n) << n.error().message();
        auto r = db->execute("SELECT id, v, c, d FROM t ORDER BY id", {}, slot);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->back().rows.size(), 2u);
        // Only absent values are filled in: the first row takes 7 for c, while the second keeps
        // the 3 it brought. Column d has no default, so it reads as NULL in both rows.
        EXPECT_EQ(r->back().rows[0][2].debug(), "Int(7)");
        EXPECT_TRUE(r->back().rows[0][3].is_null());
        EXPECT_EQ(r->back().rows[1][2].debug(), "Int(3)");
        EXPECT_TRUE(r->back().rows[1][3].is_null());
    }
}

TEST_F(Database, StaleGenerationsGoAndManifestRules) {
    // Only gen.3 is named by the MANIFEST below. The others stand for an older generation, a newer
    // one that never became current, and a name without a number; the open removes all three.
    for (const char* d : {"gen.2", "gen.3", "gen.4", "gen.x"}) std::filesystem::create_directories(dir_ + "/" + d);
    ASSERT_TRUE(Catalog::save(dir_ + "/gen.3", Catalog{}));
    // The fields are in another order than the engine writes them, and one is unknown; neither
    // stops the open.
    write("MANIFEST", R"({"generation":3,"wal_seq":0,"version":1,"other":true})");
    EXPECT_EQ(open_error(), "(opened)");
    EXPECT_FALSE(base::file_exists(dir_ + "/gen.2"));
    EXPECT_TRUE(base::file_exists(dir_ + "/gen.3"));
    EXPECT_FALSE(base::file_exists(dir_ + "/gen.4"));
    EXPECT_FALSE(base::file_exists(dir_ + "/gen.x"));
    // The array form gives the same values by position: version 1, generation 3, wal_seq 0.
    write("MANIFEST", "[1,3,0]");
    EXPECT_EQ(open_error(), "(opened)");
    write("MANIFEST", R"({"version":1,"generation":3})");
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning of the message and leaves the rest open.
    EXPECT_EQ(open_error().rfind("serialization error: missing field `wal_seq`", 0), 0u);
}

TEST_F(Database, MissingPiecesOfTheCurrentGenerationAreCorruption) {
    {
        auto db = open();
        ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
        fill(*db, 1, 2);
        ASSERT_TRUE(db->checkpoint_now());
    }
    // Both sets of options have to notice the missing file while opening, not when a query first
    // touches the table.
    for (SqlOpenOptions o : {SqlOpenOptions{}, SqlOpenOptions{std::nullopt, 1, 1, false}}) {
        // Each piece is moved out and then back, so the next check starts from a complete
        // generation with one thing missing.
        std::filesystem::rename(dir_ + "/gen.1/orders.rdat", dir_ + "/keep");
        EXPECT_EQ(open_error(o), "corrupt storage: snapshot of orders is missing");
        std::filesystem::rename(dir_ + "/keep", dir_ + "/gen.1/orders.rdat");
    }
    std::filesystem::rename(dir_ + "/gen.1/catalog.json", dir_ + "/keep");
    EXPECT_EQ(open_error(), "corrupt storage: catalog.json of gen.1 is missing");
    std::filesystem::rename(dir_ + "/keep", dir_ + "/gen.1/catalog.json");
    // A missing key index is rebuilt from the snapshot.
    std::filesystem::remove(dir_ + "/gen.1/orders.$pk.sidx");
    {
        auto db = open();
        auto& s = db->state.stores.at("orders");
        // The row file is the source and the key index can be derived from it, so this loss does
        // not count as corruption. The store then has no key file, and the lookup still finds row
        // 2.
        EXPECT_FALSE(s.pk_file);
        EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value::integer(2))), std::optional<uint64_t>(2));
    }
    // This comes last because the generation is not moved back. A MANIFEST naming a directory that
    // is gone must fail the open, not start an empty database.
    std::filesystem::rename(dir_ + "/gen.1", dir_ + "/keep");
    EXPECT_EQ(open_error(), "corrupt storage: generation directory gen.1 named by MANIFEST is missing");
}

TEST_F(Database, ReplaySkipsCoveredFramesAndFolds) {
    {
        auto db = open();
        // The log gets three frames: the table is LSN 1, the batch of three rows LSN 2 and the
        // single row LSN 3.
        ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
        fill(*db, 1, 3);  // one Batch of three records
        fill(*db, 4, 4);
    }
    std::string log = read("wal/live.wal");
    SqlOpenOptions o;
    // A replay now writes a generation each time two or more operations have been applied since
    // the last one. It does so between frames, so a Batch is never split.
    o.replay_fold_ops = 2;
    {
        auto db = open(o);
        EXPECT_EQ(rows(*db).size(), 4u);
        // After the fold the frames up to LSN 2 are in the generation and in the log as well. The
        // next open has to tell them apart by wal_seq.
        EXPECT_EQ(read("wal/live.wal"), log);  // a fold keeps the log
        EXPECT_TRUE(base::file_exists(dir_ + "/MANIFEST"));
        EXPECT_EQ(db->state.wal_seq, 2u);  // folded right after the Batch (LSN 2); LSN 3 adds one op
        EXPECT_EQ(db->state.wal.next_lsn, 4u);
    }
    auto db = open();
    EXPECT_EQ(rows(*db).size(), 4u);  // frames at or below wal_seq are not applied twice
    ASSERT_TRUE(db->append_durable(WalRecord::batch({ins(9, "n")})));
    // The new batch took LSN 4. The numbering goes on across opens and does not restart after a
    // fold.
    EXPECT_EQ(db->state.wal.next_lsn, 5u);
}

TEST_F(Database, NoFoldWithoutDiskFirstOrWithZero) {
    {
        auto db = open();
        ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
        fill(*db, 1, 3);
    }
    // Each of these sets turns the fold off or lacks something it needs, so the open replays the
    // log into memory and writes no generation.
    for (SqlOpenOptions o : {SqlOpenOptions{0, 1, 5000, true}, SqlOpenOptions{1, 1, 5000, false},
                             SqlOpenOptions{1, 0, 5000, true}}) {
        auto db = open(o);
        EXPECT_FALSE(base::file_exists(dir_ + "/MANIFEST"));
        EXPECT_EQ(rows(*db).size(), 3u);
    }
    SqlOpenOptions small;
    // An eighth of 8 bytes is a single byte, which the log header alone exceeds.
    small.checkpoint_bytes = 8;  // the log exceeds an eighth: checkpoint after replay
    auto db = open(small);
    EXPECT_TRUE(base::file_exists(dir_ + "/MANIFEST"));
    // Unlike a fold, the checkpoint after the replay leaves no frames behind in the log.
    expect_log_covered(db->state.wal_seq);
}

TEST_F(Database, AlterTableRecords) {
    // Changing a column's type converts the stored values through this caster, which is set apart
    // from the database object. It turns text into integers and refuses everything else. It has to
    // be in place for the replay further down too, so it is cleared only at the end of the test.
    set_value_caster([](const Value& v, SqlType t) -> SqlResult<Value> {
        if (t == SqlType::Int && v.kind() == Value::Kind::Text) return Value::integer(std::stoll(v.as_text()));
        return std::unexpected(SqlError::make(SqlErrorKind::Evaluation, "cannot cast"));
    });
    auto db = open();
    Column id;
    id.name = "id";
    id.primary_key = true;
    Column n;
    n.name = "n";
    n.type = SqlType::Text;
    n.nullable = true;
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(Table{"t", {id, n}, {}})));
    ASSERT_TRUE(db->append_durable(WalRecord::create_index(IndexDef{"by_n", "t", {"n"}, false})));
    ASSERT_TRUE(db->append_durable(
        WalRecord::batch({WalRecord::insert("t", 1, {Value::integer(1), Value::text("10")})})));
    Column note;
    note.name = "note";
    note.type = SqlType::Text;
    note.nullable = true;
    note.default_value = Value::text("none");
    // The four changes build on each other: note is added with a default, n becomes num, num
    // changes from text to integer, and note is dropped. The row was written before the first of
    // them.
    AlterOp add{AlterOp::Kind::AddColumn, note};
    ASSERT_TRUE(db->append_durable(WalRecord::alter_table("t", add)));
    AlterOp rename{AlterOp::Kind::RenameColumn, {}, "n", "num"};
    ASSERT_TRUE(db->append_durable(WalRecord::alter_table("t", rename)));
    // The index keeps its own name, but its column list has to follow the rename or it would point
    // at a column that no longer exists.
    EXPECT_EQ(db->state.catalog.indexes.at("by_n").columns, (std::vector<std::string>{"num"}));
    AlterOp retype{AlterOp::Kind::AlterColumnType, {}, "num", "", SqlType::Int, std::nullopt, std::nullopt};
    ASSERT_TRUE(db->append_durable(WalRecord::alter_table("t", retype)));
    AlterOp drop{AlterOp::Kind::DropColumn, {}, "note"};
    ASSERT_TRUE(db->append_durable(WalRecord::alter_table("t", drop)));
    // Run on the live database and again after a replay, since both ways have to end in the same
    // state.
    auto check = [](SqlDatabase& d) {
        auto& s = d.state.stores.at("t");
        auto row = *s.get_row(1);
        ASSERT_TRUE(row);
        // The drop of note removes it from the table but not from the stored rows: three slots
        // remain, the last with the default that ADD COLUMN filled in. remap records how the
        // visible columns map onto these slots.
        ASSERT_EQ(row->size(), 3u);
        EXPECT_TRUE((*row)[1].same_as(Value::integer(10)));
        EXPECT_EQ((*row)[2].as_text(), "none");
        EXPECT_TRUE(s.remap);
        // The index was built over the text "10". After the type change its keys have to be
        // integers, or lookups by the new type would miss the row.
        EXPECT_TRUE(s.secondary.at("by_n").keys.contains(IndexKey(Value::integer(10))));
        std::vector<size_t> widths;
        ASSERT_TRUE(d.scan_table_chunks("t", {0}, [&](std::span<const Value> r) -> SqlResult<bool> {
            widths.push_back(r.size());
            return true;
        }));
        // One row was delivered, two values wide: a scan shows the visible columns and not the
        // three stored slots, even when only column 0 is asked for.
        EXPECT_EQ(widths, (std::vector<size_t>{2}));
    };
    check(*db);
    // The folder is in use until this handle is gone, so it has to be released before the second
    // open.
    db.reset();
    auto again = open();  // the same through replay
    // Replayed index definitions stay unbuilt until a query needs them.
    ASSERT_TRUE(again->state.stores.at("t").ensure_index_built("by_n"));
    check(*again);
    // Later tests must not inherit the caster.
    set_value_caster(nullptr);
}

TEST_F(Database, DroppedColumnsAreCompactedAfterTheSwitchOnly) {
    for (bool disk_first : {true, false}) {
        std::filesystem::remove_all(dir_);
        SqlOpenOptions o;
        o.disk_first = disk_first;
        auto db = open(o);
        Column id;
        id.name = "id";
        id.primary_key = true;
        Column gone;
        gone.name = "gone";
        gone.type = SqlType::Text;
        gone.nullable = true;
        Column u;
        u.name = "u";
        u.nullable = true;
        u.unique = true;
        // The columns take slots 0, 1 and 2. Dropping the middle one means that u has to move from
        // slot 2 to slot 1 once the rows are compacted.
        ASSERT_TRUE(db->append_durable(WalRecord::create_table(Table{"t", {id, gone, u}, {}})));
        ASSERT_TRUE(db->append_durable(WalRecord::create_index(IndexDef{"by_u", "t", {"u"}, false})));
        ASSERT_TRUE(db->append_durable(WalRecord::batch(
            {WalRecord::insert("t", 1, {Value::integer(1), Value::text("x"), Value::integer(10)})})));
        ASSERT_TRUE(db->append_durable(WalRecord::alter_table("t", AlterOp{AlterOp::Kind::DropColumn, {}, "gone"})));
        // A row written after the drop still has three slots, with NULL in the dropped one,
        // because the stored layout has not changed yet.
        ASSERT_TRUE(db->append_durable(WalRecord::batch(
            {WalRecord::insert("t", 2, {Value::integer(2), Value(), Value::integer(20)})})));
        // A fold keeps every slot: later frames still carry them.
        db.reset();
        SqlOpenOptions fold = o;
        fold.replay_fold_ops = 1;
        db = open(fold);
        EXPECT_EQ(db->state.catalog.tables.at("t").columns.size(), 3u);
        // A full checkpoint may renumber the slots, since no older frame has to be applied on top
        // of it afterwards.
        ASSERT_TRUE(db->checkpoint_now());
        // This reference points into the database and ends with it, so nothing may use it after
        // the reset below.
        const TableStore& s = db->state.stores.at("t");
        ASSERT_EQ(s.definition.columns.size(), 2u);
        EXPECT_FALSE(s.remap);
        EXPECT_EQ(db->state.catalog.tables.at("t").columns[1].name, "u");
        ASSERT_EQ(s.uniques.size(), 1u);
        // The unique check has to move along with its column. Had it stayed at 2, it would point
        // past the end of the two-column rows.
        EXPECT_EQ(s.uniques[0].column, 1u);
        EXPECT_TRUE(*s.unique_value_exists(s.uniques[0], Value::integer(20)));
        // From here on frames carry two values. The reopen below has to read this frame as the
        // compacted layout, not as a three-slot row with one missing.
        ASSERT_TRUE(db->append_durable(
            WalRecord::batch({WalRecord::insert("t", 3, {Value::integer(3), Value::integer(30)})})));
        db.reset();
        db = open(o);
        auto row = *db->state.stores.at("t").get_row(3);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->size(), 2u);
        EXPECT_EQ((*row)[1].as_int(), 30);
        // Row 1 was written with three slots and u in the last; after compaction its value 10 is
        // found at position 1.
        EXPECT_EQ((*db->state.stores.at("t").get_row(1))->at(1).as_int(), 10);
        ASSERT_TRUE(db->state.stores.at("t").ensure_index_built("by_u"));
    }
}

TEST_F(Database, UniqueIndexRecords) {
    auto db = open();
    Column a;
    a.name = "a";
    a.nullable = true;
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(Table{"u", {a}, {}})));
    // The row is there before the index, so creating the index has to collect the values of
    // existing rows too and not just those of later inserts.
    ASSERT_TRUE(db->append_durable(WalRecord::batch({WalRecord::insert("u", 1, {Value::integer(5)})})));
    ASSERT_TRUE(db->append_durable(WalRecord::create_index(IndexDef{"ua", "u", {"a"}, true})));
    auto& s = db->state.stores.at("u");
    ASSERT_EQ(s.uniques.size(), 1u);
    // A unique index is carried by the column's unique flag and an entry in uniques. Dropping the
    // index has to take back both, in the store and in the catalog.
    EXPECT_TRUE(s.definition.columns[0].unique);
    EXPECT_TRUE(*s.unique_value_exists(s.uniques[0], Value::integer(5)));
    ASSERT_TRUE(db->append_durable(WalRecord::drop_index("ua")));
    EXPECT_TRUE(s.uniques.empty());
    EXPECT_FALSE(db->state.catalog.tables.at("u").columns[0].unique);
    // Names that would leave the generation directory get no table or index.
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(Table{"../x", {a}, {}})));
    // The append succeeds and the record is then passed over. An index called $pk would also get
    // the same file name as the table's primary key index.
    ASSERT_TRUE(db->append_durable(WalRecord::create_index(IndexDef{"$pk", "u", {"a"}, false})));
    EXPECT_FALSE(db->state.catalog.tables.contains("../x"));
    EXPECT_FALSE(db->state.catalog.indexes.contains("$pk"));
}

TEST_F(Database, ScansAndTheRowCache) {
    SqlOpenOptions mem;
    mem.disk_first = false;
    auto db = open(mem);
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
    // One row below the size from which a row cache is kept, so even a second scan leaves none.
    fill(*db, 1, 1023);
    auto scan = [&] {
        size_t n = 0;
        EXPECT_TRUE(db->scan_table_chunks("orders", {}, [&](std::span<const Value>) -> SqlResult<bool> {
            ++n;
            return true;
        }));
        return n;
    };
    EXPECT_EQ(scan(), 1023u);
    EXPECT_EQ(scan(), 1023u);
    EXPECT_FALSE(db->state.stores.at("orders").row_cache);
    fill(*db, 1024, 1024);
    // With 1024 rows the first scan still builds no cache; the second one does. A table that is
    // read once does not pay for a second copy of its rows.
    scan();
    EXPECT_FALSE(db->state.stores.at("orders").row_cache);
    EXPECT_EQ(scan(), 1024u);
    EXPECT_TRUE(db->state.stores.at("orders").row_cache);
    fill(*db, 1025, 1025);
    EXPECT_EQ(scan(), 1025u);  // a stale cache is never used
    // An unknown table is reported as an error, whereas the cell scan below answers a memory-held
    // table with plain false: no failure, but not a scan this method can do.
    auto missing = db->scan_table_chunks("nope", {}, [](std::span<const Value>) -> SqlResult<bool> { return true; });
    EXPECT_EQ(missing.error().message(), "no such table: nope");
    auto cells = db->scan_table_cells("orders", {0}, [](std::span<const CellRef>) -> SqlResult<bool> { return true; });
    EXPECT_FALSE(*cells);  // memory-held
}

TEST_F(Database, CellScanOverSnapshotAndOverlay) {
    auto db = open();
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
    fill(*db, 1, 3);
    ASSERT_TRUE(db->checkpoint_now());
    // Lays one change of each sort over the snapshot of rows 1 to 3: row 2 is replaced, row 3
    // deleted and row 5 added.
    ASSERT_TRUE(db->append_durable(WalRecord::batch({ins(2, "updated"), WalRecord::remove("orders", 3), ins(5, "x")})));
    std::vector<std::string> seen;
    // Only column 1 is requested. A row read from the snapshot leaves the other cell Null, while a
    // row from the overlay comes with its integer id. A caller may rely on the cells it asked for
    // and on no others.
    auto r = db->scan_table_cells("orders", {1}, [&](std::span<const CellRef> row) -> SqlResult<bool> {
        seen.push_back(std::string(row[1].bytes) + (row[0].kind == CellRef::Kind::Null ? "/null" : "/int"));
        return true;
    });
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(seen, (std::vector<std::string>{"e1/null", "updated/int", "x/int"}));
}

TEST_F(Database, FailedCheckpointKeepsThePreviousGeneration) {
    auto db = open();
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
    fill(*db, 1, 2);
    ASSERT_TRUE(db->checkpoint_now());
    fill(*db, 3, 3);
    // Each round fails one kind of operation throughout the checkpoint, on the same open database,
    // so a failed attempt must also leave it fit for the next one.
    for (fileio::FileOp op : {fileio::FileOp::Write, fileio::FileOp::Flush, fileio::FileOp::Rename,
                              fileio::FileOp::Mkdir, fileio::FileOp::Open}) {
        fileio::set_fault_hook([op](fileio::FileOp o, const std::string&) { return o != op; });
        auto r = db->checkpoint_now();
        // Cleared before the checks, so that the reads and the reopen that follow run on working
        // files.
        fileio::set_fault_hook(nullptr);
        EXPECT_FALSE(r);
        EXPECT_EQ(db->state.generation, 1u);
        // wal_seq stays at 2, for the table and the first batch. Row 3 is LSN 3 and is found only
        // in the log, which a failed checkpoint must not shorten.
        EXPECT_EQ(read("MANIFEST"), R"({"version":1,"generation":1,"wal_seq":2})");
    }
    db.reset();
    auto again = open();
    EXPECT_EQ(rows(*again).size(), 3u);
    // The open clears away what the failed attempts left of gen.2.
    EXPECT_FALSE(base::file_exists(dir_ + "/gen.2"));
}

// Fails the k-th file operation of a checkpoint, for every k until one gets through: whatever
// fails, the database reopens with every row, and a failed checkpoint leaves the old generation.
TEST_F(Database, EveryFailedFileOperationOfACheckpointIsSurvived) {
    // The loop has no end of its own, because the number of file operations is not known
    // beforehand. It stops at the first k that the checkpoint never reaches.
    for (int k = 0;; ++k) {
        std::filesystem::remove_all(dir_);
        auto db = open();
        ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
        ASSERT_TRUE(db->append_durable(WalRecord::create_index(IndexDef{"by_email", "orders", {"email"}, false})));
        fill(*db, 1, 3);
        ASSERT_TRUE(db->checkpoint_now());
        fill(*db, 4, 5);
        ASSERT_TRUE(db->append_durable(WalRecord::batch({WalRecord::remove("orders", 1)})));
        int seen = 0;
        // Counts from zero and fails just operation k: with k = 2 the first two pass, the third
        // fails and later ones pass again.
        fileio::set_fault_hook([&](fileio::FileOp, const std::string&) { return seen++ != k; });
        auto r = db->checkpoint_now();
        fileio::set_fault_hook(nullptr);
        bool injected = seen > k;
        // A checkpoint may succeed in spite of the injected failure, so nothing is demanded of r
        // itself; only a reported failure is checked against the MANIFEST.
        if (!r) {
            // Still the old generation, unless the manifest's rename landed before the failure.
            const bool named = read("MANIFEST").find("\"generation\":2") != std::string::npos;
            EXPECT_EQ(db->state.generation, named ? 2u : 1u) << k;
        }
        // Writes after the failure are either taken or refused; none is lost once acknowledged.
        auto w = db->append_durable(WalRecord::batch({ins(6, "after")}));
        db.reset();
        auto again = SqlDatabase::open(dir_, {});
        ASSERT_TRUE(again) << "fault " << k << ": " << again.error().message();
        auto got = rows(**again);
        std::vector<std::pair<uint64_t, std::string>> want = {{2, "e2"}, {3, "e3"}, {4, "e4"}, {5, "e5"}};
        // The comparison is exact in both directions: an accepted row 6 has to be there after the
        // reopen, and a refused one must not turn up.
        if (w) want.emplace_back(6, "after");
        EXPECT_EQ(got, want) << "fault " << k;
        if (!injected) break;
        // Stops the test if checkpoints never get through, where the loop would otherwise go on
        // forever.
        ASSERT_LT(k, 500);
    }
}

// The manifest's rename lands and the directory flush after it fails: the checkpoint reports
// the failure, but the generation that manifest names is taken as current, so the next
// checkpoint writes a new one instead of rewriting the files a reopen may read.
TEST_F(Database, AFailedFlushAfterTheManifestRenameLeavesItsGenerationAlone) {
    for (bool disk_first : {false, true}) {
        std::filesystem::remove_all(dir_);
        SqlOpenOptions o;
        o.disk_first = disk_first;
        auto db = *SqlDatabase::open(dir_, o);
        ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
        fill(*db, 1, 3);
        ASSERT_TRUE(db->checkpoint_now());
        fill(*db, 4, 5);
        bool renamed = false, failed = false;
        fileio::set_fault_hook([&](fileio::FileOp op, const std::string& path) {
            // The assignment is also the result: failed becomes true and the hook returns false,
            // so just the first operation after the rename fails. The rename itself passes, since
            // renamed is set while handling it.
            if (renamed && !failed) return !(failed = true);
            if (op == fileio::FileOp::Rename && path.find("MANIFEST") != std::string::npos) renamed = true;
            return true;
        });
        auto r = db->checkpoint_now();
        fileio::set_fault_hook(nullptr);
        // Makes sure that the intended failure took place; without it the checks below would prove
        // nothing.
        ASSERT_TRUE(renamed && failed) << disk_first;
        EXPECT_FALSE(r) << disk_first;
        ASSERT_NE(read("MANIFEST").find("\"generation\":2"), std::string::npos) << read("MANIFEST");
        EXPECT_EQ(db->state.generation, 2u) << disk_first;

        bool rewrote = false;
        // This hook fails nothing. It only notes whether anything is written, created or cut under
        // gen.2, the generation that the MANIFEST on disk already names.
        fileio::set_fault_hook([&](fileio::FileOp op, const std::string& path) {
            if ((op == fileio::FileOp::Write || op == fileio::FileOp::Mkdir || op == fileio::FileOp::Truncate) &&
                path.find("/gen.2") != std::string::npos)
                rewrote = true;
            return true;
        });
        fill(*db, 6, 6);
        auto again = db->checkpoint_now();
        fileio::set_fault_hook(nullptr);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_FALSE(rewrote) << disk_first;
        // Number 2 is taken although its checkpoint reported an error, so the next one is 3.
        EXPECT_EQ(db->state.generation, 3u) << disk_first;
        db.reset();
        auto reopened = SqlDatabase::open(dir_, o);
        ASSERT_TRUE(reopened) << reopened.error().message();
        EXPECT_EQ(rows(**reopened), (std::vector<std::pair<uint64_t, std::string>>{
                                        {1, "e1"}, {2, "e2"}, {3, "e3"}, {4, "e4"}, {5, "e5"}, {6, "e6"}}))
            << disk_first;
    }
}

// Writes that land while a checkpoint writes its files (at each file operation in turn, with
// the catalog lock free) and a failure of the operation after: the rows read the same in memory,
// through the keys, after a reopen, and after the next checkpoint.
TEST_F(Database, WritesBesideACheckpointAtEachFileOperation) {
    for (bool fail_next : {false, true}) {
        for (int k = 0;; ++k) {
            std::filesystem::remove_all(dir_);
            auto db = open();
            ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
            ASSERT_TRUE(db->append_durable(WalRecord::create_index(IndexDef{"by_email", "orders", {"email"}, false})));
            fill(*db, 1, 4);
            ASSERT_TRUE(db->checkpoint_now());
            fill(*db, 5, 6);  // in the overlay when the checkpoint starts
            std::map<uint64_t, std::string> want = {{1, "e1"}, {2, "e2"}, {3, "e3"}, {4, "e4"}, {5, "e5"}, {6, "e6"}};
            int seen = 0;
            // The append inside the hook does file operations of its own, which call the hook
            // again. inside lets those pass uncounted and keeps them from starting another write.
            bool inside = false, wrote = false;
            fileio::set_fault_hook([&](fileio::FileOp, const std::string&) {
                if (inside) return true;
                const int at = seen++;
                // The lock is only probed. If the checkpoint holds it at this operation, no write
                // is made, wrote stays false, and the round checks the checkpoint without a write
                // beside it.
                if (at == k && db->mu.try_lock()) {
                    db->mu.unlock();
                    inside = true;
                    // A new row, rows of the snapshot and of the frozen overlay updated, deleted.
                    wrote = static_cast<bool>(db->append_durable(
                        WalRecord::batch({ins(7, "new"), ins(2, "upd2"), ins(5, "upd5"), WalRecord::remove("orders", 3),
                                          WalRecord::remove("orders", 6)})));
                    inside = false;
                }
                // In the second pass the operation right after the write fails. With k = 3 the
                // batch lands at operation 3 and operation 4 fails.
                return !(fail_next && at == k + 1);
            });
            auto r = db->checkpoint_now();
            fileio::set_fault_hook(nullptr);
            // Only an acknowledged batch changes what is expected. It counts as a whole: all five
            // changes or none.
            if (wrote) {
                want[7] = "new";
                want[2] = "upd2";
                want[5] = "upd5";
                want.erase(3);
                want.erase(6);
            }
            const std::vector<std::pair<uint64_t, std::string>> flat(want.begin(), want.end());
            EXPECT_EQ(rows(*db), flat) << "op " << k << (fail_next ? " failing the next" : "");
            // Compares the key lookups with the expected rows, since a list of rows can be right
            // while an index still holds old entries. Id 8 is never inserted and has to be absent
            // in each round.
            auto keys_agree = [&](SqlDatabase& d) {
                std::lock_guard lock(d.mu);
                auto& s = d.state.stores.at("orders");
                for (uint64_t id = 1; id <= 8; ++id) {
                    auto by_pk = s.find_by_primary_key(IndexKey(Value::integer(static_cast<int64_t>(id))));
                    ASSERT_TRUE(by_pk);
                    EXPECT_EQ(by_pk->has_value(), want.contains(id)) << "op " << k << " key " << id;
                }
                for (const auto& [id, email] : want) {
                    EXPECT_TRUE(*s.unique_value_exists(s.uniques[0], Value::text(email))) << "op " << k << " " << email;
                }
                // "e3" belonged to row 3, which the batch deletes, so the value is free exactly
                // when the batch was taken.
                EXPECT_EQ(*s.unique_value_exists(s.uniques[0], Value::text("e3")), !wrote) << "op " << k;
            };
            keys_agree(*db);
            // A failure leaves the old generation current, unless the manifest's rename landed first.
            const bool named = read("MANIFEST").find("\"generation\":2") != std::string::npos;
            EXPECT_EQ(db->state.generation, r || named ? 2u : 1u) << k;
            db.reset();
            auto again = SqlDatabase::open(dir_, {});
            ASSERT_TRUE(again) << "op " << k << ": " << again.error().message();
            EXPECT_EQ(rows(**again), flat) << "op " << k << " after reopen";
            keys_agree(**again);
            ASSERT_TRUE((*again)->checkpoint_now());
            EXPECT_EQ(rows(**again), flat) << "op " << k << " after the next checkpoint";
            keys_agree(**again);
            // This resets the shared pointer inside the result and so closes the database; the
            // folder would otherwise still be in use for the next open.
            again->reset();
            auto third = open();
            EXPECT_EQ(rows(*third), flat) << "op " << k << " reopened after the next checkpoint";
            // Whatever happened in between, a completed checkpoint leaves a single log segment.
            EXPECT_EQ(base::list_dir(dir_ + "/wal")->size(), 1u) << "op " << k;
            // Fewer than k + 1 operations were seen, so operation k does not exist and each
            // earlier one has had its turn.
            if (seen <= k) break;
            ASSERT_LT(k, 500);
        }
    }
}

// A checkpoint that failed after the log switched leaves two segments; both replay, in order, and
// the next checkpoint leaves live.wal alone again. When the older segment lost its tail, the
// newer one follows a gap: it goes, so the database is a prefix of what was written. A segment
// made ready for a switch that never happened is removed.
TEST_F(Database, LogSegmentsReplayInOrderAndAGapDropsTheLaterOnes) {
    {
        auto db = open();
        ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
        fill(*db, 1, 3);
        ASSERT_TRUE(db->checkpoint_now());
        fill(*db, 4, 5);
        // Fails only renames that touch gen.2. By then the log has already switched to a second
        // segment, so rows 4 and 5 are in live.wal and rows 6 and 7 go to seg.2.wal.
        fileio::set_fault_hook([](fileio::FileOp op, const std::string& path) {
            return !(op == fileio::FileOp::Rename && path.find("gen.2") != std::string::npos);
        });
        EXPECT_FALSE(db->checkpoint_now());
        fileio::set_fault_hook(nullptr);
        fill(*db, 6, 7);
        EXPECT_TRUE(base::file_exists(dir_ + "/wal/live.wal"));
        EXPECT_TRUE(base::file_exists(dir_ + "/wal/seg.2.wal"));
    }
    // Copied while the database is closed, so the copy holds both segments complete. The first
    // part of the test merges them away; the second starts again from the copy.
    const std::string copy = dir_ + ".copy";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(dir_, copy, std::filesystem::copy_options::recursive);
    using Rows = std::vector<std::pair<uint64_t, std::string>>;
    const Rows all = {{1, "e1"}, {2, "e2"}, {3, "e3"}, {4, "e4"}, {5, "e5"}, {6, "e6"}, {7, "e7"}};
    {
        auto db = open();
        EXPECT_EQ(rows(*db), all);
        ASSERT_TRUE(db->checkpoint_now());
        EXPECT_EQ(*base::list_dir(dir_ + "/wal"), std::vector<std::string>{"live.wal"});
    }
    EXPECT_EQ(rows(*open()), all);

    // The older segment's last frame (rows 4 and 5) is lost.
    std::filesystem::remove_all(dir_);
    std::filesystem::rename(copy, dir_);
    const std::string live = dir_ + "/wal/live.wal";
    // Three bytes are enough to break the last frame, and with it the whole batch of rows 4 and 5.
    // This relies on preallocation being off, as the file would otherwise end in zeros and not in
    // that frame.
    std::filesystem::resize_file(live, std::filesystem::file_size(live) - 3);
    {
        auto db = open();
        // Rows 6 and 7 are intact in the newer segment but are given up, because keeping them
        // without 4 and 5 would show a state that never existed.
        EXPECT_EQ(rows(*db), (Rows{{1, "e1"}, {2, "e2"}, {3, "e3"}}));
        EXPECT_FALSE(base::file_exists(dir_ + "/wal/seg.2.wal"));
        // Writes made after the broken tail has to be readable at the next open, which the check
        // after this block confirms.
        fill(*db, 8, 8);
    }
    EXPECT_EQ(rows(*open()), (Rows{{1, "e1"}, {2, "e2"}, {3, "e3"}, {8, "e8"}}));

    // A segment that never took a frame.
    {
        // Creates a segment with a header and no frames.
        auto f = fileio::open_file(dir_ + "/wal/seg.9.wal", O_RDWR | O_CREAT);
        ASSERT_TRUE(f);
        ASSERT_TRUE(Wal::write_header(f->get()));
    }
    {
        auto db = open();
        EXPECT_EQ(rows(*db), (Rows{{1, "e1"}, {2, "e2"}, {3, "e3"}, {8, "e8"}}));
        EXPECT_FALSE(base::file_exists(dir_ + "/wal/seg.9.wal"));
        // The file is gone but its number still counts: the next segment is 10.
        EXPECT_EQ(db->state.wal.next_segment, 10u);
        fill(*db, 9, 9);
        ASSERT_TRUE(db->checkpoint_now());
    }
    EXPECT_EQ(rows(*open()).size(), 5u);
}

TEST_F(Database, FailedLogResetRefusesWritesUntilReopen) {
    // Memory-held tables are checkpointed under one hold, which empties the log in place.
    SqlOpenOptions memory;
    memory.disk_first = false;
    auto db = open(memory);
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
    fill(*db, 1, 2);
    // Fails just those truncations that are reported without a path, which include the one that
    // empties the log. Other operations pass, so the generation gets written.
    fileio::set_fault_hook([](fileio::FileOp o, const std::string& path) {
        return !(o == fileio::FileOp::Truncate && path.empty());
    });
    EXPECT_TRUE(db->checkpoint_now());  // the generation is in place
    fileio::set_fault_hook(nullptr);
    // The checkpoint counted as a success, yet the log could not be emptied. Further writes are
    // refused rather than added to a log in an unknown state.
    EXPECT_FALSE(db->append_durable(WalRecord::batch({ins(3, "x")})));
    db.reset();
    auto again = open(memory);
    // The old frames are still in the log, but the generation covers them, so the reopen shows two
    // rows and accepts writes again.
    EXPECT_EQ(rows(*again).size(), 2u);
    ASSERT_TRUE(again->append_durable(WalRecord::batch({ins(3, "x")})));
}

TEST_F(Database, NonFiniteDoubleNeverReachesTheLog) {
    auto db = open();
    Column d;
    d.name = "d";
    d.type = SqlType::Double;
    d.nullable = true;
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(Table{"f", {d}, {}})));
    std::string before = read("wal/live.wal");
    auto r = db->append_durable(
        WalRecord::batch({WalRecord::insert("f", 1, {Value::real(std::numeric_limits<double>::quiet_NaN())})}));
    // The record is refused while it is being encoded, before a byte is written: the log stays
    // identical, and the row is not in memory either, so the two still agree.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SqlErrorKind::Serialization);
    EXPECT_EQ(read("wal/live.wal"), before);
    EXPECT_EQ(db->state.stores.at("f").live_rows(), 0u);
    // A default is stored in the ALTER record itself, so infinity has to be refused there as well.
    Column bad = d;
    bad.name = "inf";
    bad.default_value = Value::real(std::numeric_limits<double>::infinity());
    EXPECT_FALSE(db->append_durable(WalRecord::alter_table("f", AlterOp{AlterOp::Kind::AddColumn, bad})));
    db.reset();
    EXPECT_EQ(open_error(), "(opened)");  // one bad INSERT cannot make the database unopenable
}

TEST_F(Database, CorruptLogPayloadFailsTheOpen) {
    {
        auto db = open();
        ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
    }
    // A frame with a good CRC but a payload no reader accepts.
    std::string log = read("wal/live.wal");
    std::string payload = R"({"Nope":1})";
    std::string frame_lsn;
    // The frame continues the log correctly: creating the table took LSN 1, so this one is 2.
    fileio::put_u64(frame_lsn, 2);
    std::string frame;
    // A frame is the checksum, the payload length, the LSN and the payload. The checksum covers
    // LSN and payload, while the length counts the payload alone.
    fileio::put_u32(frame, base::crc32(frame_lsn + payload));
    fileio::put_u32(frame, static_cast<uint32_t>(payload.size()));
    write("wal/live.wal", log + frame + frame_lsn + payload);
    // A torn last frame is cut off and the open goes on, but a frame whose checksum holds was
    // written in full, so one that cannot be read fails the open instead of being dropped.
    EXPECT_EQ(open_error().rfind("serialization error: unknown variant `Nope`", 0), 0u);
}


// A second engine on a folder would replay and checkpoint the log beside the first, whose writes
// then land in files the other's checkpoint removes: the folder is refused until the first goes.
TEST_F(Database, AFolderIsOpenedByOneEngineAtATime) {
    auto db = open();
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
    fill(*db, 1, 2);
    EXPECT_EQ(open_error(), "io error: the database folder " + dir_ + " is in use");
    fill(*db, 3, 3);  // the first engine is untouched by the refused open
    // Letting go of the last handle frees the folder, with no other step needed.
    db.reset();
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(rows(*again).size(), 3u);
}

// The checkpoints an open runs (the folds of a long replay, the one after it) are part of the
// open: when one fails the open fails, and a later open still finds every row.
TEST_F(Database, AFailedCheckpointAtOpenFailsTheOpen) {
    {
        auto db = open();
        ASSERT_TRUE(db->append_durable(WalRecord::create_table(orders())));
        // Six frames of one row each, so that a fold limit of two operations is reached during the
        // replay and not only at its end.
        for (uint64_t i = 1; i <= 6; ++i) fill(*db, i, i);
    }
    SqlOpenOptions fold;
    // Each set allows one of the two checkpoints and puts the other out of reach with a limit of 2
    // to the power of 40.
    fold.replay_fold_ops = 2;
    fold.checkpoint_bytes = 1ull << 40;  // no checkpoint after the replay
    SqlOpenOptions after;
    after.replay_fold_ops = 1ull << 40;
    after.checkpoint_bytes = 8;  // the log exceeds an eighth of it
    for (const SqlOpenOptions& o : {fold, after}) {
        // Fails whatever touches a path inside a generation directory, while reading and replaying
        // the log still works.
        fileio::set_fault_hook(
            [](fileio::FileOp, const std::string& path) { return path.find("/gen.") == std::string::npos; });
        const std::string failed = open_error(o);
        fileio::set_fault_hook(nullptr);
        EXPECT_NE(failed, "(opened)");
        // Without a complete generation no MANIFEST may appear, so the log remains the sole source
        // and the next attempt replays it from the start.
        EXPECT_FALSE(base::file_exists(dir_ + "/MANIFEST"));
    }
    // The same options work once the files do: the six rows come back and the checkpoint that
    // failed before is now made.
    auto db = open(after);
    ASSERT_TRUE(db);
    EXPECT_EQ(rows(*db).size(), 6u);
    EXPECT_TRUE(base::file_exists(dir_ + "/MANIFEST"));
}

}  // namespace
}  // namespace sql
