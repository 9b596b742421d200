#include "server/src/mqtt/mqtt_session.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/base64.h"
#include "base/document.h"
#include "base/utf8.h"
#include "server/src/access/broker_state.h"
#include "server/src/mqtt/mqtt.h"

namespace tavri::mqtt_session {

namespace {

base::Document kind_doc(std::string_view kind, const std::string& client) {
    base::Document d = base::Document::object();
    d.set("_kind", std::string(kind));
    d.set("client", client);
    return d;
}

using State = server::access::BrokerState;

std::vector<std::shared_ptr<const base::Document>> find_kind(const State& st, std::string_view kind) {
    base::Document f = base::Document::object();
    f.set("_kind", std::string(kind));
    return st.find(f).value_or(std::vector<std::shared_ptr<const base::Document>>{});
}

const std::string* text_field(const base::Document& d, std::string_view key) {
    const auto* v = d.get(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

// A non-negative integer: decimal digits with an optional leading '+'.
std::optional<uint64_t> unsigned_field(const base::Document& d, std::string_view key) {
    const auto* v = d.get(key);
    if (!v || !v->is_number()) return std::nullopt;
    std::string_view t = v->number_text();
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    return v->as_u64();
}

uint16_t next_id(uint16_t last) { return last == 65535 ? 1 : static_cast<uint16_t>(last + 1); }

// A queued message keeps the identifier its record has unless the session holds it already.
bool take_id(MqttSession& s, uint16_t id) {
    if (id == 0 || s.inflight.contains(id) || s.released.contains(id)) return false;
    return s.queued_ids.insert(id).second;
}

}  // namespace

namespace {
// Payloads are mostly ASCII: eight bytes are looked at a time, and only a payload with a byte
// above 0x7F is read again as UTF-8.
bool payload_is_text(std::string_view p) { return base::is_ascii(p) || base::is_valid_utf8(p); }
}  // namespace

void set_stored_payload(base::Document& d, std::string payload) {
    if (payload_is_text(payload))
        d.set("payload", std::move(payload));
    else
        d.set("payload_b64", base::base64_encode(payload));
}

std::optional<std::string> stored_payload(const base::Document& d) {
    if (const auto* t = text_field(d, "payload")) return *t;
    if (const auto* b = text_field(d, "payload_b64")) {
        auto r = base::base64_decode(*b);
        if (r) return std::move(*r);
    }
    return std::nullopt;
}

tavmem::Receiver dead_receiver() {
    auto ch = base::make_channel<tavmem::HubMessage>();
    ch->close();
    return tavmem::Receiver(std::move(ch));
}

SessionStore& sessions() {
    static SessionStore* s = new SessionStore();  // lives to the end of the process
    return *s;
}

bool SessionStore::set_persistence(std::shared_ptr<Engine> engine) {
    std::shared_ptr<const State> state;
    if (engine) {
        // The broker keeps its sessions as the server's own operator caller of the MQTT door.
        server::access::Caller broker = server::access::Caller::open(server::access::Door::Mqtt);
        broker.operator_setting = true;
        auto opened = State::open(broker, std::move(engine));
        if (!opened) return false;
        state = std::make_shared<const State>(std::move(*opened));
        // Stored messages are read back by a walk of their numbers' index, and an acknowledged
        // message's record is found by its number without a pass over all: no persistence
        // without it. A QoS 2 exchange's "rx2" and "rel" records are removed by packet id, so
        // that such a removal does not pass over every stored message either.
        if (!state->index("seq") || !state->index("pkt_id")) return false;
    }
    std::lock_guard l(engine_mu_);
    engine_ = std::move(state);
    return true;
}

std::shared_ptr<const server::access::BrokerState> SessionStore::store() const {
    std::lock_guard l(engine_mu_);
    return engine_;
}

namespace {

uint64_t held_cost(std::string_view topic, std::string_view payload) {
    return topic.size() + payload.size() + kMessageOverhead;
}

}  // namespace

QueuedMessage SessionStore::pop_pending(MqttSession& s) {
    QueuedMessage m = std::move(s.pending.front());
    s.pending.pop_front();
    if (!s.persistent) {
        const uint64_t c = std::min(s.held_bytes, held_cost(m.topic, m.payload));
        s.held_bytes -= c;
        held_total_ -= std::min(held_total_, c);
    }
    return m;
}

void SessionStore::forget_held(MqttSession& s) {
    held_total_ -= std::min(held_total_, s.held_bytes);
    s.held_bytes = 0;
}

void SessionStore::pump(MqttSession& s) {
    // A memory-only session that is away takes everything from its channels, so that its
    // queue's bytes are what it holds and its bound can be kept (see kMaxAwayBytes).
    const bool away_memory = !s.persistent && !s.connected;
    const bool memory_only = !s.persistent;
    auto push = [&](tavmem::HubMessage&& m, uint8_t qos) {
        if (!s.persistent) {
            const uint64_t c = held_cost(m.channel, m.payload);
            s.held_bytes += c;
            held_total_ += c;
        }
        s.pending.push_back(QueuedMessage{std::move(m.channel), std::move(m.payload), qos, std::nullopt});
    };
    auto over = [&](uint64_t factor) {
        return s.held_bytes >= factor * kMaxAwayBytes || held_total_ >= factor * kMaxAwayBytesTotal;
    };
    for (auto& sub : s.subscriptions) {
        if (sub.qos > 0) {
            if (away_memory) {
                // MQTT publishers are refused before this bound is passed (full_away_session);
                // only what the other protocols send on gets this far, and past twice the bound
                // it is dropped rather than held without end.
                while (auto m = sub.receiver.try_recv()) {
                    if (over(2)) {
                        if (dropped_for_room_++ % 1000 == 0)
                            std::fprintf(stderr,
                                         "[mqtt] a session kept in memory is past twice its bound while away: "
                                         "messages for it are dropped (%llu so far; TAVRI_MQTT_PERSIST=1 keeps them "
                                         "on disk)\n",
                                         static_cast<unsigned long long>(dropped_for_room_));
                        continue;
                    }
                    push(std::move(*m), sub.qos);
                }
                continue;
            }
            // Never dropped. A memory-only session's queue takes everything, so its bytes count
            // against its output limit; a stored session's rest waits in the channel, in order.
            while (memory_only || s.pending.size() < kMaxPending) {
                auto m = sub.receiver.try_recv();
                if (!m) break;
                push(std::move(*m), sub.qos);
            }
            continue;
        }
        // At most once: a full queue makes room by its oldest message when that one is QoS 0,
        // and drops the new one otherwise.
        while (auto m = sub.receiver.try_recv()) {
            if (s.pending.size() >= kMaxPending || (away_memory && over(1))) {
                if (s.pending.empty() || s.pending.front().qos != 0) continue;
                (void)pop_pending(s);
            }
            push(std::move(*m), 0);
        }
    }
}

std::optional<std::string> SessionStore::full_away_session(std::string_view topic) {
    if (away_memory_count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::lock_guard l(mu_);
    for (const auto& name : away_memory_) {
        auto it = sessions_.find(name);
        if (it == sessions_.end()) continue;
        MqttSession& s = it->second;
        pump(s);  // what reached its channels counts
        if (s.held_bytes < kMaxAwayBytes && held_total_ < kMaxAwayBytesTotal) continue;
        for (const auto& sub : s.subscriptions)
            if (sub.qos > 0 && sub.matcher && RE2::FullMatch(re2::StringPiece(topic.data(), topic.size()), *sub.matcher))
                return name;
    }
    return std::nullopt;
}

uint16_t SessionStore::next_free_id(MqttSession& s) {
    uint16_t candidate = s.last_packet_id;
    for (int i = 0; i < 65536; ++i) {
        candidate = next_id(candidate);
        if (!s.inflight.contains(candidate) && !s.released.contains(candidate) && !s.queued_ids.contains(candidate))
            break;
    }
    s.last_packet_id = candidate;
    return candidate;
}

ConnectResult SessionStore::connect(const std::string& client, bool clean, bool persistent,
                                    std::shared_ptr<const mqtt::Wakeup> wake, std::weak_ptr<mqtt::Outbox> outbox) {
    if (clean) {
        if (auto e = store()) e->remove([&] {
                base::Document f = base::Document::object();
                f.set("client", client);
                return f;
            }());
    }
    std::lock_guard l(mu_);
    if (auto old = sessions_.find(client); old != sessions_.end() && old->second.wake) old->second.wake->retire();
    if (away_memory_.erase(client)) away_memory_count_.store(away_memory_.size());
    if (clean)
        if (auto old = sessions_.find(client); old != sessions_.end()) {
            forget_held(old->second);
            sessions_.erase(old);
        }
    auto [it, created] = sessions_.try_emplace(client);
    MqttSession& s = it->second;
    s.connected = true;
    s.wake = std::move(wake);
    s.persistent = persistent;
    // Drawn from one store-wide counter: a clean connect recreates the session, and a per-session
    // count would hand the new connection the generation the old one still holds.
    s.generation = ++generations_;
    if (persistent) any_persistent_ = true;
    // Deliveries of the subscriptions the session keeps now reach this connection at once.
    s.link->attach(std::move(outbox));
    return ConnectResult{!created && !clean, s.generation, s.link};
}

Outgoing SessionStore::take_outgoing(const std::string& client, uint64_t generation, bool resume) {
    Outgoing out;
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    if (it == sessions_.end()) {
        out.status = Outgoing::Status::NoSession;
        return out;
    }
    MqttSession& s = it->second;
    if (s.generation != generation) {
        out.status = Outgoing::Status::Superseded;
        return out;
    }
    if (resume) {
        for (const auto& [id, m] : s.inflight)
            out.publishes.push_back(OutgoingPublish{m.topic, m.payload, id, true, std::max<uint8_t>(m.qos, 1)});
        out.released.assign(s.released.begin(), s.released.end());
    }
    pump(s);
    while (!s.pending.empty()) {
        // The rest waits for the record being written; its writer wakes the connection.
        if (s.pending.front().writing) break;
        uint8_t qos = std::min<uint8_t>(s.pending.front().qos, 2);
        // A full window leaves the rest queued until acknowledgements make room.
        if (qos > 0 && s.inflight.size() + s.released.size() >= kMaxInflight) break;
        QueuedMessage m = pop_pending(s);
        if (qos == 0) {
            if (m.seq) out.finished.push_back(StoredRef{*m.seq, m.record});
            out.publishes.push_back(
                OutgoingPublish{std::move(m.topic), std::move(m.payload), 0, false, 0, m.seq, m.record});
            continue;
        }
        uint16_t id = m.packet_id;
        if (id) s.queued_ids.erase(id);
        if (!id || s.inflight.contains(id) || s.released.contains(id)) {
            id = next_free_id(s);
            // A stored QoS 2 message goes out only under an identifier its record keeps.
            if (qos == 2 && s.persistent && m.seq) out.new_ids.emplace_back(StoredRef{*m.seq, m.record}, id);
        }
        s.inflight[id] = InFlightMessage{m.seq, m.topic, m.payload, qos, m.record};
        out.publishes.push_back(OutgoingPublish{std::move(m.topic), std::move(m.payload), id, m.dup, qos});
    }
    // Stored messages come back in batches, once half the queue is free.
    out.refill = s.spilled > 0 && s.pending.size() <= kMaxPending / 2;
    return out;
}

void SessionStore::requeue_front(const std::string& client, uint64_t generation, std::vector<QueuedMessage> messages) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    if (it == sessions_.end() || it->second.generation != generation) return;  // their records stay
    auto& pending = it->second.pending;
    pending.insert(pending.begin(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
}

bool SessionStore::refill(const std::string& client, uint64_t generation) {
    auto engine = store();
    if (!engine) return false;
    uint64_t after = 0;
    size_t room = 0;
    std::optional<uint64_t> below;  // the first message whose write is under way
    uint64_t epoch = 0;
    {
        std::lock_guard l(mu_);
        auto it = sessions_.find(client);
        if (it == sessions_.end() || it->second.generation != generation || it->second.spilled == 0) return false;
        const MqttSession& s = it->second;
        after = s.loaded_upto;
        epoch = s.spill_epoch;
        room = kMaxPending - std::min(kMaxPending, s.pending.size());
        if (!s.spill_writes.empty()) below = *s.spill_writes.begin();
    }
    if (room == 0) return false;
    // The stored messages are read by windows of sequence numbers, not by everything above the
    // last one taken: a read costs the records its window holds, so draining a long backlog does
    // not read the rest of it again at every refill. A session's messages are numbered closely
    // while it is the one being written to; a window that finds too few is widened up to the
    // highest number there can be (the first write under way, or the next number to be given).
    // No message to read is numbered `next` or above.
    const uint64_t next = below ? *below : seq_.load();
    const uint64_t top = next > 0 ? next - 1 : 0;
    uint64_t window = std::max<uint64_t>(room, 256);
    // This session's records of the window, in the index's order (that of the numbers), each
    // with its record id, so that its removal later is by id.
    struct Read {
        uint64_t seq;
        uint64_t record;
        std::string topic;
        std::string payload;
        uint8_t qos;
        bool usable;  // a message this store wrote (else its number is passed over)
        uint16_t out_id = 0;
    };
    std::vector<Read> ordered;
    size_t found_here = 0;  // records of this session the last read found (those past `room` too)
    bool whole = after >= top;  // the last read reached `top`: every stored message there was could come
    while (!whole) {
        const uint64_t hi = top - after > window ? after + window : top;
        whole = hi == top;
        // One walk of the "seq" index over the window, not a query: no filter to match and no
        // candidate set, and the records do not enter the document cache.
        auto found = engine->find_range("seq", after + 1, hi, UINT64_MAX);
        if (!found) return false;
        ordered.clear();
        found_here = 0;
        for (auto& [record, d] : *found) {
            const auto* kind = text_field(d, "_kind");
            const auto* owner = text_field(d, "client");
            if (!kind || *kind != "msg" || !owner || *owner != client) continue;
            ++found_here;
            if (ordered.size() >= room) continue;  // read again by the next refill
            auto seq = unsigned_field(d, "seq");
            if (!seq) continue;
            auto* topic = d.get("topic");
            std::optional<std::string> payload;
            if (auto* text = d.get("payload"); text && text->is_string())
                payload = std::move(text->as_string());
            else
                payload = stored_payload(d);
            if (!topic || !topic->is_string() || !payload) {
                // Not a message this store wrote: left where it is, its number passed over.
                ordered.push_back(Read{*seq, record, {}, {}, 0, false});
                continue;
            }
            auto qos = unsigned_field(d, "qos");
            auto out_id = unsigned_field(d, "out_id");
            ordered.push_back(Read{*seq, record, std::move(topic->as_string()), std::move(*payload),
                                   qos ? static_cast<uint8_t>(*qos % 256) : uint8_t{1}, true,
                                   static_cast<uint16_t>(out_id.value_or(0) % 65536)});
        }
        if (found_here >= room) break;
        window *= 4;
    }

    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    if (it == sessions_.end() || it->second.generation != generation) return false;
    MqttSession& s = it->second;
    bool any = false;
    for (auto& r : ordered) {
        if (r.seq <= s.loaded_upto || (below && r.seq >= *below)) continue;  // another refill took it
        s.loaded_upto = r.seq;
        if (!r.usable) continue;
        if (s.spilled) --s.spilled;
        // A backlog message was never sent (every one sent before a restart is among the first
        // page restore read): an identifier its record has that is now another's is given up.
        uint16_t out_id = r.qos > 0 && take_id(s, r.out_id) ? r.out_id : 0;
        s.pending.push_back(
            QueuedMessage{std::move(r.topic), std::move(r.payload), r.qos, r.seq, false, r.record, out_id});
        any = true;
    }
    // Every stored message was there to be read (none was stored or under way since): a count
    // that still disagrees (a record removed by hand) is not waited for.
    if (whole && found_here < room && !below && s.spill_writes.empty() && s.spill_epoch == epoch) s.spilled = 0;
    return any;
}

void SessionStore::disconnect(const std::string& client, uint64_t generation, bool keep) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    if (it == sessions_.end() || it->second.generation != generation) return;
    it->second.wake.reset();
    it->second.link->detach();
    if (keep) {
        it->second.connected = false;
        if (!it->second.persistent) {
            away_memory_.insert(client);
            away_memory_count_.store(away_memory_.size());
        }
        pump(it->second);
    } else {
        forget_held(it->second);
        sessions_.erase(it);
    }
}

void SessionStore::add_subscription(const std::string& client, tavmem::Receiver receiver, std::string filter,
                                    std::shared_ptr<const re2::RE2> matcher, uint8_t qos) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    if (it == sessions_.end()) return;  // the receiver is dropped here
    auto& subs = it->second.subscriptions;
    std::erase_if(subs, [&](const MqttSubscription& s) { return s.filter == filter; });
    subs.push_back(MqttSubscription{std::move(receiver), std::move(filter), std::move(matcher), qos});
}

void SessionStore::remove_subscription(const std::string& client, const std::string& filter) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    if (it == sessions_.end()) return;
    std::erase_if(it->second.subscriptions, [&](const MqttSubscription& s) { return s.filter == filter; });
}

bool SessionStore::record_qos2_received(const std::string& client, uint16_t id) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    if (it == sessions_.end()) return false;
    return !it->second.received_qos2.insert(id).second;
}

void SessionStore::release_qos2_received(const std::string& client, uint16_t id) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    if (it != sessions_.end()) it->second.received_qos2.erase(id);
}

