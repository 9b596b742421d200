/*
 * Checks the catalog's rules with exact results and exact error texts, on Column and Table objects
 * built in memory, without opening a database. Most columns come from col() and are then adjusted
 * field by field before the function under test is called. The conversion test feeds its coerced
 * row on into check_row, which shows how the two steps share the work: coercion leaves a value it
 * cannot convert unchanged and reports nothing, and the row check then refuses it by column name.
 */
#include "sql/src/catalog/catalog.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sql {
namespace {

// Fields not set here keep Column's own defaults. Columns are nullable unless asked otherwise, so
// a NULL cell does not trip a test about something else.
Column col(std::string name, SqlType t, bool nullable = true) {
    Column c;
    c.name = std::move(name);
    c.type = t;
    c.nullable = nullable;
    return c;
}

TEST(WriteConversion, TowardsColumnTypes) {
    std::vector<Column> cols = {col("d", SqlType::Double),    col("m", SqlType::Decimal), col("n", SqlType::Decimal),
                                col("t", SqlType::Timestamp), col("u", SqlType::Timestamp), col("b", SqlType::Blob),
                                col("x", SqlType::Decimal),   col("i", SqlType::Int)};
    // Cells pair with cols by position, so both lists must be edited together.
    Row row = {Value::integer(3),          Value::real(0.1),           Value::real(std::nan("")),
               Value::text("1970-01-01T00:00:01Z"), Value::text("yesterday"), Value::text("aGk="),
               Value::real(1e21),          Value::real(2.0)};
    Value::coerce_to_column(cols, row);
    EXPECT_TRUE(row[0].same_as(Value::real(3.0)));
    // The double nearest 0.1 is not exactly 0.1; the result must be the short decimal, not the
    // long binary expansion.
    EXPECT_TRUE(row[1].same_as(Value::decimal(Decimal{1, 1})));
    // NaN has no decimal form, so the cell stays a Double and is refused by check_row below.
    EXPECT_EQ(row[2].kind(), Value::Kind::Double);
    // One second after the epoch is 1000: timestamps count milliseconds.
    EXPECT_TRUE(row[3].same_as(Value::timestamp(1000)));
    EXPECT_EQ(row[4].kind(), Value::Kind::Text);
    EXPECT_TRUE(row[5].same_as(Value::bytes("hi")));
    // 1e21 is beyond the 64-bit integer range (about 9.2e18), yet must come out with all 22
    // digits.
    EXPECT_EQ(row[6].as_decimal().to_string(), "1" + std::string(21, '0'));
    EXPECT_EQ(row[7].kind(), Value::Kind::Double);  // INT columns convert nothing

    Table t{"t", cols, {}};
    auto nan_check = Table{"t", {cols[2]}, {}}.check_row(std::span<const Value>(&row[2], 1));
    ASSERT_FALSE(nan_check);
    EXPECT_EQ(nan_check.error().message(), "schema mismatch: column n expects Decimal, got incompatible value");
    auto ts_check = Table{"t", {cols[4]}, {}}.check_row(std::span<const Value>(&row[4], 1));
    EXPECT_EQ(ts_check.error().message(), "schema mismatch: column u expects Timestamp, got incompatible value");
}

TEST(RowCheck, FirstViolationWins) {
    Column tiny = col("age", SqlType::Int);
    tiny.int_width = 1;
    Column big = col("big", SqlType::Int);
    big.int_width = 3;
    Column name = col("name", SqlType::Text, false);
    name.max_len = 3;
    Table t{"people", {tiny, big, name}, {}};

    // The text is three characters but five bytes in UTF-8, so max_len counts characters.
    // INT64_MIN passes in a column of width 3, which is treated as BIGINT.
    EXPECT_TRUE(t.check_row(Row{Value::integer(-128), Value::integer(INT64_MIN), Value::text("h\u00e9\u00e9")}));
    EXPECT_TRUE(t.check_row(Row{Value::integer(127), Value(), Value::text("abc")}));
    struct Case {
        Row row;
        const char* message;
    } cases[] = {
        {{Value::integer(1), Value()}, "schema mismatch: table people expects 3 columns, got 2"},
        {{Value::integer(128), Value(), Value::text("a")},
         "tinyint out of range: value 128 for column \"age\" declared TINYINT (-128..=127)"},
        {{Value::integer(1), Value(), Value::text("abcd")},
         "value too long for column \"name\": 4 characters exceeds the 3-character limit"},
        {{Value::integer(1), Value(), Value()}, "schema mismatch: column name is NOT NULL but got NULL"},
        {{Value::text("x"), Value(), Value()}, "schema mismatch: column age expects Int, got incompatible value"},
    };
    // The last case breaks two rules, text in age and NULL in name; the error is about age, the
    // earlier column.
    for (const auto& c : cases) {
        auto r = t.check_row(c.row);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(TableQueries, NamesAndPositions) {
    Column text = col("a", SqlType::Text);
    text.max_len = 20;
    EXPECT_EQ(text.type_name(), "VARCHAR(20)");
    Column i = col("i", SqlType::Int);
    EXPECT_EQ(i.type_name(), "BIGINT");
    i.int_width = 4;
    EXPECT_EQ(i.type_name(), "INT");
    i.int_width = 3;
    EXPECT_EQ(i.type_name(), "BIGINT");

    Column k = col("k", SqlType::Int);
    k.primary_key = true;
    Column gone = col("gone", SqlType::Text);
    gone.dropped = true;
    Table t{"t", {k, gone, col("v", SqlType::Bool)}, {}};
    EXPECT_EQ(t.primary_key_positions(), (std::vector<size_t>{0}));
    // Positions index the full column list, dropped columns included: v is at 2 here, but at 1 in
    // the copy without dropped columns.
    EXPECT_EQ(t.live_column_positions(), (std::vector<size_t>{0, 2}));
    Table seen = t.without_dropped_columns();
    ASSERT_EQ(seen.columns.size(), 2u);
    EXPECT_EQ(seen.columns[1].name, "v");
}

TEST(TypeChange, KeepsValues) {
    // An empty width means full 64-bit range and an empty len means no length limit.
    auto w = [](SqlType t, std::optional<uint8_t> width, std::optional<uint32_t> len = std::nullopt) {
        Column c = col("c", t);
        c.int_width = width;
        c.max_len = len;
        return c;
    };
    EXPECT_TRUE(Column::keeps_values_on_type_change(w(SqlType::Text, {}, 10), w(SqlType::Text, {}, 20)));
    EXPECT_FALSE(Column::keeps_values_on_type_change(w(SqlType::Text, {}, 20), w(SqlType::Text, {}, 10)));
    EXPECT_FALSE(Column::keeps_values_on_type_change(w(SqlType::Text, {}), w(SqlType::Text, {}, 10)));
    EXPECT_TRUE(Column::keeps_values_on_type_change(w(SqlType::Int, 1), w(SqlType::Int, 2)));
    EXPECT_FALSE(Column::keeps_values_on_type_change(w(SqlType::Int, 4), w(SqlType::Int, 1)));
    EXPECT_FALSE(Column::keeps_values_on_type_change(w(SqlType::Int, {}), w(SqlType::Int, 4)));
    // Width 3 counts as BIGINT, so going from 4 to 3 widens the range.
    EXPECT_TRUE(Column::keeps_values_on_type_change(w(SqlType::Int, 4), w(SqlType::Int, 3)));
    EXPECT_FALSE(Column::keeps_values_on_type_change(w(SqlType::Int, {}), w(SqlType::Double, {})));
}

TEST(FileNames, UnsafeNamesRefused) {
    for (const char* bad : {"", ".", "..", "a/b", "a.b"}) EXPECT_FALSE(is_valid_table_name(bad)) << bad;
    // The explicit length keeps the embedded NUL; built from a plain C string, the name would end
    // after "a".
    EXPECT_FALSE(is_valid_table_name(std::string("a\0b", 3)));
    EXPECT_TRUE(is_valid_table_name("orders"));
    for (const char* bad : {"", "..", "$pk", "x/y"}) EXPECT_FALSE(is_valid_index_name(bad)) << bad;
    // Index names may contain a dot, whereas the table name "a.b" is refused above.
    EXPECT_TRUE(is_valid_index_name("by.city"));
}

}  // namespace
}  // namespace sql
