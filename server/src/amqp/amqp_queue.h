// The AMQP broker state: exchanges with their bindings, queues with ready messages and consumers,
// per-channel prefetch and in-flight counts, the wake registry, routing by exchange kind, batched
// publishing with a group-committed mirror of persistent messages in "_amqp", the choice of
// consumers, and the bridges with MQTT through "amq.topic". One process-wide Broker; every AMQP
// connection thread calls it, and MQTT connection threads reach it through publish_from_mqtt.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/document.h"
#include "server/src/amqp/amqp_wire.h"

namespace tavri {
class Engine;
namespace server::access {
class BrokerState;
}
}
namespace tavri::tavmem {
class PubSubHub;
}

namespace tavri::amqp_queue {

// Ready messages of one queue at which its publishers are held back (TAVRI_AMQP_QUEUE_LIMIT):
// nothing is dropped; their publishes wait, unconfirmed, until consumers make room.
inline constexpr size_t kDefaultReadyLimit = 100000;
// Deliveries chosen for a consumer of another connection and not yet taken by it. A consumer
// whose connection stops writing holds at most this many (or its prefetch), and the queue goes
// on to the others.
inline constexpr size_t kConsumerBuffer = 256;
// What one connection is handed at a time (message bodies and properties): one pass takes at most
// this much for its consumers (at least one message) and a consumer's buffer holds at most this
// much, so a consumer that never reads holds this and what its socket took, and the rest of the
// queue stays for the others, as Redis bounds what a pub/sub client may hold. Its connection
// then ends when its send makes no progress for 30 s.
inline constexpr uint64_t kMaxHandedBytes = 1ull << 20;

struct AmqpReplyError {
    uint16_t reply_code = 0;
    std::string reply_text;
};

struct AmqpMessage {
    std::optional<uint64_t> persisted_seq;
    // When the message entered its queue (steady clock, ms); a message-TTL counts from here.
    int64_t enqueued_ms = 0;
    // The message's own expiration property (ms), beside any message-TTL of its queue.
    std::optional<uint64_t> ttl;
    std::string exchange;
    std::string routing_key;
    std::string properties;
    std::string body;
    bool redelivered = false;
};

struct RouteTarget {
    std::string queue;
    bool persist = false;
    uint64_t seq = 0;
};

struct RoutedPublish {
    std::string exchange;
    std::string routing_key;
    std::string properties;
    std::string body;
    std::vector<RouteTarget> targets;
    bool has_delivery_mode = false;
    uint8_t delivery_mode = 0;
    bool bridge_to_mqtt = false;
    std::optional<uint64_t> expiration;
};

// What publish_batch made of one publish: how many receivers took it, and whether its stored
// copies were written (false: nothing of it was queued and the publisher is told so).
struct PublishOutcome {
    uint64_t routed = 0;
    bool stored = true;
};

struct AmqpDelivery {
    AmqpMessage message;
    std::string consumer_tag;
    std::string queue;
    uint16_t channel = 0;
    bool no_ack = false;
};

struct DeclareOk {
    std::string name;
    uint32_t message_count = 0;
    uint32_t consumer_count = 0;
};

struct GetOk {
    AmqpMessage message;
    uint32_t message_count = 0;
};

struct RecoveryCounts {
    uint64_t queues = 0;
    uint64_t messages = 0;
};

// The queue arguments the broker honours: x-message-ttl (ms a message may wait in the queue),
// x-expires (ms a queue may stay unused before it is deleted) and x-max-length (ready messages
// kept; a publish beyond it drops the oldest). Any other argument is refused.
struct QueueArgs {
    std::optional<uint64_t> message_ttl;
    std::optional<uint64_t> expires;
    std::optional<uint64_t> max_length;
    bool operator==(const QueueArgs&) const = default;
};

// The declare's argument table as QueueArgs, or 406 PRECONDITION_FAILED naming the argument that
// is not supported or whose value is not acceptable.
std::expected<QueueArgs, AmqpReplyError> parse_queue_args(const std::vector<amqp_wire::FieldEntry>& table,
                                                          const std::string& queue);

// A message's expiration property as milliseconds, or 406 PRECONDITION_FAILED when it is not a
// non-negative decimal integer.
std::expected<std::optional<uint64_t>, AmqpReplyError> parse_expiration(const std::optional<std::string>& text);

enum class ExchangeKind : uint8_t { Direct, Fanout, Topic };

// Whether a routing key matches a topic binding key ('.'-separated words, "*" one word, "#"
// zero or more); linear in the product of the word counts.
bool topic_matches(std::string_view binding_key, std::string_view routing_key);

class Broker {
public:
    Broker();
    ~Broker();