AckResult SessionStore::ack_inflight(const std::string& client, uint16_t id) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    if (it == sessions_.end()) return AckResult{AckResult::Status::NoSession, std::nullopt};
    auto f = it->second.inflight.find(id);
    if (f == it->second.inflight.end()) return AckResult{AckResult::Status::NotFound, std::nullopt};
    AckResult r{AckResult::Status::Removed, f->second.seq, f->second.record};
    it->second.inflight.erase(f);
    return r;
}

AckResult SessionStore::inflight_to_released(const std::string& client, uint16_t id) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    if (it == sessions_.end()) return AckResult{AckResult::Status::NoSession, std::nullopt};
    auto f = it->second.inflight.find(id);
    if (f == it->second.inflight.end()) return AckResult{AckResult::Status::NotFound, std::nullopt};
    AckResult r{AckResult::Status::Removed, f->second.seq, f->second.record};
    it->second.inflight.erase(f);
    it->second.released.insert(id);
    return r;
}

bool SessionStore::complete_released(const std::string& client, uint16_t id) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    if (it == sessions_.end()) return false;
    return it->second.released.erase(id) > 0;
}

std::optional<uint16_t> SessionStore::track_inflight(const std::string& client, const std::string& topic,
                                                     const std::string& payload, uint8_t qos) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    if (it == sessions_.end()) return std::nullopt;
    // Identifiers still in flight or awaiting PUBCOMP are skipped, as for queued deliveries, so
    // a retained copy never displaces an unacknowledged message.
    uint16_t id = next_free_id(it->second);
    it->second.inflight[id] = InFlightMessage{std::nullopt, topic, payload, qos};
    return id;
}

