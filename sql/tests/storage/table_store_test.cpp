/*
 * Runs a table store through writes and checks that its different read paths tell the same story.
 * A store's rows come from memory or from a snapshot file, and for a disk-held store an overlay of
 * newer rows and deletion markers lies above the snapshot. Tests change it with apply_insert and
 * apply_delete, then read back through scans, cursors, lookups by row id or key, and the live row
 * count. The randomised tests carry their own reference, a plain map of rows or the overlay's
 * ordinary find. PkMap, RowIdSet and Overlay are also driven directly, without a store around
 * them.
 */
#include "sql/src/storage/table_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>

#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using Stores = testing_support::TempDirTest;

// Columns start out nullable because several tests store NULL in them, even in the primary key.
Column col(std::string name, SqlType t = SqlType::Int) {
    Column c;
    c.name = std::move(name);
    c.type = t;
    c.nullable = true;
    return c;
}

// The key flag is set before id is copied into the table's column list; setting it afterwards
// would leave the table without a primary key.
Table two_columns() {
    Column id = col("id");
    id.primary_key = true;
    return Table{"t", {id, col("v", SqlType::Text)}, {}};
}

// Matches the two_columns layout: the integer key in slot 0, the text in slot 1.
Row R(int64_t id, std::string v) { return Row{Value::integer(id), Value::text(std::move(v))}; }

// A disk-held store whose snapshot holds rows 1, 2, 3.
TableStore with_snapshot(const std::string& dir) {
    // The flag picks the disk-held form, where changes collect in the overlay; tests that pass
    // false read their rows from mem_rows instead.
    TableStore s = TableStore::create(two_columns(), true);
    auto w = SnapshotWriter::create(dir, "t");
    // EXPECT is used rather than ASSERT because a fatal assertion returns without a value, which a
    // function returning a TableStore can't do.
    for (int64_t i = 1; i <= 3; ++i) EXPECT_TRUE(w->write_row(static_cast<uint64_t>(i), R(i, "snap")));
    // The file gets its final name in finish, so this must come before the open below.
    EXPECT_TRUE(w->finish());
    auto snap = SnapshotFile::open(dir, "t", 2);
    // Two layers are unwrapped: the first star takes the value out of the result, the second out
    // of the snapshot holder, which is empty when there is no file.
    s.install_snapshot(std::move(**snap));
    return s;
}

// Flattens a full scan into (row id, text of column 1) pairs, so that a test can compare contents
// and order in one step. NULL is written as the word NULL, so a text cell holding that word would
// look the same.
std::vector<std::pair<uint64_t, std::string>> walk(const TableStore& s) {
    std::vector<std::pair<uint64_t, std::string>> out;
    // A null mask asks for whole rows. The scan returns a result of its own, so a read that fails
    // part way is reported here and not mistaken for a shorter table.
    EXPECT_TRUE(s.scan_rows(nullptr, [&](uint64_t id, const Row& row) -> SqlResult<ScanStep> {
        out.emplace_back(id, row[1].is_null() ? "NULL" : row[1].as_text());
        return ScanStep::Continue;
    }));
    return out;
}

// The snapshot holds 1, 2 and 3, and the overlay gets a marker for 2, a newer row for 3 and a new
// row 4. The merge must hide 2, prefer the overlay's 3 and place 4 last.
TEST_F(Stores, MergedWalkAndCursorAgree) {
    TableStore s = with_snapshot(dir_);
    s.apply_delete(2);
    s.apply_insert(3, R(3, "new"));
    s.apply_insert(4, R(4, "row"));
    std::vector<std::pair<uint64_t, std::string>> expect = {{1, "snap"}, {3, "new"}, {4, "row"}};
    EXPECT_EQ(walk(s), expect);
    auto cur = s.row_iter();
    RowItem item;
    std::vector<uint64_t> ids;
    while (*cur->next(item)) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3, 4}));
    // Three snapshot rows, less the deleted 2, plus the added 4; replacing row 3 changes nothing
    // in the count.
    EXPECT_EQ(s.live_rows(), 3u);
    int visits = 0;
    EXPECT_TRUE(s.scan_rows(nullptr, [&](uint64_t id, const Row&) -> SqlResult<ScanStep> {
        ++visits;
        return id == 3 ? ScanStep::Stop : ScanStep::Continue;
    }));
    // Row 1 continues and row 3 stops, which makes two calls. The deleted row 2 never reaches the
    // callback, and row 4 is not visited after the stop.
    EXPECT_EQ(visits, 2);
    // A mask decodes only the chosen snapshot columns; overlay rows come whole.
    std::vector<bool> mask = {true};
    // The mask has one entry for two columns, and column 1, beyond its end, counts as not chosen.
    // Row 1 comes from the snapshot and so shows NULL, while rows 3 and 4 come from the overlay
    // with their text.
    std::vector<std::string> seen;
    EXPECT_TRUE(s.scan_rows(&mask, [&](uint64_t, const Row& row) -> SqlResult<ScanStep> {
        seen.push_back(row[1].is_null() ? "NULL" : row[1].as_text());
        return ScanStep::Continue;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"NULL", "new", "row"}));
}

