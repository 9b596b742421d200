/*
 * Sends raw and written frames over a connected pair of local sockets and checks how they come
 * back as bodies or errors. Writer and reader are coroutines on one io_context run by one thread,
 * so a write that fills the socket buffer suspends until the reader has drained it. Closing the
 * writing end is what stops the reader's loop, and only then does io.run() return.
 */
#include "server/src/raft/client_protocol.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>

namespace {

using Socket = asio::local::stream_protocol::socket;

// Runs `client` (writes raw bytes, then closes) against one read_frame loop; gives what was read.
struct Exchange {
    std::vector<std::string> bodies;
    std::optional<async_protocol::FrameError> error;
};

Exchange exchange(const std::string& raw) {
    asio::io_context io;
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    Exchange ex;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::error_code ec;
            // A failed write lands in ec instead of throwing, so the close below still runs and
            // the reader still meets an end of stream.
            co_await asio::async_write(a, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
            a.close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto r = co_await async_protocol::read_frame(b);
                if (r.error) {
                    ex.error = r.error;
                    co_return;
                }
                ex.bodies.push_back(std::move(r.body));
            }
        },
        asio::detached);
    io.run();
    return ex;
}

// Length prefix, low byte first: 1000 (0x3E8) becomes E8 03 00 00. The brace list keeps zero
// bytes, which a C string would cut off.
std::string frame_head(uint32_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
}

TEST(AsyncProtocol, FramesReadBackInOrderUpToTheLimit) {
    std::string big(async_protocol::kMaxFrameBody, 'x');
    big.front() = 'a';
    big.back() = 'z';
    // All three frames arrive as one run of bytes, so only the lengths separate them; the empty
    // body must still count as a frame.
    auto ex = exchange(frame_head(2) + "{}" + frame_head(0) + frame_head(big.size()) + big);
    ASSERT_EQ(ex.bodies.size(), 3u);
    EXPECT_EQ(ex.bodies[0], "{}");
    EXPECT_EQ(ex.bodies[1], "");
    EXPECT_EQ(ex.bodies[2], big);
    ASSERT_TRUE(ex.error);
    EXPECT_TRUE(ex.error->eof());
}

TEST(AsyncProtocol, OverLongAndTornFramesFail) {
    // Only three body bytes follow, so a reader that waited for the body would report eof; a
    // different error shows that the length alone was refused.
    auto too_long = exchange(frame_head(async_protocol::kMaxFrameBody + 1) + "abc");
    EXPECT_TRUE(too_long.bodies.empty());
    ASSERT_TRUE(too_long.error);
    EXPECT_FALSE(too_long.error->eof());
    EXPECT_EQ(too_long.error->text, "message too large (>16 MiB)");

    // Closed in the middle of the length or of the body: an end of stream, nothing delivered.
    for (const std::string& raw : {std::string("\x05\x00", 2), frame_head(1000) + "partial"}) {
        // The first input holds two of the four length bytes, the second promises 1000 body bytes
        // and brings 7.
        auto torn = exchange(raw);
        EXPECT_TRUE(torn.bodies.empty());
        ASSERT_TRUE(torn.error);
        EXPECT_TRUE(torn.error->eof()) << torn.error->text;
    }
}

TEST(AsyncProtocol, WrittenFramesReadBack) {
    asio::io_context io;
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    std::vector<std::string> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (const char* body : {"{\"ok\":true}", "", "\x01\x02"}) {
                auto ec = co_await async_protocol::write_frame(a, body);
                EXPECT_FALSE(ec);
            }
            a.close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto r = co_await async_protocol::read_frame(b);
                if (r.error) co_return;
                got.push_back(r.body);
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<std::string>{"{\"ok\":true}", "", "\x01\x02"}));
}

}  // namespace