bool SessionStore::enqueue_persistent(std::span<const Publication> publications,
                                      server::access::BrokerDurability* later, const std::string& publisher,
                                      std::span<const uint16_t> received) {
    if (!any_persistent_ || (publications.empty() && received.empty())) return true;
    auto engine = store();
    if (!engine) return true;
    struct Note {
        const std::string* client;  // a key of sessions_, looked up again before use
        uint64_t seq;
        uint8_t qos;
        size_t publication;
        bool spilled;  // the record is the message's only copy
        uint16_t out_id;
    };
    std::vector<Note> writes;
    std::vector<std::string> clients;
    {
        std::lock_guard l(mu_);
        clients.reserve(sessions_.size());
        for (auto& [client, s] : sessions_) {
            if (!s.persistent) continue;
            const std::string* name = nullptr;
            for (size_t i = 0; i < publications.size(); ++i) {
                const Publication& p = publications[i];
                int best = -1;
                for (const auto& sub : s.subscriptions)
                    if (sub.matcher && RE2::PartialMatch(re2::StringPiece(p.topic.data(), p.topic.size()), *sub.matcher))
                        best = std::max<int>(best, sub.qos);
                if (best < 0) continue;
                if (!name) name = &clients.emplace_back(client);
                uint64_t seq = seq_.fetch_add(1);
                uint8_t q = std::min<uint8_t>(p.qos, static_cast<uint8_t>(best));
                // Once a message is stored only, every later one is too, until the queue has read
                // them back: the order stays that of the sequence numbers.
                bool spill = s.spilled > 0 || s.pending.size() >= kMaxPending;
                uint16_t out_id = 0;
                if (spill) {
                    ++s.spilled;
                    ++s.spill_epoch;
                    s.spill_writes.insert(seq);
                } else {
                    // Handed out once its record is written (below): a delivery's delete of a
                    // record not yet there would leave the record to bring the message back after
                    // a restart.
                    // Its identifier is written with it: no write of its own before it is sent.
                    if (q > 0) {
                        out_id = next_free_id(s);
                        s.queued_ids.insert(out_id);
                    }
                    s.pending.push_back(
                        QueuedMessage{std::string(p.topic), std::string(p.payload), q, seq, true, std::nullopt, out_id});
                    s.loaded_upto = seq;
                }
                writes.push_back(Note{name, seq, q, i, spill, out_id});
            }
        }
    }
    if (writes.empty() && received.empty()) return true;
    // One durable write for every session and publication of the batch, and the publisher's
    // QoS 2 receipts.
    std::vector<base::Document> docs;
    docs.reserve(writes.size() + received.size());
    for (const auto& w : writes) {
        const Publication& p = publications[w.publication];
        base::Document d = kind_doc("msg", *w.client);
        d.set("seq", w.seq);
        d.set("topic", std::string(p.topic));
        set_stored_payload(d, std::string(p.payload));
        d.set("qos", static_cast<uint64_t>(w.qos));
        if (w.out_id) d.set("out_id", static_cast<uint64_t>(w.out_id));
        docs.push_back(std::move(d));
    }
    for (uint16_t id : received) {
        base::Document d = kind_doc("rx2", publisher);
        d.set("pkt_id", static_cast<uint64_t>(id));
        docs.push_back(std::move(d));
    }
    std::vector<uint64_t> ids;
    bool ok = engine->insert_many(std::move(docs), later, &ids);
    if (ids.size() != writes.size() + received.size()) ids.clear();
    ids.resize(std::min(ids.size(), writes.size()));
    bool kept = ok || received.empty();
    std::lock_guard l(mu_);
    MqttSession* s = nullptr;
    const std::string* current = nullptr;
    for (size_t i = 0; i < writes.size(); ++i) {
        const Note& w = writes[i];
        if (w.client != current) {
            // A connected client may be waiting for exactly these messages or records.
            if (s && s->connected && s->wake) s->wake->notify();
            current = w.client;
            auto it = sessions_.find(*w.client);
            s = it == sessions_.end() ? nullptr : &it->second;  // none: the session was cleaned
        }
        if (!s) continue;
        if (w.spilled) {
            if (!s->spill_writes.erase(w.seq)) continue;  // the session was cleaned
            if (!ok) {
                kept = false;
                if (s->spilled) --s->spilled;
            }
        } else {
            // A failed write leaves the message served from memory, as if persistence were off.
            auto m = std::find_if(s->pending.rbegin(), s->pending.rend(),
                                  [&](const QueuedMessage& q) { return q.seq == w.seq; });
            if (m == s->pending.rend()) continue;  // the session was cleaned and made anew
            m->writing = false;
            if (ok && !ids.empty()) m->record = ids[i];
        }
    }
    if (s && s->connected && s->wake) s->wake->notify();
    return kept;
}

