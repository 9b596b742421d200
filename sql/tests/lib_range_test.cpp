/*
 * Checks index_range_rows, which delivers the rows whose column lies between two bounds by way of
 * an index, and reports false when it declines to answer. The RangeProbe fixture creates a table,
 * writes rows and indexes through append_durable, and turns each probe into a string of row ids.
 * Both tests repeat their probes after checkpoint_now, so answers from memory and from the index
 * files must match.
 */
#include "sql/src/lib_range.h"

#include <gtest/gtest.h>

#include "sql/src/lib.h"
#include "temp_dir.h"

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
    // The value of y is NULL in every row written here. A second put with the same id replaces the
    // row, which the stale-entry checks below rely on.
    void put(uint64_t id, Value x) {
        ASSERT_TRUE(db->append_durable(WalRecord::insert("t", id, {Value::integer(static_cast<int64_t>(id)), x, Value()})));
    }
    void index(std::string name, std::vector<std::string> cols) {
        ASSERT_TRUE(db->append_durable(WalRecord::create_index(IndexDef{std::move(name), "t", std::move(cols), false})));
    }
    // The row ids delivered, or "no" when the probe did not answer.
    std::string probe(const B& lo, const B& hi, bool exhaustive = true) {
        // An empty result means the probe answered and found no rows, which differs from "no". An
        // error also returns "no", but fails the test first.
        std::string out;
        auto r = db->index_range_rows("t", "x", lo, hi, nullptr, exhaustive, [&](uint64_t id, const Row& row) {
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
    // Two indexes now lead with x, yet each matching row must still be delivered once.
    index("by_x", {"x"});
    index("by_xy", {"x", "y"});
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(probe(B::exclusive(Value::integer(5)), B::none()), "3");
        EXPECT_EQ(probe(B::inclusive(Value::integer(5)), B::none()), "2,3");
        // Ids arrive in ascending id order, not in order of x: row 4 holds NULL, the lowest value,
        // but follows row 1.
        EXPECT_EQ(probe(B::none(), B::exclusive(Value::integer(5))), "1,4");  // NULL sorts lowest
        // The bound 4.0 is a real and still meets the integer 4 of row 1.
        EXPECT_EQ(probe(B::inclusive(Value::real(4.0)), B::inclusive(Value::integer(5))), "1,2");
        // Crossed bounds are an empty range that is answered, not a probe that is declined.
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

TEST_F(RangeProbe, CandidateLimit) {
    // The limit is half the row count, held between 4096 and 1000000: 10000 gives 5000, 6000 gives
    // 3000 and is raised to 4096, and 3000000 gives 1500000 and is cut to 1000000.
    EXPECT_EQ(range_candidate_limit(10000), 5000u);
    EXPECT_EQ(range_candidate_limit(6000), 4096u);
    EXPECT_EQ(range_candidate_limit(3000000), 1000000u);
    std::vector<WalRecord> rows;
    for (int64_t i = 1; i <= 10000; ++i) {
        rows.push_back(WalRecord::insert("t", static_cast<uint64_t>(i), {Value::integer(i), Value::integer(i), Value()}));
    }
    // Row i holds x = i, so an upper bound of n selects exactly n candidates.
    ASSERT_TRUE(db->append_durable(WalRecord::batch(std::move(rows))));
    index("by_x", {"x"});
    for (int round = 0; round < 2; ++round) {
        // With 10000 rows the limit is 5000. A non-exhaustive probe answers at exactly 5000
        // candidates and declines at 5001, while an exhaustive one ignores the limit.
        EXPECT_NE(probe(B::none(), B::inclusive(Value::integer(5000)), false), "no");
        EXPECT_EQ(probe(B::none(), B::inclusive(Value::integer(5001)), false), "no");
        EXPECT_NE(probe(B::none(), B::inclusive(Value::integer(5001)), true), "no");
        ASSERT_TRUE(db->checkpoint_now());
    }
}

}  // namespace
}  // namespace sql
