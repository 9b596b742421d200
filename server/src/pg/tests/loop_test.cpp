// The message loop and the session over a socket pair, with a small stand-in for the SQL engine
// that knows a handful of statements.
#include "server/src/pg/loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "server/src/pg/catalog.h"

namespace tavri::pg {
namespace {

std::vector<std::string> split(const std::string& sql) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = sql.find("; ", start);
        out.push_back(sql.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 2;
    }
}

// Statements: BEGIN, COMMIT, ROLLBACK, "SELECT five" (rows 1..5), "SELECT $1", "INSERT ok",
// "INSERT dup" (a duplicate key), "BAD" (a parse error).
struct FakeBackend : SqlBackend {
    uint64_t next_tx = 1;
    std::vector<std::string> executed;
    std::vector<uint64_t> aborted;
    int rows_inserted = 0;
    int pending_inserts = 0;  // written inside the open transaction
    bool refuse_writes_in_transactions = false;

    sql::SqlResult<std::vector<sql::StatementResult>> execute(const std::string& sql,
                                                              const std::vector<sql::Value>& params,
                                                              std::optional<uint64_t>& tx) override {
        executed.push_back(sql);
        std::vector<sql::StatementResult> out;
        for (const auto& st : split(sql)) {
            if (st == "BEGIN") {
                tx = next_tx++;
                out.push_back(sql::StatementResult::transaction());
            } else if (st == "COMMIT" || st == "ROLLBACK") {
                if (st == "COMMIT") rows_inserted += pending_inserts;
                pending_inserts = 0;
                tx.reset();
                out.push_back(sql::StatementResult::transaction());
            } else if (st == "SELECT five") {
                std::vector<sql::Row> rows;
                for (int i = 1; i <= 5; ++i) rows.push_back({sql::Value::integer(i)});
                out.push_back(sql::StatementResult::make_rows({"n"}, {0}, std::move(rows)));
            } else if (st == "SELECT $1") {
                out.push_back(sql::StatementResult::make_rows({"p"}, {7}, {{params.empty() ? sql::Value() : params[0]}}));
            } else if (st == "INSERT ok" && tx && refuse_writes_in_transactions) {
                tx.reset();
                pending_inserts = 0;
                return std::unexpected(sql::SqlError::make(sql::SqlErrorKind::Unsupported, "INSERT inside a transaction"));
            } else if (st == "INSERT ok") {
                ++pending_inserts;
                out.push_back(sql::StatementResult::affected(1));
            } else if (st == "INSERT dup") {
                // Inside a transaction the failure leaves it open (failed) for the session.
                if (!tx) pending_inserts = 0;
                return std::unexpected(sql::SqlError::make(sql::SqlErrorKind::DuplicateKey, "t.id"));
            } else {
                if (!tx) pending_inserts = 0;
                return std::unexpected(sql::SqlError::make(sql::SqlErrorKind::Unsupported, st));
            }
        }
        if (!tx) {
            rows_inserted += pending_inserts;
            pending_inserts = 0;
        }
        return out;
    }
    void abort_transaction(uint64_t id) override {
        aborted.push_back(id);
        pending_inserts = 0;
    }
    sql::SqlResult<bool> parse_read_only(const std::string& sql) override { return sql.starts_with("SELECT"); }
    sql::SqlResult<StatementDescriptors> prepare_described(const std::string& sql) override {
        std::vector<StatementDescriptor> out;
        for (const auto& st : split(sql)) {
            using K = StatementDescriptor::Kind;
            if (st == "BAD") return std::unexpected(sql::SqlError::make(sql::SqlErrorKind::Parse, "bad"));
            K k = st.starts_with("INSERT") ? K::Insert : st == "BEGIN" ? K::Begin : st == "COMMIT" ? K::Commit
                : st == "ROLLBACK" ? K::Rollback : K::Select;
            out.push_back({k, ""});
        }
        return std::make_shared<const std::vector<StatementDescriptor>>(std::move(out));
    }
    sql::SqlResult<std::optional<sql::StatementResult>> describe_rows(const std::string& sql, size_t) override {
        if (sql == "SELECT five") return std::optional(sql::StatementResult::make_rows({"n"}, {0}, {}));
        if (sql == "SELECT $1") return std::optional(sql::StatementResult::make_rows({"p"}, {7}, {}));
        return std::optional<sql::StatementResult>();
    }
    std::vector<uint32_t> infer_parameter_types(const std::string& sql, std::vector<uint32_t> declared) override {
        if (sql.find("$1") != std::string::npos && declared.empty()) declared.push_back(0);
        return declared;
    }
    std::vector<sql::Table> list_tables() override { return {}; }
    std::vector<std::pair<std::string, std::string>> list_views() override { return {}; }
    std::vector<sql::IndexDef> list_indexes() override { return {}; }
    std::optional<sql::Table> table_def(const std::string&) override { return std::nullopt; }
    sql::SqlResult<uint64_t> table_store(const std::string&) override { return 0; }
};

struct Reply {
    char type;
    std::string body;
};

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client_ = fds[0];
        server_ = fds[1];
        backend_ = std::make_shared<FakeBackend>();
        session_ = std::make_unique<PgSession>("alice", "tavri", server::Role::Admin, backend_);
        thread_ = std::thread([this] {
            pg_wire::PgStream s(server_);
            result_ = pg_wire::message_loop(s, *session_);
            ::shutdown(server_, SHUT_RDWR);
        });
    }
    void TearDown() override {
        ::shutdown(client_, SHUT_WR);
        thread_.join();
        ::close(client_);
        ::close(server_);
    }

    static std::string frame(char type, const std::string& body) {
        std::string m(1, type);
        uint32_t len = static_cast<uint32_t>(body.size() + 4);
        for (int k = 3; k >= 0; --k) m.push_back(static_cast<char>((len >> (8 * k)) & 0xFF));
        return m + body;
    }
    void send_bytes(const std::string& m) {
        ASSERT_EQ(::write(client_, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    }
    void send(char type, const std::string& body) { send_bytes(frame(type, body)); }
    static std::string cstr(const std::string& s) { return s + std::string(1, '\0'); }
    static std::string i16(int v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
    static std::string i32(int32_t v) {
        std::string s;
        for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * k)) & 0xFF));
        return s;
    }
    void query(const std::string& q) { send('Q', cstr(q)); }
    void parse(const std::string& name, const std::string& q) { send('P', cstr(name) + cstr(q) + i16(0)); }
    void bind(const std::string& portal, const std::string& stmt, const std::vector<std::string>& params = {},
              int result_format = -1) {
        std::string b = cstr(portal) + cstr(stmt) + i16(0) + i16(static_cast<int>(params.size()));
        for (const auto& p : params) b += i32(static_cast<int32_t>(p.size())) + p;
        b += result_format < 0 ? i16(0) : i16(1) + i16(result_format);
        send('B', b);
    }
    void execute(const std::string& portal, int32_t limit) { send('E', cstr(portal) + i32(limit)); }

    void read_exact(char* p, size_t n) {
        while (n > 0) {
            ssize_t k = ::read(client_, p, n);
            ASSERT_GT(k, 0) << "server closed the connection";
            p += k;
            n -= static_cast<size_t>(k);
        }
    }
    Reply read_reply() {
        char head[5];
        read_exact(head, 5);
        uint32_t len = 0;
        for (int i = 1; i < 5; ++i) len = (len << 8) | static_cast<unsigned char>(head[i]);
        std::string body(len - 4, '\0');
        if (!body.empty()) read_exact(body.data(), body.size());
        return {head[0], body};
    }
    // The message types up to and including the next ReadyForQuery.
    std::string until_ready(std::vector<Reply>* all = nullptr) {
        std::string types;
        for (;;) {
            Reply r = read_reply();
            types.push_back(r.type);
            if (all) all->push_back(r);
            if (r.type == 'Z') return types;
        }
    }
    static std::string field(const Reply& r, char code) {
        size_t i = 0;
        while (i < r.body.size() && r.body[i] != '\0') {
            char c = r.body[i++];
            size_t end = r.body.find('\0', i);
            if (c == code) return r.body.substr(i, end - i);
            i = end + 1;
        }
        return "";
    }

    int client_ = -1, server_ = -1;
    std::shared_ptr<FakeBackend> backend_;
    std::unique_ptr<PgSession> session_;
    std::thread thread_;
    pg_wire::IoResult<void> result_;
};

