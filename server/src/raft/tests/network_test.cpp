#include "server/src/raft/network.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "base/json.h"
#include "server/src/auth/scram.h"

namespace {

using asio::ip::tcp;
using base::Document;
using raft::RpcEnvelope;

Document json(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : Document();
}

std::string frame(std::string_view body, std::optional<uint32_t> announced = std::nullopt) {
    uint32_t n = announced.value_or(static_cast<uint32_t>(body.size()));
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
    out += body;
    return out;
}

// Answers every request with its own kind and payload from a thread of its own, as a node that
// always succeeds would. The threads are joined before the fixture's I/O context goes.
class EchoTarget final : public raft_network::RpcTarget {
  public:
    void receive(RpcEnvelope request, std::function<void(RpcEnvelope)> answer) override {
        ++calls;
        std::lock_guard lock(mutex_);
        answering_.emplace_back([request = std::move(request), answer = std::move(answer)]() mutable {
            answer(std::move(request));
        });
    }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(answering_);
        }
        for (auto& t : threads) t.join();
    }
    std::atomic<int> calls{0};

  private:
    std::mutex mutex_;
    std::vector<std::thread> answering_;
};

class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, raft_network::serve_rpc(acceptor_, target_, false), asio::detached);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        target_->join();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

    std::expected<RpcEnvelope, std::string> call(std::string to, RpcEnvelope req,
                                                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        return asio::co_spawn(io_, raft_network::call(std::move(to), std::move(req), deadline), asio::use_future)
            .get();
    }

    // Sends raw bytes and reads until the server closes; the bytes it answered with.
    std::string raw_exchange(const std::string& bytes) {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        std::error_code ec;
        asio::write(s, asio::buffer(bytes), ec);
        s.shutdown(tcp::socket::shutdown_send, ec);  // a body cut short ends here
        std::string got;
        char buf[4096];
        for (;;) {
            size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec) break;
            got.append(buf, n);
        }
        return got;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    tcp::acceptor acceptor_{io_};
    uint16_t port_ = 0;
    std::shared_ptr<EchoTarget> target_ = std::make_shared<EchoTarget>();
    std::vector<std::thread> threads_;
};

TEST_F(TransportTest, ARequestIsAnsweredOnItsOwnConnection) {
    auto r = call(addr(), RpcEnvelope{"append_entries", json(R"({"entries":[]})")});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->kind, "append_entries");
    EXPECT_EQ(base::to_json(r->payload), R"({"entries":[]})");
}

TEST_F(TransportTest, AKindOfAnotherCaseIsAnUnknownKind) {
    auto r = call(addr(), RpcEnvelope{"Vote", Document()});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->kind, "error");
    EXPECT_EQ(r->payload, Document("unknown rpc kind"));
    EXPECT_EQ(target_->calls, 0);
}

TEST_F(TransportTest, BadRequestsCloseTheConnectionWithoutAnAnswer) {
    const std::string cases[] = {
        frame("not json"),
        frame(R"({"kind":"vote"})"),
        frame(R"({"payload":1})"),
        frame("", 16u * 1024 * 1024 + 1),  // over the limit: nothing more is read
        frame(R"({"kind":"vote","payload":1})", 100),  // the body ends before its length
    };
    for (const auto& c : cases) EXPECT_EQ(raw_exchange(c), "") << c.substr(4);
    EXPECT_EQ(target_->calls, 0);
}

TEST_F(TransportTest, FramesOfOneConnectionAreAnsweredInOrder) {
    std::string one = frame(R"({"kind":"vote","payload":1})");
    std::string two = frame(R"({"kind":"append_entries","payload":2})");
    std::string got = raw_exchange(one + two + frame("not json") + one);
    // Answered one after the other; the unreadable frame closes the connection, unanswered.
    EXPECT_EQ(got, one + two);
    EXPECT_EQ(target_->calls, 2);
}

// With a key the server opens every connection with a frame of its 16-byte nonce.
constexpr size_t kNonceFrame = 4 + 16;

TEST_F(TransportTest, WithAClusterKeyOnlySignedFramesAreServed) {
    raft_network::set_cluster_key("k3y");
    auto r = call(addr(), RpcEnvelope{"vote", Document(1)});
    std::string unsigned_answer = raw_exchange(frame(R"({"kind":"vote","payload":1})"));
    std::string forged = raw_exchange(frame(std::string(R"({"kind":"vote","payload":1})") + std::string(32, 'x')));
    raft_network::set_cluster_key("");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->payload, Document(1));
    EXPECT_EQ(unsigned_answer.size(), kNonceFrame);  // the nonce, and no answer
    EXPECT_EQ(forged.size(), kNonceFrame);
    EXPECT_EQ(target_->calls, 1);
}