    // passive: only checks that the exchange exists (404 when it does not).
    std::expected<void, AmqpReplyError> declare_exchange(const std::string& name, const std::string& kind, bool durable,
                                                         bool passive = false);
    std::expected<DeclareOk, AmqpReplyError> declare_queue(std::string name, bool durable, bool exclusive,
                                                           bool auto_delete, bool passive, uint64_t conn,
                                                           const QueueArgs& args = {});
    std::expected<void, AmqpReplyError> bind_queue(const std::string& queue, const std::string& exchange,
                                                   const std::string& key, uint64_t conn);
    void set_prefetch(uint64_t conn, uint16_t channel, uint16_t count);
    std::expected<void, AmqpReplyError> add_consumer(const std::string& queue, uint64_t conn, uint16_t channel,
                                                     const std::string& tag, bool no_ack);
    void cancel_consumer(uint64_t conn, const std::string& tag);
    void release_channel(uint64_t conn, uint16_t channel);
    void release_connection(uint64_t conn);
    void register_wake_fd(uint64_t conn, int fd);

    std::expected<std::optional<GetOk>, AmqpReplyError> basic_get(const std::string& queue, bool no_ack,
                                                                   uint64_t conn);
    // Removes the stored copy of a settled message. Never waits for the disk: removals are
    // written in batches by one thread, so acknowledgements share log flushes; one lost in a
    // crash brings the message back once, marked redelivered.
    void settle(std::optional<uint64_t> persisted_seq);
    void settle_many(const std::vector<uint64_t>& persisted_seqs);
    // False when one of the named queues holds the ready limit or more.
    bool has_room(const std::vector<std::string>& queues) const;
    void set_ready_limit(size_t limit);
    std::expected<RoutedPublish, AmqpReplyError> resolve_routes(const std::string& exchange,
                                                                const std::string& routing_key,
                                                                std::string properties, std::string body,
                                                                bool has_delivery_mode, uint8_t delivery_mode,
                                                                bool bridge_out);
    std::vector<PublishOutcome> publish_batch(std::vector<RoutedPublish> publishes);
    std::vector<AmqpDelivery> take_deliveries(uint64_t conn);
    void release_prefetch_slot(uint64_t conn, uint16_t channel);
    void requeue(const std::string& queue, AmqpMessage message);
    void publish_from_mqtt(const std::string& topic, const std::string& payload, uint8_t qos);

    // Start-up: reaches "_amqp" of `engine` through the access layer's broker records, sets
    // started, rebuilds from it, installs the hub.
    RecoveryCounts init_broker_state(std::shared_ptr<Engine> engine, tavmem::PubSubHub* hub);
    bool started() const { return started_; }

    // For tests.
    size_t ready_count(const std::string& queue) const;
    bool has_queue(const std::string& queue) const;

private:
    struct Binding {
        std::string routing_key;
        std::string queue;
    };
    struct Exchange {
        std::vector<Binding> bindings;
        bool durable = false;
        ExchangeKind kind = ExchangeKind::Direct;
    };
    struct Consumer {
        std::string tag;
        uint64_t connection = 0;
        uint16_t channel = 0;
        bool no_ack = false;
        // Chosen for this consumer by another connection's pass, counted in its prefetch.
        std::deque<AmqpMessage> buffered;
        uint64_t buffered_bytes = 0;
    };
    struct Queue {
        std::optional<uint64_t> owner;
        std::deque<AmqpMessage> ready;
        std::vector<Consumer> consumers;
        uint64_t next_consumer = 0;
        bool durable = false;
        bool auto_delete = false;
        bool had_consumer = false;
        QueueArgs args;
        // Last consumer, Basic.Get or declare (steady clock, ms), for x-expires.
        int64_t last_used_ms = 0;
    };
    using ChannelKey = std::pair<uint64_t, uint16_t>;

