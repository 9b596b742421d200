/*
 * Checks that log records survive the trip to JSON and back, and that malformed input is refused
 * with an exact message. Two routes are covered: read_payload and write_json turn one record into
 * text and back, while wal_records_from_json and wal_record_to_json work on an already parsed JSON
 * value holding a list of records. The two readers differ in what they accept and how they word
 * errors, so each has its own table of refusals. The write tests compare the direct writers with a
 * slower equivalent form, byte by byte, and check that a refused value leaves the output buffer as
 * it was.
 */
#include "sql/src/wal/wal_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"
#include "sql/src/value/decimal.h"

namespace sql {
namespace {

// Cuts the position suffix, so that a table of refusals need not spell out a line and column for
// each payload. The last occurrence is the one cut, because the message may quote input text that
// holds the same words. A message without a position comes back whole.
std::string bare(std::string m) {
    auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

// Yields one string for either outcome, so a payload that is wrongly accepted shows up as
// "(accepted)" against the expected message instead of needing a separate assertion.
std::string text_error(std::string_view payload) {
    auto r = WalRecord::read_payload(payload);
    return r ? std::string("(accepted)") : bare(r.error().text());
}

// The JSON itself has to be well formed, since the parse result is dereferenced unchecked: only
// refusals by the record reader can be tested through here. Its errors are used as they come, with
// no position to cut.
std::string value_error(std::string_view json) {
    auto r = sql_wal::wal_records_from_json(*base::parse_json(json));
    return r ? std::string("(accepted)") : r.error();
}

// Each line must be spelled exactly as the writer prints it, because the round trip compares
// bytes: no spaces, fields in the writer's order, an unset max_len or int_width as null, but an
// unset default_value left out altogether. A new kind of record needs a line here to be covered.
const char* kExamples[] = {
    R"({"Insert":{"table":"orders","row_id":7,"cells":[{"t":"int","v":7},{"t":"text","v":"pen"},{"t":"null"}]}})",
    R"({"Delete":{"table":"orders","row_id":7}})",
    R"({"DropTable":"orders"})",
    R"({"CreateTable":{"name":"orders","columns":[{"name":"id","type":"int","nullable":false,"primary_key":true,"auto_increment":true,"unique":false}]}})",
    R"({"CreateIndex":{"name":"orders_qty","table":"orders","columns":["qty"],"unique":false}})",
    R"({"CreateView":{"name":"big_orders","sql":"SELECT * FROM orders WHERE qty > 10"}})",
    R"({"CreateProcedure":{"name":"bump","def":{"params":[["n","int"]],"body":"SELECT 1","language":"sql"}}})",
    R"({"AlterTable":{"table":"orders","op":{"AddColumn":{"name":"note","type":"text","nullable":true,"primary_key":false,"auto_increment":false,"default_value":{"t":"text","v":"none"},"unique":false}}}})",
    R"({"AlterTable":{"table":"orders","op":{"DropColumn":"note"}}})",
    R"({"AlterTable":{"table":"orders","op":{"RenameColumn":{"old":"qty","new":"quantity"}}}})",
    R"({"AlterTable":{"table":"orders","op":{"AlterColumnType":{"column":"name","ty":"text","max_len":40,"int_width":null}}}})",
    R"({"Batch":[{"Insert":{"table":"orders","row_id":8,"cells":[{"t":"int","v":8}]}},{"Delete":{"table":"orders","row_id":3}}]})",
    R"({"Batch":[]})",
    R"({"Batch":[{"Batch":[{"DropView":"v"}]},{"DropProcedure":"p"},{"DropIndex":"i"}]})",
};

TEST(WalRecordText, ExamplesRoundTripByteForByte) {
    for (const char* line : kExamples) {
        auto r = WalRecord::read_payload(line);
        ASSERT_TRUE(r) << line << ": " << r.error().text();
        std::string out;
        ASSERT_TRUE(r->write_json(out));
        EXPECT_EQ(out, line);
        // The replicated value form prints to the same bytes and reads back.
        auto v = sql_wal::wal_record_to_json({*r});
        ASSERT_TRUE(v);
        // The value form is a list of records even for a single one, hence the brackets around the
        // expected line.
        EXPECT_EQ(base::to_json(*v), "[" + std::string(line) + "]");
        auto back = sql_wal::wal_records_from_json(*v);
        ASSERT_TRUE(back) << back.error();
        // Compares the records themselves, so a field lost by both the printer and the reader of
        // the value form is still noticed against the record read from text.
        EXPECT_TRUE((*back)[0] == *r);
    }
}

// Input the text reader takes although the writer would never print it: whitespace around tokens,
// fields in another order, an unknown field with a nested value, and a struct given as an array of
// its fields in order.
TEST(WalRecordText, LenientForms) {
    auto ins = WalRecord::read_payload(R"( {"Insert" : {"cells":[],"row_id":1,"table":"t"}} )" "\n");
    ASSERT_TRUE(ins);
    EXPECT_EQ(ins->insert_row().row_id, 1u);
    auto del = WalRecord::read_payload(R"({"Delete":{"table":"t","row_id":1,"why":[1,2]}})");
    ASSERT_TRUE(del);
    auto arr = WalRecord::read_payload(R"({"Delete":["t",5]})");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->delete_row().row_id, 5u);
    // 18446744073709551615 is 2^64 - 1, the largest row id. It must arrive exact, which a detour
    // through a signed integer or a double would not allow. The refusals below try the next number
    // up.
    auto big = WalRecord::read_payload(R"({"Delete":{"table":"t","row_id":18446744073709551615}})");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->delete_row().row_id, UINT64_MAX);
    // Both optional fields are absent here, not null. They read as unset, and writing the record
    // again spells them out as null, so the output is not the same text as the input.
    auto act = WalRecord::read_payload(R"({"AlterTable":{"table":"t","op":{"AlterColumnType":{"column":"c","ty":"int"}}}})");
    ASSERT_TRUE(act);
    EXPECT_FALSE(act->alter().op.max_len);
    EXPECT_FALSE(act->alter().op.int_width);
    std::string out;
    ASSERT_TRUE(act->write_json(out));
    EXPECT_NE(out.find(R"("max_len":null,"int_width":null)"), std::string::npos);
}

TEST(WalRecordText, Refusals) {
    // The unknown-variant message lists the names in this fixed order, so adding or reordering
    // record kinds in the reader changes the text expected here.
    const std::string twelve =
        "expected one of `AlterTable`, `CreateTable`, `DropTable`, `CreateIndex`, `DropIndex`, `CreateView`, "
        "`DropView`, `CreateProcedure`, `DropProcedure`, `Insert`, `Delete`, `Batch`";
    struct Case {
        std::string payload;
        std::string message;
    } cases[] = {
        {R"("DropTable")", "invalid type: unit variant, expected newtype variant"},
        {R"("Insert")", "invalid type: unit variant, expected struct variant"},
        {R"({"insert":{}})", "unknown variant `insert`, " + twelve},
        {R"({"DropTable":"t","DropView":"v"})", "expected value"},
        {"{}", "expected value"},
        {"", "EOF while parsing a value"},
        {"x", "expected value"},
        {R"({"DropTable" "t"})", "expected `:`"},
        {R"({"DropTable":"t")", "EOF while parsing an object"},
        {R"({"Delete":{"table":"t","row_id":1,"row_id":2}})", "duplicate field `row_id`"},
        {R"({"Insert":{"table":"t","row_id":1}})", "missing field `cells`"},
        {R"({"Delete":["t"]})", "invalid length 1, expected struct variant WalRecord::Delete with 2 elements"},
        {R"({"Delete":["t",5,6]})", "trailing characters"},
        {R"({"Delete":["t",5,]})", "trailing comma"},
        {R"({"Delete":"t"})", "invalid type: string \"t\", expected struct variant WalRecord::Delete"},
        {R"({"Delete":{"table":"t","row_id":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"Delete":{"table":"t","row_id":1.5}})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"Delete":{"table":"t","row_id":1e3}})", "invalid type: floating point `1e3`, expected u64"},
        {R"({"Delete":{"table":"t","row_id":18446744073709551616}})",
         "invalid value: integer `18446744073709551616`, expected u64"},
        {R"({"Delete":{"table":"t","row_id":"1"}})", "invalid type: string \"1\", expected u64"},
        {R"({"AlterTable":{"table":"t","op":{"AlterColumnType":["c","text"]}}})",
         "invalid length 2, expected struct variant AlterOp::AlterColumnType with 4 elements"},
        {R"({"AlterTable":{"table":"t","op":{"Nope":1}}})",
         "unknown variant `Nope`, expected one of `AddColumn`, `DropColumn`, `RenameColumn`, `AlterColumnType`"},
        {R"({"AlterTable":{"table":"t","op":"RenameColumn"}})", "invalid type: unit variant, expected struct variant"},
        {R"({"AlterTable":{"table":"t","op":"DropColumn"}})", "invalid type: unit variant, expected newtype variant"},
        {R"({"Batch":{}})", "invalid type: map, expected a sequence"},
        {R"({"CreateIndex":{"name":"i","table":"t"}})", "index definition has no columns"},
        {R"({"Insert":{"table":"t","row_id":1,"cells":[{"t":"double","v":null}]}})",
         "invalid type: null, expected f64"},
        {R"({"DropTable":"t"} x)", "trailing characters"},
    };
    // The payload is printed on a mismatch, as the loop would otherwise not show which entry
    // failed.
    for (const auto& c : cases) EXPECT_EQ(text_error(c.payload), c.message) << c.payload;
    auto r = WalRecord::read_payload("{\"DropTable\":\n 5}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected a string at line 2 column 2");
}

// Pins the depth limit from both sides: 127 levels are read, 128 are refused.
TEST(WalRecordText, NestingLimit) {
    auto nested = [](int levels) {
        // The record's own brace plus the Batch arrays and their records: 2 levels per Batch.
        std::string s;
        // The innermost record takes one level when it is a DropView and two when it is an empty
        // Batch, so parity picks the filling. For 127, 63 batches give 126 levels and the DropView
        // one more; for 128, the same 63 batches are filled with an empty Batch, giving 126 + 2.
        int batches = (levels - 1) / 2;
        for (int i = 0; i < batches; ++i) s += R"({"Batch":[)";
        s += levels % 2 == 1 ? R"({"DropView":"v"})" : R"({"Batch":[]})";
        for (int i = 0; i < batches; ++i) s += "]}";
        return s;
    };
    EXPECT_EQ(text_error(nested(127)), "(accepted)");
    EXPECT_EQ(text_error(nested(128)), "recursion limit exceeded");
}

// The value reader is stricter than the text reader in places: a Delete given as an array is
// accepted from text but refused here. Number errors are also coarser, with -1 and 1.0 both
// reported as "invalid number". Where arrays do stand for structs, surplus elements are refused by
// count.
TEST(WalRecordValue, Refusals) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({})", "invalid type: map, expected a sequence"},
        {R"([{}])", "invalid value: map, expected map with a single key"},
        {R"([{"DropTable":"a","DropView":"b"}])", "invalid value: map, expected map with a single key"},
        {R"([5])", "invalid type: number, expected string or map"},
        {R"(["Insert"])", "invalid type: unit variant, expected struct variant"},
        {R"(["DropTable"])", "invalid type: unit variant, expected newtype variant"},
        {R"([{"Delete":["t",5]}])", "invalid type: sequence, expected struct variant"},
        {R"([{"Delete":{"table":"t","row_id":-1}}])", "invalid number"},
        {R"([{"Delete":{"table":"t","row_id":1.0}}])", "invalid number"},
        {R"([{"Delete":{"table":"t","row_id":"1"}}])", "invalid type: string \"1\", expected u64"},
        {R"([{"Delete":{"table":"t"}}])", "missing field `row_id`"},
        {R"([{"DropTable":true}])", "invalid type: boolean `true`, expected a string"},
        {R"([{"Batch":null}])", "invalid type: null, expected a sequence"},
        {R"([{"CreateTable":["t",[],[],1]}])", "invalid length 4, expected fewer elements in array"},
        {R"([{"Insert":{"table":"t","row_id":1,"cells":[["int",1,2]]}}])",
         "invalid length 3, expected fewer elements in array"},
        {R"([{"CreateProcedure":{"name":"p","def":{"params":[],"body":"","bytecode":"!"}}}])",
         "invalid base64 in stored bytecode"},
        {R"([{"Nope":1}])",
         "unknown variant `Nope`, expected one of `AlterTable`, `CreateTable`, `DropTable`, `CreateIndex`, "
         "`DropIndex`, `CreateView`, `DropView`, `CreateProcedure`, `DropProcedure`, `Insert`, `Delete`, `Batch`"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error(c.json), c.message) << c.json;
    // Names are checked as well as shapes. The bad table name sits inside a Batch, so the check
    // has to reach nested records, not just the top of the list.
    EXPECT_EQ(value_error(R"([{"Batch":[{"CreateTable":{"name":"../t","columns":[]}}]}])"),
              "invalid table name \"../t\"");
    EXPECT_EQ(value_error(R"([{"CreateIndex":{"name":"$pk","table":"t","columns":["a"]}}])"),
              "invalid index name \"$pk\"");
    // A well-formed list passes the same reader, which shows that the refusals above come from
    // their contents and not from the list form.
    auto ok = sql_wal::wal_records_from_json(*base::parse_json(
        R"([{"Insert":{"table":"orders","row_id":8,"cells":[{"t":"int","v":8},{"t":"text","v":"pen"}]}},{"Delete":{"table":"orders","row_id":3}}])"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 2u);
}

// JSON has no spelling for infinity or NaN, so the writer has to fail instead of producing text
// that replay could not read.
TEST(WalRecordWrite, NonFiniteDoubleIsRefused) {
    std::string out;
    auto r = WalRecord::batch({WalRecord::insert("t", 1, {Value::real(std::numeric_limits<double>::infinity())})})
                 .write_json(out);
    EXPECT_FALSE(r);
    EXPECT_TRUE(out.empty());
    // Text already in the buffer (the frame header) stays as it was.
    std::string framed = "head";
    // The first record is valid and the NaN comes in the second, so the failure is met partway
    // through the batch; nothing of the good record may remain behind "head" either.
    EXPECT_FALSE(WalRecord::batch({WalRecord::insert("t", 1, {Value::integer(1)}),
                                   WalRecord::insert("t", 2, {Value::real(std::nan(""))})})
                     .write_json(framed));
    EXPECT_EQ(framed, "head");
}

// Row records are written field by field; their text must be exactly the document form's, for
// every kind of cell and every string the escaper treats specially.
TEST(WalRecordWrite, RowRecordsMatchTheDocumentForm) {
    // Chosen for the edges of formatting: both ends of int64, a negative zero, doubles large and
    // small enough for an exponent, control characters, UTF-8 of two to four bytes, and a decimal
    // with trailing zeros. The byte string is given its length because it starts with a NUL, which
    // would otherwise end it at once.
    const Value cells[] = {
        Value(),
        Value::integer(0),
        Value::integer(std::numeric_limits<int64_t>::min()),
        Value::integer(std::numeric_limits<int64_t>::max()),
        Value::timestamp(-86400000),
        Value::real(0.1),
        Value::real(-0.0),
        Value::real(1e16),
        Value::real(1.5e-6),
        Value::real(100.0),
        Value::real(std::numeric_limits<double>::max()),
        Value::boolean(true),
        Value::boolean(false),
        Value::text(""),
        Value::text("quote \" back \\ slash / \b\f\n\r\t \x01 \x1f \x7f"),
        Value::text("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
        Value::bytes(std::string("\x00\x01\xff", 3)),
        Value::bytes(""),
        Value::decimal(*Decimal::parse("-12.3400")),
        Value::decimal(*Decimal::parse("0")),
    };
    std::vector<WalRecord> list;
    uint64_t id = 1;
    // One record per cell, so that a mismatch points at a single value. The record after the loop
    // puts all cells in one row, which tests the separators between them and a table name that
    // needs escaping.
    for (const Value& v : cells) list.push_back(WalRecord::insert("t", id++, {v}));
    list.push_back(WalRecord::insert("odd \"name\"", std::numeric_limits<uint64_t>::max(),
                                     Row(std::begin(cells), std::end(cells))));
    list.push_back(WalRecord::insert("t", 0, {}));
    list.push_back(WalRecord::remove("t", 42));
    list.push_back(WalRecord::drop_table("gone"));
    list.push_back(WalRecord::batch({WalRecord::remove("u", 1), WalRecord::batch({})}));
    // Built before it is added to the list, so it holds every record above but not itself.
    const WalRecord whole = WalRecord::batch(list);
    list.push_back(whole);
    for (const WalRecord& r : list) {
        auto doc = r.to_json_value();
        ASSERT_TRUE(doc);
        // Both buffers start with text of their own to show that the writers append. The prefix is
        // 6 bytes long, which is what substr(6) drops before the record is read back.
        std::string expected = "prefix";
        base::write_json(*doc, expected);
        std::string got = "prefix";
        ASSERT_TRUE(r.write_json(got));
        EXPECT_EQ(got, expected);
        auto back = WalRecord::read_payload(std::string_view(got).substr(6));
        ASSERT_TRUE(back) << back.error().text();
        std::string again;
        ASSERT_TRUE(back->write_json(again));
        EXPECT_EQ(again, got.substr(6));
    }
}

// An INSERT's rows framed straight from the rows give the text of the Batch of Insert records
// they stand for; a refused cell leaves the buffer as it was.
TEST(WalRecordWrite, InsertBatchMatchesItsRecords) {
    const std::vector<Row> rows = {
        {Value::integer(1), Value::text("row-1"), Value()},
        {Value::integer(-7), Value::text("quote \" and \\"), Value::real(0.5)},
        {Value::boolean(true), Value::bytes(std::string("\x00\xff", 2)), Value::decimal(*Decimal::parse("1.50"))},
    };
    for (const std::string table : {"ins", "odd \"name\""}) {
        // No rows, one row and all rows: the empty batch and the single element are where a
        // separator is most easily misplaced.
        for (size_t n : {size_t{0}, size_t{1}, rows.size()}) {
            const std::span<const Row> some(rows.data(), n);
            std::vector<WalRecord> records;
            // The direct writer gets only the first id and numbers the rows from it, so the
            // records are built with 41, 42 and 43 to match.
            uint64_t id = 41;
            for (const Row& r : some) records.push_back(WalRecord::insert(table, id++, r));
            std::string want = "head", got = "head";
            ASSERT_TRUE(WalRecord::batch(std::move(records)).write_json(want));
            ASSERT_TRUE(WalRecord::write_insert_batch_json(table, 41, some, got));
            EXPECT_EQ(got, want) << table << " " << n;
        }
    }
    std::vector<Row> bad = rows;
    // The bad row comes after three good ones, so the refusal falls late and the text of the
    // earlier rows must not stay in the buffer.
    bad.push_back({Value::real(std::numeric_limits<double>::infinity())});
    std::string framed = "head";
    EXPECT_FALSE(WalRecord::write_insert_batch_json("t", 1, bad, framed));
    EXPECT_EQ(framed, "head");
}

}  // namespace
}  // namespace sql