void SessionStore::pump_away_sessions() {
    std::lock_guard l(mu_);
    for (auto& [client, s] : sessions_)
        if (!s.connected) pump(s);
}

std::vector<std::string> SessionStore::enforce_output_limits(std::chrono::steady_clock::time_point now) {
    std::vector<std::string> cut;
    std::lock_guard l(mu_);
    for (auto& [client, s] : sessions_) {
        if (!s.connected || s.persistent) continue;
        pump(s);
        if (s.output_limit.within(s.held_bytes, now)) continue;
        std::fprintf(stderr,
                     "[mqtt] the client \"%s\" is disconnected: it does not read what is sent to it (%llu bytes "
                     "queued; the limits are %llu MiB, or %llu MiB for %lld s)\n",
                     client.c_str(), static_cast<unsigned long long>(s.held_bytes),
                     static_cast<unsigned long long>(server::OutputLimit::kHardBytes >> 20),
                     static_cast<unsigned long long>(server::OutputLimit::kSoftBytes >> 20),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(server::OutputLimit::kSoftFor).count()));
        s.output_limit = server::OutputLimit();
        s.link->cut();
        cut.push_back(client);
    }
    return cut;
}

void SessionStore::reaper_loop() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pump_away_sessions();
        (void)enforce_output_limits(std::chrono::steady_clock::now());
    }
}

