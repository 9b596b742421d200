// The reply side of a plain-TCP client connection of a cluster node.
//
// A request's reply is produced on whichever thread learns it: the Raft loop or the apply thread
// for a replicated write, a thread of the blocking pool for everything else. That thread sends it
// itself, straight on the socket, and the connection's task reads the next request meanwhile; it
// handles that request only once the reply before it is out. So a write wakes its connection's
// thread once (when the request arrives), and not a second time to hand it the reply. Whatever
// part of a reply the socket does not take at once (a client that does not read) is written by
// the connection's task. One reply is owed at a time; the connection task owns the channel and
// closes it before its socket goes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace tavri::server::async_server {

class ReplyChannel : public std::enable_shared_from_this<ReplyChannel> {
  public:
    // `socket` must outlive every use until close(); `ex` is the executor the connection's task
    // runs on (single-threaded or a strand), where the channel's own waits and writes run.
    ReplyChannel(asio::any_io_executor ex, asio::ip::tcp::socket& socket);

    // On the task, before the request is handed on: a reply to it is owed.
    void expect();
    // From any thread, once per expect(): the reply body, framed and sent at once as far as the
    // socket takes it without waiting; the rest is written by the task. After close() nothing is
    // sent.
    void deliver(std::string_view body);
    // On the task: returns once no reply is owed and every byte of the last one has been written,
    // with the error of a write that failed (the connection is then of no further use).
    asio::awaitable<std::error_code> settle();
    // Whether a reply is owed or still being written (a connection waiting for its reply is not
    // idle).
    bool busy();
    // On the task, after settle(), before the socket is closed.
    void close();

  private:
    void write_rest();
    void wake();

    asio::any_io_executor ex_;
    asio::ip::tcp::socket& socket_;
    asio::steady_timer wake_;
    std::mutex mutex_;
    bool owed_ = false;     // expect() without its deliver() yet
    bool writing_ = false;  // the task writes `rest_`
    bool waiting_ = false;  // the task waits in settle()
    std::error_code failed_;
    bool closed_ = false;
    std::string rest_;
};

// A frame as the client protocol writes it: the 4-byte little-endian length, then the body.
std::string reply_frame(std::string_view body);

}  // namespace tavri::server::async_server
