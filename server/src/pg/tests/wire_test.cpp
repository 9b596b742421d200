// Framing bounds, the body reader, backend message bytes (result rows among them), the error
// mapping and the port rule.
#include "server/src/pg/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/src/pg/backend.h"
#include "server/src/pg/listener.h"
#include "server/src/pg/types.h"
#include "sql/src/db/values.h"

namespace tavri::pg_wire {
namespace {

// The four big-endian bytes of a length or count. The parameter is signed so that -1, the length
// of a NULL cell, can be given as well; it becomes ff ff ff ff.
std::string be32(int64_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}

// Reads one message from `bytes` written to a socket pair.
IoResult<Message> read_from(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The bytes are written before anything reads them, so they must fit in the socket's buffer.
    // The shutdown that follows makes a short message end in end-of-file and not in a wait for
    // more.
    EXPECT_EQ(::write(fds[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fds[0], SHUT_WR);
    PgStream s(fds[1]);
    auto m = read_message(s);
    ::close(fds[0]);
    ::close(fds[1]);
    return m;
}

// The length field counts its own four bytes but not the type byte: 4 is an empty body and 3 is
// impossible. 67108865 is one byte over 64 MiB. -1 must show in the error as a negative number,
// not as a huge unsigned one.
TEST(PgWire, MessageLengthBounds) {
    EXPECT_EQ(read_from("Q" + be32(4))->body, "");
    EXPECT_EQ(read_from("Q" + be32(3)).error().text, "message 'Q' length 3 out of range");
    EXPECT_EQ(read_from("Q" + be32(67108865)).error().text, "message 'Q' length 67108865 out of range");
    EXPECT_EQ(read_from("Q" + be32(-1)).error().text, "message 'Q' length -1 out of range");
    // Length 10 promises six body bytes and only two arrive.
    auto eof = read_from("Q" + be32(10) + "ab");
    EXPECT_EQ(eof.error().kind, IoError::Kind::UnexpectedEof);
    EXPECT_EQ(eof.error().text, "failed to fill whole buffer");
}

// A string without an end leaves the position where it was, while a complete one moves it past the
// terminator.
TEST(PgWire, BodyReader) {
    BodyReader none(std::string_view("abc"));
    EXPECT_EQ(none.read_cstring().error().text, "unterminated string");
    EXPECT_EQ(none.position(), 0u);
    // The length is given because the view would otherwise stop at the leading zero byte. After
    // the empty string one byte is left, too few for an i32.
    BodyReader empty(std::string_view("\0x", 2));
    EXPECT_EQ(*empty.read_cstring(), "");
    EXPECT_EQ(empty.position(), 1u);
    EXPECT_EQ(empty.read_i32().error().text, "truncated message");
    BodyReader bad(std::string_view("a\xff\0", 3));
    EXPECT_EQ(*bad.read_cstring(), "a\xEF\xBF\xBD") << "invalid UTF-8 is replaced, never an error";
}

TEST(PgWire, BackendMessageBytes) {
    // The test only looks at the output buffer, so the stream needs no real descriptor.
    PgStream s(-1);
    write_error_message(s, 'E', "FATAL", "28000", "no user name was supplied");
    // Each field is a tag letter and a zero-terminated string. The literal's own closing zero is
    // the byte that ends the field list, which is why the full sizeof is taken below.
    static constexpr char kBody[] = "SFATAL\0VFATAL\0C28000\0Mno user name was supplied\0";
    std::string body(kBody, sizeof kBody);
    EXPECT_EQ(s.output(), "E" + be32(static_cast<int64_t>(body.size() + 4)) + body);
    s.output().clear();
    std::vector<std::optional<std::string>> cells{std::nullopt, std::string()};
    write_data_row(s, cells);
    // 14 is the length field (4), the cell count (2) and two cell lengths (4 each). NULL is length
    // -1 and the empty string length 0, both with no bytes after.
    EXPECT_EQ(s.output(), "D" + be32(14) + std::string("\0\2", 2) + be32(-1) + be32(0));
}

// Result rows are written cell by cell into the output buffer: every kind of value, in text and
// in binary format, must give the bytes of a DataRow built from the single-value encoders, and
// an empty TEXT must stay distinct from NULL.
TEST(PgWire, ResultRowsMatchTheValueEncoders) {
    using sql::Value;
    // The long text ends in a two-byte character, so its length has to be counted in bytes: 302,
    // not 301.
    const std::vector<Value> values{
        Value::text(""),
        Value::text(std::string(300, 'x') + "\xc3\xa9"),
        Value::null(),
        Value::integer(0),
        Value::integer(-9223372036854775807LL - 1),
        Value::integer(9223372036854775807LL),
        Value::real(-0.5),
        Value::boolean(true),
        Value::timestamp(86400000),
        Value::bytes(std::string("\0\xff", 2)),
        Value::decimal(*sql::Decimal::parse("-12.50")),
    };
    PgStream direct(-1);
    pg::PgOutcome o = pg::PgOutcome::make_rows({}, {values}, std::string("SELECT 1"));
    // The columns are all announced as text, whatever the value, so encode_text gives the expected
    // cells.
    for (size_t i = 0; i < values.size(); ++i) o.columns.push_back(pg::ColumnDesc{"c", pg_types::kText, -1, 0});
    ASSERT_TRUE(write_result(direct, o, false));
    PgStream expected(-1);
    std::vector<std::optional<std::string>> cells;
    for (const Value& v : values) cells.push_back(pg_types::encode_text(v));
    write_data_row(expected, cells);
    write_command_complete(expected, "SELECT 1");
    EXPECT_EQ(direct.output(), expected.output());
    // Offset 7 skips the type byte, the message length and the cell count. The first cell is
    // empty, so the second cell's length comes directly after the first's.
    EXPECT_EQ(direct.output().substr(7, 8), be32(0) + be32(300 + 2)) << "an empty TEXT has length 0, not -1";

    // Binary columns beside text ones: int4, float8 and a NULL in a binary column.
    PgStream mixed(-1);
    // The integer 3 sits in a float8 column and must go out as 3.0. No command tag is given, so
    // the DataRow is the whole output.
    pg::PgOutcome b = pg::PgOutcome::make_rows(
        {pg::ColumnDesc{"a", pg_types::kInt4, 4, 1}, pg::ColumnDesc{"b", pg_types::kFloat8, 8, 1},
         pg::ColumnDesc{"c", pg_types::kText, -1, 0}, pg::ColumnDesc{"d", pg_types::kInt4, 4, 1}},
        {{Value::integer(-2), Value::integer(3), Value::integer(42), Value::null()}}, std::nullopt);
    ASSERT_TRUE(write_result(mixed, b, false));
    EXPECT_EQ(mixed.output(), "D" + be32(4 + 2 + 8 + 12 + 6 + 4) + std::string("\0\4", 2) + be32(4) + be32(-2) + be32(8) +
                                  std::string("\x40\x08\0\0\0\0\0\0", 8) + be32(2) + "42" + be32(-1));
}

TEST(PgWire, SqlstateOfEngineErrors) {
    using K = sql::SqlErrorKind;
    // SchemaMismatch appears twice with different codes: the message text tells a NOT NULL
    // violation from a type mismatch, so rewording that error can change the code a client sees.
    struct Case {
        sql::SqlError e;
        const char* code;
    } cases[] = {
        {sql::SqlError::make(K::SchemaMismatch, "column a is NOT NULL"), "23502"},
        {sql::SqlError::make(K::SchemaMismatch, "type mismatch"), "42804"},
        {sql::SqlError::make(K::NoSuchView, "v"), "42704"},
        {sql::SqlError::make(K::NoSuchProcedure, "p"), "42704"},
        {sql::SqlError::make(K::DuplicateKey, "k"), "23505"},
        {sql::SqlError::make(K::Unsupported, "x"), "0A000"},
    };
    for (const auto& c : cases) {
        auto [message, code] = pg::sqlstate_for(c.e);
        EXPECT_EQ(code, c.code) << message;
        EXPECT_EQ(message, c.e.message());
    }
}

TEST(PgWire, PortSetting) {
    // No port means off, which differs from port 0, the result of "auto". Zero is off in each
    // spelling listed, a plus sign is accepted, 65536 does not fit a port, and "auto" is
    // case-sensitive.
    struct Case {
        std::optional<std::string> value;
        std::optional<uint16_t> port;  // nothing: off
        bool error = false;
    } cases[] = {
        {std::nullopt, std::nullopt}, {"0", std::nullopt},  {"+0", std::nullopt}, {"00", std::nullopt},
        {"auto", 0},                  {"5432", 5432},       {"+7", 7},            {"65536", std::nullopt, true},
        {"", std::nullopt, true},     {"AUTO", std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto r = port_setting(c.value);
        EXPECT_EQ(!r, c.error) << c.value.value_or("(unset)");
        if (r) {
            EXPECT_EQ(*r, c.port) << c.value.value_or("(unset)");
        }
    }
}

}  // namespace
}  // namespace tavri::pg_wire
