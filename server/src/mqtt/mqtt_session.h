// The MQTT session store: every client session of the process (subscriptions, the pending
// queue, QoS 1/2 state of both directions, the owning connection's generation) behind one mutex,
// and the writers that keep persistent sessions and retained messages in the "_mqtt" collection
// of the default database. Connection tasks call one operation at a time; the publish path feeds
// persistent sessions through enqueue_persistent; the reaper thread pumps away sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/src/common/output_limit.h"
#include "server/src/mqtt/outbox.h"
#include "server/src/mqtt/wakeup.h"
#include "server/src/pubsub/hub.h"

namespace re2 {
class RE2;
}

namespace tavri {
class Engine;
}
namespace base {
class Document;
}
namespace tavri::server::access {
class BrokerState;
class BrokerDurability;
}  // namespace tavri::server::access

namespace tavri::mqtt_session {

// Messages a session's queue holds in memory. Past it nothing confirmed is dropped: a persistent
// session's further messages stay in "_mqtt" only and are read back as the queue empties; a
// memory-only session's QoS 1 and 2 deliveries wait in their hub channels. Only QoS 0 messages
// are ever dropped for room.
inline constexpr size_t kMaxPending = 4096;
// Deliveries awaiting the client's PUBACK, PUBREC or PUBCOMP at once; the rest wait in the
// queue, so an identifier is never handed out twice.
inline constexpr size_t kMaxInflight = 4096;
// What a kept session held in memory only (no TAVRI_MQTT_PERSIST) may queue, counted as topic
// and payload bytes plus kMessageOverhead for each message: one such session, and all of them
// together. Past either bound a QoS 1 or 2 publication that would be queued for an away session
// is refused before anything of it is forwarded (its publisher is disconnected without an
// acknowledgement, and sends it again later), QoS 0 messages for it are dropped, and messages
// from the other protocols past twice the bound are dropped with a log line.
inline constexpr uint64_t kMaxAwayBytes = 8ull << 20;
inline constexpr uint64_t kMaxAwayBytesTotal = 64ull << 20;
inline constexpr uint64_t kMessageOverhead = 64;
// A connected client that does not read what is sent to it has its connection closed once its
// session's queue is past the output limit every broker road shares (common/output_limit.h); a
// kept session then waits as an away one, within kMaxAwayBytes. Checked with every pass of the
// reaper.

struct MqttSubscription {
    tavmem::Receiver receiver;
    std::string filter;
    std::shared_ptr<const re2::RE2> matcher;
    uint8_t qos = 0;
};

// A stored message's "msg" record: its sequence number, and its record id when known (the
// record is then removed by id, without a query; a message read back after a restart's first
// page has none).
struct StoredRef {
    uint64_t seq = 0;
    std::optional<uint64_t> record;
};

struct QueuedMessage {
    std::string topic;
    std::string payload;
    uint8_t qos = 0;
    std::optional<uint64_t> seq;
    // Its "msg" record is still being written: it is not handed out (nor anything after it)
    // until the write is done, so the record's delete can never come before the record.
    bool writing = false;
    std::optional<uint64_t> record;
    // The packet identifier it goes out under, when it has one already: a QoS 1 or 2 message of
    // a persistent session gets it when queued, kept in its record ("out_id"), so that a restart
    // sends it again under the same one. `dup`: it may have been sent before a restart.
    uint16_t packet_id = 0;
    bool dup = false;
};

struct InFlightMessage {
    std::optional<uint64_t> seq;
    std::string topic;
    std::string payload;
    uint8_t qos = 0;
    std::optional<uint64_t> record;
};

struct OutgoingPublish {
    std::string topic;
    std::string payload;
    uint16_t packet_id = 0;
    bool dup = false;
    uint8_t qos = 0;
    // A QoS 0 message's sequence number when it has a "msg" record (the one in `finished`).
    std::optional<uint64_t> seq;
    std::optional<uint64_t> record;
};

struct MqttSession {
    std::vector<MqttSubscription> subscriptions;
    std::deque<QueuedMessage> pending;
    uint64_t generation = 0;
    std::map<uint16_t, InFlightMessage> inflight;
    std::set<uint16_t> released;
    std::set<uint16_t> received_qos2;
    // Identifiers given to messages of `pending` (they go out under them): never handed out again
    // while the message waits.
    std::set<uint16_t> queued_ids;
    uint16_t last_packet_id = 0;
    bool connected = false;
    bool persistent = false;
    // Raised when a message is queued for the connected client or the session is taken over.
    std::shared_ptr<const mqtt::Wakeup> wake;
    // The owning connection's outbox, for the hub subscriptions; kept across take-overs.
    std::shared_ptr<mqtt::OutboxLink> link = std::make_shared<mqtt::OutboxLink>();
    // A persistent session's messages that are only in "_mqtt" (the queue was full when they
    // came), all later than every message in memory: the highest sequence number taken into
    // memory so far, how many later ones are stored, those whose write is still under way, and
    // a count of every message stored so.
    uint64_t loaded_upto = 0;
    uint64_t spilled = 0;
    std::set<uint64_t> spill_writes;
    uint64_t spill_epoch = 0;
    // The bytes `pending` holds (as kMaxAwayBytes counts them) of a session kept in memory only.
    uint64_t held_bytes = 0;
    // What a connected session has held, against the output limit.
    server::OutputLimit output_limit;
};

// One publication as it came from a publisher (the views live for the call).
struct Publication {
    std::string_view topic;
    std::string_view payload;
    uint8_t qos = 0;
};

struct Outgoing {
    enum class Status { NoSession, Superseded, Ok } status = Status::Ok;
    std::vector<uint16_t> released;
    std::vector<OutgoingPublish> publishes;
    // Sequence numbers of QoS 0 messages that have a record. The connection deletes them
    // (unpersist_messages) before it writes the messages: at most once, also across a crash.
    std::vector<StoredRef> finished;
    // Stored QoS 2 messages that had no identifier in their record (read back from the backlog,
    // or written before identifiers were kept): the connection stores each one's (send_ids)
    // before it writes them, so that a restart sends them again under it.
    std::vector<std::pair<StoredRef, uint16_t>> new_ids;
    bool refill = false;              // stored messages wait for room: call refill
};

struct AckResult {
    enum class Status { NoSession, NotFound, Removed } status = Status::NotFound;
    std::optional<uint64_t> seq;
    std::optional<uint64_t> record;
};

struct ConnectResult {
    bool session_present = false;
    uint64_t generation = 0;
    std::shared_ptr<mqtt::OutboxLink> link;
};

struct RestoreCounts {
    uint64_t sessions = 0;
    uint64_t pending = 0;
};

// A receiver that never yields anything (persistent subscriptions take no hub deliveries).
tavmem::Receiver dead_receiver();

// Payloads are bytes: one that is UTF-8 is kept as the text "payload", any other as its
// Base64 in "payload_b64". stored_payload reads either form; nothing when neither is there.
void set_stored_payload(base::Document& d, std::string payload);
std::optional<std::string> stored_payload(const base::Document& d);

class SessionStore {
public:
    // The engine whose "_mqtt" collection holds persistent state, reached through the access
    // layer's broker records; none turns persistence off. False when the layer refused it or
    // the records' "seq" index could not be made.
    bool set_persistence(std::shared_ptr<Engine> engine);
    std::shared_ptr<const server::access::BrokerState> store() const;
    bool persistence_enabled() const { return store() != nullptr; }

