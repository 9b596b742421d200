// The socket of one MQTT connection as publishers see it. A QoS 0 delivery to a connection that
// has nothing queued and no write of its own under way is sent at once from the publisher's
// thread, without blocking, so a fan-out costs one send per subscriber and no thread wake-up;
// anything else is queued and the connection's own thread woken to write it. A subscriber
// whose socket is full is queued for like a busy one: no publisher waits on it. OutboxLink is
// how a kept session's hub subscriptions find the connection that owns the session now.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/src/mqtt/wakeup.h"

namespace tavri::mqtt {

class Outbox {
public:
    Outbox(int fd, std::shared_ptr<const Wakeup> wake) : fd_(fd), wake_(std::move(wake)) {}

    // Publisher side: true when `bytes` (one whole packet) went to the socket, in full or in
    // part (the rest is kept for the connection's thread, which is woken to send it first);
    // false when the caller must queue the message instead.
    bool offer(std::string_view bytes) {
        std::lock_guard l(mu_);
        if (!open_ || busy_ || backlog_ || !rest_.empty() || wake_->retired()) return false;
        ssize_t n;
        do n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return false;  // full, or failing: the connection's thread meets the error itself
        if (static_cast<size_t>(n) < bytes.size()) {
            rest_.assign(bytes.substr(static_cast<size_t>(n)));
            wake_->notify();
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
    // refused until release(). Returns the part of a direct write the socket did not take, to
    // be sent before anything else.
    std::string hold() {
        std::lock_guard l(mu_);
        busy_ = true;
        backlog_ = false;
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

private:
    std::mutex mu_;
    int fd_;
    std::shared_ptr<const Wakeup> wake_;
    bool open_ = true;
    bool busy_ = true;  // until the connection's thread first waits for input
    bool backlog_ = false;
    std::string rest_;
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

    bool offer(std::string_view bytes) {
        auto o = current();
        return o && o->offer(bytes);
    }
    void queued() {
        if (auto o = current()) o->queued();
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