void SessionStore::persist_retained(const std::string& topic, const std::string& payload) {
    auto e = store();
    if (!e) return;
    base::Document f = base::Document::object();
    f.set("_kind", "retain");
    f.set("topic", topic);
    std::lock_guard l(replace_mu_);
    if (payload.empty()) {
        (void)e->remove(f);
        return;
    }
    base::Document fields = base::Document::object();
    set_stored_payload(fields, payload);
    std::string_view other = fields.get("payload") ? "payload_b64" : "payload";
    (void)e->replace(f, std::move(fields), {other});
}

void SessionStore::persist_subscription(const std::string& client, const std::string& filter, uint8_t qos) {
    auto e = store();
    if (!e) return;
    base::Document d = kind_doc("sub", client);
    d.set("filter", filter);
    base::Document fields = base::Document::object();
    fields.set("qos", static_cast<uint64_t>(qos));
    {
        std::lock_guard l(replace_mu_);
        (void)e->replace(d, std::move(fields));
    }
    any_persistent_ = true;
}

void SessionStore::unpersist_subscription(const std::string& client, const std::string& filter) {
    auto e = store();
    if (!e) return;
    base::Document d = kind_doc("sub", client);
    d.set("filter", filter);
    (void)e->remove(d);
}

void SessionStore::unpersist_message(const std::string& client, uint64_t seq) {
    auto e = store();
    if (!e) return;
    base::Document d = kind_doc("msg", client);
    d.set("seq", seq);
    (void)e->remove(d);
}