    std::shared_ptr<const server::access::BrokerState> engine() const;
    tavmem::PubSubHub* hub() const;
    // Names whose queue is removed: out of the map and out of every exchange's bindings.
    void remove_queues_locked(const std::vector<std::string>& names);
    void forget_queues(const std::vector<std::string>& names);
    void wake_connections(const std::set<uint64_t>& conns);
    void delete_message_docs(const std::vector<uint64_t>& seqs);
    void removal_loop();
    // Puts a leaving consumer's buffered deliveries back at the head of the queue (within its
    // x-max-length; the stored copies of those dropped go to `dropped`).
    void return_buffered_locked(Queue& q, Consumer& c, bool release_slots, std::vector<uint64_t>& dropped);
    // x-max-length: the oldest ready messages go until the queue is within its length; their
    // stored copies are added to `dropped`.
    static void trim_to_max_length_locked(Queue& q, std::vector<uint64_t>& dropped);
    // Group commit of message documents; false when the bulk insert failed.
    bool commit_message_docs(std::vector<base::Document> docs);
    // Drops the ready messages at the head of `q` that have outlived its message-TTL, adding the
    // stored copies to settle to `settled`.
    void drop_expired_locked(Queue& q, int64_t now, std::vector<uint64_t>& settled);
    // Removes the queues unused for longer than their x-expires; their names go to `removed`.
    void expire_idle_locked(int64_t now, std::vector<std::string>& removed);
    std::optional<AmqpReplyError> locked_by_other(const Queue& q, uint64_t conn, const std::string& name) const;
    // Under mu_: the named queue for connection `conn`, or 404 when there is none and 405 when
    // another connection holds it exclusively.
    std::expected<Queue*, AmqpReplyError> usable_queue_locked(const std::string& name, uint64_t conn);

    mutable std::mutex mu_;
    std::unordered_map<std::string, Exchange> exchanges_;
    std::unordered_map<std::string, Queue> queues_;
    std::map<ChannelKey, uint32_t> prefetch_;
    std::map<ChannelKey, uint32_t> in_flight_;

    std::mutex wake_mu_;
    std::unordered_map<uint64_t, int> wake_fds_;

    std::atomic<uint64_t> next_seq_{1};
    std::atomic<uint64_t> gen_counter_{0};
    std::atomic<bool> started_{false};

    mutable std::shared_mutex handles_mu_;
    std::shared_ptr<const server::access::BrokerState> engine_;
    tavmem::PubSubHub* hub_ = nullptr;

    // The committer: whoever finds no writer at work writes every waiting batch in one insert.
    struct Ticket {
        bool done = false;
        bool ok = false;
    };
    std::mutex commit_mu_;
    std::condition_variable commit_cv_;
    std::vector<std::pair<std::vector<base::Document>, std::shared_ptr<Ticket>>> commit_pending_;
    bool writing_ = false;

    std::atomic<size_t> ready_limit_{kDefaultReadyLimit};
    // Durable records are replaced one writer at a time, each in one write.
    std::mutex persist_mu_;
    // Stored copies waiting to be removed, and the thread that removes them.
    std::mutex removal_mu_;
    std::condition_variable removal_cv_;
    std::vector<uint64_t> removal_pending_;
    bool removal_stop_ = false;
    std::thread removal_thread_;  // started on the first removal; the destructor drains and joins it
};

// The process-wide broker.
Broker& broker();

}  // namespace tavri::amqp_queue