// Only ids beyond both the snapshot's last and the overlay's last skip the lookup of a stored
// row: an id at or below either replaces what is there.
TEST_F(Stores, InsertsBelowTheLastIdReplaceStoredRows) {
    TableStore s = with_snapshot(dir_);
    s.apply_insert(5, R(5, "five"));
    // Id 4 is past the snapshot's last id, 3, but below the overlay's last, 5, so the store has to
    // look for a stored row. It finds none, and the count still rises to 3 + 2 = 5.
    s.apply_insert(4, R(4, "four"));
    EXPECT_EQ(s.live_rows(), 5u);
    // Row 5 lives in the overlay and row 3 in the snapshot. Both are replaced by rows with another
    // key, so the count must stay at 5 while the old keys 5 and 3 stop resolving.
    s.apply_insert(5, R(50, "moved"));
    s.apply_insert(3, R(30, "moved"));
    EXPECT_EQ(s.live_rows(), 5u);
    // The star unwraps the lookup's result; what is compared is the optional row id. Key 50 leads
    // to row 5, which shows that key and row id are separate numbers.
    EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value::integer(50))), std::optional<uint64_t>(5));
    EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value::integer(5))), std::optional<uint64_t>());
    EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value::integer(30))), std::optional<uint64_t>(3));
    EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value::integer(3))), std::optional<uint64_t>());
    std::vector<std::pair<uint64_t, std::string>> expect = {
        {1, "snap"}, {2, "snap"}, {3, "moved"}, {4, "four"}, {5, "moved"}};
    EXPECT_EQ(walk(s), expect);
    // The next id is one past the highest id used, 5. Filling in 4 late and replacing 5 and 3 do
    // not move it.
    EXPECT_EQ(s.next_row_id, 6u);
}

TEST_F(Stores, DeletionMarkers) {
    TableStore s = with_snapshot(dir_);
    // The counter is compared with this starting value because building the store and installing
    // the snapshot may already have moved it.
    uint64_t c0 = s.change_counter;
    s.apply_insert(9, R(9, "overlay only"));
    s.apply_delete(9);
    // Row 9 exists in the overlay alone, so deleting it removes the entry outright. A marker would
    // have nothing in the snapshot to hide.
    EXPECT_FALSE(s.overlay.contains(9));
    s.apply_delete(9);
    // One insert and two deletes make three changes: the second delete of row 9 counts although no
    // row was left to remove.
    EXPECT_EQ(s.change_counter, c0 + 3);
    s.apply_delete(1);
    ASSERT_TRUE(s.overlay.contains(1));
    // Row 1 is still in the snapshot file, so its deletion is kept as an overlay entry without a
    // value. Without that entry the merge would show the snapshot's row again.
    EXPECT_FALSE(s.overlay.find(1)->second.has_value());
    EXPECT_EQ(s.live_rows(), 2u);
    // Inserting over a marker must bring the row back into the count, from 2 to 3, and its key
    // back into the primary key map.
    s.apply_insert(1, R(1, "back"));
    EXPECT_EQ(s.live_rows(), 3u);
    EXPECT_EQ((*s.get_row(1))->at(1).as_text(), "back");
    EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value::integer(1))), std::optional<uint64_t>(1));
    EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value::integer(9))), std::optional<uint64_t>());
}