TEST_F(LoopTest, PortalRowLimitsSliceTheStoredRows) {
    parse("", "SELECT five");
    bind("", "");
    for (int i = 0; i < 4; ++i) execute("", 2);
    send('S', "");
    std::vector<Reply> all;
    EXPECT_EQ(until_ready(&all), "12DDsDDsDCZ") << "Execute sends rows only";
    EXPECT_EQ(all[9].body, cstr("SELECT 5"));
    EXPECT_EQ(all.back().body, "I");
    EXPECT_EQ(backend_->executed.size(), 1u) << "the statement runs once for all slices";

    // Exactly the row count as the limit: no PortalSuspended; Describe first sends the only RowDescription.
    bind("p", "");
    send('D', "P" + cstr("p"));
    execute("p", 5);
    send('S', "");
    EXPECT_EQ(until_ready(), "2TDDDDDCZ");
}

// A Bind reuses the room of the portal it replaced: nothing of that portal (its parameters,
// the column types its statement announced, its rows) may reach the new one.
TEST_F(LoopTest, ARebindKeepsNothingOfTheReplacedPortal) {
    parse("s", "SELECT $1");
    send('D', "S" + cstr("s"));
    bind("", "s", {"1"});
    execute("", 0);
    bind("", "s", {"2"});
    execute("", 0);
    // Built in the room of the first portal, whose statement announced its columns: the unnamed
    // statement, never described, keeps its rows' own types.
    parse("", "SELECT five");
    bind("", "");
    send('D', "P" + cstr(""));
    execute("", 2);
    // Fewer parameters than the portals before: the missing one is NULL, not an old value.
    bind("", "s");
    execute("", 0);
    send('S', "");
    std::vector<Reply> all;
    ASSERT_EQ(until_ready(&all), "1tT2DC2DC12TDDs2DCZ");
    EXPECT_EQ(all[4].body, i16(1) + i32(1) + "1");
    EXPECT_EQ(all[7].body, i16(1) + i32(1) + "2");
    const std::string& five = all[11].body;
    ASSERT_EQ(five.substr(0, 4), i16(1) + cstr("n"));
    EXPECT_EQ(five.substr(10, 4), i32(20)) << "the column keeps its int8 type, not the replaced portal's";
    EXPECT_EQ(all[12].body, i16(1) + i32(1) + "1");
    EXPECT_EQ(all[16].body, i16(1) + i32(-1));
}

