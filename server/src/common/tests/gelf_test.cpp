// GELF records over a real UDP socket on the loopback interface.
#include "server/src/common/gelf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/json.h"
#include "server/src/common/msgpack.h"
#include "doc/engine/engine.h"

namespace tavri::server {
namespace {

// Binds a UDP socket to port 0, so the kernel picks a free port and parallel runs do not collide.
// Datagrams queue in the socket, which lets a test send and then receive on the same thread.
class GelfReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        // Reads back the port the kernel chose, which `address` needs.
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    void TearDown() override { ::close(fd); }

    // The next datagram as a document (null after a second without one).
    base::Document receive() {
        pollfd p{fd, POLLIN, 0};
        // Bounds the wait, so a lost record fails the test instead of hanging it.
        if (::poll(&p, 1, 1000) != 1) return base::Document();
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return base::Document();
        auto d = base::parse_json(std::string_view(buf, static_cast<size_t>(n)));
        EXPECT_TRUE(d.has_value());
        return d ? std::move(*d) : base::Document();
    }

    int fd = -1;
    std::string address;
};

TEST_F(GelfReceiver, RecordHasTheFieldsInOrder) {
    auto g = GelfLogger::create(address);
    ASSERT_TRUE(g.has_value()) << g.error();
    (*g)->send(6, "client connected: 127.0.0.1:5000", {{"peer", "127.0.0.1:5000"}});
    base::Document rec = receive();
    ASSERT_TRUE(rec.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.as_object()) keys.push_back(k);
    // The extra field "peer" arrives as "_peer", after the fixed fields.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "host", "short_message", "timestamp", "level", "_peer"}));
    EXPECT_EQ(rec.get("version")->as_string(), "1.1");
    EXPECT_FALSE(rec.get("host")->as_string().empty());
    EXPECT_EQ(rec.get("short_message")->as_string(), "client connected: 127.0.0.1:5000");
    // 1.6e9 seconds after the epoch falls in September 2020; a timestamp of 0 or one counted from
    // process start would fail.
    EXPECT_GT(rec.get("timestamp")->as_f64().value_or(0), 1.6e9);
    EXPECT_EQ(rec.get("level")->as_i64(), 6);
    EXPECT_EQ(rec.get("_peer")->as_string(), "127.0.0.1:5000");

    // Lines without extra fields, through the helper and the engine's log sink.
    log_mirrored(g->get(), 5, "tavri-server listening on 127.0.0.1:0");
    rec = receive();
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec.get("level")->as_i64(), 5);
    // Without extra fields the key is absent altogether, not present with an empty value.
    EXPECT_EQ(rec.get("_peer"), nullptr);
    gelf_log_sink(*g)->info("[verbose] opened");
    rec = receive();
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec.get("short_message")->as_string(), "[verbose] opened");
    EXPECT_EQ(rec.get("level")->as_i64(), 6);
}

TEST_F(GelfReceiver, MessageTextIsEscaped) {
    auto g = GelfLogger::create(address);
    ASSERT_TRUE(g.has_value());
    // A quote, a backslash and a newline each need escaping in JSON; comparing after parsing shows
    // that they survive the round trip.
    const std::string text = "read error from \"x\": a\\b\nc";
    (*g)->send(3, text, {{"peer", "[::1]:9"}});
    base::Document rec = receive();
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec.get("short_message")->as_string(), text);
}

TEST(Gelf, CreationErrors) {
    // In turn: no port part, an empty port, an empty host and a port that is not a number. Only
    // the start of the error is compared, leaving the reason after it open.
    for (const char* bad : {"no-port", "127.0.0.1:", ":5000", "127.0.0.1:notaport"}) {
        auto g = GelfLogger::create(bad);
        ASSERT_FALSE(g.has_value()) << bad;
        EXPECT_TRUE(g.error().starts_with(std::string("GELF connect to ") + bad + ": ")) << g.error();
    }
}

TEST(Gelf, SendWithoutReceiverIsSilent) {
    // Nothing listens there: the send fails (or is dropped) without reaching the caller.
    auto g = GelfLogger::create("127.0.0.1:9");
    ASSERT_TRUE(g.has_value());
    // On a connected UDP socket Linux can report the refusal of one datagram on a later send, so a
    // single send might never meet the error.
    for (int i = 0; i < 3; ++i) (*g)->send(6, "nobody listens");
}

TEST_F(GelfReceiver, HostNameComesFromTheEnvironment) {
    const char* saved = std::getenv("HOSTNAME");
    // Copied because the setenv and unsetenv calls below may invalidate the pointer getenv gave.
    std::string keep = saved ? saved : "";
    ::unsetenv("HOSTNAME");
    EXPECT_EQ(sender_host_name(), "tavri-server");
    ::setenv("HOSTNAME", "", 1);
    // Set but empty is not the same as unset: the fallback name applies only to the latter.
    EXPECT_EQ(sender_host_name(), "");
    ::setenv("HOSTNAME", "box-1", 1);
    auto g = GelfLogger::create(address);
    ASSERT_TRUE(g.has_value());
    (*g)->send(5, "x");
    EXPECT_EQ(receive().get("host")->as_string(), "box-1");
    // The environment belongs to the whole process, so later tests must find it as it was.
    if (saved) ::setenv("HOSTNAME", keep.c_str(), 1); else ::unsetenv("HOSTNAME");
}

TEST_F(GelfReceiver, MsgpackAccessRecordHasTheFieldsInOrder) {
    auto m = MsgpackSender::create(address);
    ASSERT_TRUE(m.has_value()) << m.error();
    // Five fixed keys and three pairs make six keys: "level" takes over the fixed one, and the
    // second "app" replaces the first one's value.
    std::string bytes = (*m)->record(4, "GET /x", {{"app", "tavri-server"}, {"level", "shadow"}, {"app", "again"}},
                                     1700000000.25);
    auto d = protocol::decode_msgpack(bytes);
    ASSERT_TRUE(d.has_value()) << d.error();
    std::vector<std::string> keys;
    for (const auto& [k, v] : d->as_object()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "short_message", "level", "ts", "_ts", "app"}));
    EXPECT_EQ(d->get("level")->as_string(), "shadow");  // a pair replaces a fixed key in place
    EXPECT_EQ(d->get("app")->as_string(), "again");
    EXPECT_EQ(d->get("ts")->as_f64(), 1700000000.25);
    // The same time in whole milliseconds: 1700000000.25 * 1000. The fraction .25 is exact in
    // binary, so both comparisons can be for equality.
    EXPECT_EQ(d->get("_ts")->as_u64(), 1700000000250u);
    // 0x80 | 6: the header must count the keys left after duplicates are merged, or a decoder
    // would read past the end.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x86);  // fixmap of 6
    // The .invalid domain is reserved and never resolves; rfind at position 0 tests for a prefix.
    EXPECT_EQ(MsgpackSender::create("no-such-host.invalid:1").error().rfind("msgpack connect to ", 0), 0u);
}

}  // namespace
}  // namespace tavri::server