bool SessionStore::unpersist_messages(const std::string& client, const std::vector<uint64_t>& seqs) {
    auto e = store();
    if (!e || seqs.empty()) return true;
    base::Document in = base::Document::array();
    for (uint64_t seq : seqs) in.push_back(base::Document(seq));
    base::Document range = base::Document::object();
    range.set("$in", std::move(in));
    base::Document d = kind_doc("msg", client);
    d.set("seq", std::move(range));
    return e->remove(d);
}

bool SessionStore::unpersist_messages(const std::string& client, const std::vector<StoredRef>& refs) {
    auto e = store();
    if (!e || refs.empty()) return true;
    std::vector<uint64_t> ids, seqs;
    for (const auto& r : refs) {
        if (r.record)
            ids.push_back(*r.record);
        else
            seqs.push_back(r.seq);
    }
    bool ok = e->remove_ids(ids);
    if (!seqs.empty() && !unpersist_messages(client, seqs)) ok = false;
    return ok;
}

namespace {
bool write_id(const std::shared_ptr<const State>& e, std::string_view kind, const std::string& client, uint16_t id,
              bool add) {
    if (!e) return true;
    base::Document d = kind_doc(kind, client);
    d.set("pkt_id", static_cast<uint64_t>(id));
    return add ? e->insert(std::move(d)) : e->remove(d);
}
}  // namespace

