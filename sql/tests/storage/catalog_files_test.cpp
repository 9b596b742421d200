/*
 * Checks the catalog's JSON form in both directions: the exact text written, the loose input the
 * reader accepts, and the message for input it refuses. The tests of whole catalogs go through
 * Catalog::from_json by way of small helpers, while the value and column tests drive their readers
 * directly over a JsonTextReader. A fixture with a directory of its own covers loading and saving
 * files, and the last test pins how deeply JSON may nest.
 */
#include "sql/src/storage/catalog_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

#include "base/file.h"
#include "base/json.h"

namespace sql {
namespace {

SqlResult<Catalog> parse(std::string_view text) { return Catalog::from_json(text); }

// Accepted input yields the marker "(accepted)", so a case that should have been refused shows up
// as an ordinary text mismatch and error() is not read from a success.
std::string err(std::string_view text) {
    auto r = parse(text);
    return r ? std::string("(accepted)") : r.error().message();
}

// Strips " at line L column C" so table cases can name the message alone.
std::string bare(std::string m) {
    // Searches from the back, so the same words quoted earlier in a message would not cut it
    // short. A message without a position comes back unchanged.
    auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

TEST(CatalogFile, ExampleLayout) {
    Catalog c;
    Column email;
    email.name = "email";
    email.type = SqlType::Text;
    email.nullable = true;
    c.tables["orders"] = Table{"orders", {email}, {}};
    c.sequences["order_seq"] = SequenceDef{1, 1};
    // Comparing the whole text pins the field order, the two-space indent and the omissions: an
    // unset default, width or length, a false dropped flag and an empty foreign key list are not
    // written at all.
    EXPECT_EQ(*Catalog::to_json(c), R"({
  "tables": {
    "orders": {
      "name": "orders",
      "columns": [
        {
          "name": "email",
          "type": "text",
          "nullable": true,
          "primary_key": false,
          "auto_increment": false,
          "unique": false
        }
      ]
    }
  },
  "indexes": {},
  "views": {},
  "procedures": {},
  "sequences": {
    "order_seq": {
      "next": 1,
      "increment": 1
    }
  }
})");
    // The five sections are written even when empty, unlike the optional fields of a column.
    EXPECT_EQ(*Catalog::to_json(Catalog{}),
              "{\n  \"tables\": {},\n  \"indexes\": {},\n  \"views\": {},\n  \"procedures\": {},\n  \"sequences\": {}\n}");
}

TEST(CatalogFile, RoundTripOfEveryRecord) {
    Catalog c;
    Column id;
    id.name = "id";
    id.primary_key = true;
    id.auto_increment = true;
    Column price;
    price.name = "price";
    price.type = SqlType::Decimal;
    // Decimal{1990, 2} stands for 19.90. Its scale has to survive the trip, which the last line of
    // this test checks, because 19.9 would have a scale of 1.
    price.default_value = Value::decimal(Decimal{1990, 2});
    price.int_width = 4;
    price.max_len = 9;
    price.dropped = true;
    c.tables["t\x01"] = Table{"t\x01", {id, price}, {ForeignKey{"id", "p", "pid", ForeignKeyAction::Cascade,
                                                                  ForeignKeyAction::SetNull}}};
    c.indexes["by"] = IndexDef{"by", "t\x01", {"a", "b"}, true};
    c.views["v"] = "SELECT 1";
    // The length 8 is given explicitly because the bytecode holds a zero byte after ZEFRAP; built
    // from the literal alone, the string would end there after six bytes.
    c.procedures["z"] = ProcedureDef{{{"n", SqlType::Int}}, "", ProcedureLanguage::Zefra, std::string("ZEFRAP\0x", 8), "src"};
    c.procedures["s"] = ProcedureDef{{}, "SELECT 1", ProcedureLanguage::Sql, "", ""};
    c.sequences["q"] = SequenceDef{INT64_MAX, -3};
    auto text = Catalog::to_json(c);
    ASSERT_TRUE(text);
    // JSON does not allow a raw control character inside a string, so the byte 0x01 in the table
    // name must be written as an escape.
    EXPECT_NE(text->find("\\u0001"), std::string::npos);
    // Procedure s has an empty source, and such a field is left out of the text.
    EXPECT_EQ(text->find("\"source\": \"\""), std::string::npos);
    auto back = parse(*text);
    ASSERT_TRUE(back) << back.error().message();
    // Writing the catalog again and comparing the texts covers every written field at once:
    // anything lost or altered in reading would change the second text.
    EXPECT_EQ(*Catalog::to_json(*back), *text);
    EXPECT_EQ(back->procedures["z"].bytecode, std::string("ZEFRAP\0x", 8));
    EXPECT_EQ(back->tables["t\x01"].columns[1].default_value->as_decimal().scale, 2u);
}

// Unknown keys are skipped at any depth. An index may name a single column, which becomes a list
// of one, or be an array in field order, as j is. Where column and columns both appear, as in k,
// the list wins. A language may be given as {"zefra":null}, and a missing one means SQL.
TEST(CatalogFile, LenientReading) {
    auto c = parse(R"({"tables":{"a":{"name":"a","columns":[],"extra":[1,{"x":2}]},"a":{"name":"a2","columns":[]}},
                       "indexes":{"i":{"name":"i","table":"a","column":"c"},"j":["j","a",null,["x","y"],true],
                                  "k":{"name":"k","table":"a","column":"c","columns":["p","q"]}},
                       "procedures":{"p":{"params":[["n","int"]],"body":"b","language":{"zefra":null}},
                                     "q":{"params":[],"body":"b"}},
                       "unknown":{"deep":[[[]]]}})");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->tables["a"].name, "a2");  // the later entry replaces the earlier
    EXPECT_EQ(c->indexes["i"].columns, (std::vector<std::string>{"c"}));
    EXPECT_EQ(c->indexes["j"].columns, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(c->indexes["j"].unique);
    EXPECT_EQ(c->indexes["k"].columns, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(c->procedures["p"].language, ProcedureLanguage::Zefra);
    EXPECT_EQ(c->procedures["q"].language, ProcedureLanguage::Sql);
    EXPECT_TRUE(c->views.empty());
    // The single-column form is only read, not written back. The closing quote in the search keeps
    // it from matching "columns".
    auto written = *Catalog::to_json(*c);
    EXPECT_EQ(written.find("\"column\""), std::string::npos);
}

TEST(CatalogFile, Refusals) {
    // A record may also be an array in field order, which is why [] is reported as zero of five
    // elements. Names of types, languages and actions are case-sensitive. The numeric cases sit
    // just outside their range: 9223372036854775808 is one above the i64 maximum and 4294967296
    // one above that of u32. A null is refused for a plain boolean such as nullable.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"{}", "missing field `tables`"},
        {"", "EOF while parsing a value"},
        {"{\"tables\":{}} x", "trailing characters"},
        {"[]", "invalid length 0, expected struct Catalog with 5 elements"},
        {"5", "invalid type: integer `5`, expected struct Catalog"},
        {R"({"tables":[]})", "invalid type: sequence, expected a map"},
        {R"({"tables":{},"tables":{}})", "duplicate field `tables`"},
        {R"({"tables":{"t":{"name":"t"}}})", "missing field `columns`"},
        {R"({"tables":{"t":["t"]}})", "invalid length 1, expected struct Table with 3 elements"},
        {R"({"tables":{"t":{"name":"t","name":"u","columns":[]}}})", "duplicate field `name`"},
        {R"({"tables":{},"indexes":{"i":{"name":"i","table":"t"}}})", "index definition has no columns"},
        {R"({"tables":{},"procedures":{"p":{"params":[],"body":"","language":"Sql"}}})",
         "unknown variant `Sql`, expected `sql` or `zefra`"},
        {R"({"tables":{},"procedures":{"p":{"params":[],"body":"","bytecode":"a-b"}}})",
         "invalid base64 in stored bytecode"},
        {R"({"tables":{},"procedures":{"p":{"params":[["a","int","x"]],"body":""}}})", "trailing characters"},
        {R"({"tables":{},"procedures":{"p":{"params":[{"a":"int"}],"body":""}}})",
         "invalid type: map, expected a tuple of size 2"},
        {R"({"tables":{},"procedures":{"p":{"params":[["a"]],"body":""}}})",
         "invalid length 1, expected a tuple of size 2"},
        {R"({"tables":{},"sequences":{"s":{"next":9223372036854775808,"increment":1}}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"tables":{},"sequences":{"s":{"next":1.5,"increment":1}}})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"tables":{},"sequences":{"s":{"next":1}}})", "missing field `increment`"},
        {R"({"tables":{"t":{"name":"t","columns":[{"name":"c","type":"int","nullable":null}]}}})",
         "invalid type: null, expected a boolean"},
        {R"({"tables":{"t":{"name":"t","columns":[{"name":"c","type":"int","max_len":4294967296}]}}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"tables":{"t":{"name":"t","columns":[{"name":"c","type":"int","int_width":-1}]}}})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"tables":{"t":{"name":"t","columns":[{"name":"c","type":"Int"}]}}})",
         "unknown variant `Int`, expected one of `int`, `double`, `text`, `bool`, `timestamp`, `blob`, `decimal`"},
        {R"({"tables":{"t":{"name":"t","columns":[["c"]]}}})",
         "invalid length 1, expected struct Column with 12 elements"},
        {R"({"tables":{"t":{"name":"t","columns":[{"type":"int"}]}}})", "missing field `name`"},
        {R"({"tables":{"t":{"name":"t","columns":[],"foreign_keys":[{"column":"a","parent_table":"p","parent_column":"c","on_delete":"cascade"}]}}})",
         "unknown variant `cascade`, expected one of `NoAction`, `Cascade`, `SetNull`"},
    };
    for (const auto& c : cases) EXPECT_EQ(bare(err(c.text)), std::string("serialization error: ") + c.message) << c.text;
    EXPECT_EQ(err("{\n  \"x\": 1\n}"), "serialization error: missing field `tables` at line 3 column 1");
}

TEST(ValueRecord, TextForms) {
    // The order of t and v is free, but t may not repeat. A null needs no v as an object, yet
    // needs both elements as an array. An int refuses 5.0, while a double takes 1. A decimal must
    // be a string, so "19.90" keeps mantissa 1990 and scale 2. Bytes are a list of numbers, with
    // 256 refused, and not base64 as stored bytecode is. The {"text":null} style of tag works in
    // an object but not in an array.
    struct Case {
        const char* text;
        const char* debug;  // nullptr: refused
    } cases[] = {
        {R"({"t":"null"})", "Null"},
        {R"({"t":"null","v":null})", "Null"},
        {R"(["null",null])", "Null"},
        {R"(["null"])", nullptr},
        {R"({"t":"null","v":0})", nullptr},
        {R"({"t":"int"})", nullptr},
        {R"({"v":5,"t":"int"})", "Int(5)"},
        {R"({"t":"int","v":5,"t":"int"})", nullptr},
        {R"({"t":"blob","v":[1]})", nullptr},
        {R"({"t":"bytes","v":[]})", "Bytes([])"},
        {R"({"t":"bytes","v":[256]})", nullptr},
        {R"({"t":"bytes","v":"aGk="})", nullptr},
        {R"({"t":"int","v":9223372036854775807})", "Int(9223372036854775807)"},
        {R"({"t":"int","v":9223372036854775808})", nullptr},
        {R"({"t":"int","v":5.0})", nullptr},
        {R"({"t":"double","v":1})", "Double(1.0)"},
        {R"({"t":"double","v":null})", nullptr},
        {R"({"t":"decimal","v":"19.90"})", "Decimal(Decimal { mantissa: 1990, scale: 2 })"},
        {R"({"t":"decimal","v":19.9})", nullptr},
        {R"({"t":"decimal","v":"abc"})", nullptr},
        {R"({"t":{"text":null},"v":"x","extra":{"a":[1]}})", "Text(\"x\")"},
        {R"({"t":"timestamp","v":1000})", "Timestamp(1000)"},
        {R"([{"int":null},1])", nullptr},
    };
    for (const auto& c : cases) {
        JsonTextReader r(c.text);
        auto v = read_value_json(r);
        if (c.debug) {
            ASSERT_TRUE(v) << c.text << ": " << v.error().text();
            EXPECT_EQ(v->debug(), c.debug) << c.text;
        } else {
            EXPECT_FALSE(v) << c.text;
        }
    }
    JsonTextReader r(R"({"t":"decimal","v":"abc"})");
    EXPECT_EQ(bare(read_value_json(r).error().text()), "invalid decimal abc");
    // Each value is written, read again and compared with the original. The text with quotes and a
    // newline tests escaping, and 0.1 tests that a double without an exact binary form comes back
    // unchanged.
    for (const Value& v : {Value::integer(42), Value(), Value::bytes("hi"), Value::decimal(Decimal{1990, 2}),
                           Value::timestamp(1000), Value::real(0.1), Value::text("\"q\"\n")}) {
        std::string text = base::to_json(*value_record_json(v));
        JsonTextReader rr(text);
        auto back = read_value_json(rr);
        ASSERT_TRUE(back) << text;
        EXPECT_TRUE(back->same_as(v)) << text;
    }
    // The letters h and i are the bytes 104 and 105.
    EXPECT_EQ(base::to_json(*value_record_json(Value::bytes("hi"))), R"({"t":"bytes","v":[104,105]})");
    EXPECT_EQ(base::to_json(*value_record_json(Value())), R"({"t":"null"})");
    // JSON has no number for NaN, so writing the record must fail rather than produce text that
    // cannot be read back.
    EXPECT_FALSE(value_record_json(Value::real(std::nan(""))));
}

TEST(ColumnRecord, DefaultsAndOmissions) {
    // For the optional fields null means the same as absent, and the unknown key is skipped along
    // with its nested content. Writing the column back then omits both optional fields.
    JsonTextReader r(R"({"name":"c","type":"text","default_value":null,"max_len":null,"junk":{"a":[]}})");
    auto c = read_column_json(r);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_FALSE(c->default_value);
    EXPECT_FALSE(c->max_len);
    EXPECT_FALSE(c->nullable);
    EXPECT_EQ(base::to_json(*column_json(*c)),
              R"({"name":"c","type":"text","nullable":false,"primary_key":false,"auto_increment":false,"unique":false})");
    // The dropped flag appears only when set, and then after the other fields.
    c->dropped = true;
    EXPECT_TRUE(base::to_json(*column_json(*c)).ends_with(",\"unique\":false,\"dropped\":true}"));
}

class CatalogFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run at the same time out of
        // each other's directories. Clearing the path first removes what an aborted run with the
        // same id may have left.
        dir_ = ::testing::TempDir() + "/catalog_files_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(CatalogFiles, MissingFilesAreEmptyAndSequencesWin) {
    // Missing files are not an error: loading from the fresh directory succeeds with an empty
    // catalog.
    auto empty = Catalog::load(dir_, dir_);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->tables.empty());
    Catalog c;
    c.sequences["s"] = SequenceDef{5, 1};
    c.tables["t"] = Table{"t", {}, {}};
    ASSERT_TRUE(Catalog::save(dir_, c));
    // The catalog was just saved with s as {5, 1}. After loading, s must be {9, 2}, so the
    // separately saved sequences take precedence, while table t still comes from the catalog.
    ASSERT_TRUE(Catalog::save_sequences(dir_, {{"s", SequenceDef{9, 2}}}));
    auto back = Catalog::load(dir_, dir_);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sequences["s"], (SequenceDef{9, 2}));
    EXPECT_EQ(back->tables.size(), 1u);
    // Masking with perms::all leaves out status bits beyond the permissions. What remains must be
    // read and write for the owner and nothing for anyone else.
    EXPECT_EQ(std::filesystem::status(dir_ + "/catalog.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A file that exists but is empty is refused, unlike a missing one, so a truncated catalog is
    // not mistaken for a new database.
    ASSERT_TRUE(base::write_file(dir_ + "/catalog.json", ""));
    auto bad = Catalog::load(dir_, dir_);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, SqlErrorKind::Serialization);
}

TEST(CatalogFile, NestingLimit) {
    // The arrays sit inside the outer object, which counts as a level too: 126 arrays make 127
    // levels and pass, 127 make 128 and fail. They hang under an unknown key, so the limit also
    // holds for values that are merely skipped.
    auto nested = [](int levels) {
        std::string s = R"({"tables":{},"x":)";
        for (int i = 0; i < levels; ++i) s += "[";
        for (int i = 0; i < levels; ++i) s += "]";
        return s + "}";
    };
    EXPECT_TRUE(parse(nested(126)));
    EXPECT_EQ(bare(err(nested(127))), "serialization error: recursion limit exceeded");
}

}  // namespace
}  // namespace sql