TEST_F(TransportTest, WithAClusterKeyARecordedFrameIsNotServedAgain) {
    raft_network::set_cluster_key("k3y");
    const std::string text = R"({"kind":"vote","payload":1})";
    // Signs the request for the nonce its own connection was given, as a peer does.
    auto signed_exchange = [&](std::optional<std::string> replay) -> std::pair<std::string, std::string> {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        std::string head(kNonceFrame, '\0');
        std::error_code ec;
        asio::read(s, asio::buffer(head), ec);
        std::string nonce = head.substr(4);
        std::string sent = replay ? *replay
                                  : frame(text + tavri::server::scram::hmac_sha256("k3y", "raft-request:" + nonce + "0:" + text));
        // A replay is also sent a second time on its connection, where it is the second exchange.
        asio::write(s, asio::buffer(replay ? sent : sent + sent), ec);
        std::string got;
        char buf[4096];
        for (;;) {
            size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec) break;
            got.append(buf, n);
        }
        return {sent, got};
    };
    auto [recorded, first] = signed_exchange(std::nullopt);
    auto [again, second] = signed_exchange(recorded);
    raft_network::set_cluster_key("");
    EXPECT_GT(first.size(), 4u);   // served once: the same frame again on its connection is refused
    EXPECT_EQ(second, "");         // the same bytes on a new connection: closed unanswered
    EXPECT_EQ(target_->calls, 1);
}

TEST_F(TransportTest, ConnectFailureNamesTheAddress) {
    tcp::acceptor closed(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string to = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();
    auto r = call(to, RpcEnvelope{"vote", Document()});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("connect to " + to + ": ")) << r.error();
}