    // A connection that takes over a live session wakes the old one, which then finds itself
    // superseded and leaves.
    // The session's link then leads to `outbox`.
    ConnectResult connect(const std::string& client, bool clean, bool persistent,
                          std::shared_ptr<const mqtt::Wakeup> wake = nullptr, std::weak_ptr<mqtt::Outbox> outbox = {});
    Outgoing take_outgoing(const std::string& client, uint64_t generation, bool resume);
    // Puts QoS 0 messages taken by take_outgoing back at the front of the queue, in their order
    // (their records' delete failed, so they were not sent).
    void requeue_front(const std::string& client, uint64_t generation, std::vector<QueuedMessage> messages);
    // Reads stored messages of a persistent session back into its queue, oldest first, up to
    // its room (the store's lock is not held while "_mqtt" is read); true when any came.
    bool refill(const std::string& client, uint64_t generation);
    void disconnect(const std::string& client, uint64_t generation, bool keep);
    void add_subscription(const std::string& client, tavmem::Receiver receiver, std::string filter,
                          std::shared_ptr<const re2::RE2> matcher, uint8_t qos);
    void remove_subscription(const std::string& client, const std::string& filter);
    bool record_qos2_received(const std::string& client, uint16_t id);
    void release_qos2_received(const std::string& client, uint16_t id);
    AckResult ack_inflight(const std::string& client, uint16_t id);
    AckResult inflight_to_released(const std::string& client, uint16_t id);
    bool complete_released(const std::string& client, uint16_t id);
    std::optional<uint16_t> track_inflight(const std::string& client, const std::string& topic,
                                           const std::string& payload, uint8_t qos);
    // Queues each publication, in its order, for every persistent session it reaches, with
    // their "msg" records in one durable write. False when a message could not be kept: a
    // record was to be its only copy and the write failed. The publishers must then not be told
    // their messages were taken. With `later` the records are only appended and their flush is
    // left there: the publishers are told once it has synced. `received` are the packet ids of
    // QoS 2 publications of the persistent session `publisher`: their "rx2" records go into the
    // same write, so a restart finds a message together with the record that tells its resend
    // apart, or neither (a resend would otherwise be stored a second time); false when that
    // write failed.
    bool enqueue_persistent(std::span<const Publication> publications,
                            server::access::BrokerDurability* later = nullptr, const std::string& publisher = {},
                            std::span<const uint16_t> received = {});
    bool enqueue_persistent(std::string_view topic, std::string_view payload, uint8_t qos) {
        const Publication one{topic, payload, qos};
        return enqueue_persistent(std::span<const Publication>(&one, 1));
    }
    // The away session, kept in memory only and past its bound (or all of them past theirs),
    // that a QoS 1 or 2 publication to `topic` would be queued for; nothing when it may be
    // taken. Its publisher must then be refused before the publication is forwarded.
    std::optional<std::string> full_away_session(std::string_view topic);
    // Moves hub deliveries of every away session into its pending queue.
    void pump_away_sessions();
    // Moves hub deliveries of every connected session kept in memory into its queue, and closes
    // the connections past their output limits; returns
    // the clients whose connection was closed.
    std::vector<std::string> enforce_output_limits(std::chrono::steady_clock::time_point now);
    // Runs pump_away_sessions and enforce_output_limits every 500 ms, forever.
    [[noreturn]] void reaper_loop();

