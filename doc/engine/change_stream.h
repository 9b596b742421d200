// Change streams of one database: every insert, update and delete published by the engine's
// write paths is stamped with a resume token, kept in a bounded replay ring and offered to each
// subscriber over a bounded channel (capacity 256) with a per-subscriber overflow queue.
// Owned by `Engine` (member `change_streams`); consumers are the native "watch" command and the
// WebSocket subscriptions. Nothing here is persistent: tokens restart at 1 with the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/document.h"

namespace tavri {

enum class ChangeOperation : uint8_t { Insert, Update, Delete };

// "insert", "update" or "delete".
const char* change_operation_name(ChangeOperation op);

struct ChangeEvent {
    uint64_t token = 0;  // set by the publisher
    ChangeOperation operation = ChangeOperation::Insert;
    std::string collection;
    uint64_t doc_id = 0;
    std::optional<base::Document> document;
    std::optional<uint64_t> tx_id;

    // {"token","operation","collection","doc_id"[,"document"][,"tx_id"]} in this order.
    base::Document to_json() const;
};

// Failure of `watch_changes`: the only one is a resume token older than the replay ring.
struct WatchError {
    enum class Kind : uint8_t { ResumeTokenTooOld };
    Kind kind = Kind::ResumeTokenTooOld;
    // "resume token too old"
    std::string message() const;
};

namespace change_stream_detail {
struct ChannelState;
}
struct ChangeOverflow;

// Receiving end of a subscriber's bounded channel. Dropping it closes the channel; the next
// publication that reaches the subscriber then removes it.
class ChangeReceiver {
public:
    ChangeReceiver() = default;
    // `overflow`: the subscriber's overflow queue, moved into the channel as the consumer drains
    // it, so events that found the channel full arrive without waiting for another write.
    ChangeReceiver(std::shared_ptr<change_stream_detail::ChannelState> state,
                   std::shared_ptr<ChangeOverflow> overflow);
    ChangeReceiver(ChangeReceiver&&) noexcept = default;
    ChangeReceiver& operator=(ChangeReceiver&&) noexcept;
    ChangeReceiver(const ChangeReceiver&) = delete;
    ChangeReceiver& operator=(const ChangeReceiver&) = delete;
    ~ChangeReceiver();

    // Next event without waiting; nothing when the channel is empty.
    std::optional<ChangeEvent> try_recv();
    // Waits up to `timeout`; nothing on time-out or when the sender is gone and the channel empty.
    std::optional<ChangeEvent> recv_for(std::chrono::milliseconds timeout);
    // True once the hub dropped this subscriber (unwatched) and the channel is drained.
    bool disconnected() const;
    size_t queued() const;

private:
    void close();
    // Moves overflow events, oldest first, into an empty channel.
    void refill();
    std::shared_ptr<change_stream_detail::ChannelState> state_;
    std::shared_ptr<ChangeOverflow> overflow_;
};

// Events that found the channel full, in token order; bounded at 4096, one entry per
// (collection, doc_id): a newer event of a document replaces its older one and moves to the back.
struct ChangeOverflow {
    std::mutex mutex;
    std::deque<ChangeEvent> events;
};

// What `Engine::watch_changes` gives the consumer.
struct ChangeSubscription {
    ChangeReceiver receiver;
    std::shared_ptr<std::atomic<uint64_t>> superseded;  // read by exchanging with 0
    std::shared_ptr<ChangeOverflow> overflow;
    uint64_t id = 0;
};

class ChangeStreamHub {
public:
    static constexpr size_t kChannelCapacity = 256;
    static constexpr size_t kOverflowCapacity = 4096;

    // Reads TAVRI_CHANGE_REPLAY_EVENTS (digits with optional '+'; invalid or 0 gives 4096).
    ChangeStreamHub();
    ~ChangeStreamHub();
    ChangeStreamHub(const ChangeStreamHub&) = delete;
    ChangeStreamHub& operator=(const ChangeStreamHub&) = delete;

    // Stamps the token, keeps a copy in the ring and offers it to every matching subscriber
    // without ever blocking. Never fails.
    void publish(ChangeEvent event);
    // Registers a subscriber, replaying ring events after `resume_after` first.
    std::expected<ChangeSubscription, WatchError> watch(std::optional<std::string> collection,
                                                        std::optional<uint64_t> resume_after);
    // Removes the subscriber; an unknown id is ignored.
    void unwatch(uint64_t subscriber_id);

    // Write paths build events only while this is non-zero.
    uint64_t active_subscribers() const { return active_.load(std::memory_order_acquire); }
    size_t replay_capacity() const { return replay_capacity_; }
    // Tokens of the events currently in the ring, oldest first (for diagnostics and tests).
    std::vector<uint64_t> ring_tokens() const;

private:
    struct Subscriber;

    mutable std::shared_mutex ring_mutex_;
    std::deque<ChangeEvent> ring_;
    std::shared_mutex subscribers_mutex_;
    std::vector<std::unique_ptr<Subscriber>> subscribers_;
    std::atomic<uint64_t> next_subscriber_id_{1};
    std::atomic<uint64_t> active_{0};
    std::atomic<uint64_t> next_token_{1};
    size_t replay_capacity_ = 4096;
};

// TAVRI_CHANGE_REPLAY_EVENTS parsed by the rule above.
size_t change_replay_capacity_from_env();

}  // namespace tavri