// Adding or dropping a column changes the layout through which rows are read and leaves the rows
// in memory as they were written.
TEST_F(Stores, ShortRowsWidenAndDroppedSlotsStay) {
    TableStore s = TableStore::create(two_columns(), false);
    s.apply_insert(1, R(1, "a"));
    Column note = col("note", SqlType::Text);
    note.default_value = Value::text("none");
    s.definition.columns.push_back(note);
    // The definition was edited directly, so the derived layout has to be rebuilt before the next
    // read.
    s.rebuild_column_layout();
    auto r = s.get_row(1);
    // The row was stored with two cells and is read with three, the last one filled from the new
    // column's default.
    ASSERT_EQ((*r)->size(), 3u);
    EXPECT_EQ((*r)->at(2).as_text(), "none");
    EXPECT_EQ(s.mem_rows[1].size(), 2u);  // the stored row is not rewritten
    // A dropped column keeps its position, so a row still has three cells and the column after it
    // stays at index 2.
    s.definition.columns[1].dropped = true;
    s.rebuild_column_layout();
    EXPECT_TRUE(s.remap);
    EXPECT_EQ((*s.get_row(1))->size(), 3u);
    // The padded cursor must apply the same widening as get_row, although the stored row has two
    // cells.
    auto padded = s.padded_rows();
    RowItem item;
    ASSERT_TRUE(*padded->next(item));
    EXPECT_EQ(item.row().size(), 3u);
}

TEST_F(Stores, PrimaryKeyMapForms) {
    TableStore s = TableStore::create(two_columns(), false);
    // A single integer primary key starts in the integer form. The first key that is not an
    // integer, here a NULL, turns the map into the general form, and the entries made earlier must
    // survive that change.
    EXPECT_TRUE(s.pk.int_form());
    // Key 7 sits in row 1, so a lookup that handed back the key in place of the row id would be
    // caught.
    s.apply_insert(1, R(7, "a"));
    s.apply_insert(2, Row{Value(), Value::text("b")});
    EXPECT_FALSE(s.pk.int_form());
    EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value::integer(7))), std::optional<uint64_t>(1));
    // A NULL key is kept as an entry like the others and can be looked up.
    EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value())), std::optional<uint64_t>(2));
    // An update that changes the key moves the entry.
    s.apply_insert(1, R(8, "a"));
    EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value::integer(7))), std::optional<uint64_t>());
    EXPECT_EQ(*s.find_by_primary_key(IndexKey(Value::integer(8))), std::optional<uint64_t>(1));
}

// The integer form walked from each kind of start, over keys appended in order and keys written
// out of order (held apart from the appended ones), with one erased: the walk merges them in key
// order; the general form after a non-integer key keeps every entry.
TEST(PkMapTest, IntegerFormWalksInKeyOrderFromEachStart) {
    PkMap pk(true);
    // These keys arrive in ascending order and are stored with key + 1, so key 40 maps to 41. The
    // next batch uses key + 100, so a value tells which batch it came from.
    for (int64_t k : {10, 20, 30, 40}) pk.insert(IndexKey(Value::integer(k)), static_cast<uint64_t>(k) + 1);
    // Key 25 falls between appended keys, and 5 and -3 fall before them, so the walk must
    // interleave the two groups and not simply put one after the other.
    for (int64_t k : {25, 5, -3}) pk.insert(IndexKey(Value::integer(k)), static_cast<uint64_t>(k + 100));
    pk.erase(IndexKey(Value::integer(30)));
    // Four appended keys plus three late ones, less the erased 30.
    EXPECT_EQ(pk.size(), 6u);
    auto keys_from = [&](const Value* from) {
        std::vector<int64_t> out;
        // Returning true asks the walk to go on, so each call collects all the keys from the start
        // onwards.
        pk.walk_from(from, [&](const Value& first, uint64_t) {
            out.push_back(first.as_int());
            return true;
        });
        return out;
    };
    const std::vector<int64_t> all{-3, 5, 10, 20, 25, 40};
    struct Case {
        Value from;
        std::vector<int64_t> want;
    };
    // A start between keys moves up to the next one (11 gives 20), and a start on a key includes
    // it. The real 4.5 begins at 5, and reals beyond the integer range give the whole map or
    // nothing. NaN and text have no place among the integers and here give the full walk.
    const Case cases[] = {
        {Value::integer(11), {20, 25, 40}},
        {Value::integer(25), {25, 40}},
        {Value::real(4.5), {5, 10, 20, 25, 40}},
        {Value::real(-1e300), all},
        {Value::real(1e300), {}},
        {Value::real(std::nan("")), all},
        {Value::text("x"), all},
    };
    EXPECT_EQ(keys_from(nullptr), all);
    for (const Case& c : cases) EXPECT_EQ(keys_from(&c.from), c.want) << c.from.debug();
    EXPECT_EQ(pk.find(IndexKey(Value::integer(25))), std::optional<uint64_t>(125));
    EXPECT_EQ(pk.find(IndexKey(Value::integer(30))), std::nullopt);
    // The real 40.0 equals the integer 40 as a key and must find its entry, 41.
    EXPECT_EQ(pk.find(IndexKey(Value::real(40.0))), std::optional<uint64_t>(41));
    pk.insert(IndexKey(Value::text("k")), 7);
    EXPECT_FALSE(pk.int_form());
    EXPECT_EQ(pk.size(), 7u);
    // The entry written out of order as -3 + 100 = 97 must come through the change of form, as
    // must the appended ones counted in the size of 7.
    EXPECT_EQ(pk.find(IndexKey(Value::integer(-3))), std::optional<uint64_t>(97));
}

