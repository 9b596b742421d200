// Multi-producer channel feeding a background worker. close() lets the consumer drain what is
// queued, after which recv() returns nothing and the worker ends.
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
    // Queues a value; false (value dropped) when the channel is closed.
    bool send(T value) {
        {
            std::lock_guard lock(mu_);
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
        return v;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    bool closed_ = false;
};

// A channel shared between producers and its consumer.
template <typename T>
std::shared_ptr<Channel<T>> make_channel() {
    return std::make_shared<Channel<T>>();
}

}  // namespace base