bool SessionStore::send_ids(const std::string& client, const std::vector<std::pair<StoredRef, uint16_t>>& ids) {
    auto e = store();
    if (!e) return true;
    bool ok = true;
    for (const auto& [ref, id] : ids) {
        base::Document f = kind_doc("msg", client);
        f.set("seq", ref.seq);
        base::Document fields = base::Document::object();
        fields.set("out_id", static_cast<uint64_t>(id));
        if (!e->set_fields(f, std::move(fields))) ok = false;
    }
    return ok;
}

bool SessionStore::persist_received(const std::string& client, std::optional<uint64_t> seq, uint16_t id) {
    auto e = store();
    if (!e) return true;
    if (!seq) return write_id(e, "rel", client, id, true);
    base::Document f = kind_doc("msg", client);
    f.set("seq", *seq);
    base::Document fields = base::Document::object();
    fields.set("_kind", "rel");
    fields.set("pkt_id", static_cast<uint64_t>(id));
    return e->replace(f, std::move(fields), {"seq", "topic", "payload", "payload_b64", "qos", "out_id"});
}

void SessionStore::unpersist_rel(const std::string& client, uint16_t id) { write_id(store(), "rel", client, id, false); }
void SessionStore::persist_rx2(const std::string& client, uint16_t id) { write_id(store(), "rx2", client, id, true); }
void SessionStore::unpersist_rx2(const std::string& client, uint16_t id) { write_id(store(), "rx2", client, id, false); }

