// Multi-producer channel feeding background workers. close() lets the consumers drain what is
// queued, after which recv() returns nothing and the workers end. A bounded channel (capacity
// above 0) makes send() wait while it is full, so a fast producer is held back instead of
// growing the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace base {

template <typename T>
class Channel {
  public:
    // 0: unbounded.
    explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

    // Queues a value, waiting for room in a bounded channel; false (value dropped) when the
    // channel is or becomes closed.
    bool send(T value) {
        {
            std::unique_lock lock(mu_);
            if (capacity_ > 0) space_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
            if (closed_) return false;
            queue_.push_back(std::move(value));
        }
        cv_.notify_one();
        return true;
    }

    // Blocks for the next value; nothing once the channel is closed and drained.
    std::optional<T> recv() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        return pop_locked();
    }

    // As recv(), waiting at most `timeout`; nothing on time-out or when closed and drained.
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
        return pop_locked();
    }

    // Never blocks.
    std::optional<T> try_recv() {
        std::lock_guard lock(mu_);
        return pop_locked();
    }

    // Refuses further sends and wakes every consumer; queued values are still delivered.
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
        space_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // True once closed and nothing is left to receive.
    bool finished() const {
        std::lock_guard lock(mu_);
        return closed_ && queue_.empty();
    }
    size_t size() const {
        std::lock_guard lock(mu_);
        return queue_.size();
    }

  private:
    std::optional<T> pop_locked() {
        if (queue_.empty()) return std::nullopt;
        std::optional<T> v(std::move(queue_.front()));
        queue_.pop_front();
        if (capacity_ > 0) space_.notify_one();
        return v;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable space_;  // senders waiting for room
    std::deque<T> queue_;
    size_t capacity_;
    bool closed_ = false;
};

// A channel shared between producers and its consumer.
template <typename T>
std::shared_ptr<Channel<T>> make_channel() {
    return std::make_shared<Channel<T>>();
}

// A channel holding at most `capacity` values (at least 1).
template <typename T>
std::shared_ptr<Channel<T>> make_bounded_channel(size_t capacity) {
    return std::make_shared<Channel<T>>(capacity == 0 ? 1 : capacity);
}

}  // namespace base
