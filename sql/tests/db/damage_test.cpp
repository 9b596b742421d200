// Every cut and flipped byte of a database's files: the open either succeeds (a log is cut back
// to its last good frame, keeping every earlier one) or fails with a storage, format or I/O
// error; it never crashes, and reading every row of an opened database never crashes.
#include <gtest/gtest.h>

#include <filesystem>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

class Damage : public testing_support::TempDirTest {
  protected:
    void build() {
        auto db = SqlDatabase::open(dir_, {});
        ASSERT_TRUE(db);
        Column id;
        id.name = "id";
        id.primary_key = true;
        Column v;
        v.name = "v";
        v.type = SqlType::Text;
        v.nullable = true;
        v.unique = true;
        ASSERT_TRUE((*db)->append_durable(WalRecord::create_table(Table{"t", {id, v}, {}})));
        ASSERT_TRUE((*db)->append_durable(WalRecord::create_index(IndexDef{"by_v", "t", {"v"}, false})));
        std::vector<WalRecord> rows;
        for (int64_t i = 1; i <= 6; ++i) rows.push_back(WalRecord::insert("t", i, {Value::integer(i), Value::text("v" + std::to_string(i))}));
        ASSERT_TRUE((*db)->append_durable(WalRecord::batch(std::move(rows))));
        ASSERT_TRUE((*db)->checkpoint_now());
        for (int64_t i = 7; i <= 9; ++i) {
            ASSERT_TRUE((*db)->append_durable(
                WalRecord::batch({WalRecord::insert("t", i, {Value::integer(i), Value::text("v" + std::to_string(i))})})));
        }
    }

    // Opens and reads everything; returns the rows seen, or -1 when the open failed.
    int open_and_read() {
        auto db = SqlDatabase::open(dir_, {});
        if (!db) {
            auto k = db.error().kind;
            EXPECT_TRUE(k == SqlErrorKind::CorruptStorage || k == SqlErrorKind::Serialization || k == SqlErrorKind::Io)
                << db.error().message();
            return -1;
        }
        std::lock_guard lock((*db)->mu);
        int n = 0;
        for (auto& [name, store] : (*db)->state.stores) {
            auto cur = storage::open_row_cursor(store);
            RowItem item;
            while (true) {
                auto more = cur->next(item);
                if (!more || !*more) break;
                ++n;
                (void)store.find_by_primary_key(IndexKey(item.row()[0]));
                for (const UniqueIndex& u : store.uniques) (void)store.unique_value_exists(u, item.row()[1]);
            }
            for (auto& [iname, idx] : store.secondary) (void)store.ensure_index_built(iname);
        }
        return n;
    }

    void for_each_damage(const std::string& rel, const std::function<void(size_t cut, int rows)>& on_cut) {
        const std::string pristine = dir_ + ".pristine";
        std::filesystem::remove_all(pristine);
        std::filesystem::copy(dir_, pristine, std::filesystem::copy_options::recursive);
        std::string original = base::read_file(pristine + "/" + rel).value();
        size_t step = std::max<size_t>(1, original.size() / 40);
        auto restore = [&] {
            std::filesystem::remove_all(dir_);
            std::filesystem::copy(pristine, dir_, std::filesystem::copy_options::recursive);
        };
        for (size_t cut = 0; cut < original.size(); cut += step) {
            restore();
            ASSERT_TRUE(base::write_file(dir_ + "/" + rel, original.substr(0, cut)));
            on_cut(cut, open_and_read());
        }
        for (size_t pos = 0; pos < original.size(); pos += step) {
            restore();
            std::string flipped = original;
            flipped[pos] = static_cast<char>(flipped[pos] ^ 0x5A);
            ASSERT_TRUE(base::write_file(dir_ + "/" + rel, flipped));
            (void)open_and_read();
        }
        restore();
        std::filesystem::remove_all(pristine);
    }
};

TEST_F(Damage, LogCutsKeepEveryEarlierFrame) {
    build();
    // The row frames past the generation (the log may begin with the empty frame of the
    // checkpoint's segment): a cut keeps those that end before it.
    auto manifest = Manifest::from_json(read("MANIFEST"));
    ASSERT_TRUE(manifest);
    auto scan = Wal::scan(dir_ + "/wal/live.wal", manifest->wal_seq);
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->frames.size(), 3u);
    for_each_damage("wal/live.wal", [&](size_t cut, int rows) {
        if (cut < 8) {
            EXPECT_EQ(rows, 6) << cut;  // a log without a header opens as a new one
        } else {
            int whole = 0;
            for (const WalFrameRef& f : scan->frames) whole += f.payload_offset + f.payload_len <= cut ? 1 : 0;
            EXPECT_EQ(rows, 6 + whole) << cut;
        }
    });
}

TEST_F(Damage, GenerationFilesNeverCrashTheOpen) {
    build();
    for (const char* f : {"gen.1/t.rdat", "gen.1/t.$pk.sidx", "gen.1/t.$uq1.sidx", "gen.1/t.by_v.sidx",
                          "gen.1/catalog.json", "MANIFEST"}) {
        SCOPED_TRACE(f);
        bool is_key_file = std::string(f).find("$") != std::string::npos;
        for_each_damage(f, [&](size_t cut, int rows) {
            // A cut catalog, manifest or key file is refused; a cut secondary index file is dropped
            // and rebuilt from the rows. A snapshot holds no record count: one cut exactly at a
            // record boundary reads as a shorter table, any other cut is refused.
            if (std::string(f) == "gen.1/t.by_v.sidx") {
                EXPECT_EQ(rows, 9) << cut;
            } else if (std::string(f) == "gen.1/t.rdat") {
                EXPECT_TRUE(rows == -1 || (rows <= 9 && (cut - 8) % 32 == 0)) << cut << " " << rows;
            } else if (is_key_file) {
                EXPECT_TRUE(rows == -1 || rows == 9) << cut;
            } else {
                EXPECT_EQ(rows, -1) << cut;
            }
        });
    }
}

}  // namespace
}  // namespace sql
