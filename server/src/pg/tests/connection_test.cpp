// Start-up of a PostgreSQL connection over a socket pair: negotiation, SCRAM against a real user
// store, the refusals, and the greeting.
#include "server/src/pg/connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "server/src/auth/scram.h"
#include "server/src/common/server_context.h"
#include "server/src/auth/user_store.h"

namespace tavri::pg_wire {
namespace {

namespace scram = server::scram;

// Stands in for a real SQL engine so that start-up can reach the greeting. No test here sends a
// query, so execute only has to fail in a defined way, and the metadata calls report an empty
// database.
struct NullBackend : pg::SqlBackend {
    sql::SqlResult<std::vector<sql::StatementResult>> execute(const std::string& s, const std::vector<sql::Value>&,
                                                              std::optional<uint64_t>&) override {
        return std::unexpected(sql::SqlError::make(sql::SqlErrorKind::Unsupported, s));
    }
    void abort_transaction(uint64_t) override {}
    sql::SqlResult<bool> parse_read_only(const std::string&) override { return true; }
    sql::SqlResult<pg::StatementDescriptors> prepare_described(const std::string&) override {
        return std::make_shared<const std::vector<pg::StatementDescriptor>>();
    }
    std::vector<uint32_t> infer_parameter_types(const std::string&, std::vector<uint32_t> d) override { return d; }
    std::vector<sql::Table> list_tables() override { return {}; }
    std::vector<std::pair<std::string, std::string>> list_views() override { return {}; }
    std::vector<sql::IndexDef> list_indexes() override { return {}; }
    std::optional<sql::Table> table_def(const std::string&) override { return std::nullopt; }
    sql::SqlResult<uint64_t> table_store(const std::string&) override { return 0; }
};

// One framed server message without its length word. A type of 0 means the peer closed before a
// full five-byte header arrived.
struct Reply {
    char type = 0;
    std::string body;
};

// Runs serve_connection on its own thread at one end of a socket pair while the test plays the
// client on the other end. Options such as with_users must be applied to config_ before connect,
// because the server thread uses it from then on.
class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/tavri_pgconn_XXXXXX";
        dir_ = mkdtemp(tmpl);
        config_.engine_for = [this](const std::string& db, std::optional<server::access::PgAccount>)
            -> std::expected<std::shared_ptr<pg::SqlBackend>, std::string> {
            // Recorded before the name is judged, so refused databases count too. A test can then
            // tell whether the lookup happened at all.
            databases_seen_.push_back(db);
            if (db == "nosuch") return std::unexpected("database not found: " + db);
            return std::make_shared<NullBackend>();
        };
    }
    void TearDown() override {
        // Closing comes before the join: a server thread still waiting for input sees end of
        // stream and can return, whereas joining first could block forever. The directory goes
        // last, once no thread can be using it.
        if (client_ >= 0) ::close(client_);
        if (thread_.joinable()) thread_.join();
        std::filesystem::remove_all(dir_);
    }

    // Turns authentication on with a store of exactly one account: bob, added through add_user, or
    // carol, whose record is written straight to the users file so that it carries no SCRAM
    // verifier. The file has to be in place before the store is opened.
    void with_users(bool bob_has_verifier = true) {
        if (!bob_has_verifier) {
            server::UserRecord carol;
            carol.username = "carol";
            carol.password_hash = "x";
            carol.role = server::Role::ReadWrite;
            std::unordered_map<std::string, server::UserRecord> m{{"carol", carol}};
            std::filesystem::create_directories(dir_ + "/_auth");
            std::ofstream(dir_ + "/_auth/users.json") << server::UserStore::serialize(m);
        }
        auto store = server::UserStore::open(dir_);
        ASSERT_TRUE(store) << store.error();
        if (bob_has_verifier) {
            ASSERT_TRUE(store->add_user("bob", "secret", server::Role::Read));
        }
        config_.users = std::make_shared<server::LockedUserStore>();
        config_.users->store = std::make_unique<server::UserStore>(std::move(*store));
        config_.auth_required = true;
    }

    // May be called again within a test, but only after the previous thread_ has been joined:
    // assigning to a std::thread that is still joinable terminates the process.
    void connect() {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client_ = fds[0];
        int server_fd = fds[1];
        thread_ = std::thread([this, server_fd] { serve_connection(server_fd, config_); });
    }

