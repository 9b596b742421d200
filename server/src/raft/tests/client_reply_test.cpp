/*
 * Checks a ReplyChannel over a real loopback connection: a reply is announced with expect(),
 * handed over with deliver(), often from another thread, and its result collected by awaiting
 * settle() on the io_context. Nothing runs on that context until a test calls p.io.run(), which
 * separates what deliver() sends itself from what the awaiting coroutine has to finish. The peer's
 * end is read with blocking calls, and the bytes are compared with reply_frame().
 */
#include "server/src/raft/client_reply.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace {

using asio::ip::tcp;
using tavri::server::async_server::ReplyChannel;
using tavri::server::async_server::reply_frame;

// A connected loopback pair: `server` is the connection's socket, `client` the peer.
struct Pair {
    // Declared before the sockets because members are built in this order and both sockets need
    // the context.
    asio::io_context io{1};
    tcp::socket server{io}, client{io};
    Pair() {
        // Port 0 lets the system pick a free port. The blocking connect can finish before accept
        // is called, since the listening socket queues the connection, so one thread is enough.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
};

std::string read_exactly(tcp::socket& s, size_t n) {
    std::string out(n, '\0');
    asio::read(s, asio::buffer(out));
    return out;
}

TEST(ReplyChannel, AReplyFromAnotherThreadLeavesAtOnceAndSettles) {
    Pair p;
    auto channel = std::make_shared<ReplyChannel>(p.io.get_executor(), p.server);
    channel->expect();
    EXPECT_TRUE(channel->busy());
    std::thread producer([&] { channel->deliver(R"({"ok":true})"); });
    producer.join();
    // Sent whole by the producing thread: the peer reads it without the task's help.
    EXPECT_EQ(read_exactly(p.client, 15), reply_frame(R"({"ok":true})"));
    EXPECT_FALSE(channel->busy());
    std::optional<std::error_code> settled;
    // The outer optional tells whether settle() finished at all, the inner error code how it
    // ended.
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> { settled = co_await channel->settle(); }, asio::detached);
    p.io.run();
    ASSERT_TRUE(settled);
    EXPECT_FALSE(*settled);
}

TEST(ReplyChannel, SettleWaitsForTheReplyOwed) {
    Pair p;
    auto channel = std::make_shared<ReplyChannel>(p.io.get_executor(), p.server);
    channel->expect();
    std::optional<std::error_code> settled;
    bool delivered_first = false;
    // Written by the producer thread and read on the thread running io, hence atomic.
    std::atomic<bool> delivered{false};
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
            settled = co_await channel->settle();
            delivered_first = delivered.load();
        },
        asio::detached);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Set before deliver(), because settle() may resume on the other thread as soon as the
        // reply is out and would otherwise read false.
        delivered = true;
        channel->deliver("late");
    });
    p.io.run();
    producer.join();
    ASSERT_TRUE(settled);
    EXPECT_FALSE(*settled);
    EXPECT_TRUE(delivered_first);
    // Four length bytes plus the four of "late".
    EXPECT_EQ(read_exactly(p.client, 8), reply_frame("late"));
}

TEST(ReplyChannel, WhatTheSocketDoesNotTakeIsWrittenByTheTaskInOrder) {
    Pair p;
    // Buffers far smaller than the reply (but not so small that the transfer crawls).
    int small = 64 * 1024;
    ::setsockopt(p.server.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(p.client.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto channel = std::make_shared<ReplyChannel>(p.io.get_executor(), p.server);
    std::string big(4u << 20, 'x');
    // Marks every 4093rd byte with a varying letter ('a' at 0, 'l' at 4093, 'w' at 8186), so that
    // pieces lost or swapped in transit change the result.
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    channel->expect();
    channel->deliver(big);  // the peer reads nothing yet: most of it stays with the channel
    EXPECT_TRUE(channel->busy());
    std::string got;
    // The blocking read needs its own thread: the rest of the reply leaves only while p.io.run()
    // is writing, and that can go on only while the peer drains its buffer.
    std::thread reader([&] { got = read_exactly(p.client, big.size() + 4); });
    std::optional<std::error_code> settled;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> { settled = co_await channel->settle(); }, asio::detached);
    p.io.run();
    reader.join();
    ASSERT_TRUE(settled);
    EXPECT_FALSE(*settled);
    EXPECT_TRUE(got == reply_frame(big));
}

TEST(ReplyChannel, AFailedSendIsSeenAndNothingLeavesAfterClose) {
    {
        Pair p;
        auto channel = std::make_shared<ReplyChannel>(p.io.get_executor(), p.server);
        channel->close();
        channel->expect();
        channel->deliver("dropped");
        EXPECT_FALSE(channel->busy());
        // Ends the stream so that the peer's read returns; with the socket open and nothing sent
        // it would block.
        p.server.close();
        char c;
        std::error_code ec;
        p.client.read_some(asio::buffer(&c, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);  // the connection ended with no byte of the reply
    }
    {
        Pair p;
        auto channel = std::make_shared<ReplyChannel>(p.io.get_executor(), p.server);
        // A peer that reset the connection: the send fails, and settle says so.
        ::linger hard{1, 0};
        ::setsockopt(p.client.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // Linger with a zero timeout makes this close send a reset instead of an ordinary end of
        // stream.
        p.client.close();
        // Wait until the reset has reached the connection's socket.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char c;
        // EAGAIN means nothing has arrived yet; any other result ends the wait, which the deadline
        // bounds at ten seconds.
        while (::recv(p.server.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the peer's reset never arrived";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        channel->expect();
        channel->deliver("to nobody");
        std::optional<std::error_code> settled;
        asio::co_spawn(p.io, [&]() -> asio::awaitable<void> { settled = co_await channel->settle(); },
                       asio::detached);
        p.io.run();
        ASSERT_TRUE(settled);
        EXPECT_TRUE(*settled);
    }
}

}  // namespace
