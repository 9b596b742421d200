// The wake-up descriptor of one MQTT connection: an eventfd that the connection polls beside
// its socket, raised by whoever queues a message for it (the hub, the session store), so that
// a delivery is written as soon as it is queued instead of at the next poll time-out.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace tavri::mqtt {

class Wakeup {
public:
    Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Wakeup() {
        if (fd_ >= 0) ::close(fd_);
    }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // -1 when the descriptor could not be had; the connection then falls back to its poll time-out.
    int fd() const { return fd_; }
    // Never blocks; many notifications before one drain are one wake-up and one write (a
    // publisher fanning out to many subscribers does not write to those already raised). This
    // one says the session store has something for the connection.
    void notify() const {
        work_.store(true);
        notify_output();
    }
    // Only bytes left in the connection's outbox wait: the session store need not be asked.
    void notify_output() const {
        if (fd_ < 0 || raised_.exchange(true)) return;
        uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
    // Whether notify() was called since the last call.
    bool take_work() const { return work_.exchange(false); }
    // The session was taken over by another connection: this one writes nothing more for it
    // and is woken to find that out.
    void retire() const {
        retired_.store(true);
        notify();
    }
    bool retired() const { return retired_.load(); }
    // Lowers the descriptor; a notification from here on raises it again. The read comes first:
    // a notification that lands between the two was for a message the caller takes next anyway.
    void drain() const {
        if (fd_ < 0) return;
        uint64_t n = 0;
        (void)!::read(fd_, &n, sizeof n);
        raised_.store(false);
    }

private:
    int fd_;
    mutable std::atomic<bool> raised_{false};
    mutable std::atomic<bool> work_{false};
    mutable std::atomic<bool> retired_{false};
};

}  // namespace tavri::mqtt
