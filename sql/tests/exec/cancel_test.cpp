// The cancel token of a running statement: the texts and the look at most kCancelPollSteps polls
// late, the scope that installs a token on a thread and gives the caller's back, and statements
// of the engine (a recursive CTE, a nested-loop join, a scan) stopped by it with the database
// answering the next statement.
#include "sql/src/exec/cancel.h"

#include <gtest/gtest.h>

#include <thread>

#include "sql/src/db/database.h"
#include "sql/src/exec/memory.h"
#include "sql/tests/temp_dir.h"

namespace sql {
namespace {

// Polls until one fails, at most `limit` times; the error, or nothing.
std::optional<SqlError> poll_until_error(uint32_t limit) {
    for (uint32_t i = 0; i < limit; ++i)
        if (auto r = poll_cancel(); !r) return r.error();
    return std::nullopt;
}

TEST(StatementCancel, TokenTextsAndTheLookAfterAtMostOneRound) {
    using Clock = CancelToken::Clock;
    EXPECT_FALSE(poll_until_error(3 * kCancelPollSteps)) << "no token: never canceled";

    CancelToken running(Clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(running.check());
    {
        CancelScope scope(&running);
        EXPECT_FALSE(poll_until_error(3 * kCancelPollSteps));
        std::thread([&] { running.cancel(); }).join();
        auto e = poll_until_error(kCancelPollSteps);
        ASSERT_TRUE(e) << "seen within one round of polls";
        EXPECT_EQ(e->kind, SqlErrorKind::Canceled);
        EXPECT_EQ(e->message(), "canceling statement due to user request");
        EXPECT_TRUE(poll_until_error(kCancelPollSteps)) << "a tripped token stays tripped";
        {
            CancelScope inner(nullptr);
            EXPECT_FALSE(poll_until_error(3 * kCancelPollSteps)) << "a nested scope without a token";
        }
        EXPECT_TRUE(poll_until_error(kCancelPollSteps)) << "the caller's token is back";
    }
    EXPECT_FALSE(poll_until_error(3 * kCancelPollSteps)) << "the scope ended";

    CancelToken late(Clock::now() - std::chrono::milliseconds(1));
    ASSERT_TRUE(late.check());
    EXPECT_EQ(late.check()->message(), "canceling statement due to statement timeout");
    late.cancel();
    EXPECT_EQ(late.check()->message(), "canceling statement due to user request") << "a request names itself";
}

// Every holder of a statement's rows counts them in a tally, so the tally's count is where the
// roads that build rows (projections, collectors, group tables) look at the token: a tripped one
// fails the count within one round of polls, and without a token a count only checks the bound.
TEST(StatementCancel, AGrowingTallyLooksAtTheToken) {
    auto count_until_error = [](uint32_t limit) -> std::optional<SqlError> {
        executor::MemoryTally held;
        for (uint32_t i = 0; i < limit; ++i)
            if (auto r = held.add(1); !r) return r.error();
        return std::nullopt;
    };
    EXPECT_FALSE(count_until_error(3 * kCancelPollSteps));
    CancelToken expired(CancelToken::Clock::now() - std::chrono::milliseconds(1));
    CancelScope scope(&expired);
    cancel_detail::countdown = kCancelPollSteps;
    auto e = count_until_error(kCancelPollSteps);
    ASSERT_TRUE(e) << "a tally grew a round of rows past the deadline";
    EXPECT_EQ(e->message(), "canceling statement due to statement timeout");
}

class StatementCancelEngine : public testing_support::TempDirTest {};

// Inserts `rows` rows into `table` in one statement, row i's values given by `row(i)` ("1,2,3").
template <class Row>
void insert_rows(SqlDatabase& db, const std::string& table, int rows, Row row,
                 std::optional<uint64_t>& slot) {
    std::string values;
    for (int i = 0; i < rows; ++i) values += (i ? ",(" : "(") + row(i) + ")";
    auto done = db.execute("INSERT INTO " + table + " VALUES " + values, {}, slot);
    ASSERT_TRUE(done) << done.error().message();
}

TEST_F(StatementCancelEngine, LongStatementsStopAndTheDatabaseGoesOn) {
    auto db = SqlDatabase::open(dir_, SqlOpenOptions{});
    ASSERT_TRUE(db) << db.error().message();
    std::optional<uint64_t> slot;
    ASSERT_TRUE((*db)->execute("CREATE TABLE a (k INT PRIMARY KEY, v INT)", {}, slot));
    insert_rows(
        **db, "a", 3000, [](int i) { return std::to_string(i) + "," + std::to_string(i % 7); }, slot);

    const char* statements[] = {
        "WITH RECURSIVE t(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM t WHERE n < 1000000) SELECT count(*) "
        "FROM t",
        "SELECT count(*) FROM a x JOIN a y ON x.k * y.k = -1",
        "SELECT count(*) FROM a WHERE v * k = -1",
    };
    for (const char* text : statements) {
        // A deadline already passed: the statement stops at its first look.
        CancelToken expired(CancelToken::Clock::now() - std::chrono::milliseconds(1));
        CancelScope scope(&expired);
        auto r = (*db)->execute(text, {}, slot);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message(), "canceling statement due to statement timeout") << text;
        EXPECT_FALSE(slot);
    }
    auto after = (*db)->execute("SELECT count(*) FROM a", {}, slot);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->back().rows[0][0].as_int(), 3000);
}

// Each statement answers without a token, and with an expired one stops with the time-out's
// message (the countdown set so the first poll looks at the token).
template <size_t N>
void expect_each_stopped(SqlDatabase& db, const char* (&statements)[N], std::optional<uint64_t>& slot) {
    for (const char* text : statements) {
        auto plain = db.execute(text, {}, slot);
        ASSERT_TRUE(plain) << text << ": " << plain.error().message();
        CancelToken expired(CancelToken::Clock::now() - std::chrono::milliseconds(1));
        CancelScope scope(&expired);
        cancel_detail::countdown = kCancelPollSteps;
        auto r = db.execute(text, {}, slot);
        ASSERT_FALSE(r) << text << " ran to its end past its deadline";
        EXPECT_EQ(r.error().message(), "canceling statement due to statement timeout") << text;
    }
}

// Statements whose scan alone polls too few times to look at the token (fewer rows than
// kCancelPollSteps, with the thread's count of polls set back first): the grouping and its sort
// must look themselves, so a deadline already passed ends each with the Canceled error, and the
// next statement runs.
TEST_F(StatementCancelEngine, GroupingLooksAtTheToken) {
    auto db = SqlDatabase::open(dir_, SqlOpenOptions{});
    ASSERT_TRUE(db) << db.error().message();
    std::optional<uint64_t> slot;
    ASSERT_TRUE((*db)->execute("CREATE TABLE b (k INT PRIMARY KEY, v INT, w TEXT)", {}, slot));
    constexpr int kRows = 1000;
    static_assert(static_cast<uint32_t>(kRows) < kCancelPollSteps);
    insert_rows(
        **db, "b", kRows,
        [](int i) {
            return std::to_string(i) + "," + std::to_string(i % 3) + ",'w" +
                   std::to_string(i * 7919 % kRows) + "'";
        },
        slot);

    const char* statements[] = {
        "SELECT w, count(*) FROM b GROUP BY w ORDER BY w",
        "SELECT v, count(DISTINCT w) FROM b GROUP BY v",
    };
    expect_each_stopped(**db, statements, slot);
    auto after = (*db)->execute("SELECT count(*) FROM b", {}, slot);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->back().rows[0][0].as_int(), kRows);
}