RestoreCounts SessionStore::restore() {
    auto state = store();
    if (!state) return {};
    auto subs = find_kind(*state, "sub");
    std::lock_guard l(mu_);
    auto attach = [&](const std::string& client) -> MqttSession& {
        MqttSession& s = sessions_[client];
        s.connected = false;
        s.persistent = true;
        return s;
    };
    for (const auto& d : subs) {
        if (!d || !d->is_object()) continue;
        const auto* client = text_field(*d, "client");
        const auto* filter = text_field(*d, "filter");
        auto qos = unsigned_field(*d, "qos");
        if (!client || !filter || !qos) continue;
        auto matcher = mqtt::filter_to_regex(*filter);
        if (!matcher) continue;
        attach(*client).subscriptions.push_back(
            MqttSubscription{dead_receiver(), *filter, std::move(matcher), static_cast<uint8_t>(*qos % 256)});
    }
    for (std::string_view kind : {"rel", "rx2"}) {
        for (const auto& d : find_kind(*state, kind)) {
            if (!d || !d->is_object()) continue;
            const auto* client = text_field(*d, "client");
            auto id = unsigned_field(*d, "pkt_id");
            if (!client || !id) continue;
            auto& s = attach(*client);
            (kind == "rel" ? s.released : s.received_qos2).insert(static_cast<uint16_t>(*id % 65536));
        }
    }
    // Each session's oldest messages fill its queue; the rest stay stored and are read back as
    // the queue empties, so a restart holds no more of them in memory than a live run. Only
    // the "seq" index is counted (a message record is the only kind with a number): a count by
    // session would decode every stored message. What is past the sessions' first pages is then
    // each one's bound on what it still has stored, exact for a single session; a refill that
    // finds a session's messages all read sets its count right.
    base::Document numbered = base::Document::object();
    numbered.set("seq", [] {
        base::Document gte = base::Document::object();
        gte.set("$gte", uint64_t{0});
        return gte;
    }());
    const uint64_t stored = state->count(numbered).value_or(0);
    uint64_t queued = 0;
    std::vector<MqttSession*> full;  // first page full: more may be stored
    for (auto& [client, s] : sessions_) {
        if (stored == 0) break;
        base::Document f = kind_doc("msg", client);
        auto first = state->find(f, State::Query{kMaxPending, "seq", false})
                         .value_or(std::vector<std::shared_ptr<const base::Document>>{});
        for (const auto& d : first) {
            if (!d || !d->is_object()) continue;
            auto seq = unsigned_field(*d, "seq");
            if (!seq) continue;
            s.loaded_upto = std::max(s.loaded_upto, *seq);
            ++queued;
            const auto* topic = text_field(*d, "topic");
            auto payload = stored_payload(*d);
            if (!topic || !payload) continue;  // not a message this store wrote: left where it is
            auto qos = unsigned_field(*d, "qos");
            QueuedMessage m{*topic, std::move(*payload), qos ? static_cast<uint8_t>(*qos % 256) : uint8_t{1}, *seq};
            // It may have gone out under its identifier before the restart: it goes again under
            // that one, marked DUP, so a client that has it takes it once.
            auto out_id = unsigned_field(*d, "out_id");
            if (m.qos > 0 && out_id && take_id(s, static_cast<uint16_t>(*out_id % 65536))) {
                m.packet_id = static_cast<uint16_t>(*out_id % 65536);
                m.dup = true;
            }
            s.pending.push_back(std::move(m));
        }
        if (first.size() >= kMaxPending) full.push_back(&s);
    }
    const uint64_t rest = stored > queued ? stored - queued : 0;
    for (MqttSession* s : full) s->spilled = rest;
    const uint64_t pending = full.empty() ? queued : queued + rest;
    // New messages are numbered after every stored one, whoever it belongs to.
    base::Document any = base::Document::object();
    any.set("_kind", "msg");
    auto last = state->find(any, State::Query{1, "seq", true});
    std::optional<uint64_t> max_seq;
    if (last && !last->empty() && (*last)[0]) max_seq = unsigned_field(*(*last)[0], "seq");
    seq_ = max_seq ? *max_seq + 1 : 1;
    if (!sessions_.empty()) any_persistent_ = true;
    return RestoreCounts{sessions_.size(), pending};
}

size_t SessionStore::session_count() const {
    std::lock_guard l(mu_);
    return sessions_.size();
}

size_t SessionStore::spilled_count(const std::string& client) const {
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    return it == sessions_.end() ? 0 : it->second.spilled;
}

size_t SessionStore::pending_count(const std::string& client) const {
    std::lock_guard l(mu_);
    auto it = sessions_.find(client);
    return it == sessions_.end() ? 0 : it->second.pending.size();
}

}  // namespace tavri::mqtt_session
