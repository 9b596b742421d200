// Request and reply frames of cluster-mode client connections, over Asio streams.
//
// A frame is a 4-byte little-endian body length, then the body; a received body may be at most
// 16 MiB. The cluster-mode connection task reads one request frame at a time and writes one reply
// frame; the same templates serve plain TCP and TLS streams.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace async_protocol {

inline constexpr uint32_t kMaxFrameBody = 16u * 1024 * 1024;
// The body is read in steps of this size: the buffer grows with the bytes that arrive, so a
// length announced by a client that then sends nothing costs no large allocation.
inline constexpr size_t kReadStep = 64 * 1024;

// The text of an over-long frame's failure.
inline constexpr const char* kTooLarge = "message too large (>16 MiB)";

struct FrameError {
    std::error_code code;  // asio::error::eof when the peer closed, also mid-frame
    std::string text;
    bool eof() const { return code == asio::error::eof; }
};

struct FrameResult {
    std::string body;
    std::optional<FrameError> error;
};

template <typename Stream>
asio::awaitable<FrameResult> read_frame(Stream& stream) {
    FrameResult out;
    std::array<unsigned char, 4> head{};
    std::error_code ec;
    co_await asio::async_read(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        out.error = FrameError{ec, ec.message()};
        co_return out;
    }
    uint32_t len = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    if (len > kMaxFrameBody) {
        out.error = FrameError{asio::error::invalid_argument, kTooLarge};
        co_return out;
    }
    while (out.body.size() < len) {
        size_t have = out.body.size();
        size_t step = std::min<size_t>(kReadStep, len - have);
        out.body.resize(have + step);
        co_await asio::async_read(stream, asio::buffer(out.body.data() + have, step),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            out.body.clear();
            out.error = FrameError{ec, ec.message()};
            co_return out;
        }
    }
    co_return out;
}

// Writes the length and the body; an empty error code on success.
template <typename Stream>
asio::awaitable<std::error_code> write_frame(Stream& stream, std::string_view body) {
    auto n = static_cast<uint32_t>(body.size());
    std::array<unsigned char, 4> head{static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                      static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
    std::error_code ec;
    co_await asio::async_write(stream, bufs, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace async_protocol