    // Big-endian, as the wire protocol wants: i32(8) gives the bytes 00 00 00 08. The cast to
    // unsigned keeps the shifts free of sign extension.
    static std::string i32(int32_t v) {
        std::string s;
        for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * k)) & 0xFF));
        return s;
    }
    void send_raw(const std::string& bytes) {
        ASSERT_EQ(::write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Start-up packets have no type byte, and their length counts itself and the code, hence the
    // 8. An empty payload is sent with length 8.
    void send_startup(int32_t code, const std::string& payload) {
        send_raw(i32(static_cast<int32_t>(payload.size() + 8)) + i32(code) + payload);
    }
    // Name and value each end in a NUL, and one more NUL closes the list. {"user", "bob"} becomes
    // 10 bytes, so its start-up packet declares a length of 18.
    static std::string params(std::initializer_list<std::pair<std::string, std::string>> ps) {
        std::string out;
        for (const auto& [n, v] : ps) out += n + '\0' + v + '\0';
        return out + '\0';
    }
    // The length covers itself and the body but not the type byte, so a message with an empty body
    // declares 4.
    void send_msg(char type, const std::string& body) {
        std::string m(1, type);
        m += i32(static_cast<int32_t>(body.size() + 4)) + body;
        send_raw(m);
    }
    // Everything until the peer closes, as messages (a lone 'N' or 'S' byte is its own reply).
    std::string read_all() {
        std::string all;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(client_, buf, sizeof buf);
            if (n <= 0) return all;
            all.append(buf, static_cast<size_t>(n));
        }
    }
    Reply read_reply() {
        Reply r;
        char head[5];
        size_t got = 0;
        // A stream socket may deliver fewer bytes than asked for, so both the header and the body
        // are read in loops.
        while (got < 5) {
            ssize_t n = ::read(client_, head + got, 5 - got);
            if (n <= 0) return r;
            got += static_cast<size_t>(n);
        }
        r.type = head[0];
        uint32_t len = 0;
        for (int i = 1; i < 5; ++i) len = (len << 8) | static_cast<unsigned char>(head[i]);
        // The declared length includes its own four bytes. If the peer closes midway through the
        // body, the part not received stays as NULs.
        r.body.resize(len - 4);
        got = 0;
        while (got < r.body.size()) {
            ssize_t n = ::read(client_, r.body.data() + got, r.body.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        return r;
    }
    // An error body is a run of code byte, text and NUL, closed by a lone NUL. Returns the text
    // for the given code, or an empty string if that code is absent, so a reply with an empty body
    // also yields "".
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
    // Runs a SCRAM exchange as libpq does (empty n=), with the given password.
    Reply scram_login(const std::string& password, const std::string& n_attr = "") {
        Reply sasl = read_reply();
        EXPECT_EQ(sasl.type, 'R');
        EXPECT_EQ(sasl.body, i32(10) + "SCRAM-SHA-256" + '\0' + '\0');
        std::string bare = "n=" + n_attr + ",r=clientnonce123";
        // The "n,," header says no channel binding. It is sent, but it stays out of the signed
        // text below, which starts from the bare part.
        std::string first = "n,," + bare;
        send_msg('p', std::string("SCRAM-SHA-256") + '\0' + i32(static_cast<int32_t>(first.size())) + first);
        Reply cont = read_reply();
        // An early refusal is handed back to the caller, so a test can check the error whichever
        // step of the exchange produced it.
        if (cont.type != 'R') return cont;
        std::string server_first = cont.body.substr(4);
        std::string nonce, salt_b64;
        uint32_t iters = 0;
        // Splits the server's message on commas. Only the two-character prefix is cut from each
        // attribute, so '=' padding in the base64 salt survives.
        for (size_t start = 0; start < server_first.size();) {
            size_t comma = server_first.find(',', start);
            std::string a = server_first.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (a.starts_with("r=")) nonce = a.substr(2);
            if (a.starts_with("s=")) salt_b64 = a.substr(2);
            if (a.starts_with("i=")) iters = static_cast<uint32_t>(std::stoul(a.substr(2)));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        std::string salted = scram::pbkdf2_sha256(password, *scram::base64_decode(salt_b64), iters);
        std::string client_key = scram::hmac_sha256(salted, "Client Key");
        std::string stored = scram::sha256(client_key);
        // "biws" is the base64 form of "n,,", and the nonce is the one the server returned, not
        // just the client's own part.
        std::string without_proof = "c=biws,r=" + nonce;
        // Both sides sign this exact text, so the server's message goes in as received; rebuilding
        // it from the parsed attributes could change a byte and spoil the proof.
        std::string auth = bare + "," + server_first + "," + without_proof;
        std::string sig = scram::hmac_sha256(stored, auth);
        std::string proof(client_key.size(), '\0');
        // XOR hides the client key behind the signature. A server holding the stored key can
        // compute the same signature, undo the XOR and compare the hash of the result.
        for (size_t k = 0; k < proof.size(); ++k) proof[k] = static_cast<char>(client_key[k] ^ sig[k]);
        send_msg('p', without_proof + ",p=" + scram::base64_encode(proof));
        return read_reply();
    }

    std::string dir_;
    PgListenerConfig config_;
    std::vector<std::string> databases_seen_;
    int client_ = -1;
    std::thread thread_;
};

TEST_F(ConnectionTest, SslAndGssRequestsAreDeclinedThenStartupProceeds) {
    connect();
    send_startup(80877103, "");
    char c = 0;
    // The refusal is a single bare byte with no length after it. read_reply would wait for four
    // more bytes that never come.
    ASSERT_EQ(::read(client_, &c, 1), 1);
    EXPECT_EQ(c, 'N');
    send_startup(80877104, "");
    ASSERT_EQ(::read(client_, &c, 1), 1);
    EXPECT_EQ(c, 'N');
    // 196608 is 3 * 65536, which is protocol 3.0: major version in the high half, minor in the low
    // half.
    send_startup(196608, params({{"USER", "alice"}, {"user", "second"}, {"database", "postgres"}, {"application_name", "t"}}));
    Reply ok = read_reply();
    EXPECT_EQ(ok.type, 'R');
    EXPECT_EQ(ok.body, i32(0)) << "no password without authentication";
    std::map<std::string, std::string> status;
    Reply r;
    // The loop ends on the first message that is not a parameter status and leaves it in r, where
    // the key data checks pick it up.
    while ((r = read_reply()).type == 'S') {
        size_t nul = r.body.find('\0');
        // The 2 drops the NUL after the name and the one after the value: "is_superuser", NUL,
        // "on", NUL is 16 bytes with the first NUL at 12, leaving 2.
        status[r.body.substr(0, nul)] = r.body.substr(nul + 1, r.body.size() - nul - 2);
    }
    EXPECT_EQ(status.size(), 10u);
    EXPECT_EQ(status["server_version"], "16.0 (Tavri 0.45.1)");
    EXPECT_EQ(status["session_authorization"], "alice") << "the first user pair wins, names ignore case";
    EXPECT_EQ(status["is_superuser"], "on");
    EXPECT_EQ(r.type, 'K');
    ASSERT_EQ(r.body.size(), 8u);
    // The server runs as a thread of this test, so the process id it reports is the test's own.
    EXPECT_EQ(r.body.substr(0, 4), i32(static_cast<int32_t>(::getpid())));
    EXPECT_NE(r.body.substr(4), i32(0)) << "the session's own cancel key";
    Reply z = read_reply();
    EXPECT_EQ(z.type, 'Z');
    EXPECT_EQ(z.body, "I");
    send_msg('X', "");
    EXPECT_EQ(read_all(), "");
    EXPECT_EQ(databases_seen_, std::vector<std::string>{"postgres"});
}

TEST_F(ConnectionTest, PacketsThatEndTheConnectionSilently) {
    // Versions follow the same split: 196609 is 3 * 65536 + 1 and 131072 is 2 * 65536. The full
    // CancelRequest has 16 bytes: length, code, process id and key.
    struct Case {
        std::string bytes;
        const char* why;
    } cases[] = {
        {i32(8) + i32(196609), "protocol 3.1"},
        {i32(8) + i32(131072), "protocol 2.0"},
        {i32(16) + i32(80877102) + i32(1) + i32(2), "a CancelRequest with an unknown key cancels nothing and gets no answer"},
        {i32(8) + i32(80877102), "a truncated CancelRequest"},
        {i32(7) + "abc", "a length below 8"},
        {i32(8) + i32(196608), "a 3.0 packet with no parameter terminator"},
    };
    for (const auto& c : cases) {
        connect();
        send_raw(c.bytes);
        EXPECT_EQ(read_all(), "") << c.why;
        ::close(client_);
        // Marks the descriptor as gone, so that TearDown does not close its number a second time.
        client_ = -1;
        thread_.join();
    }
}

TEST_F(ConnectionTest, MissingUserAndMissingDatabase) {
    connect();
    send_startup(196608, params({{"database", "x"}}));
    Reply e = read_reply();
    static constexpr char kFatal[] = "SFATAL\0VFATAL\0C28000\0Mno user name was supplied\0";
    // sizeof counts the literal's implicit NUL, which serves here as the terminator of the whole
    // message after the one that ends the last field. Building the string without a size would
    // stop at the first NUL.
    EXPECT_EQ(e.body, std::string(kFatal, sizeof kFatal));
    ::close(client_);
    thread_.join();
    connect();
    send_startup(196608, params({{"user", "a"}, {"database", "nosuch"}}));
    e = read_reply();
    EXPECT_EQ(field(e, 'C'), "3D000");
    // The text is the one engine_for returned in SetUp, passed through to the client.
    EXPECT_EQ(field(e, 'M'), "database not found: nosuch");
}

TEST_F(ConnectionTest, ScramWithTheStartupUserWhateverNSays) {
    with_users();
    connect();
    send_startup(196608, params({{"user", "bob"}, {"database", "tavri"}}));
    Reply fin = scram_login("secret");
    ASSERT_EQ(fin.type, 'R') << field(fin, 'M');
    // Code 12 is the final SASL step and carries the server's signature. Only its prefix is
    // checked, not the signature itself.
    EXPECT_TRUE(fin.body.starts_with(i32(12) + "v="));
    Reply ok = read_reply();
    EXPECT_EQ(ok.body, i32(0));
    Reply r;
    std::string superuser;
    while ((r = read_reply()).type == 'S')
        if (r.body.starts_with("is_superuser")) superuser = r.body.substr(13, r.body.size() - 14);
    EXPECT_EQ(superuser, "off");
}

TEST_F(ConnectionTest, AuthenticationFailures) {
    with_users();
    connect();
    // The database is a bad one on purpose: looking it up before the password check would show in
    // databases_seen_.
    send_startup(196608, params({{"user", "bob"}, {"database", "nosuch"}}));
    Reply e = scram_login("wrong");
    EXPECT_EQ(field(e, 'C'), "28P01");
    EXPECT_EQ(field(e, 'M'), "password authentication failed");
    EXPECT_TRUE(databases_seen_.empty()) << "the database is looked at only after authentication";
    ::close(client_);
    thread_.join();

    connect();
    send_startup(196608, params({{"user", "nobody"}}));
    e = scram_login("x");
    EXPECT_EQ(field(e, 'C'), "28P01");
    ::close(client_);
    thread_.join();

    // Another user named in n= is not who logs in: the exchange is the start-up user's.
    connect();
    send_startup(196608, params({{"user", "bob"}}));
    e = scram_login("secret", "admin");
    // The store holds only bob, so an exchange run for "admin" could not succeed with this
    // password.
    EXPECT_EQ(e.type, 'R');
    ::close(client_);
    thread_.join();

    connect();
    // The first four bytes, 'p' 00 00 00, read as a start-up length of 1879048192.
    send_msg('p', "x");  // not a start-up packet: a length out of range
    EXPECT_EQ(read_all(), "");
}

// An account without a SCRAM verifier would need its password in the clear: refused on a plain
// connection instead of asking for it.
TEST_F(ConnectionTest, CleartextPasswordsOnlyOverTls) {
    with_users(false);
    connect();
    send_startup(196608, params({{"user", "carol"}}));
    Reply e = read_reply();
    // The refusal is the very first message, so no password request went out before it.
    EXPECT_EQ(e.type, 'E');
    EXPECT_EQ(field(e, 'C'), "28000");
    EXPECT_NE(field(e, 'M').find("set a new password"), std::string::npos);
}

TEST_F(ConnectionTest, AuthenticationWithoutUserStore) {
    // with_users is not called, so authentication is demanded while config_.users keeps its
    // default.
    config_.auth_required = true;
    connect();
    send_startup(196608, params({{"user", "bob"}}));
    Reply e = read_reply();
    EXPECT_EQ(field(e, 'M'), "authentication is enabled but this server has no user store");
}

}  // namespace
}  // namespace tavri::pg_wire