    // Writers of "_mqtt"; each does nothing without persistence and drops engine failures.
    // A record that is replaced (a retained message, a subscription's QoS) is replaced in one
    // write, so a crash leaves either the old record or the new one.
    void persist_retained(const std::string& topic, const std::string& payload);
    void persist_subscription(const std::string& client, const std::string& filter, uint8_t qos);
    void unpersist_subscription(const std::string& client, const std::string& filter);
    void unpersist_message(const std::string& client, uint64_t seq);
    // Deletes the "msg" records of `seqs` in one durable write; false when the engine failed
    // (the records may still be there). True without persistence.
    bool unpersist_messages(const std::string& client, const std::vector<uint64_t>& seqs);
    // The same for messages of one session or many: those whose record id is known are removed
    // by id (one write for all of them), the others by `client` and sequence number.
    bool unpersist_messages(const std::string& client, const std::vector<StoredRef>& refs);
    // Stores the packet identifiers of these messages in their records; false when a write failed.
    bool send_ids(const std::string& client, const std::vector<std::pair<StoredRef, uint16_t>>& ids);
    // The client's PUBREC of a stored QoS 2 message: its "msg" record becomes the exchange's "rel"
    // record in one write, so a crash leaves either the message (sent again under its identifier)
    // or the PUBREL to send, never both nor neither. Without a record the "rel" one is inserted.
    // False when the write failed. True without persistence.
    bool persist_received(const std::string& client, std::optional<uint64_t> seq, uint16_t id);
    void unpersist_rel(const std::string& client, uint16_t id);
    void persist_rx2(const std::string& client, uint16_t id);
    void unpersist_rx2(const std::string& client, uint16_t id);

    // Rebuilds the sessions from "_mqtt" (before any connection is accepted): their
    // subscriptions and packet states, and each queue's oldest messages up to its bound.
    RestoreCounts restore();

    // For tests.
    size_t session_count() const;
    size_t pending_count(const std::string& client) const;
    size_t spilled_count(const std::string& client) const;

private:
    void pump(MqttSession& s);
    // Removes the front of a session's queue, keeping the byte counts.
    QueuedMessage pop_pending(MqttSession& s);
    void forget_held(MqttSession& s);
    static uint16_t next_free_id(MqttSession& s);

    mutable std::mutex mu_;
    std::unordered_map<std::string, MqttSession> sessions_;
    uint64_t generations_ = 0;  // guarded by mu_
    std::atomic<uint64_t> seq_{0};
    std::atomic<bool> any_persistent_{false};
    // Sessions kept in memory only whose client is away (guarded by mu_; the count is read
    // without it), and the bytes every memory-only queue holds.
    std::set<std::string> away_memory_;
    std::atomic<size_t> away_memory_count_{0};
    uint64_t held_total_ = 0;
    uint64_t dropped_for_room_ = 0;
    mutable std::mutex engine_mu_;
    std::shared_ptr<const server::access::BrokerState> engine_;
    // Orders the record replacements: two writers of one record never both insert it.
    std::mutex replace_mu_;
};

// The process-wide store.
SessionStore& sessions();

}  // namespace tavri::mqtt_session