// A copied row-id set in its set form is its own: changing the copy leaves the original.
TEST(RowIdSetTest, CopyOfTheSetFormIsIndependent) {
    RowIdSet a;
    // One id more than the list may hold pushes the collection into its set form; with kListMax
    // ids or fewer the test would not reach the copy it is about.
    for (uint64_t id = 1; id <= RowIdSet::kListMax + 1; ++id) a.add(id);
    ASSERT_TRUE(a.is_set());
    RowIdSet b = a;
    b.remove(1);
    b.add(1000);
    // The copy lost id 1 and gained 1000. Had the two shared storage, the original would begin at
    // 2 and end at 1000.
    EXPECT_EQ(a.size(), RowIdSet::kListMax + 1);
    EXPECT_EQ(a.ids().front(), 1u);
    EXPECT_EQ(b.ids().back(), 1000u);
}

TEST_F(Stores, UniqueSecondaryAndAutoIncrement) {
    Column id = col("id");
    id.auto_increment = true;
    Column email = col("email", SqlType::Text);
    email.unique = true;
    TableStore s = TableStore::create(Table{"t", {id, email}, {}}, false);
    ASSERT_EQ(s.uniques.size(), 1u);
    s.apply_insert(1, Row{Value::integer(100), Value()});
    s.apply_insert(2, Row{Value::integer(5), Value()});
    s.apply_insert(3, Row{Value::text("x"), Value::text("a@b")});
    // The counter follows the largest integer seen: 100 sets it to 101, the later 5 does not lower
    // it, and the text x is ignored.
    EXPECT_EQ(s.next_auto_increment, 101);
    EXPECT_EQ(s.next_row_id, 4u);
    EXPECT_EQ(s.uniques[0].values.size(), 1u);  // NULLs never entered
    EXPECT_TRUE(*s.unique_value_exists(s.uniques[0], Value::text("a@b")));
    // Deleting the row must also take its value out of the unique set, or a later insert of the
    // same address would look like a duplicate.
    s.apply_delete(3);
    EXPECT_FALSE(*s.unique_value_exists(s.uniques[0], Value::text("a@b")));

    ASSERT_TRUE(s.build_index("by_id", {"id"}));
    // Row ids 10 to 79 share the key 1, which makes 70 ids under one index entry, enough for the
    // set form. The earlier rows have the keys 100 and 5 and stay out of it.
    for (uint64_t r = 10; r < 80; ++r) s.apply_insert(r, Row{Value::integer(1), Value()});
    auto& keys = s.secondary["by_id"].keys;
    auto it = keys.find(IndexKey(Value::integer(1)));
    ASSERT_NE(it, keys.end());
    EXPECT_TRUE(it->second.is_set());
    EXPECT_EQ(it->second.size(), 70u);
    auto ids = it->second.ids();
    // The ids come back in ascending order in the set form too.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    auto missing = s.build_index("bad", {"nope"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no such column: nope");
    // Registering records the index without filling it. The row inserted next is not added to it,
    // so ensure_index_built has to collect the keys from the stored rows.
    ASSERT_TRUE(s.register_index("lazy", {"email"}));
    s.apply_insert(90, Row{Value::integer(2), Value::text("z")});
    EXPECT_TRUE(s.secondary["lazy"].keys.empty());  // unbuilt: not maintained
    ASSERT_TRUE(s.ensure_index_built("lazy"));
    EXPECT_FALSE(s.secondary["lazy"].keys.empty());
}