// The formats travel with each Bind alone: a rebind that names none answers in text again, and
// one that names binary after a text Bind answers in binary, whatever the replaced portal held.
TEST_F(LoopTest, ARebindTakesOnlyItsOwnResultFormats) {
    parse("", "SELECT five");
    bind("", "", {}, 1);
    execute("", 1);
    bind("", "");
    execute("", 1);
    bind("", "", {}, 1);
    execute("", 1);
    send('S', "");
    std::vector<Reply> all;
    ASSERT_EQ(until_ready(&all), "12Ds2Ds2DsZ");
    const std::string binary_one = i16(1) + i32(8) + std::string(7, '\0') + "\x01";
    EXPECT_EQ(all[2].body, binary_one);
    EXPECT_EQ(all[5].body, i16(1) + i32(1) + "1");
    EXPECT_EQ(all[8].body, binary_one);
}

TEST_F(LoopTest, AnErrorSkipsToSync) {
    bind("", "nope");
    execute("", 0);
    send('D', "S" + cstr("nope"));
    send('H', "");
    send('S', "");
    std::vector<Reply> all;
    EXPECT_EQ(until_ready(&all), "EZ");
    EXPECT_EQ(field(all[0], 'C'), "08P01");
    EXPECT_EQ(field(all[0], 'M'), "prepared statement \"nope\" does not exist");
    EXPECT_EQ(field(all[0], 'S'), "ERROR");

    // FunctionCall is refused the same way, and the loop then waits for Sync.
    send('F', "xyz");
    query("SELECT five");
    send('S', "");
    all.clear();
    EXPECT_EQ(until_ready(&all), "EZ");
    EXPECT_EQ(field(all[0], 'M'), "unsupported message type 'F'");
    query("SELECT five");
    EXPECT_EQ(until_ready(), "TDDDDDCZ");
}

// A client whose COPY was refused may still send its copy messages: answered with nothing.
TEST_F(LoopTest, CopyMessagesOutsideACopyAreIgnored) {
    send('d', "1\t2\n");
    send('c', "");
    send('f', cstr("client gave up"));
    query("SELECT five");
    EXPECT_EQ(until_ready(), "TDDDDDCZ");
}

