// The socket of one MQTT connection as publishers see it. A QoS 0 delivery to a connection that
// has nothing waiting and no write of its own under way is sent at once from the publisher's
// thread, without blocking, while the publisher may still write directly; otherwise its packet
// is kept here, in order, for the outbox's fan-out writer (fanout_writers.h) or the connection's
// own thread to write: a QoS 0 fan-out never goes through the session store. A subscriber whose
// socket is full is kept for like a busy one: no publisher waits on it. Past kMaxKeptBytes
// deliveries go to the session's queue instead, whose bound drops the oldest QoS 0 message.
// OutboxLink is how a kept session's hub subscriptions find the connection that owns it now.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/src/mqtt/fanout_writers.h"
#include "server/src/mqtt/wakeup.h"
#include "server/src/pubsub/hub.h"

namespace tavri::mqtt {

class Outbox : public std::enable_shared_from_this<Outbox> {
public:
    static constexpr size_t kMaxKeptBytes = 4 << 20;

    Outbox(int fd, std::shared_ptr<const Wakeup> wake) : fd_(fd), wake_(std::move(wake)) {}

    // Publisher side, for `bytes` (one whole packet): Written when it went to the socket, in
    // full or in part (the rest is kept for the connection's thread, which is woken to send it
    // first); Kept when it waits here for a writer; No when the caller must queue the message
    // instead (the connection is gone, or messages already wait in the session).
    tavmem::Taken offer(std::string_view bytes, bool may_write = true) {
        {
            std::lock_guard l(mu_);
            if (!open_ || backlog_ || wake_->retired()) return tavmem::Taken::No;
            if (may_write && !busy_ && rest_.empty()) {
                ssize_t n;
                do n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                while (n < 0 && errno == EINTR);
                if (n > 0) {
                    if (static_cast<size_t>(n) < bytes.size()) {
                        rest_.assign(bytes.substr(static_cast<size_t>(n)));
                        wake_->notify_output();
                    }
                    return tavmem::Taken::Written;
                }
                // Full, or failing: kept like any other (the connection's thread meets an error itself).
            }
            if (rest_.size() + bytes.size() > kMaxKeptBytes) return tavmem::Taken::No;
            rest_.append(bytes);
        }
        if (!scheduled_.exchange(true)) schedule_fanout_write(shard_, weak_from_this());
        return tavmem::Taken::Kept;
    }

    // The fan-out writer: sends what is kept without blocking when the connection's thread is
    // not writing; what the socket does not take now is left to that thread, woken for it.
    void write_kept() {
        scheduled_.store(false);  // bytes kept from here on are scheduled again
        std::lock_guard l(mu_);
        if (!open_ || rest_.empty()) return;
        if (busy_) return wake_->notify_output();
        ssize_t n;
        do n = ::send(fd_, rest_.data(), rest_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n > 0) rest_.erase(0, static_cast<size_t>(n));
        if (!rest_.empty()) wake_->notify_output();
    }

    // Another thread's packets that must not wait behind this connection's thread (nor go
    // before what it writes next): sent only when the socket is idle with nothing kept, true
    // when they went (in full, or in part with the rest kept to go first).
    bool write_if_idle(std::string_view bytes) {
        std::lock_guard l(mu_);
        if (!open_ || busy_ || backlog_ || !rest_.empty() || wake_->retired()) return false;
        ssize_t n;
        do n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        if (static_cast<size_t>(n) < bytes.size()) {
            rest_.assign(bytes.substr(static_cast<size_t>(n)));
            wake_->notify_output();
        }
        return true;
    }
    // Publisher side, after a message was queued for the connection: no offer is taken until
    // the connection's thread has written it, so deliveries keep their order.
    void queued() {
        {
            std::lock_guard l(mu_);
            if (!open_) return;
            backlog_ = true;
        }
        wake_->notify();
    }

    // The connection's thread, before it takes queued messages or writes anything: offers are
    // kept, not written, until release(). Returns what is kept here (the part of a direct write
    // the socket did not take first), to be sent before anything else.
    std::string hold() {
        std::lock_guard l(mu_);
        busy_ = true;
        backlog_ = false;
        return std::exchange(rest_, std::string());
    }
    // The connection's thread, for a stretch in which it writes nothing to the socket (a batch's
    // store write), with nothing of its own unsent: other threads may write meanwhile, as while
    // it waits for input. Unlike release() and hold(), the backlog mark stays as it is: a
    // delivery that would go before messages already queued is still refused.
    void lend() {
        std::lock_guard l(mu_);
        busy_ = false;
    }
    // Back from lend(): returns what was kept meanwhile, to be sent before anything else.
    std::string take_back() {
        std::lock_guard l(mu_);
        busy_ = true;
        return std::exchange(rest_, std::string());
    }
    // The connection's thread, once everything taken is written and it waits for input.
    void release() {
        std::lock_guard l(mu_);
        busy_ = false;
    }
    // Before the descriptor is closed: from here on nothing is written to it.
    void close() {
        std::lock_guard l(mu_);
        open_ = false;
    }
    // Ends the connection from another thread (a client past its output limit): its socket is
    // shut, so the connection's thread, in a send or waiting for input, fails and closes it.
    void cut() {
        std::lock_guard l(mu_);
        if (open_) ::shutdown(fd_, SHUT_RDWR);
    }

private:
    std::mutex mu_;
    int fd_;
    std::shared_ptr<const Wakeup> wake_;
    bool open_ = true;
    bool busy_ = true;  // until the connection's thread first waits for input
    bool backlog_ = false;
    std::string rest_;
    std::atomic<bool> scheduled_{false};
    const size_t shard_ = next_fanout_shard();
};

// The outbox of whichever connection owns a session at the moment. A kept session's hub
// subscriptions outlive the connection that made them; they offer and announce deliveries
// through this, so a connection that took the session over is written to or woken at once.
// With no owner (the client is away) offers are refused and messages wait in the queue.
class OutboxLink {
public:
    void attach(std::weak_ptr<Outbox> outbox) {
        std::lock_guard l(mu_);
        current_ = std::move(outbox);
    }
    void detach() { attach({}); }

    tavmem::Taken offer(std::string_view bytes, bool may_write = true) {
        auto o = current();
        return o ? o->offer(bytes, may_write) : tavmem::Taken::No;
    }
    void queued() {
        if (auto o = current()) o->queued();
    }
    void cut() {
        if (auto o = current()) o->cut();
    }

private:
    std::shared_ptr<Outbox> current() {
        std::lock_guard l(mu_);
        return current_.lock();
    }
    std::mutex mu_;
    std::weak_ptr<Outbox> current_;
};

}  // namespace tavri::mqtt
