// The tavri:// client: the SCRAM client against known vectors and our own server steps, the
// checks of hostile server messages, frame limits, the connection pool and its single retry,
// all against a scripted loopback remote.
#include "server/src/fdw/remote_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/src/common/compact_json.h"
#include "server/src/auth/scram.h"
#include "server/src/auth/scram_client.h"
#include "server/src/auth/user_store.h"

namespace tavri::server {
namespace {

// Bad JSON is recorded as a test failure, and the caller continues with a default document.
base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d) << text;
    return d ? *d : base::Document();
}

// The third argument fixes the client nonce, which makes the whole exchange reproducible. The
// expected proof covers the salted password, the iteration count and the joined messages at once;
// biws is the base64 form of the header "n,,".
TEST(ScramClient, Rfc7677Vector) {
    scram_client::ScramClient c("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
    EXPECT_EQ(c.client_first(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
    auto final_msg = c.client_final("r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
    ASSERT_TRUE(final_msg) << final_msg.error();
    EXPECT_EQ(*final_msg,
              "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
    // The expected signature depends on the server's salt, count and nonce, so it is read after
    // client_final has processed them.
    EXPECT_TRUE(scram_client::verify_server_final("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", c.expected_signature()));
}

// Client and server code check each other here, with a nonce the client makes itself. In a SCRAM
// name a comma would end the attribute and "=" starts an escape, so they are sent as =2C and =3D:
// "a,b=c" becomes "a=2Cb=3Dc".
TEST(ScramClient, LogsInAgainstOurServerStepsWithAnEscapedName) {
    char tmpl[] = "/tmp/scram_client_XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    auto store = UserStore::open(dir);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->create_user("a,b=c", "pw", Role::ReadWrite));
    scram_client::ScramClient c("a,b=c", "pw");
    EXPECT_EQ(c.client_first(), "n,,n=a=2Cb=3Dc,r=" + c.nonce());
    EXPECT_EQ(c.nonce().size(), 24u);
    // server_first returns its message together with the login state, and server_final needs that
    // state to check the proof.
    auto first = scram::server_first(c.client_first(), *store);
    ASSERT_TRUE(first) << first.error();
    auto final_msg = c.client_final(first->first);
    ASSERT_TRUE(final_msg) << final_msg.error();
    auto done = scram::server_final(first->second, *final_msg, *store);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(scram_client::verify_server_final(done->first, c.expected_signature()));
    std::filesystem::remove_all(dir);
}

// The messages are refused before a proof is made. A zero count or an empty salt is treated as
// missing. 4294967296 no longer fits 32 bits and fails as a number, while 4294967295 fits and
// fails the limit of 1000000, which bounds the hashing a remote can demand. The salt error ends in
// the offending character, here a space.
TEST(ScramClient, HostileServerFirstMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"r=N1x,s=QUJD,i=0", "server-first missing one of r=/s=/i=: \"r=N1x,s=QUJD,i=0\""},
        {"s=QUJD,i=1", "server-first missing one of r=/s=/i=: \"s=QUJD,i=1\""},
        {"r=N1x,s=,i=1", "server-first missing one of r=/s=/i=: \"r=N1x,s=,i=1\""},
        {"r=N1x,s=QUJD,i=x", "bad i= in server-first: invalid digit found in string"},
        {"r=N1x,s=QUJD,i=4294967296", "bad i= in server-first: number too large to fit in target type"},
        {"r=N1x,s=QUJD,i=4294967295", "iteration count 4294967295 in server-first exceeds 1000000"},
        {"r=Other,s=QUJD,i=1", "server combined nonce does not extend client_nonce \xE2\x80\x94 possible MITM. "
                               "client_nonce=\"N1\" combined_nonce=\"Other\""},
        {"r=N1x,s=QU JD,i=1", "decode salt: invalid base64 char:  "},
    };
    for (const auto& [msg, err] : cases) {
        scram_client::ScramClient c("u", "p", "N1");
        auto r = c.client_final(msg);
        ASSERT_FALSE(r) << msg;
        EXPECT_EQ(r.error(), err) << msg;
    }
    // Later parts replace earlier ones; short and unknown parts are ignored; an equal nonce passes.
    scram_client::ScramClient c("u", "p", "N1");
    // The later r=N1 replaces r=zz, "x" is too short to be an attribute, "e" is not one that is
    // used, and the count +2 is read as 2.
    EXPECT_TRUE(c.client_final("r=zz,x,e=1,r=N1,s=QUJD,i=+2"));
}

// The signature is 32 bytes long, the size of a SHA-256 result. A wrong length and a wrong content
// have separate errors, so both a short value and a full-length one that differs are tried.
TEST(ScramClient, ServerFinalAndPayloadChecks) {
    std::string sig(32, 'k');
    std::string good = "v=" + scram::base64_encode(sig);
    EXPECT_TRUE(scram_client::verify_server_final(good, sig));
    const std::pair<std::string, const char*> cases[] = {
        {"e=other-error", "server-final must start with v="},
        {"v", "server-final must start with v="},
        {"v=a*", "decode server signature: invalid base64 char: *"},
        {"v=" + scram::base64_encode("short"), "server signature length mismatch"},
        {"v=" + scram::base64_encode(std::string(32, 'j')),
         "server signature mismatch \xE2\x80\x94 possible MITM or wrong password on server"},
    };
    for (const auto& [msg, err] : cases) EXPECT_EQ(scram_client::verify_server_final(msg, sig).error(), err) << msg;

    EXPECT_EQ(*scram_client::extract_payload(J(R"({"ok":true,"data":{"payload":"x"}})"), "authenticate"), "x");
    // Both login steps share extract_payload, so the command name passed in is what tells their
    // errors apart. A reply without a payload is quoted in full.
    EXPECT_EQ(scram_client::extract_payload(J(R"({"ok":true,"data":{}})"), "authenticate").error(),
              R"(authenticate response missing data.payload: {"ok":true,"data":{}})");
    EXPECT_EQ(scram_client::extract_payload(J(R"({"ok":false,"error":"nope"})"), "authenticate_continue").error(),
              "authenticate_continue rejected by remote: nope");
    // "ok" must be the boolean true. The string "yes" counts as a rejection, and with no error
    // text in the reply a fixed one is used.
    EXPECT_EQ(scram_client::extract_payload(J(R"({"ok":"yes"})"), "authenticate").error(),
              "authenticate rejected by remote: unknown error");
}

// A text that passes is relayed to the client without being parsed, so the check must not accept
// anything the parser would refuse. It may be stricter: {"a": 1} is valid JSON but fails for its
// space. Nesting of 128 arrays passes and 129 does not; a number may have any of the 30 digits
// shown without a range check.
TEST(CompactJson, AcceptsOnlyWhatTheReaderAccepts) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"ok":true,"data":[1,-0.5e+3,"a\"\u00e9\/",null,false,{}]})", true},
        {"\"\xC3\xA9\xF0\x9F\x98\x80\"", true},
        {"123456789012345678901234567890", true},
        {R"({"a": 1})", false},            // whitespace: parsed and written again instead
        {"[1,]", false},
        {"01", false},
        {"1.", false},
        {"-", false},
        {"\"\xC0\xAF\"", false},           // overlong
        {"\"\xED\xA0\x80\"", false},       // surrogate
        {R"("\ud800")", false},
        {"\"a\x01\"", false},
        {R"("\x")", false},
        {"[1]x", false},
        {"", false},
        {std::string(129, '[') + std::string(129, ']'), false},
        {std::string(128, '[') + std::string(128, ']'), true},
    };
    for (const auto& [text, ok] : cases) {
        EXPECT_EQ(compact_json::is_compact_json(text), ok) << text;
        // Tested in one direction, because a refused text may still be valid JSON.
        if (ok) {
            EXPECT_TRUE(base::parse_json(text)) << text;
        }
    }
}