TEST_F(LoopTest, BindDecodesParametersAndDescribeReportsTheirTypes) {
    parse("s1", "SELECT $1");
    send('D', "S" + cstr("s1"));
    bind("", "s1", {"hello"});
    execute("", 0);
    bind("", "s1", {"x"}, 1);
    execute("", 0);
    send('S', "");
    std::vector<Reply> all;
    EXPECT_EQ(until_ready(&all), "1tT2DC2DCZ");
    EXPECT_EQ(all[1].body, i16(1) + i32(25)) << "an unspecified parameter is announced as text";
    EXPECT_EQ(all[4].body, i16(1) + i32(5) + "hello");
    EXPECT_EQ(backend_->executed.size(), 2u) << "the statement's Describe ran nothing";

    // A statement without rows is described by NoData; Describe of an unknown statement fails.
    parse("s3", "INSERT ok");
    send('D', "S" + cstr("s3"));
    send('D', "S" + cstr("s4"));
    send('S', "");
    all.clear();
    EXPECT_EQ(until_ready(&all), "1tnEZ");
    EXPECT_EQ(field(all[3], 'C'), "08P01");

    // A parameter that does not decode names its position.
    send('P', cstr("s2") + cstr("SELECT $1") + i16(1) + i32(23));
    bind("", "s2", {"12x"});
    send('S', "");
    all.clear();
    EXPECT_EQ(until_ready(&all), "1EZ");
    EXPECT_EQ(field(all[1], 'C'), "22P02");
    EXPECT_EQ(field(all[1], 'M'), "parameter $1: invalid integer parameter \"12x\"");
}

TEST_F(LoopTest, FailedTransactionBlock) {
    query("BEGIN");
    EXPECT_EQ(until_ready().back(), 'Z');
    EXPECT_EQ(session_->transaction_status(), 'T');
    query("INSERT dup");
    std::vector<Reply> all;
    EXPECT_EQ(until_ready(&all), "EZ");
    EXPECT_EQ(field(all[0], 'C'), "23505");
    EXPECT_EQ(all[1].body, "E");
    all.clear();
    query("SELECT five");
    until_ready(&all);
    EXPECT_EQ(field(all[0], 'C'), "25P02");
    all.clear();
    query("COMMIT");
    EXPECT_EQ(until_ready(&all), "CZ");
    EXPECT_EQ(all[0].body, cstr("ROLLBACK"));
    EXPECT_EQ(all[1].body, "I");

    // A parse error inside a block keeps the block open.
    query("BEGIN");
    until_ready();
    all.clear();
    query("BAD");
    EXPECT_EQ(until_ready(&all), "EZ");
    EXPECT_EQ(field(all[0], 'C'), "42601");
    EXPECT_EQ(all[1].body, "T");
}

TEST_F(LoopTest, SimpleQueriesSplitAndRunSessionCommandsInPlace) {
    std::vector<Reply> all;
    query("SET application_name TO 'Europe/Berlin'; SELECT five; SHOW application_name");
    EXPECT_EQ(until_ready(&all), "CTDDDDDCTDCZ");
    EXPECT_EQ(all[0].body, cstr("SET"));
    EXPECT_EQ(all[9].body, i16(1) + i32(13) + "europe/berlin");
    all.clear();
    query("  ;; ");
    EXPECT_EQ(until_ready(), "IZ");
    query("; ;");
    until_ready(&all);
    EXPECT_NE(all.back().type, 'I') << "a blank between semicolons makes the text not empty";
    all.clear();
    query("SHOW nonexistent_param");
    until_ready(&all);
    EXPECT_EQ(field(all[0], 'C'), "42704");
    EXPECT_EQ(field(all[0], 'M'), "unrecognized configuration parameter \"nonexistent_param\"");
}

// Several writes outside a transaction run as one: a failing one leaves nothing of the others.
TEST_F(LoopTest, MultiStatementQueryIsOneImplicitTransaction) {
    std::vector<Reply> all;
    query("INSERT ok; INSERT dup");
    EXPECT_EQ(until_ready(&all), "EZ");
    EXPECT_EQ(all[1].body, "I");
    EXPECT_EQ(backend_->rows_inserted, 0);
    query("INSERT ok; INSERT ok");
    EXPECT_EQ(until_ready(), "CCZ");
    EXPECT_EQ(backend_->rows_inserted, 2);
    EXPECT_EQ(session_->transaction_status(), 'I');

    // An engine that refuses writes inside a transaction still runs them one by one.
    backend_->refuse_writes_in_transactions = true;
    query("INSERT ok; INSERT ok");
    EXPECT_EQ(until_ready(), "CCZ");
    EXPECT_EQ(backend_->rows_inserted, 4);
}