TEST_F(Stores, ConvertColumnMovesSnapshotIntoOverlay) {
    TableStore s = with_snapshot(dir_);
    s.apply_delete(2);
    s.apply_insert(3, R(3, "over"));
    // Converting drops the snapshot, so the rows still alive must first be carried into the
    // overlay. The type stays Text, which lets the test compare the cells unchanged.
    ASSERT_TRUE(s.convert_column(1, SqlType::Text));
    EXPECT_FALSE(s.snapshot);
    // Rows 1 and 3 remain. The marker for 2 is gone as well, since there is no snapshot row left
    // for it to hide.
    EXPECT_EQ(s.overlay.size(), 2u);
    for (const auto& [id, row] : s.overlay) EXPECT_TRUE(row.has_value());
    EXPECT_EQ(s.live_rows(), 2u);
    // Row 3 existed in both layers, and the overlay's newer text must win over the snapshot's.
    EXPECT_EQ(s.overlay.find(3)->second->at(1).as_text(), "over");
}

// A checkpoint freezes the overlay and writes go to a fresh layer above it: through random
// inserts, updates and deletes before and after the freeze, every read (walk, cursor, row by id,
// primary key, row count) agrees with a plain map of the rows, the image taken at the freeze
// keeps showing the rows of that moment, and thawing changes nothing a reader sees.
TEST_F(Stores, FrozenOverlayReadsAsOneLayer) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        // Each seed starts from an empty directory and a newly written snapshot, so nothing
        // carries over from the round before.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::mt19937 rng(seed);
        TableStore s = with_snapshot(dir_);
        ASSERT_TRUE(s.rebuild_indexes());  // the snapshot's keys, as no index file holds them
        std::map<uint64_t, std::string> want = {{1, "snap"}, {2, "snap"}, {3, "snap"}};
        auto step = [&](int k) {
            // Ids run from 1 to 8, which mixes the snapshot's rows 1 to 3 with ids that can exist
            // in the overlay alone. About a third of the steps are deletes, and these may hit an
            // id that has no row.
            const uint64_t id = 1 + rng() % 8;
            if (rng() % 3 == 0) {
                s.apply_delete(id);
                want.erase(id);
            } else {
                const std::string v = "v" + std::to_string(k);
                s.apply_insert(id, R(static_cast<int64_t>(id), v));
                want[id] = v;
            }
        };
        // A fatal assertion in this lambda returns from the lambda alone, so the test goes on with
        // its next step; the label and seed tell which call failed.
        auto check = [&](const char* when) {
            std::vector<std::pair<uint64_t, std::string>> flat(want.begin(), want.end());
            ASSERT_EQ(walk(s), flat) << when << " seed " << seed;
            auto cur = s.row_iter();
            RowItem item;
            std::vector<uint64_t> ids;
            while (*cur->next(item)) ids.push_back(item.id);
            ASSERT_EQ(ids.size(), want.size()) << when << " seed " << seed;
            ASSERT_EQ(s.live_rows(), want.size()) << when << " seed " << seed;
            for (uint64_t id = 1; id <= 8; ++id) {
                auto row = s.get_row(id);
                ASSERT_TRUE(row);
                ASSERT_EQ(row->has_value(), want.contains(id)) << when << " id " << id << " seed " << seed;
                // Indexing the map would add a missing id and spoil the reference, but the
                // assertion above has already shown that the id is there.
                if (*row) { ASSERT_EQ((**row)[1].as_text(), want[id]); }
                auto by_key = s.find_by_primary_key(IndexKey(Value::integer(static_cast<int64_t>(id))));
                ASSERT_TRUE(by_key);
                ASSERT_EQ(by_key->has_value(), want.contains(id)) << when << " key " << id << " seed " << seed;
            }
        };
        // This may be zero, in which case an empty overlay is frozen.
        const int before = static_cast<int>(rng() % 12);
        for (int k = 0; k < before; ++k) step(k);
        check("before the freeze");
        TableStore image = TableStore::create(two_columns(), true);
        // The image shares the store's snapshot and takes the frozen layer as its own, so it sees
        // the rows of the freeze without copying them.
        image.snapshot = s.snapshot;
        image.overlay.adopt_frozen(s.overlay.freeze());
        // A copy is needed because the steps that follow keep changing the reference map.
        const std::map<uint64_t, std::string> frozen_rows = want;
        for (int k = 0; k < 20; ++k) {
            // Numbering from 100 gives texts such as v100, which never match the v0 to v11 written
            // before the freeze, so a stale row can't pass for a new one.
            step(100 + k);
            check("after the freeze");
        }
        std::vector<std::pair<uint64_t, std::string>> at_freeze(frozen_rows.begin(), frozen_rows.end());
        EXPECT_EQ(walk(image), at_freeze) << "seed " << seed;
        // Thawing folds the two layers of the store into one. The image still reads the frozen
        // map, so it is walked again afterwards to show that the fold left that map alone.
        s.overlay.thaw();
        EXPECT_FALSE(s.overlay.has_frozen());
        check("thawed");
        EXPECT_EQ(walk(image), at_freeze) << "seed " << seed;
    }
}

