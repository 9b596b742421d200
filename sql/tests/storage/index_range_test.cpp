#include "sql/src/storage/index_range.h"

#include <gtest/gtest.h>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

using B = RangeBound;

class RangeProbe : public testing_support::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto d = SqlDatabase::open(dir_, {});
        ASSERT_TRUE(d) << d.error().message();
        db = *d;
        Column id;
        id.name = "id";
        id.primary_key = true;
        Column x;
        x.name = "x";
        x.nullable = true;
        Column y = x;
        y.name = "y";
        ASSERT_TRUE(db->append_durable(WalRecord::create_table(Table{"t", {id, x, y}, {}})));
    }
    void put(uint64_t id, Value x) {
        ASSERT_TRUE(db->append_durable(WalRecord::insert("t", id, {Value::integer(static_cast<int64_t>(id)), x, Value()})));
    }
    void index(std::string name, std::vector<std::string> cols) {
        ASSERT_TRUE(db->append_durable(WalRecord::create_index(IndexDef{std::move(name), "t", std::move(cols), false})));
    }
    // The row ids delivered, or "no" when the probe did not answer.
    std::string probe(const B& lo, const B& hi, bool exhaustive = true) { return probe_on("t", "x", lo, hi, exhaustive); }
    std::string probe_on(const std::string& table, const std::string& column, const B& lo, const B& hi,
                         bool exhaustive = true) {
        std::string out;
        auto r = db->index_range_rows(table, column, lo, hi, nullptr, exhaustive, [&](uint64_t id, const Row& row) {
            EXPECT_EQ(row.size(), 3u);
            out += (out.empty() ? "" : ",") + std::to_string(id);
            return SqlResult<ScanStep>(ScanStep::Continue);
        });
        EXPECT_TRUE(r) << r.error().message();
        return r && *r ? out : "no";
    }
    std::shared_ptr<SqlDatabase> db;
};