// The window sorts, over too few rows for their scan to look at the token (as above): the typed
// arrays of the column road (one key and several) and the general road's integer sort must look
// themselves.
TEST_F(StatementCancelEngine, WindowSortsLookAtTheToken) {
    auto db = SqlDatabase::open(dir_, SqlOpenOptions{});
    ASSERT_TRUE(db) << db.error().message();
    std::optional<uint64_t> slot;
    ASSERT_TRUE((*db)->execute("CREATE TABLE c (k INT PRIMARY KEY, v INT, w INT)", {}, slot));
    constexpr int kRows = 1000;
    insert_rows(
        **db, "c", kRows,
        [](int i) {
            return std::to_string(i) + "," + std::to_string(i * 7919 % kRows) + "," +
                   std::to_string(i * 104729 % 997);
        },
        slot);

    const char* statements[] = {
        "SELECT k, rank() OVER (ORDER BY v) FROM c",
        "SELECT k, row_number() OVER (ORDER BY w, v DESC) FROM c",
        "SELECT max(r) FROM (SELECT dense_rank() OVER (ORDER BY v) AS r FROM c) q",
        "SELECT k, rank() OVER (ORDER BY v) FROM c WHERE w >= 0",
    };
    expect_each_stopped(**db, statements, slot);
}

// The general road's stretches after the scan, over too few rows for the scan to look at the
// token (as above) and with no sort: the projection of the result rows, and the WHERE a window
// statement checks over its rows, must look themselves.
TEST_F(StatementCancelEngine, FilterAndProjectionLookAtTheToken) {
    auto db = SqlDatabase::open(dir_, SqlOpenOptions{});
    ASSERT_TRUE(db) << db.error().message();
    std::optional<uint64_t> slot;
    ASSERT_TRUE((*db)->execute("CREATE TABLE d (k INT PRIMARY KEY, v INT, w INT)", {}, slot));
    constexpr int kRows = 1000;
    insert_rows(
        **db, "d", kRows,
        [](int i) {
            return std::to_string(i) + "," + std::to_string(i * 7919 % kRows) + "," + std::to_string(i % 13);
        },
        slot);

    const char* statements[] = {
        "SELECT k, v + w FROM d",
        "SELECT k, sum(v) OVER (PARTITION BY w) FROM d WHERE v + w >= 0",
    };
    expect_each_stopped(**db, statements, slot);
}

}  // namespace
}  // namespace sql