// A sorted list of ids looked up along one walk of the overlay answers as each id's own lookup
// does: near ids (stepped to) and far ones (searched for), ids without an entry, deletion
// markers, and both layers while one is frozen, the fresh entry hiding the frozen one.
TEST(OverlayWalk, AscendingLookupsAnswerAsFindDoes) {
    for (unsigned seed = 1; seed <= 30; ++seed) {
        std::mt19937 rng(seed);
        Overlay ov;
        auto change = [&](int n) {
            for (int k = 0; k < n; ++k) {
                const uint64_t id = 1 + rng() % 300;
                // About one change in four writes a deletion marker. A marker is an entry like a
                // row, so both lookups must return it and not report the id as absent.
                if (rng() % 4 == 0) ov.assign(id, std::nullopt);
                else ov.assign(id, R(static_cast<int64_t>(id), "v" + std::to_string(k)));
            }
        };
        change(200);
        // Held outside the if so that the frozen map keeps a second owner while the lookups run.
        std::shared_ptr<const Overlay::Map> frozen;
        // Odd seeds test a single layer; even seeds add up to 60 newer entries above the frozen
        // one.
        if (seed % 2 == 0) {
            frozen = ov.freeze();
            change(60);
        }
        for (int round = 0; round < 20; ++round) {
            std::vector<uint64_t> ids;
            // Odd rounds step by 1 to 3 ids, even rounds by 1 to 40, so both near and far moves
            // occur.
            const unsigned gap = round % 2 ? 3 : 40;
            // The list may begin at 0 and run up to 319, beyond the entries' range of 1 to 300 at
            // both ends.
            for (uint64_t id = rng() % 5; id < 320; id += 1 + rng() % gap) ids.push_back(id);
            // The position moves forward with the lookups and is handed on from one to the next,
            // so it has to start again at the beginning for each new ascending list.
            Overlay::const_iterator at = ov.begin();
            for (uint64_t id : ids) {
                const auto want = ov.find(id);
                const auto got = ov.find_ascending(id, at);
                ASSERT_EQ(got == ov.end(), want == ov.end()) << "seed " << seed << " id " << id;
                // Addresses are compared, not contents, so a hit in the wrong layer fails even if
                // its row were equal.
                if (want != ov.end()) { ASSERT_EQ(&*got, &*want) << "seed " << seed << " id " << id; }
            }
        }
    }
}

}  // namespace
}  // namespace sql