// Outside a block the extended-protocol messages up to a Sync are one implicit transaction: an
// error rolls back the writes before it and skips the rest; a write alone before its Sync (in
// the same read) runs without one.
TEST_F(LoopTest, ExtendedMessagesUpToASyncAreOneImplicitTransaction) {
    parse("ok", "INSERT ok");
    parse("dup", "INSERT dup");
    for (const char* stmt : {"ok", "ok", "dup", "ok"}) {
        bind("", stmt);
        execute("", 0);
    }
    send('S', "");
    std::vector<Reply> all;
    EXPECT_EQ(until_ready(&all), "112C2C2EZ") << "the write after the error is skipped";
    EXPECT_EQ(field(all[7], 'C'), "23505");
    EXPECT_EQ(all.back().body, "I");
    EXPECT_EQ(backend_->rows_inserted, 0);
    EXPECT_EQ(backend_->aborted.size(), 1u);

    for (int i = 0; i < 3; ++i) {
        bind("", "ok");
        execute("", 0);
    }
    send('S', "");
    EXPECT_EQ(until_ready(), "2C2C2CZ");
    EXPECT_EQ(backend_->rows_inserted, 3) << "committed at the Sync";

    backend_->executed.clear();
    send_bytes(frame('B', cstr("") + cstr("ok") + i16(0) + i16(0) + i16(0)) + frame('E', cstr("") + i32(0)) +
               frame('S', ""));
    EXPECT_EQ(until_ready(), "2CZ");
    EXPECT_EQ(backend_->executed, std::vector<std::string>{"INSERT ok"}) << "no transaction around a lone write";
    EXPECT_EQ(backend_->rows_inserted, 4);

    // A plain BEGIN turns the implicit transaction into the block; the Sync commits nothing.
    for (const char* stmt : {"ok", "begin"}) {
        if (std::string(stmt) == "begin") parse("begin", "BEGIN");
        bind("", stmt);
        execute("", 0);
    }
    send('S', "");
    EXPECT_EQ(until_ready(&all).back(), 'Z');
    EXPECT_EQ(session_->transaction_status(), 'T');
    EXPECT_EQ(backend_->rows_inserted, 4);
    query("COMMIT");
    until_ready();
    EXPECT_EQ(backend_->rows_inserted, 5);
}

// The read and authenticated roles may read and open transactions, never write.
TEST(PgSessionRoles, ReadingRolesAreRefusedWritesBeforeTheEngineRuns) {
    for (auto role : {server::Role::Read, server::Role::Authenticated}) {
        auto backend = std::make_shared<FakeBackend>();
        PgSession s("u", "tavri", role, backend);
        auto w = s.simple_query("INSERT ok");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().code, "42501");
        EXPECT_EQ(w.error().message, "permission denied: role '" + std::string(server::role::as_str(role)) +
                                         "' may only execute SELECT/SHOW statements");
        EXPECT_TRUE(backend->executed.empty());
        EXPECT_TRUE(s.simple_query("SELECT five"));
    }
    PgSession writer("u", "tavri", server::Role::ReadWrite, std::make_shared<FakeBackend>());
    EXPECT_TRUE(writer.simple_query("INSERT ok"));
}

TEST_F(LoopTest, TerminateEndsTheLoop) {
    send('X', "");
    thread_.join();
    EXPECT_TRUE(result_.has_value());
    thread_ = std::thread([] {});
}

