// Feeds arbitrary bytes to one PostgreSQL connection over a socket pair: with an even first byte
// the bytes are the start-up packet itself; otherwise a well-formed StartupMessage comes first and
// the bytes reach the message loop (simple and extended query, session commands, catalog answers)
// over a stand-in SQL backend that answers every statement with one row of each value kind.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "server/src/pg/connection.h"

namespace {

// Runs one connection on the calling thread while a peer thread plays the client at the other end
// of the socket pair. The entry function chooses the byte stream, and Backend supplies the SQL
// results and catalog entries. Backend has no fields: its answers depend on the arguments alone,
// often on the text's length, and the transaction id lives in the caller's tx. The peer uses the
// entry function's locals by reference, so it must be joined before they go away.
struct Backend : tavri::pg::SqlBackend {
    sql::SqlResult<std::vector<sql::StatementResult>> execute(const std::string& text, const std::vector<sql::Value>& params,
                                                              std::optional<uint64_t>& tx) override {
        if (text.starts_with("BEGIN")) tx = 1;
        // The test comes after tx is set, so a failing BEGIN ends with no transaction: "BEGIN" (5
        // bytes) leaves tx at 1, but "BEGIN READ" (10 bytes, 10 % 7 = 3) clears it and returns
        // DuplicateKey.
        if (text.size() % 7 == 3) {
            tx.reset();
            return std::unexpected(sql::SqlError::make(sql::SqlErrorKind::DuplicateKey, "k"));
        }
        sql::Row row{sql::Value::integer(-5), sql::Value::real(0.25), sql::Value::text("t"), sql::Value::boolean(true),
                     sql::Value::timestamp(-1), sql::Value::bytes("\x01"), sql::Value::decimal(*sql::Decimal::parse("-10.0500")),
                     sql::Value::null()};
        for (const auto& p : params) row.push_back(p);
        std::vector<std::string> names(row.size(), "c");
        std::vector<sql::StatementResult> out;
        out.push_back(sql::StatementResult::make_rows(names, {0, 1, 2, 3, 4, 5, 6, 7}, {row, row, row}));
        out.push_back(sql::StatementResult::with_notices(sql::StatementResult::affected(2), {"n"}));
        return out;
    }
    void abort_transaction(uint64_t) override {}
    sql::SqlResult<bool> parse_read_only(const std::string& s) override { return s.size() % 2 == 0; }
    sql::SqlResult<tavri::pg::StatementDescriptors> prepare_described(const std::string& s) override {
        // The error test wins over the count below: 6 bytes fail (6 % 5 = 1) although 6 divides by
        // 3, 9 bytes give two default descriptors and 8 bytes give one.
        if (s.size() % 5 == 1) return std::unexpected(sql::SqlError::make(sql::SqlErrorKind::Parse, "p"));
        return std::make_shared<const std::vector<tavri::pg::StatementDescriptor>>(s.size() % 3 == 0 ? 2 : 1);
    }
    std::vector<uint32_t> infer_parameter_types(const std::string&, std::vector<uint32_t> d) override {
        d.resize(d.size() + 1, 1700);
        return d;
    }
    std::vector<sql::Table> list_tables() override {
        sql::Table t{"t", {}, {{"a", "u", "", sql::ForeignKeyAction::Cascade, sql::ForeignKeyAction::SetNull}}};
        sql::Column c;
        c.name = "a";
        c.primary_key = true;
        t.columns.push_back(c);
        return {t};
    }
    std::vector<std::pair<std::string, std::string>> list_views() override { return {{"v", "SELECT 1"}}; }
    std::vector<sql::IndexDef> list_indexes() override { return {sql::IndexDef{"ix", "t", {"a"}, false}}; }
    std::optional<sql::Table> table_def(const std::string& n) override {
        if (n == "t") return list_tables()[0];
        return std::nullopt;
    }
    sql::SqlResult<uint64_t> table_store(const std::string&) override { return 1; }
};

std::string startup() {
    // The explicit size keeps the embedded NULs; without it the string would end at the first
    // byte. The length field counts its own four bytes, so it holds 27 + 4 = 31, sent high byte
    // first as 00 00 00 1F.
    std::string body = std::string("\0\3\0\0user\0fuzz\0database\0db\0\0", 27);
    uint32_t len = static_cast<uint32_t>(body.size() + 4);
    std::string out;
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((len >> (8 * k)) & 0xFF));
    return out + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 1) input = startup() + input;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    std::thread peer([&] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::send(sv[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::shutdown(sv[1], SHUT_WR);
        char buf[4096];
        // Draining the replies keeps the server from blocking on a full socket buffer. The loop
        // ends when the server's end is closed or shut down, which the join below depends on.
        while (::recv(sv[1], buf, sizeof buf, 0) > 0) {
        }
        ::close(sv[1]);
    });
    tavri::pg_wire::PgListenerConfig config;
    config.engine_for = [](const std::string&) -> std::expected<std::shared_ptr<tavri::pg::SqlBackend>, std::string> {
        return std::make_shared<Backend>();
    };
    tavri::pg_wire::serve_connection(sv[0], config);
    peer.join();
    return 0;
}