// A peer that reads the request and answers with fixed bytes (or nothing).
class FixedPeer {
  public:
    explicit FixedPeer(std::string answer) : answer_(std::move(answer)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        thread_ = std::thread([this] {
            tcp::socket s(io_);
            std::error_code ec;
            acceptor_.accept(s, ec);
            if (ec) return;
            char head[4];
            asio::read(s, asio::buffer(head), ec);
            uint32_t n = uint8_t(head[0]) | uint8_t(head[1]) << 8 | uint8_t(head[2]) << 16 | uint32_t(uint8_t(head[3])) << 24;
            std::string body(n, '\0');
            asio::read(s, asio::buffer(body), ec);
            if (!answer_.empty()) asio::write(s, asio::buffer(answer_), ec);
            // Hold the connection until the caller gives up or reads its answer.
            char c;
            s.read_some(asio::buffer(&c, 1), ec);
        });
    }
    ~FixedPeer() {
        std::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    std::string addr() { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::string answer_;
    std::thread thread_;
};

TEST_F(TransportTest, AnswersThatCannotBeReadFailTheCall) {
    struct Case {
        std::string answer;
        std::string prefix;
    } cases[] = {
        {frame("", 16u * 1024 * 1024 + 1), "response too large"},
        {frame(""), "deserialize resp: "},
        {frame("[1"), "deserialize resp: "},
        {frame(R"({"kind":"vote","payload":1} x)"), "deserialize resp: "},
        {std::string("\x05\x00", 2), "read resp len: "},
        {frame(R"({"kind":"vote","payload":1})", 64), "read resp: "},
    };
    for (const auto& c : cases) {
        FixedPeer peer(c.answer);
        auto r = call(peer.addr(), RpcEnvelope{"vote", Document()}, std::chrono::milliseconds(500));
        ASSERT_FALSE(r.has_value()) << c.prefix;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    }
}

TEST_F(TransportTest, APeerThatNeverAnswersIsGivenUpAtTheDeadline) {
    FixedPeer peer("");
    auto start = std::chrono::steady_clock::now();
    auto r = call(peer.addr(), RpcEnvelope{"vote", Document()}, std::chrono::milliseconds(200));
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A peer that answers the first request of each connection with its own envelope and then closes
// the connection, as a restarted node's kept connections end.
class OneShotPeer {
  public:
    OneShotPeer() {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket s(io_);
                std::error_code ec;
                acceptor_.accept(s, ec);
                if (ec || stop_) return;
                ++connections;
                char head[4];
                asio::read(s, asio::buffer(head), ec);
                uint32_t n = uint8_t(head[0]) | uint8_t(head[1]) << 8 | uint8_t(head[2]) << 16 |
                             uint32_t(uint8_t(head[3])) << 24;
                std::string body(n, '\0');
                asio::read(s, asio::buffer(body), ec);
                if (ec) continue;
                ++requests;
                asio::write(s, asio::buffer(frame(body)), ec);
            }
        });
    }
    ~OneShotPeer() {
        // A blocked accept does not see the acceptor close: a last connection wakes it.
        stop_ = true;
        asio::io_context io;
        tcp::socket wake(io);
        std::error_code ec;
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
        acceptor_.close(ec);
    }
    std::string addr() { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    std::atomic<int> connections{0}, requests{0};

  private:
    std::atomic<bool> stop_{false};
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

TEST_F(TransportTest, APoolKeepsItsConnectionBetweenCalls) {
    auto call = [&](raft_network::PeerPool& pool, int i) {
        return asio::co_spawn(io_, pool.call(addr(), RpcEnvelope{"vote", Document(i)}, std::chrono::seconds(10)),
                              asio::use_future)
            .get();
    };
    raft_network::PeerPool pool;
    for (int i = 0; i < 3; ++i) {
        auto r = call(pool, i);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->payload, Document(i));
        EXPECT_EQ(pool.kept(addr()), 1u);  // the one connection, taken and kept again
    }
    // With a key the connection's exchanges are signed in turn.
    raft_network::set_cluster_key("k3y");
    raft_network::PeerPool keyed;
    for (int i = 0; i < 3; ++i) {
        auto r = call(keyed, i);
        EXPECT_TRUE(r.has_value()) << r.error();
    }
    size_t kept = keyed.kept(addr());
    keyed.clear();
    raft_network::set_cluster_key("");
    EXPECT_EQ(kept, 1u);
    EXPECT_EQ(target_->calls, 6);
}

TEST_F(TransportTest, AKeptConnectionThePeerClosedIsReplacedAndTheRequestSentAgain) {
    OneShotPeer peer;
    raft_network::PeerPool pool;
    for (int i = 0; i < 3; ++i) {
        auto r = asio::co_spawn(io_, pool.call(peer.addr(), RpcEnvelope{"vote", Document(i)}, std::chrono::seconds(10)),
                                asio::use_future)
                     .get();
        ASSERT_TRUE(r.has_value()) << i << ": " << r.error();
        EXPECT_EQ(r->payload, Document(i));
    }
    // Every call after the first found its kept connection closed and went again on a new one.
    EXPECT_EQ(peer.requests, 3);
    EXPECT_EQ(peer.connections, 3);
}

TEST_F(TransportTest, APoolCallThatFailsKeepsNoConnection) {
    FixedPeer silent("");
    raft_network::PeerPool pool;
    auto r = asio::co_spawn(io_, pool.call(silent.addr(), RpcEnvelope{"vote", Document()}, std::chrono::milliseconds(200)),
                            asio::use_future)
                 .get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(pool.kept(silent.addr()), 0u);
}

// A target with a thread of its own that wants its connections served there: it answers at once,
// noting whether each request reached it on that thread.
class OwnThreadTarget final : public raft_network::RpcTarget {
  public:
    OwnThreadTarget() : thread_([this] { io_.run(); }) {}
    ~OwnThreadTarget() override {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    void receive(RpcEnvelope request, std::function<void(RpcEnvelope)> answer) override {
        if (!io_.get_executor().running_in_this_thread()) ++elsewhere;
        answer(std::move(request));
    }
    asio::any_io_executor connection_executor() override { return io_.get_executor(); }
    std::atomic<int> elsewhere{0};

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

TEST_F(TransportTest, ATargetsOwnExecutorServesItsConnectionsWhateverTheFrameSize) {
    auto own = std::make_shared<OwnThreadTarget>();
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string to = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    asio::co_spawn(io_, raft_network::serve_rpc(acceptor, own, false), asio::detached);
    raft_network::PeerPool pool;
    // Small frames are read and parsed there; one past the inline limit is parsed on the
    // acceptor's runtime and comes back before it reaches the target. Both on one kept connection.
    for (size_t size : {size_t(10), size_t(raft_network::kInlineDecode) + 1000}) {
        Document payload(std::string(size, 'x'));
        auto r = asio::co_spawn(io_, pool.call(to, RpcEnvelope{"vote", payload}, std::chrono::seconds(10)),
                                asio::use_future)
                     .get();
        ASSERT_TRUE(r.has_value()) << size << ": " << r.error();
        EXPECT_EQ(r->payload, payload) << size;
    }
    EXPECT_EQ(pool.kept(to), 1u);
    EXPECT_EQ(own->elsewhere, 0);
    pool.clear();
    std::error_code ec;
    acceptor.close(ec);
}

}  // namespace