// The resumable loop driven by hand over a socket pair: the bytes the client wrote are all
// buffered by one receive, so a run sees exactly what was sent so far.
class ResumedLoop {
  public:
    ResumedLoop() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client_ = fds[0];
        server_ = fds[1];
        stream_ = std::make_unique<pg_wire::PgStream>(server_);
        stream_->use_nonblocking_sends();
    }
    ~ResumedLoop() {
        stream_.reset();
        ::close(client_);
        ::close(server_);
    }
    // Writes `bytes`, then receives and runs what is buffered.
    pg_wire::LoopStep feed(const std::string& bytes) {
        if (!bytes.empty()) EXPECT_EQ(::write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(stream_->receive());
        return run();
    }
    pg_wire::LoopStep run() {
        auto step = pg_wire::run_buffered(*stream_, session_, state_);
        EXPECT_TRUE(step) << step.error().text;
        return step ? *step : pg_wire::LoopStep::Terminated;
    }
    // Everything the server has sent so far.
    std::string replies() {
        std::string all;
        char buf[65536];
        for (ssize_t n; (n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) all.append(buf, static_cast<size_t>(n));
        return all;
    }
    pg_wire::PgStream& stream() { return *stream_; }
    int server_fd() const { return server_; }

  private:
    int client_ = -1, server_ = -1;
    std::unique_ptr<pg_wire::PgStream> stream_;
    PgSession session_{"alice", "tavri", server::Role::Admin, std::make_shared<FakeBackend>()};
    pg_wire::LoopState state_;
};

std::string framed(char type, const std::string& body) {
    std::string m(1, type);
    uint32_t len = static_cast<uint32_t>(body.size() + 4);
    for (int k = 3; k >= 0; --k) m.push_back(static_cast<char>((len >> (8 * k)) & 0xFF));
    return m + body;
}

// A pipelined batch that reaches the loop in two parts, cut anywhere (inside a header, inside a
// body, after the error that skips to its Sync), is answered byte for byte as the whole batch:
// nothing runs before its message is whole, and the skipping survives the wait for the rest.
TEST(LoopResumption, ABatchCutAnywhereIsAnsweredAsTheWhole) {
    const std::string z(1, '\0');
    const std::string none = std::string(2, '\0');
    std::string batch = framed('P', z + "SELECT $1" + z + none) +
                        framed('B', z + z + none + std::string("\0\1", 2) + std::string("\0\0\0\1", 4) + "7" + none) +
                        framed('E', z + std::string(4, '\0')) + framed('S', "") +
                        framed('P', z + "BAD" + z + none) + framed('B', z + z + none + none + none) +
                        framed('E', z + std::string(4, '\0')) + framed('E', z + std::string(4, '\0')) +
                        framed('S', "") + framed('Q', "SELECT five" + z);
    std::string whole;
    {
        ResumedLoop loop;
        EXPECT_EQ(loop.feed(batch), pg_wire::LoopStep::NeedInput);
        whole = loop.replies();
    }
    ASSERT_EQ(std::count(whole.begin(), whole.end(), 'Z'), 3) << "three ReadyForQuery";
    for (size_t cut = 1; cut < batch.size(); ++cut) {
        ResumedLoop loop;
        EXPECT_EQ(loop.feed(batch.substr(0, cut)), pg_wire::LoopStep::NeedInput);
        EXPECT_EQ(loop.feed(batch.substr(cut)), pg_wire::LoopStep::NeedInput);
        EXPECT_EQ(loop.replies(), whole) << "cut at " << cut;
    }
}

// Replies the socket does not take yet stop the run: the messages behind them wait, and run in
// order once the replies have gone.
TEST(LoopResumption, RepliesThatWaitForTheSocketHoldBackTheMessagesBehindThem) {
    ResumedLoop loop;
    int small = 4096;
    ::setsockopt(loop.server_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string batch;
    const int queries = 2000;
    for (int i = 0; i < queries; ++i) batch += framed('Q', std::string("SELECT five") + '\0');
    const std::string one_reply = [&] {
        ResumedLoop single;
        single.feed(framed('Q', std::string("SELECT five") + '\0'));
        return single.replies();
    }();
    std::string expected;
    for (int i = 0; i < queries; ++i) expected += one_reply;
    // As a worker: run, send when the socket takes more, receive what waits in the socket (a
    // receive stops once the buffer is full of whole messages).
    std::string got;
    auto step = loop.feed(batch);
    int stops = 0;
    for (int rounds = 0; got.size() < expected.size() && rounds < 100000; ++rounds) {
        got += loop.replies();
        if (step == pg_wire::LoopStep::NeedOutput) {
            ++stops;
            auto sent = loop.stream().flush_some();
            ASSERT_TRUE(sent);
            if (*sent) step = loop.run();
        } else {
            ASSERT_EQ(step, pg_wire::LoopStep::NeedInput);
            step = loop.feed("");
        }
    }
    EXPECT_GT(stops, 0) << "the socket's buffer was meant to fill";
    EXPECT_TRUE(got == expected) << "replies lost, doubled or out of order (" << got.size() << " bytes of "
                                 << expected.size() << ")";
}

TEST(PgSplit, SemicolonsInsideQuotesAndCommentsDoNotSplit) {
    struct Case {
        const char* text;
        size_t pieces;
    } cases[] = {
        {"select 'a;b'; select 2", 2},  {"select \"x;\"\"y\"", 1}, {"select $$a;b$$; select 1", 2},
        {"select $tag$ ; $tag$", 1},    {"select $1 ; select 2", 2}, {"select 1 -- ; no\n; select 2", 2},
        {"select /* ; */ 1", 1},         {"select 'unterminated ; x", 1}, {" ; ; ", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(split_statements(c.text).size(), c.pieces) << c.text;
}

}  // namespace
}  // namespace tavri::pg