TEST_F(RangeProbe, BoundsNullsAndStaleFileEntries) {
    put(1, Value::integer(4));
    put(2, Value::integer(5));
    put(3, Value::integer(6));
    put(4, Value());
    index("by_yx", {"y", "x"});
    EXPECT_EQ(probe(B::none(), B::none()), "no");  // an index led by another column never serves
    index("by_x", {"x"});
    index("by_xy", {"x", "y"});
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(probe(B::exclusive(Value::integer(5)), B::none()), "3");
        EXPECT_EQ(probe(B::inclusive(Value::integer(5)), B::none()), "2,3");
        EXPECT_EQ(probe(B::none(), B::exclusive(Value::integer(5))), "1,4");  // NULL sorts lowest
        EXPECT_EQ(probe(B::inclusive(Value::real(4.0)), B::inclusive(Value::integer(5))), "1,2");
        EXPECT_EQ(probe(B::exclusive(Value::integer(9)), B::exclusive(Value::integer(3))), "");
        ASSERT_TRUE(db->checkpoint_now());  // the same answers from the index files
    }
    // Row 1 moves from 4 to 40 after the checkpoint: its file entry is stale.
    put(1, Value::integer(40));
    EXPECT_EQ(probe(B::none(), B::exclusive(Value::integer(10))), "2,3,4");
    EXPECT_EQ(probe(B::exclusive(Value::integer(30)), B::none()), "1");
    put(2, Value::integer(5));  // in the file and in memory: delivered once
    EXPECT_EQ(probe(B::inclusive(Value::integer(5)), B::inclusive(Value::integer(5))), "2");
    auto missing = db->index_range_rows("nope", "x", B::none(), B::none(), nullptr, true,
                                        [](uint64_t, const Row&) { return SqlResult<ScanStep>(ScanStep::Continue); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no such table: nope");
}

// With no named index led by the column, the PRIMARY KEY answers ranges over its first column:
// from its in-memory map, from its index file after a checkpoint, and from both once rows change
// after it (stale file entries are re-checked against the rows).
TEST_F(RangeProbe, PrimaryKeyAnswersRangesOverItsFirstColumn) {
    for (uint64_t i = 1; i <= 6; ++i) put(i, Value::integer(static_cast<int64_t>(i) * 10));
    EXPECT_EQ(probe_on("t", "y", B::none(), B::none()), "no");  // y leads neither an index nor the key
    struct Case {
        B lo, hi;
        const char* rows;
    };
    const Case cases[] = {
        {B::inclusive(Value::integer(2)), B::exclusive(Value::integer(5)), "2,3,4"},
        {B::exclusive(Value::real(2.5)), B::inclusive(Value::real(4.0)), "3,4"},
        {B::exclusive(Value::real(-1e300)), B::exclusive(Value::integer(2)), "1"},
        {B::exclusive(Value::integer(5)), B::none(), "6"},
        {B::exclusive(Value::integer(9)), B::exclusive(Value::integer(3)), ""},
        {B::inclusive(Value::real(1e300)), B::none(), ""},
        // Text sorts above every number: no INT key reaches a text lower bound, all lie below a
        // text upper bound.
        {B::inclusive(Value::text("a")), B::none(), ""},
        {B::none(), B::exclusive(Value::text("a")), "1,2,3,4,5,6"},
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "from the index file" : "from the key map");
        for (const Case& c : cases) EXPECT_EQ(probe_on("t", "id", c.lo, c.hi), c.rows);
        ASSERT_TRUE(db->checkpoint_now());
    }
    ASSERT_TRUE(db->append_durable(WalRecord::remove("t", 3)));
    ASSERT_TRUE(db->append_durable(WalRecord::insert("t", 4, {Value::integer(40), Value(), Value()})));
    put(7, Value());
    EXPECT_EQ(probe_on("t", "id", B::inclusive(Value::integer(1)), B::inclusive(Value::integer(10))), "1,2,5,6,7");
    EXPECT_EQ(probe_on("t", "id", B::exclusive(Value::integer(30)), B::none()), "4");

    // A composite key answers for its first column only.
    Column a;
    a.name = "a";
    a.primary_key = true;
    Column k = a;
    k.name = "k";
    a.type = SqlType::Text;
    Column v;
    v.name = "v";
    v.nullable = true;
    ASSERT_TRUE(db->append_durable(WalRecord::create_table(Table{"c", {a, k, v}, {}})));
    const char* names[] = {"p", "q", "q", "r"};
    for (uint64_t i = 1; i <= 4; ++i) {
        ASSERT_TRUE(db->append_durable(
            WalRecord::insert("c", i, {Value::text(names[i - 1]), Value::integer(static_cast<int64_t>(i)), Value()})));
    }
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(probe_on("c", "a", B::inclusive(Value::text("q")), B::inclusive(Value::text("q"))), "2,3");
        EXPECT_EQ(probe_on("c", "a", B::exclusive(Value::text("p")), B::none()), "2,3,4");
        EXPECT_EQ(probe_on("c", "k", B::none(), B::none()), "no");
        ASSERT_TRUE(db->checkpoint_now());
    }
}

TEST_F(RangeProbe, CandidateLimit) {
    EXPECT_EQ(range_candidate_limit(10000), 5000u);
    EXPECT_EQ(range_candidate_limit(6000), 4096u);
    EXPECT_EQ(range_candidate_limit(3000000), 1000000u);
    std::vector<WalRecord> rows;
    for (int64_t i = 1; i <= 10000; ++i) {
        rows.push_back(WalRecord::insert("t", static_cast<uint64_t>(i), {Value::integer(i), Value::integer(i), Value()}));
    }
    ASSERT_TRUE(db->append_durable(WalRecord::batch(std::move(rows))));
    index("by_x", {"x"});
    for (int round = 0; round < 2; ++round) {
        EXPECT_NE(probe(B::none(), B::inclusive(Value::integer(5000)), false), "no");
        EXPECT_EQ(probe(B::none(), B::inclusive(Value::integer(5001)), false), "no");
        EXPECT_NE(probe(B::none(), B::inclusive(Value::integer(5001)), true), "no");
        EXPECT_NE(probe_on("t", "id", B::none(), B::inclusive(Value::integer(5000)), false), "no");
        EXPECT_EQ(probe_on("t", "id", B::none(), B::inclusive(Value::integer(5001)), false), "no");
        ASSERT_TRUE(db->checkpoint_now());
    }
}

}  // namespace
}  // namespace sql