// ---- A scripted remote ----

struct Frames {
    // Borrowed, not owned: FakeRemote closes the descriptor after the worker has ended.
    int fd;
    // The next request body, or nothing at the end of the stream.
    std::optional<std::string> read() {
        // A frame is a 4-byte little-endian length followed by the body; the bytes 0 1 0 0
        // announce 256 bytes.
        unsigned char h[4];
        if (!exact(reinterpret_cast<char*>(h), 4)) return std::nullopt;
        // The top byte is widened to unsigned first, since shifting an int of 128 or more by 24
        // would run into the sign bit.
        uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (uint32_t(h[3]) << 24);
        std::string body(n, '\0');
        if (!exact(body.data(), n)) return std::nullopt;
        return body;
    }
    // TCP may deliver a frame in pieces, so this loops until n bytes are in. A closed connection
    // and an error both give false; n of 0 succeeds without reading.
    bool exact(char* p, size_t n) {
        while (n) {
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // Separate from write so that a script can announce a length and then send another amount, or
    // nothing.
    void write_len(uint32_t n) {
        char h[4] = {char(n & 255), char((n >> 8) & 255), char((n >> 16) & 255), char(n >> 24)};
        send_all(std::string_view(h, 4));
    }
    void write(std::string_view body) {
        write_len(static_cast<uint32_t>(body.size()));
        send_all(body);
    }
    void send_all(std::string_view d) {
        while (!d.empty()) {
            // MSG_NOSIGNAL turns a send to a client that has hung up into an error return; a
            // SIGPIPE would end the whole test process. The rest of the data is dropped silently,
            // so scripts do not learn of it.
            ssize_t r = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
            if (r <= 0) return;
            d.remove_prefix(static_cast<size_t>(r));
        }
    }
};

// A loopback server with one accepting thread and one worker thread per connection. Scripts on
// different connections run at the same time, so what they share must be atomic, and variables
// they capture must be declared before the FakeRemote, whose destructor waits for them.
class FakeRemote {
public:
    // `serve` runs for each accepted connection (its index counts from 0).
    explicit FakeRemote(std::function<void(Frames&, int)> serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so bind picks a free one, and getsockname reads it back below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started after listen, so a client can connect as soon as the constructor returns.
        thread_ = std::thread([this] {
            for (int i = 0;; ++i) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // Counted before the worker can answer, so a test that has its reply also sees the
                // connection in accepted().
                accepted_++;
                {
                    std::lock_guard lock(mu_);
                    conns_.push_back(c);
                }
                // When the script returns, the connection is shut down but not closed. The client
                // sees the end of the stream, while the descriptor number stays reserved for the
                // destructor.
                workers_.emplace_back([this, c, i] {
                    Frames f{c};
                    serve_(f, i);
                    ::shutdown(c, SHUT_RDWR);
                });
            }
        });
    }
    ~FakeRemote() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The order matters. Shutting down the listener wakes accept, and once this thread has
        // ended no new worker or connection can appear. The connections are then shut down to wake
        // workers blocked in recv, and closed after the workers are joined, so that no worker uses
        // a descriptor number that has been given out again.
        thread_.join();
        {
            // Connections the client keeps in its pool would hold their workers forever.
            std::lock_guard lock(mu_);
            for (int c : conns_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& w : workers_) w.join();
        for (int c : conns_) ::close(c);
    }
    // The collection on the remote side is "c", which differs from the local name in the tests. A
    // user and password make the client log in first.
    links::RemoteTarget target(std::optional<std::string> user = std::nullopt,
                               std::optional<std::string> password = std::nullopt) const {
        return {"127.0.0.1", "c", std::move(user), std::move(password), port_};
    }
    int accepted() const { return accepted_; }

private:
    std::function<void(Frames&, int)> serve_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::vector<int> conns_;
};

// Echoes every request back inside data.
void echo(Frames& f, int) {
    while (auto req = f.read()) f.write(R"({"ok":true,"data":)" + *req + "}");
}

// The pool outlives a single test, so it is emptied on both sides; idle connections left by one
// test would upset the counts of the next.
class RemoteClient : public ::testing::Test {
protected:
    void SetUp() override { remote_client::testing::clear_pool(); }
    void TearDown() override { remote_client::testing::clear_pool(); }
};

// The echo shows what was really sent: "local" has become "c" at the same position, and the other
// members are unchanged.
TEST_F(RemoteClient, ForwardsTheRequestWithTheRemoteCollection) {
    FakeRemote remote(echo);
    fdw::RemoteAdapter adapter(remote.target());
    auto r = adapter.execute("find", J(R"({"cmd":"find","collection":"local","db":"d","query":{"a":1}})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(base::to_json(*r), R"({"ok":true,"data":{"cmd":"find","collection":"c","db":"d","query":{"a":1}}})");
    // A failure reply of the remote is a reply, not an error.
    FakeRemote refusing([](Frames& f, int) {
        while (f.read()) f.write(R"({"ok":false,"error":"no"})");
    });
    // The call succeeds although the remote refused; the caller has to look at "ok" itself.
    auto e = remote_client::send_command(refusing.target(), J(R"({"cmd":"find"})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(base::to_json(*e), R"({"ok":false,"error":"no"})");
}

TEST_F(RemoteClient, JsonRelayPassesCompactRepliesAndRewritesOthers) {
    std::atomic<int> n{0};
    FakeRemote remote([&](Frames& f, int) {
        while (f.read()) {
            // The counter runs over all requests, whichever connection they use. The first reply
            // is compact, so 1.50 and the escaped slash must arrive byte for byte. The second has
            // spaces and a line feed and is written again in compact form. The third is not JSON
            // and must become an error, not be relayed.
            int i = n++;
            f.write(i == 0 ? R"({"ok":true,"data":[1.50,"\/"]})" : i == 1 ? "{ \"ok\" : true }\n" : "{bad");
        }
    });
    auto t = remote.target();
    EXPECT_EQ(*remote_client::send_command_json(t, J(R"({"cmd":"find"})")), R"({"ok":true,"data":[1.50,"\/"]})");
    EXPECT_EQ(*remote_client::send_command_json(t, J(R"({"cmd":"find"})")), R"({"ok":true})");
    auto bad = remote_client::send_command_json(t, J(R"({"cmd":"find"})"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("parse response: ")) << bad.error();
}

// Reuse is observed from the server side: the number of accepted connections grows only when the
// client opens a new one.
TEST_F(RemoteClient, PoolReusesFreshConnectionsAndDropsOldOnes) {
    FakeRemote remote(echo);
    auto t = remote.target();
    ASSERT_TRUE(remote_client::send_command(t, J(R"({"cmd":"find"})")));
    ASSERT_TRUE(remote_client::send_command(t, J(R"({"cmd":"find"})")));
    EXPECT_EQ(remote.accepted(), 1);
    // The hook makes idle connections look older, so no real waiting is needed. At 59 seconds the
    // connection is still used; at 60 it is dropped and the fourth command opens the second one.
    remote_client::testing::age_idle_connections(59);
    ASSERT_TRUE(remote_client::send_command(t, J(R"({"cmd":"find"})")));
    EXPECT_EQ(remote.accepted(), 1);
    remote_client::testing::age_idle_connections(60);
    ASSERT_TRUE(remote_client::send_command(t, J(R"({"cmd":"find"})")));
    EXPECT_EQ(remote.accepted(), 2);
    // The expired connection has left the pool, leaving just its replacement.
    EXPECT_EQ(remote_client::testing::idle_connections(), 1u);
}

TEST_F(RemoteClient, AtMostEightIdleConnectionsPerKey) {
    // Each connection answers once the ninth request has arrived, so all nine are open at once.
    std::atomic<int> waiting{0};
    FakeRemote remote([&](Frames& f, int) {
        auto req = f.read();
        if (!req) return;
        // Holding back the answers matters: a call that finished early would return its connection
        // to the pool for another call to use, and fewer than nine would be opened.
        waiting++;
        while (waiting.load() < 9) std::this_thread::yield();
        f.write(R"({"ok":true,"data":1})");
        while (f.read()) f.write(R"({"ok":true,"data":1})");
    });
    std::vector<std::thread> calls;
    for (int i = 0; i < 9; ++i)
        calls.emplace_back([&] { EXPECT_TRUE(remote_client::send_command(remote.target(), J(R"({"cmd":"find"})"))); });
    for (auto& c : calls) c.join();
    EXPECT_EQ(remote.accepted(), 9);
    // The ninth connection finds the pool full and is not kept.
    EXPECT_EQ(remote_client::testing::idle_connections(), 8u);
}

// When the connection breaks after the request was sent, the client cannot tell whether the remote
// carried it out. Repeating a find does no harm, but repeating an insert could store the document
// twice.
TEST_F(RemoteClient, ARequestLostOnAPooledConnectionIsRetriedOnlyWhenItReads) {
    // The first connection answers once, then reads the next request and hangs up unanswered.
    FakeRemote remote([](Frames& f, int i) {
        if (i == 0) {
            if (auto r = f.read()) f.write(R"({"ok":true,"data":"first"})");
            // Takes the second request off the stream before hanging up, so the loss happens while
            // the client waits for the reply.
            f.read();
            return;
        }
        while (auto r = f.read()) f.write(R"({"ok":true,"data":"fresh"})");
    });
    auto t = remote.target();
    ASSERT_TRUE(remote_client::send_command(t, J(R"({"cmd":"find"})")));
    auto again = remote_client::send_command(t, J(R"({"cmd":"find"})"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(base::to_json(*again), R"({"ok":true,"data":"fresh"})");
    EXPECT_EQ(remote.accepted(), 2);

    // The same script with an insert. The reply "twice" would appear if the client sent it again.
    FakeRemote writes([](Frames& f, int i) {
        if (i == 0) {
            if (auto r = f.read()) f.write(R"({"ok":true,"data":"first"})");
            f.read();
            return;
        }
        while (auto r = f.read()) f.write(R"({"ok":true,"data":"twice"})");
    });
    ASSERT_TRUE(remote_client::send_command(writes.target(), J(R"({"cmd":"insert"})")));
    auto lost = remote_client::send_command(writes.target(), J(R"({"cmd":"insert","doc":{}})"));
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().starts_with("read: ")) << lost.error();
    // Still the first connection: the error was returned without opening another.
    EXPECT_EQ(writes.accepted(), 1);
}

// The limit is 16 MiB, or 16777216 bytes, for the body without its length prefix. The first
// connection announces one byte more and sends no body, so the refusal must come from the length
// alone. The second sends exactly the limit.
TEST_F(RemoteClient, ReplyFrameLimit) {
    FakeRemote remote([](Frames& f, int i) {
        if (!f.read()) return;
        if (i == 0) {
            f.write_len(16777217);
            return;
        }
        std::string body = "\"" + std::string(16777216 - 2, 'x') + "\"";
        f.write(body);
    });
    auto big = remote_client::send_command(remote.target(), J(R"({"cmd":"find"})"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "read: message too large (>16 MiB)");
    auto exact = remote_client::send_command(remote.target(), J(R"({"cmd":"find"})"));
    ASSERT_TRUE(exact) << exact.error();
    // The two quotes belong to the body, which leaves 16777216 - 2 characters of text.
    EXPECT_EQ(exact->as_string().size(), 16777214u);
}

TEST_F(RemoteClient, LoginRefusalsAndGarbledReplies) {
    // A user without a password sends nothing.
    FakeRemote silent(echo);
    auto r = remote_client::send_command(silent.target("u"), J(R"({"cmd":"find"})"));
    EXPECT_EQ(r.error(), "link URL has user but no password \xE2\x80\x94 SCRAM needs both");

    // A server nonce that does not extend ours stops the login before a proof goes out.
    std::atomic<int> frames{0};
    FakeRemote mitm([&](Frames& f, int) {
        while (f.read()) {
            frames++;
            // The payload is well formed except that its nonce does not begin with the client's,
            // so the nonce check is what stops the login.
            f.write(R"({"ok":true,"data":{"payload":"r=evil,s=QUJD,i=4096","done":false}})");
        }
    });
    r = remote_client::send_command(mitm.target("u", "p"), J(R"({"cmd":"find"})"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("SCRAM client_final: server combined nonce does not extend client_nonce")) << r.error();
    // One frame is the opening login message. A second would mean that a proof had been sent to
    // this server.
    EXPECT_EQ(frames.load(), 1);
    // A connection whose login failed must not be pooled, where a later command would take it for
    // a logged-in one.
    EXPECT_EQ(remote_client::testing::idle_connections(), 0u);

    FakeRemote garbled([](Frames& f, int) {
        while (f.read()) f.write("{nope");
    });
    // Without a user there is no login, so the unreadable text is the reply to the command itself.
    r = remote_client::send_command(garbled.target(), J(R"({"cmd":"find"})"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("parse response: ")) << r.error();
}

// The remote promises 1000 bytes and sends one about every 20 ms. A timeout on each single read
// would start anew with every byte, and the reply would take some 20 seconds; a budget for the
// whole command ends it after 400 ms.
TEST_F(RemoteClient, ASlowDripEndsAtTheCommandBudget) {
    std::atomic<bool> stop{false};
    FakeRemote drip([&](Frames& f, int) {
        if (!f.read()) return;
        f.write_len(1000);
        while (!stop.load()) {
            f.send_all(" ");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    remote_client::testing::set_command_budget(std::chrono::milliseconds(400));
    auto started = std::chrono::steady_clock::now();
    auto r = remote_client::send_command(drip.target(), J(R"({"cmd":"find"})"));
    auto took = std::chrono::steady_clock::now() - started;
    // The budget is shared by all commands, so it is put back before the assertions, which can
    // leave the test early. Setting stop must come before them too: send_all hides a broken
    // connection, so without it the worker would loop on and the destructor would wait for it
    // forever.
    remote_client::testing::set_command_budget(std::chrono::seconds(60));
    stop = true;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "read: Connection timed out");
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(RemoteClient, ConnectFailuresAndTheOutboundRule) {
    FakeRemote closed(echo);
    auto t = closed.target();
    // The server is used just for a loopback target, whose port is then replaced.
    t.port = 1;  // nothing listens there
    auto r = remote_client::send_command(t, J(R"({"cmd":"find"})"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("connect 127.0.0.1:1: ")) << r.error();
    // Covers link-local, unspecified, multicast and broadcast addresses in IPv4, then a link-local
    // one wrapped in IPv6 and an IPv6 link-local one. The wrapped form must be judged by the IPv4
    // address inside it. Loopback stays allowed, as the other tests depend on it.
    for (const char* host : {"169.254.169.254", "0.0.0.0", "224.0.0.1", "255.255.255.255", "::ffff:169.254.1.1", "fe80::1"}) {
        links::RemoteTarget bad{host, "c", std::nullopt, std::nullopt, 4444};
        auto e = remote_client::send_command(bad, J(R"({"cmd":"find"})"));
        ASSERT_FALSE(e) << host;
        // The text has no "connect" prefix, unlike the failure above, and repeats the host as the
        // link wrote it.
        EXPECT_EQ(e.error(), std::string("link target not allowed: ") + host);
    }
}

}  // namespace
}  // namespace tavri::server
