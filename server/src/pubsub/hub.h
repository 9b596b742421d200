// The process-wide publish/subscribe switch shared by TavMem (PUBLISH, SUBSCRIBE, PSUBSCRIBE,
// keyspace notifications), MQTT and AMQP, and the store of MQTT retained messages. Every
// subscription owns a private unbounded channel; dropping the Receiver unsubscribes, and the hub
// notices on its next delivery. Owned by the Keyspace; any thread may call any operation.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel.h"

namespace re2 {
class RE2;
}

namespace tavri::tavmem {

struct HubMessage {
    std::string channel;
    std::string payload;
};

using HubChannel = base::Channel<HubMessage>;

// The subscriber's end of one subscription; closing it (or dropping it) makes sends fail.
class Receiver {
public:
    explicit Receiver(std::shared_ptr<HubChannel> ch) : ch_(std::move(ch)) {}
    Receiver(Receiver&&) noexcept = default;
    // The subscription assigned over ends as a dropped one does: its channel is closed, so
    // the hub counts no delivery to it (a subscriber erased from a vector is assigned over).
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            if (ch_) ch_->close();
            ch_ = std::move(other.ch_);
        }
        return *this;
    }
    ~Receiver() {
        if (ch_) ch_->close();
    }
    std::optional<HubMessage> try_recv() { return ch_->try_recv(); }
    template <typename Rep, typename Period>
    std::optional<HubMessage> recv_for(std::chrono::duration<Rep, Period> t) {
        return ch_->recv_for(t);
    }

private:
    std::shared_ptr<HubChannel> ch_;
};

// Called after a message has landed in a subscription's channel, so that a subscriber whose
// thread waits on a descriptor rather than on the channel learns of it at once. Runs on the
// publisher's thread under the hub's lock: it must be quick and must not call the hub.
using Notify = std::function<void()>;

// Offered each message before it is queued, on the publisher's thread under the hub's lock. The
// subscriber may write it at once (an MQTT connection writing to an idle socket) when
// `may_write`, or keep it in a queue of its own for another thread to write; otherwise the
// message goes to the subscription's channel as usual. It must never block and must not call
// the hub.
enum class Taken { No, Written, Kept };
using Offer = std::function<Taken(std::string_view channel, std::string_view payload, bool may_write)>;

struct HubSender {
    std::shared_ptr<HubChannel> channel;
    Notify notify;
    Offer offer;
};

struct PatternSubscription {
    std::string pattern;
    std::shared_ptr<const re2::RE2> regex;
    std::vector<HubSender> senders;
};

// Carries a TavMem publication on to another broker (the AMQP exchange "amq.topic").
using Bridge = std::function<void(std::string_view channel, std::string_view payload)>;

class PubSubHub {
public:
    // Delivers to the exact-channel subscribers, then to the matching patterns, then hands the
    // message to the bridge when one is installed; the count of successful hub deliveries.
    // The road of TavMem's own publications (PUBLISH and keyspace notifications).
    uint64_t publish(std::string_view channel, std::string_view payload);
    // As publish, without the bridge: for the brokers, which route into each other themselves.
    uint64_t publish_local(std::string_view channel, std::string_view payload);
    // Installs the bridge once (later calls are ignored); it runs on the publisher's thread
    // after the hub's locks are released.
    void set_bridge(Bridge bridge);
    Receiver subscribe(std::string_view channel, Notify notify = {}, Offer offer = {});
    // MQTT form: the caller compiled the expression.
    Receiver psubscribe(std::string_view pattern, std::shared_ptr<const re2::RE2> regex, Notify notify = {},
                        Offer offer = {});
    // TavMem form: a glob pattern; nothing when its expression does not compile.
    std::optional<Receiver> psubscribe(std::string_view glob, Offer offer = {});
    // Remove the entry only when no sender is left in it.
    void unsubscribe(std::string_view channel);
    void punsubscribe(std::string_view pattern);

    void set_retained(std::string_view topic, std::string_view payload);
    void clear_retained(std::string_view topic);
    std::vector<std::pair<std::string, std::string>> retained_matching(const re2::RE2& regex) const;

    // Counts for tests and metrics.
    size_t channel_entries() const;
    size_t pattern_entries() const;

private:
    std::atomic<const Bridge*> bridge_{nullptr};  // set once, kept for the life of the process
    mutable std::mutex channels_mutex_;
    std::unordered_map<std::string, std::vector<HubSender>> channels_;
    mutable std::mutex patterns_mutex_;
    std::vector<PatternSubscription> patterns_;
    mutable std::shared_mutex retained_mutex_;
    std::unordered_map<std::string, std::string> retained_;
};

// The expression (for RE2 in Latin-1, byte by byte) of a glob pattern as Redis matches it in
// KEYS, SCAN MATCH and PSUBSCRIBE: *, ?, [set], [^set], [a-z], \ escapes; anchored both ends.
std::string glob_to_regex(std::string_view pattern);
// The pattern compiled so; nullptr when it does not compile.
std::shared_ptr<const re2::RE2> compile_glob(std::string_view pattern);

}  // namespace tavri::tavmem
