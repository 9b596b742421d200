/*
 * Checks how SQL text is classified by its transaction statements, and how a finished command is
 * reported as a tag. The first test runs each text through is_lone_begin, is_lone_commit and
 * leaves_transaction_open; the second formats tags from a kind and a row count.
 */
#include "sql/src/plan/classify.h"

#include <gtest/gtest.h>

namespace sql {
namespace {

TEST(Classify, LoneBeginCommitAndOpenTransactions) {
    struct Case {
        const char* sql;
        bool lone_begin, lone_commit;
        bool leaves_open;
    };
    // Only the state after the last statement counts, so COMMIT; BEGIN leaves a transaction open.
    // ROLLBACK TO SAVEPOINT keeps it open, whereas a plain ROLLBACK ends it.
    const Case cases[] = {
        {"BEGIN", true, false, true},
        {"BEGIN; CREATE TABLE t (a INT); COMMIT", false, false, false},
        {"BEGIN; CREATE TABLE t (a INT)", false, false, true},
        {"COMMIT; BEGIN", false, false, true},
        {"COMMIT", false, true, false},
        {"BEGIN; SAVEPOINT a; ROLLBACK TO SAVEPOINT a", false, false, true},
        {"BEGIN; ROLLBACK", false, false, false},
        {"", false, false, false},
        {"DROP TABLE t", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_lone_begin(c.sql), c.lone_begin) << c.sql;
        EXPECT_EQ(is_lone_commit(c.sql), c.lone_commit) << c.sql;
        auto open = leaves_transaction_open(c.sql);
        ASSERT_TRUE(open) << c.sql << ": " << open.error().message();
        EXPECT_EQ(*open, c.leaves_open) << c.sql;
    }
    // Malformed text is simply not a lone BEGIN or COMMIT, while leaves_transaction_open returns a
    // parse error for it.
    EXPECT_FALSE(is_lone_begin("BEGIN BEGIN ("));
    EXPECT_FALSE(is_lone_commit("COMMIT )"));
    auto bad = leaves_transaction_open("BEGIN; SELEC 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, SqlErrorKind::Parse);
}

TEST(Classify, CommandTags) {
    using K = CommandTag::Kind;
    // INSERT carries an extra 0 before the count, SHOW reports itself as SELECT, and RELEASE and
    // fixed tags leave the count out.
    EXPECT_EQ((CommandTag{K::Insert, ""}).command_tag(3), "INSERT 0 3");
    EXPECT_EQ((CommandTag{K::Show, ""}).command_tag(5), "SELECT 5");
    EXPECT_EQ((CommandTag{K::Select, ""}).command_tag(UINT64_MAX), "SELECT 18446744073709551615");
    EXPECT_EQ((CommandTag{K::Update, ""}).command_tag(0), "UPDATE 0");
    EXPECT_EQ((CommandTag{K::Delete, ""}).command_tag(7), "DELETE 7");
    EXPECT_EQ((CommandTag{K::Release, ""}).command_tag(9), "RELEASE");
    EXPECT_EQ((CommandTag{K::Tag, "CREATE TABLE"}).command_tag(4), "CREATE TABLE");
}

}  // namespace
}  // namespace sql
