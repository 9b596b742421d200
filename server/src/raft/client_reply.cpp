#include "server/src/raft/client_reply.h"

#include <sys/socket.h>

#include <cerrno>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tavri::server::async_server {

std::string reply_frame(std::string_view body) {
    auto n = static_cast<uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    frame.push_back(static_cast<char>(n));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 24));
    frame.append(body);
    return frame;
}

ReplyChannel::ReplyChannel(asio::any_io_executor ex, asio::ip::tcp::socket& socket)
    : ex_(ex), socket_(socket), wake_(ex, asio::steady_timer::time_point::max()) {}

void ReplyChannel::expect() {
    std::lock_guard lock(mutex_);
    owed_ = true;
}

void ReplyChannel::deliver(std::string_view body) {
    std::string frame = reply_frame(body);
    bool write = false, wake_task = false;
    {
        std::lock_guard lock(mutex_);
        owed_ = false;
        if (closed_) return;
        // The socket is the task's, but the task neither writes on it nor closes it while a
        // reply is owed: the bytes go out from here, without waiting for the socket.
        size_t sent = 0;
        while (sent < frame.size()) {
            ssize_t n = ::send(socket_.native_handle(), frame.data() + sent, frame.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                failed_ = std::error_code(errno, std::system_category());
                break;
            }
        }
        if (!failed_ && sent < frame.size()) {
            rest_ = frame.substr(sent);
            writing_ = true;
            write = true;
        } else {
            wake_task = waiting_;
        }
    }
    if (write) asio::post(ex_, [self = shared_from_this()] { self->write_rest(); });
    else if (wake_task) asio::post(ex_, [self = shared_from_this()] { self->wake(); });
}

void ReplyChannel::write_rest() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            writing_ = false;
            return;
        }
    }
    // `rest_` stays untouched until this write ends: no other reply is owed before settle().
    asio::async_write(socket_, asio::buffer(rest_), [self = shared_from_this()](std::error_code ec, size_t) {
        {
            std::lock_guard lock(self->mutex_);
            self->writing_ = false;
            self->rest_.clear();
            if (ec) self->failed_ = ec;
        }
        self->wake();
    });
}

void ReplyChannel::wake() { wake_.cancel(); }

asio::awaitable<std::error_code> ReplyChannel::settle() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!owed_ && !writing_) {
                waiting_ = false;
                co_return failed_;
            }
            waiting_ = true;
        }
        // Woken on this executor by deliver() or the end of write_rest(); a stale wake-up only
        // makes the loop look again.
        std::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

bool ReplyChannel::busy() {
    std::lock_guard lock(mutex_);
    return owed_ || writing_;
}

void ReplyChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

}  // namespace tavri::server::async_server
