/*
 * Pins how values cross the PostgreSQL wire in both directions: the text and binary bytes a value
 * is sent as, the values that parameters are read into or the exact refusal, and the type and
 * format a result column is announced with. Several tests are tables of cases run through
 * encode_text, encode_binary and decode_parameter; the numeric one feeds the encoder's bytes back
 * to the decoder. The timestamp cases take the session's zone to be UTC, as their "+00" endings
 * show.
 */
#include "server/src/pg/types.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavri::pg_types {
namespace {

// Makes a string of raw bytes, so a wire image can be written as numbers. Zero bytes are kept,
// because they are pushed one by one and not read from a C string.
std::string be(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

TEST(PgTypes, TextForms) {
    struct Case {
        sql::Value v;
        std::optional<std::string> text;
    } cases[] = {
        {sql::Value::null(), std::nullopt},
        {sql::Value::integer(-42), "-42"},
        {sql::Value::real(3.0), "3"},
        {sql::Value::real(0.1), "0.1"},
        {sql::Value::real(-0.0), "-0"},
        {sql::Value::real(1e21), "1000000000000000000000"},
        {sql::Value::real(NAN), "NaN"},
        {sql::Value::real(-INFINITY), "-Infinity"},
        {sql::Value::boolean(true), "t"},
        {sql::Value::timestamp(0), "1970-01-01 00:00:00+00"},
        {sql::Value::timestamp(1), "1970-01-01 00:00:00.001+00"},
        {sql::Value::timestamp(1709294405250), "2024-03-01 12:00:05.250+00"},
        {sql::Value::timestamp(-1), "1969-12-31 23:59:59.999+00"},
        {sql::Value::bytes(""), "\\x"},
        {sql::Value::bytes(be({0xde, 0xad, 0x01})), "\\xdead01"},
        {sql::Value::decimal(*sql::Decimal::parse("12.50")), "12.50"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_text(c.v), c.text) << c.v.debug();
}

TEST(PgTypes, BinaryFormsPickTheWidthFromTheColumn) {
    // 70000 is 0x11170; two bytes keep its low 16 bits, 0x1170.
    EXPECT_EQ(*encode_binary(sql::Value::integer(70000), kInt2), be({0x11, 0x70}));
    EXPECT_EQ(*encode_binary(sql::Value::integer(-2), kInt4), be({0xff, 0xff, 0xff, 0xfe}));
    EXPECT_EQ(encode_binary(sql::Value::integer(1), kInt8)->size(), 8u);
    // Binary timestamps count microseconds from 2000-01-01, so 1970 is -946684800000000 in two's
    // complement. The next line asks for the same value under a text OID and gets its text.
    EXPECT_EQ(*encode_binary(sql::Value::timestamp(0), kTimestamp), be({0xff, 0xfc, 0xa2, 0xfe, 0xc4, 0xc8, 0x20, 0x00}));
    EXPECT_EQ(*encode_binary(sql::Value::timestamp(0), kText), "1970-01-01 00:00:00+00");
    // A column announced with another type than the value's own travels in the announced form.
    EXPECT_EQ(*encode_binary_as(sql::Value::integer(7), kText), "7");
    // The integer is first turned into the double 2.0, whose top byte is 0x40; its plain integer
    // bytes would be read by a client as a tiny float.
    EXPECT_EQ(*encode_binary_as(sql::Value::integer(2), kFloat8), be({0x40, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(*encode_binary_as(sql::Value::integer(-2), kInt4), be({0xff, 0xff, 0xff, 0xfe}));
    EXPECT_EQ(*encode_binary(sql::Value::real(1.5), kFloat4), be({0x3f, 0xc0, 0x00, 0x00}));
    EXPECT_EQ(*encode_binary(sql::Value::boolean(true), kBool), be({1}));
}

// A binary numeric result goes out in PostgreSQL's numeric layout, which drivers decode; the
// text bytes would be misread as digit groups.
TEST(PgTypes, BinaryNumericLayoutRoundTrips) {
    // Each layout is the group count, the weight, the sign and the display scale, two bytes
    // apiece, then the base-10000 groups. "12.50" has the groups 12 and 5000 (0x1388) with weight
    // 0 and scale 2. "0.00000005" is the single group 5 with weight -2 (0xfffe), and "10000" is
    // the single group 1 with weight 1, as zero groups at either end are not sent.
    struct Case {
        const char* text;
        std::string layout;
    } cases[] = {
        {"12.50", be({0, 2, 0, 0, 0, 0, 0, 2, 0, 12, 0x13, 0x88})},
        {"-1", be({0, 1, 0, 0, 0x40, 0, 0, 0, 0, 1})},
        {"0", be({0, 0, 0, 0, 0, 0, 0, 0})},
        {"0.00000005", be({0, 1, 0xff, 0xfe, 0, 0, 0, 8, 0, 5})},
        {"10000", be({0, 1, 0, 1, 0, 0, 0, 0, 0, 1})},
    };
    for (const auto& c : cases) {
        auto v = sql::Value::decimal(*sql::Decimal::parse(c.text));
        auto bytes = encode_binary(v, kNumeric);
        EXPECT_EQ(*bytes, c.layout) << c.text;
        auto back = decode_parameter(bytes, kNumeric, 1);
        ASSERT_TRUE(back) << back.error();
        // The text must come back with its trailing zero, which only the display scale carries:
        // "12.50", not "12.5".
        EXPECT_EQ(*encode_text(*back), c.text);
    }
}

// A client's Bind decides each result column's format: every type the front end announces has a
// binary form, and a value of another kind in a numeric or oid column takes that column's layout.
TEST(PgTypes, EveryAnnouncedTypeHasABinaryForm) {
    for (uint32_t oid : {kBool, kBytea, kChar, kName, kInt8, kInt2, kInt4, kText, kOid, kFloat4, kFloat8, kVarchar,
                         kTimestamp, kTimestamptz, kNumeric})
        EXPECT_TRUE(has_binary_form(oid)) << type_name(oid);
    // type_name has no entry for this OID, which is what has_binary_form goes by.
    EXPECT_FALSE(has_binary_form(1009));
    // Codes 0 to 6 index the table of engine types. The fallback 0 is not a named type, so a code
    // that missed the table would fail here.
    for (uint8_t code = 0; code < 7; ++code) EXPECT_TRUE(has_binary_form(oid_for_code(code, 0))) << int(code);
    EXPECT_EQ(*encode_binary_as(sql::Value::integer(16385), kOid), be({0, 0, 0x40, 0x01}));
    EXPECT_EQ(*encode_binary_as(sql::Value::integer(-1), kNumeric), be({0, 1, 0, 0, 0x40, 0, 0, 0, 0, 1}));
    // The double passes through its decimal text "12.5", so the scale sent is 1.
    EXPECT_EQ(*encode_binary_as(sql::Value::real(12.5), kNumeric), be({0, 2, 0, 0, 0, 0, 0, 1, 0, 12, 0x13, 0x88}));
    EXPECT_EQ(*encode_binary_as(sql::Value::decimal(*sql::Decimal::parse("100.0000")), kFloat8),
              *encode_binary(sql::Value::real(100.0), kFloat8));
}

// Decodes each text as a parameter of the given type and compares the value's own text, or the
// refusal. The integer types share one 64-bit reader, so 4294967296 is taken for int4. Fractions
// of a second are cut to milliseconds, not rounded: .1239 gives .123. An offset is subtracted, so
// 03:04:05+05:30:15 falls on the evening before.
TEST(PgTypes, TextParameters) {
    struct Case {
        uint32_t oid;
        const char* text;
        std::string expect;  // encode_text of the value, or "!" + the refusal
    } cases[] = {
        {kBool, "true", "t"},        {kBool, "TRUE", "t"},  {kBool, "on", "t"},   {kBool, "0", "f"},
        {kBool, "True", "!invalid boolean parameter \"True\""},
        {kInt4, "4294967296", "4294967296"}, {kInt8, "+7", "7"},
        {kInt8, "+", "!invalid integer parameter \"+\""}, {kInt8, "", "!invalid integer parameter \"\""},
        {kInt8, "99999999999999999999", "!invalid integer parameter \"99999999999999999999\""},
        {kFloat8, "1.5e3", "1500"},  {kFloat8, "-inf", "-Infinity"}, {kFloat8, "NaN", "NaN"},
        {kFloat8, "0x10", "!invalid float parameter \"0x10\""},
        {kBytea, "\\x0", "!bytea hex string has an odd length"}, {kBytea, "\\x", "\\x"},
        {kBytea, "abc", "\\x616263"}, {kBytea, "\\xzz", "!invalid bytea hex"},
        {kTimestamp, "2024-01-02T03:04:05+02:00", "2024-01-02 01:04:05+00"},
        {kTimestamp, "2024-01-02", "2024-01-02 00:00:00+00"},
        {kTimestamp, "2024-01-02 03:04:05.1239", "2024-01-02 03:04:05.123+00"},
        // The offsets drivers write: pgjdbc "+00", "+HHMM", seconds.
        {kTimestamp, "2024-01-02 03:04:05.123456+00", "2024-01-02 03:04:05.123+00"},
        {kTimestamptz, "2024-01-02 03:04:05-0530", "2024-01-02 08:34:05+00"},
        {kTimestamp, "2024-01-02 03:04:05+05:30:15", "2024-01-01 21:33:50+00"},
        {kTimestamp, "2024-01-02 03:04:05+1", "!invalid timestamp parameter \"2024-01-02 03:04:05+1\""},
        {kTimestamp, "2024-01-02 03:04:05+16", "!invalid timestamp parameter \"2024-01-02 03:04:05+16\""},
        {kTimestamp, "2024-01-02 03:04", "!invalid timestamp parameter \"2024-01-02 03:04\""},
        {kTimestamp, "2024-02-30", "!invalid timestamp parameter \"2024-02-30\""},
        {kNumeric, "1.10", "1.10"}, {kNumeric, "1e5", "!invalid numeric parameter \"1e5\""},
        {kOid, "12", "12"}, {0, "anything", "anything"},
    };
    for (const auto& c : cases) {
        auto v = decode_parameter(std::string(c.text), c.oid, 0);
        // Success and refusal become one string; the "!" keeps an error message from passing as a
        // decoded text.
        std::string got = v ? encode_text(*v).value_or("NULL") : "!" + v.error();
        EXPECT_EQ(got, c.expect) << c.oid << " " << c.text;
    }
    EXPECT_EQ(decode_parameter(std::string("\xff"), kText, 0).error(), "parameter is not valid UTF-8");
    // A NULL parameter has no bytes, so neither the type nor the binary format matters.
    EXPECT_TRUE(decode_parameter(std::nullopt, kInt4, 1)->is_null());
}

TEST(PgTypes, BinaryParameters) {
    EXPECT_EQ(decode_parameter(be({0, 0, 1}), kInt4, 1).error(), "binary int4 parameter is 3 bytes, expected 4");
    EXPECT_EQ(decode_parameter(be({0xff, 0xfe}), kInt2, 1)->as_int(), -2);
    // -1 microsecond before 2000-01-01 is one millisecond before it (floor), not the epoch itself.
    auto t = decode_parameter(be({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), kTimestamp, 1);
    EXPECT_EQ(t->as_int(), 946684800000 - 1);
    EXPECT_EQ(decode_parameter(be({1, 2, 3, 4, 5, 6, 7}), kNumeric, 1).error(), "binary numeric parameter is truncated");
    // Five groups are announced and none follow, yet NaN is what gets reported, since the sign is
    // checked before the length of the groups.
    EXPECT_EQ(decode_parameter(be({0, 5, 0, 0, 0xc0, 0, 0, 0}), kNumeric, 1).error(),
              "numeric NaN has no engine representation");
    // The first case has scale 2 but no fraction group: the decoder adds no zeros and gives "12".
    // The second has scale 0 and the group 5000 at weight -1; the trailing zeros go and "0.5"
    // stays.
    struct Num {
        std::string bytes;
        const char* text;
    } nums[] = {
        {be({0, 1, 0, 0, 0, 0, 0, 2, 0, 12}), "12"},
        {be({0, 1, 0xff, 0xff, 0, 0, 0, 0, 0x13, 0x88}), "0.5"},
        {be({0, 1, 0xff, 0xfe, 0, 0, 0, 8, 0, 5}), "0.00000005"},
    };
    for (const auto& n : nums) EXPECT_EQ(*encode_text(*decode_parameter(n.bytes, kNumeric, 1)), n.text);
    EXPECT_EQ(decode_parameter(std::string("1"), kOid, 1).error(),
              "binary parameter format for type oid is not supported \u2014 send it as text");
    // Zero bytes read as false and are not refused for their width.
    EXPECT_FALSE(decode_parameter(std::string(), kBool, 1)->as_bool());
}

TEST(PgTypes, ColumnTypesComeFromTheFirstNonNullValueWhenUnknown) {
    std::vector<sql::Row> rows{{sql::Value::null()}, {sql::Value::null()}, {sql::Value::integer(1)}};
    // Code 7 is past the last type code, so the rows have to decide: the first two hold NULL and
    // the third an integer.
    std::vector<uint8_t> none{7};
    auto cols = describe_columns({"a"}, none, rows, {});
    EXPECT_EQ(cols[0].type_oid, kInt8);
    EXPECT_EQ(describe_columns({"a"}, none, {{sql::Value::null()}}, {})[0].type_oid, kText);
    std::vector<int16_t> fmts{1};
    std::vector<uint8_t> typed{6, 2};
    // One format code stands for both columns, so the second is binary too. No rows are needed
    // when the codes are known.
    auto two = describe_columns({"d", "t"}, typed, {}, fmts);
    EXPECT_EQ(two[0].type_oid, kNumeric);
    EXPECT_EQ(two[1].format, 1);
    std::vector<int16_t> mixed{0, 1};
    // With several codes, a position past the end falls back to text.
    EXPECT_EQ(format_for(mixed, 5), 0);
}

}  // namespace
}  // namespace tavri::pg_types
