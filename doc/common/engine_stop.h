// Stop channel of an engine background thread: the thread waits on the receiver with its period
// as time-out; dropping (releasing) the sender wakes it and ends its loop. Zero capacity: a
// sender carries no queued messages, only "stop".
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace tavri {

namespace stop_detail {
struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
};
}  // namespace stop_detail

class StopSender {
public:
    StopSender() = default;
    explicit StopSender(std::shared_ptr<stop_detail::State> s) : state_(std::move(s)) {}
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~StopSender() { release(); }
    // Signals stop (also what the destructor does).
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->stopped = true;
        }
        state_->cv.notify_all();
        state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<stop_detail::State> state_;
};

class StopReceiver {
public:
    StopReceiver() = default;
    explicit StopReceiver(std::shared_ptr<stop_detail::State> s) : state_(std::move(s)) {}
    // Waits up to `period`; true when stop was signalled (the loop must end), false on time-out.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> period) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, period, [&] { return state_->stopped; });
    }
    bool stopped() const {
        std::lock_guard lock(state_->mutex);
        return state_->stopped;
    }

private:
    std::shared_ptr<stop_detail::State> state_;
};

inline std::pair<StopSender, StopReceiver> make_stop_channel() {
    auto s = std::make_shared<stop_detail::State>();
    return {StopSender(s), StopReceiver(s)};
}

// A stop slot: a small lock over an optional sender. Installing releases the old sender first.
class StopSlot {
public:
    void install(StopSender sender) {
        StopSender old;
        {
            std::lock_guard lock(mutex_);
            old = std::move(sender_);
            sender_ = std::move(sender);
        }
        old.release();
    }
    // Takes the sender out and releases it; an empty slot is skipped.
    void stop() {
        StopSender old;
        {
            std::lock_guard lock(mutex_);
            old = std::move(sender_);
        }
        old.release();
    }
    bool filled() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(sender_);
    }

private:
    mutable std::mutex mutex_;
    StopSender sender_;
};

}  // namespace tavri
