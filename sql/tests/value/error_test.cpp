/*
 * Pins the exact text of SqlError messages, both from factories that take the details of one
 * failure and from make, which joins a prefix chosen by kind to the caller's text. Whole strings
 * are compared, so a change of wording, quoting or punctuation fails here.
 */
#include "sql/src/value/error.h"

#include <gtest/gtest.h>

namespace sql {
namespace {

TEST(SqlError, DisplayTexts) {
    EXPECT_EQ(SqlError::table_limit(1000).message(), "table limit reached (1000) \u2014 cannot create another table");
    // The declared type appears twice, in lower case at the head and as given after the column,
    // and both ends of the printed range are allowed values.
    EXPECT_EQ(SqlError::out_of_range(300, "age", "TINYINT", -128, 127).message(),
              "tinyint out of range: value 300 for column \"age\" declared TINYINT (-128..=127)");
    // A quote inside the column name is escaped, so the end of the quoted name stays clear.
    EXPECT_EQ(SqlError::value_too_long("a\"b", 12, 10).message(),
              "value too long for column \"a\\\"b\": 12 characters exceeds the 10-character limit");
    EXPECT_EQ(SqlError::lock_timeout(7, "t").message(), "lock timeout: row 7 of 't' is locked by another transaction");
    EXPECT_EQ(SqlError::transaction_expired(3).message(),
              "transaction 3 expired: idle past the transaction idle timeout and rolled back");
    // A short read has no errno, yet it shares the "io error: " prefix with system failures, which
    // add the system's text and number.
    EXPECT_EQ(SqlError::short_read().message(), "io error: failed to fill whole buffer");
    EXPECT_EQ(SqlError::from_errno(2).message(), "io error: No such file or directory (os error 2)");
    struct Case {
        SqlErrorKind kind;
        const char* text;
    } cases[] = {
        {SqlErrorKind::NoSuchTable, "no such table: x"},   {SqlErrorKind::TableExists, "table already exists: x"},
        {SqlErrorKind::IndexExists, "index already exists: x"}, {SqlErrorKind::NoSuchIndex, "no such index: x"},
        {SqlErrorKind::Parse, "sql parse error: x"},       {SqlErrorKind::Unsupported, "unsupported sql: x"},
        {SqlErrorKind::NoSuchColumn, "no such column: x"}, {SqlErrorKind::Evaluation, "evaluation error: x"},
        {SqlErrorKind::DuplicateKey, "duplicate key: x"},  {SqlErrorKind::ForeignKey, "foreign key violation: x"},
        {SqlErrorKind::NoSuchView, "no such view: x"},     {SqlErrorKind::NoSuchProcedure, "no such procedure: x"},
        {SqlErrorKind::CorruptStorage, "corrupt storage: x"}, {SqlErrorKind::Serialization, "serialization error: x"},
    };
    // The detail is the same "x" for each kind, so the expected texts differ only in their
    // prefixes.
    for (const auto& c : cases) EXPECT_EQ(SqlError::make(c.kind, "x").message(), c.text);
}

}  // namespace
}  // namespace sql
