/*
 * Keeps exchanges, bindings and queues in memory, mirrors the durable ones in a document store,
 * and moves messages from publishers to consumers. A publish takes two steps: resolve_routes picks
 * the target queues and numbers the copies to be stored, then publish_batch writes those copies
 * and queues the messages. Connections collect messages through take_deliveries or basic_get, and
 * a message's stored copy goes once it is settled, dropped or its queue removed. mu_ guards
 * queues, exchanges and prefetch counts, and helpers ending in _locked expect the caller to hold
 * it. Methods gather names and sequence numbers under mu_ and touch the store and the wake
 * descriptors after releasing it. init_broker_state restores the durable state and connects the
 * store and the hub.
 */
#include "server/src/amqp/amqp_queue.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/base64.h"
#include "base/thread.h"
#include "server/src/pubsub/broker_routes.h"
#include "server/src/pubsub/hub.h"
#include "server/src/access/broker_state.h"

namespace tavri::amqp_queue {

namespace {

std::string_view kind_text(ExchangeKind k) {
    switch (k) {
        case ExchangeKind::Direct: return "direct";
        case ExchangeKind::Fanout: return "fanout";
        case ExchangeKind::Topic: return "topic";
    }
    return "direct";
}

std::optional<ExchangeKind> parse_kind(std::string_view s) {
    if (s == "direct") return ExchangeKind::Direct;
    if (s == "fanout") return ExchangeKind::Fanout;
    if (s == "topic") return ExchangeKind::Topic;
    return std::nullopt;
}

// Splits on dots and keeps empty words: "a..b" gives "a", "", "b", and an empty string gives one
// empty word, which "*" therefore matches. The views point into s, so s must outlive the result.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

base::Document doc(std::initializer_list<std::pair<const char*, std::string>> fields) {
    base::Document d = base::Document::object();
    for (const auto& [k, v] : fields) d.set(k, v);
    return d;
}

// Sets `fields` on the record `filter` finds, or inserts the filter's fields with them: one
// write either way, so a crash during a re-declare leaves the record in place.
void replace_record(const server::access::BrokerState& e, const base::Document& filter, base::Document fields) {
    (void)e.replace(filter, std::move(fields));
}

std::vector<std::shared_ptr<const base::Document>> find_kind(const server::access::BrokerState& e,
                                                             std::string_view kind) {
    // A lookup that yields no value is treated like one that found nothing, so recovery goes on
    // with an empty list for that kind.
    return e.find(doc({{"_kind", std::string(kind)}})).value_or(std::vector<std::shared_ptr<const base::Document>>{});
}

// Gives null both for a missing field and for one that is not a string, so callers need a single
// check. The pointer is for use while the document is still held.
const std::string* text_field(const base::Document& d, std::string_view key) {
    const auto* v = d.get(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

// Canonical standard Base64 only; anything else gives the empty string.
std::string decode_b64(const base::Document& d, std::string_view key) {
    const auto* t = text_field(d, key);
    if (!t) return "";
    auto r = base::base64_decode(*t);
    // Encoding the decoded bytes again and comparing catches text that decodes but is not the
    // canonical spelling of those bytes.
    if (!r || base::base64_encode(*r) != *t) return "";
    return *r;
}

// Steady time, for ages measured within one run: a change of the system clock cannot expire
// messages or queues early. Its values mean nothing after a restart, so what goes into the store
// uses wall_ms instead.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every queue argument the broker honours: its name, where it lives, its least and greatest
// value, and its field in a durable queue's record.
struct ArgSpec {
    std::string_view key;
    // A pointer to the member, so that one table row serves for parsing, comparing, storing and
    // restoring the argument.
    std::optional<uint64_t> QueueArgs::*field;
    int64_t least;
    int64_t most;
    const char* record;
};
// parse_queue_args, declare_queue and init_broker_state all walk this table, so a row added here
// is accepted, compared on a re-declare, saved and recovered without further code. The two time
// limits stay within 32 bits, which keeps the later casts to int64_t exact.
constexpr ArgSpec kQueueArgs[] = {
    {"x-message-ttl", &QueueArgs::message_ttl, 0, 0xFFFFFFFFll, "message_ttl"},
    {"x-expires", &QueueArgs::expires, 1, 0xFFFFFFFFll, "expires"},
    {"x-max-length", &QueueArgs::max_length, 0, INT64_MAX, "max_length"},
};

std::string arg_text(const std::optional<uint64_t>& v) { return v ? "'" + std::to_string(*v) + "'" : "none"; }

// Reads a non-negative whole number from the number's own text, so that a minus sign, a fraction
// or an exponent gives no value instead of a rounded or wrapped one. A single leading plus is
// accepted.
std::optional<uint64_t> u64_field(const base::Document& d, std::string_view key) {
    const auto* v = d.get(key);
    if (!v || !v->is_number()) return std::nullopt;
    std::string_view t = v->number_text();
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    // The largest 64-bit value, 18446744073709551615, has twenty digits, so longer text cannot be
    // a plain one.
    if (t.empty() || t.size() > 20) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    return v->as_u64();
}

std::optional<uint64_t> seq_field(const base::Document& d) { return u64_field(d, "seq"); }

}  // namespace

// No text means no expiration and is a success; text that is present must be a whole number of
// milliseconds that fits in 32 bits. The error therefore stands for a bad value, never for a
// missing one.
std::expected<std::optional<uint64_t>, AmqpReplyError> parse_expiration(const std::optional<std::string>& text) {
    if (!text) return std::optional<uint64_t>{};
    // The length limit comes before the conversion because std::stoull throws on overflow. Ten
    // digits can still exceed 32 bits, so "4294967295" passes while "4294967296" is turned down by
    // the range check below.
    bool ok = !text->empty() && text->size() <= 10 &&
              std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; });
    uint64_t v = ok ? std::stoull(*text) : 0;
    if (!ok || v > 0xFFFFFFFFull)
        return std::unexpected(AmqpReplyError{
            406, "PRECONDITION_FAILED - invalid expiration '" + *text + "': not a count of milliseconds"});
    return std::optional<uint64_t>{v};
}

// Turns the declare's argument table into QueueArgs and stops at the first entry it cannot honour,
// so a client is not left believing that an ignored argument is in force. If a key comes twice,
// the later value wins.
std::expected<QueueArgs, AmqpReplyError> parse_queue_args(const std::vector<amqp_wire::FieldEntry>& table,
                                                          const std::string& queue) {
    QueueArgs out;
    for (const auto& e : table) {
        // Every queue here is a classic queue, so naming that kind changes nothing; the kinds
        // this broker lacks are refused by name rather than declared as something else.
        if (e.key == "x-queue-type") {
            if (!e.text)
                return std::unexpected(AmqpReplyError{
                    406, "PRECONDITION_FAILED - invalid arg 'x-queue-type' for queue '" + queue +
                             "' in vhost '/': not a string (type '" + std::string(1, e.type) + "')"});
            if (*e.text == "classic") continue;
            return std::unexpected(AmqpReplyError{
                406, "PRECONDITION_FAILED - invalid arg 'x-queue-type' for queue '" + queue + "' in vhost '/': queue type '" +
                         *e.text + "' is not supported; this broker has classic queues only"});
        }
        const auto* known = std::find_if(std::begin(kQueueArgs), std::end(kQueueArgs),
                                        [&](const ArgSpec& a) { return a.key == e.key; });
        if (known == std::end(kQueueArgs))
            return std::unexpected(
                AmqpReplyError{406, "PRECONDITION_FAILED - queue argument '" + e.key + "' is not supported"});
        // The slot is the QueueArgs member that the matching row names. The bounds come from the
        // same row: x-expires of 0 is refused because its least value is 1, while x-message-ttl of
        // 0 is allowed.
        std::optional<uint64_t>* slot = &(out.*known->field);
        if (!e.integer || *e.integer < known->least || *e.integer > known->most)
            return std::unexpected(AmqpReplyError{
                406, "PRECONDITION_FAILED - invalid arg '" + e.key + "' for queue '" + queue + "' in vhost '/': " +
                         (e.integer ? "value " + std::to_string(*e.integer) + " out of range"
                                    : "not an integer (type '" + std::string(1, e.type) + "')")});
        *slot = static_cast<uint64_t>(*e.integer);
    }
    return out;
}

// Matches word by word: "*" stands for exactly one word and "#" for any number, including none.
// For "a.#" against "a", the "#" matches the empty rest of the key, which makes the cell after "a"
// true and so the whole match true.
bool topic_matches(std::string_view binding_key, std::string_view routing_key) {
    auto p = words(binding_key), k = words(routing_key);
    // can[i][j]: pattern words from i match key words from j. Filled from the end, so "#" costs
    // one look at two neighbours instead of a search over every split.
    size_t np = p.size(), nk = k.size();
    // One extra row and column stand for "pattern used up" and "key used up". The corner where
    // both are used up is the one true cell to start from; a pattern that ends before the key
    // stays false.
    std::vector<char> can((np + 1) * (nk + 1), 0);
    auto at = [&](size_t i, size_t j) -> char& { return can[i * (nk + 1) + j]; };
    at(np, nk) = 1;
    for (size_t i = np; i-- > 0;) {
        for (size_t j = nk + 1; j-- > 0;) {
            // "#" either ends here, which is the cell below, or swallows key word j and stays in
            // force, which is the cell to the right. Both are already filled because the loops run
            // backwards.
            if (p[i] == "#")
                at(i, j) = at(i + 1, j) || (j < nk && at(i, j + 1));
            else if (j < nk && (p[i] == "*" || p[i] == k[j]))
                at(i, j) = at(i + 1, j + 1);
        }
    }
    return at(0, 0);
}

Broker& broker() {
    static Broker* b = new Broker();  // lives to the end of the process
    return *b;
}

Broker::Broker() = default;
Broker::~Broker() {
    {
        // The flag is set under the lock that removal_loop holds while it tests its wait
        // condition, so the notification cannot fall between that test and the sleep. The thread
        // empties its pending list before it returns, so join waits for the outstanding removals.
        std::lock_guard l(removal_mu_);
        removal_stop_ = true;
    }
    removal_cv_.notify_all();
    if (removal_thread_.joinable()) removal_thread_.join();
    // The broker owns the descriptors passed to register_wake_fd and closes those still
    // registered.
    for (auto& [c, fd] : wake_fds_) ::close(fd);
}

// Hands out a counted reference, so a caller can go on using the store after the lock is released
// even if the handle is replaced meanwhile. Null means that the broker runs in memory only.
std::shared_ptr<const server::access::BrokerState> Broker::engine() const {
    std::shared_lock l(handles_mu_);
    return engine_;
}

tavmem::PubSubHub* Broker::hub() const {
    std::shared_lock l(handles_mu_);
    return hub_;
}

// A queue without an owner is open to every connection; an exclusive one answers only to the
// connection that declared it.
std::optional<AmqpReplyError> Broker::locked_by_other(const Queue& q, uint64_t conn, const std::string& name) const {
    if (q.owner && *q.owner != conn)
        return AmqpReplyError{405, "RESOURCE_LOCKED - cannot obtain exclusive access to locked queue '" + name + "'"};
    return std::nullopt;
}

// The returned pointer leads into queues_, so it may be used only while the caller still holds mu_
// and has not removed the queue.
std::expected<Broker::Queue*, AmqpReplyError> Broker::usable_queue_locked(const std::string& name, uint64_t conn) {
    auto q = queues_.find(name);
    if (q == queues_.end()) return std::unexpected(AmqpReplyError{404, "no queue '" + name + "'"});
    if (auto err = locked_by_other(q->second, conn, name)) return std::unexpected(*err);
    return &q->second;
}

void Broker::drop_expired_locked(Queue& q, int64_t now, std::vector<uint64_t>& settled) {
    // Messages enter at the tail and a requeued one is older than any behind it, so the ones past
    // the queue's TTL are always at the head. One past its own expiration further back waits
    // until it reaches the head: it is never delivered, only dropped later.
    auto expired = [&](const AmqpMessage& m) {
        // The comparison is strict: with a TTL of 1000 and a message queued at 5000, it stays at
        // 6000 and goes at 6001. A TTL of 0 thus still allows delivery within the same
        // millisecond.
        int64_t age = now - m.enqueued_ms;
        return (q.args.message_ttl && age > static_cast<int64_t>(*q.args.message_ttl)) ||
               (m.ttl && age > static_cast<int64_t>(*m.ttl));
    };
    while (!q.ready.empty() && expired(q.ready.front())) {
        // Only the number is noted here. The caller passes the list to delete_message_docs once
        // mu_ is free, so that no stored copy outlives its message.
        if (q.ready.front().persisted_seq) settled.push_back(*q.ready.front().persisted_seq);
        q.ready.pop_front();
    }
}

// A queue goes when it has an x-expires, has no consumers, and has gone unused for longer than
// that. The removed names are appended for the caller, which must give them to forget_queues after
// releasing mu_.
void Broker::expire_idle_locked(int64_t now, std::vector<std::string>& removed) {
    // Names are copied out first because remove_queues_locked erases from queues_, which must not
    // happen to the entry this loop stands on.
    std::vector<std::string> idle;
    for (const auto& [name, q] : queues_)
        if (q.args.expires && q.consumers.empty() && now - q.last_used_ms > static_cast<int64_t>(*q.args.expires))
            idle.push_back(name);
    remove_queues_locked(idle);
    removed.insert(removed.end(), idle.begin(), idle.end());
}

std::expected<void, AmqpReplyError> Broker::declare_exchange(const std::string& name, const std::string& kind_name,
                                                             bool durable, bool passive) {
    // The empty name is the default exchange, which has no entry in exchanges_; resolve_routes
    // treats it separately, so there is nothing to declare.
    if (name.empty()) return {};
    if (passive) {
        std::lock_guard l(mu_);
        if (!exchanges_.contains(name))
            return std::unexpected(AmqpReplyError{404, "NOT_FOUND - no exchange '" + name + "' in vhost '/'"});
        return {};
    }
    auto kind = parse_kind(kind_name);
    if (!kind)
        return std::unexpected(AmqpReplyError{
            540, "NOT_IMPLEMENTED - exchange type '" + kind_name + "' is not implemented; supported: direct, fanout, topic"});
    {
        std::lock_guard l(mu_);
        auto it = exchanges_.find(name);
        if (it != exchanges_.end() && it->second.kind != *kind)
            return std::unexpected(AmqpReplyError{406, "exchange '" + name + "' exists as type '" +
                                                           std::string(kind_text(it->second.kind)) +
                                                           "', redeclared as '" + kind_name + "'"});
        // A repeated declare of the same type leaves the existing exchange and its bindings as
        // they are.
        if (it == exchanges_.end()) exchanges_.emplace(name, Exchange{{}, durable, *kind});
    }
    if (durable)
        if (auto e = engine()) {
            // The store is written after mu_ is released, so a slow write does not hold up
            // publishing or delivery. persist_mu_ lets one declare or bind write its record at a
            // time.
            std::lock_guard l(persist_mu_);
            replace_record(*e, doc({{"_kind", "exchange"}, {"name", name}}), doc({{"kind", kind_name}}));
        }
    return {};
}

// Creates the queue or joins an existing one, and reports its counts. A passive declare creates
// nothing, renews no lease and writes no record, and fails if the queue is missing.
std::expected<DeclareOk, AmqpReplyError> Broker::declare_queue(std::string name, bool durable, bool exclusive,
                                                               bool auto_delete, bool passive, uint64_t conn,
                                                               const QueueArgs& args) {
    if (name.empty()) {
        char buf[32];
        // The number is written in hexadecimal, so a counter value of 26 gives "amq.gen-1a". The
        // client learns the name from the returned DeclareOk.
        std::snprintf(buf, sizeof buf, "amq.gen-%llx", static_cast<unsigned long long>(gen_counter_.fetch_add(1)));
        name = buf;
    }
    DeclareOk ok{name, 0, 0};
    bool stored_durable = false;
    QueueArgs stored_args;
    std::vector<std::string> removed;
    std::vector<uint64_t> settled;
    // The locked part is a lambda so that each return from it, errors included, releases mu_ and
    // then reaches the clean-up below. Queues swept by expire_idle_locked must leave the store
    // even when this declare fails.
    auto result = [&]() -> std::expected<void, AmqpReplyError> {
        std::lock_guard l(mu_);
        int64_t now = now_ms();
        // The sweep runs before the lookup, so a queue whose lease has run out is created afresh
        // instead of being joined with its old messages.
        expire_idle_locked(now, removed);
        auto it = queues_.find(name);
        if (passive && it == queues_.end())
            return std::unexpected(AmqpReplyError{404, "no queue '" + name + "'"});
        if (it == queues_.end()) {
            Queue q;
            if (exclusive) q.owner = conn;
            q.durable = durable;
            q.auto_delete = auto_delete;
            q.args = args;
            it = queues_.emplace(name, std::move(q)).first;
        } else if (auto err = locked_by_other(it->second, conn, name)) {
            return std::unexpected(*err);
        } else if (!passive && it->second.args != args) {
            const auto& cur = it->second.args;
            // The loop looks for the first argument that differs, so the error can name it with
            // both values; an unset argument is shown as "none".
            for (const auto& a : kQueueArgs)
                if (cur.*a.field != args.*a.field)
                    return std::unexpected(AmqpReplyError{
                        406, "PRECONDITION_FAILED - inequivalent arg '" + std::string(a.key) + "' for queue '" + name +
                                 "' in vhost '/': received " + arg_text(args.*a.field) + " but current is " +
                                 arg_text(cur.*a.field)});
        }
        // A passive declare only looks; any other renews an x-expires lease.
        if (!passive) it->second.last_used_ms = now;
        // Expired messages go before the counting, so message_count covers only what could still
        // be delivered.
        drop_expired_locked(it->second, now, settled);
        stored_args = it->second.args;
        ok.message_count = static_cast<uint32_t>(it->second.ready.size());
        ok.consumer_count = static_cast<uint32_t>(it->second.consumers.size());
        stored_durable = it->second.durable;
        return {};
    }();
    forget_queues(removed);
    delete_message_docs(settled);
    if (!result) return std::unexpected(result.error());
    if (stored_durable && !passive)
        if (auto e = engine()) {
            base::Document fields = doc({{"name", name}});
            // Unset arguments are left out of the record, and recovery reads a missing field as
            // unset.
            for (const auto& a : kQueueArgs)
                if (stored_args.*a.field) fields.set(a.record, *(stored_args.*a.field));
            std::lock_guard l(persist_mu_);
            replace_record(*e, doc({{"_kind", "queue"}, {"name", name}}), std::move(fields));
        }
    return ok;
}

// Connects a queue to an exchange under a key. The queue must exist and not belong exclusively to
// another connection, and the exchange must exist already.
std::expected<void, AmqpReplyError> Broker::bind_queue(const std::string& queue, const std::string& exchange,
                                                       const std::string& key, uint64_t conn) {
    bool store = false;
    std::vector<std::string> removed;
    auto result = [&]() -> std::expected<void, AmqpReplyError> {
        std::lock_guard l(mu_);
        expire_idle_locked(now_ms(), removed);
        auto q = usable_queue_locked(queue, conn);
        if (!q) return std::unexpected(q.error());
        auto x = exchanges_.find(exchange);
        if (x == exchanges_.end()) return std::unexpected(AmqpReplyError{404, "no exchange '" + exchange + "'"});
        auto& b = x->second.bindings;
        // Repeating a bind changes nothing, while the same queue may be bound again under a
        // different key.
        if (std::none_of(b.begin(), b.end(), [&](const Binding& e) { return e.routing_key == key && e.queue == queue; }))
            b.push_back(Binding{key, queue});
        // The binding is stored only if both ends are durable, since a restart would otherwise
        // bring back a binding with one end gone.
        store = (*q)->durable && x->second.durable;
        return {};
    }();
    forget_queues(removed);
    if (!result) return result;
    if (store)
        if (auto e = engine()) {
            std::lock_guard l(persist_mu_);
            replace_record(*e, doc({{"_kind", "bind"}, {"exchange", exchange}, {"queue", queue}, {"key", key}}),
                           doc({{"key", key}}));
        }
    return {};
}

// The limit belongs to the channel, so all consumers on it share one allowance. A count of 0 means
// no limit, as take_deliveries reads it.
void Broker::set_prefetch(uint64_t conn, uint16_t channel, uint16_t count) {
    std::lock_guard l(mu_);
    prefetch_[{conn, channel}] = count;
}

// Registers the consumer without handing it anything; messages follow in a later take_deliveries
// pass. As long as a queue has a consumer, its x-expires does not run.
std::expected<void, AmqpReplyError> Broker::add_consumer(const std::string& queue, uint64_t conn, uint16_t channel,
                                                         const std::string& tag, bool no_ack) {
    std::vector<std::string> removed;
    auto result = [&]() -> std::expected<void, AmqpReplyError> {
        std::lock_guard l(mu_);
        expire_idle_locked(now_ms(), removed);
        auto q = usable_queue_locked(queue, conn);
        if (!q) return std::unexpected(q.error());
        (*q)->had_consumer = true;
        (*q)->consumers.push_back(Consumer{tag, conn, channel, no_ack});
        return {};
    }();
    forget_queues(removed);
    return result;
}

// Drops the queues with their ready messages and takes them out of every exchange. Without the
// second part, a new queue declared under an old name would inherit the earlier bindings.
void Broker::remove_queues_locked(const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::set<std::string_view> gone;
    for (const auto& n : names) queues_.erase(n);
    for (const auto& n : names) gone.insert(n);
    for (auto& [name, x] : exchanges_)
        std::erase_if(x.bindings, [&](const Binding& b) { return gone.contains(b.queue); });
}

// Removes the queue's own record, its stored messages and its bindings. It is called after mu_ is
// released, and for a queue that was not stored the deletes simply match nothing.
void Broker::forget_queues(const std::vector<std::string>& names) {
    auto e = engine();
    if (!e) return;
    for (const auto& n : names) {
        (void)e->remove(doc({{"_kind", "queue"}, {"name", n}}));
        (void)e->remove(doc({{"_kind", "qmsg"}, {"queue", n}}));
        (void)e->remove(doc({{"_kind", "bind"}, {"queue", n}}));
    }
}

// Removes the connection's consumer with this tag from whichever queue holds it, then wakes the
// consumers of queues with messages waiting, since some may just have come back from its buffer.
void Broker::cancel_consumer(uint64_t conn, const std::string& tag) {
    std::vector<std::string> removed;
    std::set<uint64_t> wake;
    std::vector<uint64_t> dropped;
    {
        std::lock_guard l(mu_);
        for (auto& [name, q] : queues_) {
            // This must come before the consumer is erased, because messages already chosen for it
            // exist only in its buffer. The channel lives on, so their prefetch slots are given
            // back too.
            for (auto& c : q.consumers)
                if (c.connection == conn && c.tag == tag) return_buffered_locked(q, c, true, dropped);
            // An x-expires lease runs from the moment the last consumer leaves.
            if (std::erase_if(q.consumers, [&](const Consumer& c) { return c.connection == conn && c.tag == tag; }))
                q.last_used_ms = now_ms();
            // had_consumer keeps an auto-delete queue alive between its declare and its first
            // consumer; from then on it goes as soon as no consumer is left.
            if (q.auto_delete && q.had_consumer && q.consumers.empty())
                removed.push_back(name);
            else if (!q.ready.empty())
                for (const auto& c : q.consumers) wake.insert(c.connection);
        }
        remove_queues_locked(removed);
    }
    wake_connections(wake);
    delete_message_docs(dropped);
    forget_queues(removed);
}

// Forgets the channel's limit and its count of unacknowledged deliveries, so a channel opened
// later under the same number starts without either.
void Broker::release_channel(uint64_t conn, uint16_t channel) {
    std::lock_guard l(mu_);
    prefetch_.erase({conn, channel});
    in_flight_.erase({conn, channel});
}

// Undoes what the connection held: its consumers leave, their buffered messages return to the
// queues, its exclusive queues go, and its channel counts and wake descriptor are dropped.
void Broker::release_connection(uint64_t conn) {
    std::vector<std::string> removed;
    std::set<uint64_t> wake;
    std::vector<uint64_t> dropped;
    {
        std::lock_guard l(mu_);
        for (auto& [name, q] : queues_) {
            // No slots are given back one by one here, since all of this connection's in-flight
            // counts are erased further down.
            for (auto& c : q.consumers)
                if (c.connection == conn) return_buffered_locked(q, c, false, dropped);
            if (std::erase_if(q.consumers, [&](const Consumer& c) { return c.connection == conn; }))
                q.last_used_ms = now_ms();
            if ((q.owner && *q.owner == conn) || (q.auto_delete && q.had_consumer && q.consumers.empty()))
                removed.push_back(name);
            else if (!q.ready.empty())
                for (const auto& c : q.consumers) wake.insert(c.connection);
        }
        remove_queues_locked(removed);
        std::erase_if(prefetch_, [&](const auto& e) { return e.first.first == conn; });
        std::erase_if(in_flight_, [&](const auto& e) { return e.first.first == conn; });
    }
    {
        // Closing and forgetting the descriptor happen under wake_mu_, which wake_connections also
        // holds while writing. Otherwise a wake-up could reach a number the system has already
        // given to another file.
        std::lock_guard l(wake_mu_);
        if (auto it = wake_fds_.find(conn); it != wake_fds_.end()) {
            ::close(it->second);
            wake_fds_.erase(it);
        }
    }
    wake_connections(wake);
    delete_message_docs(dropped);
    forget_queues(removed);
}

// The broker takes over the descriptor and closes it when it is replaced, when the connection is
// released, or when the broker is destroyed. The caller must not close it as well.
void Broker::register_wake_fd(uint64_t conn, int fd) {
    std::lock_guard l(wake_mu_);
    auto [it, added] = wake_fds_.try_emplace(conn, fd);
    if (!added) {
        ::close(it->second);
        it->second = fd;
    }
}

// Writes one byte to each connection's descriptor so that it comes to take_deliveries. A
// connection without a descriptor is skipped, and the result of the write is ignored.
void Broker::wake_connections(const std::set<uint64_t>& conns) {
    if (conns.empty()) return;
    std::lock_guard l(wake_mu_);
    for (uint64_t c : conns)
        if (auto it = wake_fds_.find(c); it != wake_fds_.end()) {
            char one = 1;
            (void)!::write(it->second, &one, 1);
        }
}

// Drops from the head, where the oldest messages are, until the ready list fits: with a limit of 2
// and three ready messages, the first goes. Messages in consumer buffers are not counted. Stored
// numbers are added to dropped for the caller to delete.
void Broker::trim_to_max_length_locked(Queue& q, std::vector<uint64_t>& dropped) {
    const auto& max = q.args.max_length;
    if (!max) return;
    while (q.ready.size() > *max) {
        if (q.ready.front().persisted_seq) dropped.push_back(*q.ready.front().persisted_seq);
        q.ready.pop_front();
    }
}

// Puts messages chosen for a consumer but not yet collected back at the head of the queue. With
// release_slots set, it also takes them off the channel's in-flight count, which grew when they
// were chosen.
void Broker::return_buffered_locked(Queue& q, Consumer& c, bool release_slots, std::vector<uint64_t>& dropped) {
    if (c.buffered.empty()) return;
    if (release_slots && !c.no_ack) {
        auto it = in_flight_.find({c.connection, c.channel});
        // Subtracting no more than the current count keeps the unsigned number from wrapping: a
        // count of 2 with 3 buffered messages becomes 0.
        if (it != in_flight_.end()) it->second -= std::min<uint32_t>(it->second, static_cast<uint32_t>(c.buffered.size()));
    }
    // Going backwards keeps the order: with 3 and 4 buffered and 5 and 6 ready, 4 goes to the
    // front first and then 3, which gives 3, 4, 5, 6.
    for (auto it = c.buffered.rbegin(); it != c.buffered.rend(); ++it) q.ready.push_front(std::move(*it));
    c.buffered.clear();
    c.buffered_bytes = 0;
    trim_to_max_length_locked(q, dropped);
}

// Only queues the numbers; a background thread does the deleting, so callers do not wait for the
// store. If the process dies before that, recovery loads the messages again and marks them as
// redelivered.
void Broker::delete_message_docs(const std::vector<uint64_t>& seqs) {
    if (seqs.empty() || !engine()) return;
    {
        std::lock_guard l(removal_mu_);
        removal_pending_.insert(removal_pending_.end(), seqs.begin(), seqs.end());
        // Started on first use. The check is made under removal_mu_, so two callers cannot both
        // start a thread.
        if (!removal_thread_.joinable()) removal_thread_ = base::spawn_named("amqp-settle", [this] { removal_loop(); });
    }
    removal_cv_.notify_one();
}

void Broker::removal_loop() {
    constexpr size_t kMaxBatch = 8192;
    for (;;) {
        std::vector<uint64_t> batch;
        {
            std::unique_lock l(removal_mu_);
            removal_cv_.wait(l, [&] { return !removal_pending_.empty() || removal_stop_; });
            if (removal_pending_.empty()) return;  // stopping, and nothing is left to remove
            // A long backlog is cut into pieces to bound the size of one delete: 20000 pending
            // numbers go as 8192, 8192 and 3616. A shorter one is taken whole by a swap, which
            // copies nothing.
            if (removal_pending_.size() <= kMaxBatch) {
                batch.swap(removal_pending_);
            } else {
                batch.assign(removal_pending_.begin(), removal_pending_.begin() + kMaxBatch);
                removal_pending_.erase(removal_pending_.begin(), removal_pending_.begin() + kMaxBatch);
            }
        }
        auto e = engine();
        if (!e) continue;
        // One delete, one log flush for every removal that gathered while the last one ran.
        base::Array seqs;
        seqs.reserve(batch.size());
        for (uint64_t s : batch) seqs.push_back(base::Document::unsigned_integer(s));
        // Builds one filter that matches any stored message whose seq is in the batch.
        // init_broker_state asks for an index on seq for this lookup.
        base::Document in = base::Document::object();
        in.set("$in", base::Document(std::move(seqs)));
        base::Document f = doc({{"_kind", "qmsg"}});
        f.set("seq", std::move(in));
        (void)e->remove(f);
    }
}

// Takes one message from the head of the queue, and an empty result means that nothing was ready.
// The message leaves the queue either way; without no_ack its stored copy stays until settle is
// called, or the message can return through requeue.
std::expected<std::optional<GetOk>, AmqpReplyError> Broker::basic_get(const std::string& queue, bool no_ack,
                                                                       uint64_t conn) {
    std::optional<GetOk> out;
    std::vector<std::string> removed;
    std::vector<uint64_t> settled;
    auto result = [&]() -> std::expected<void, AmqpReplyError> {
        std::lock_guard l(mu_);
        int64_t now = now_ms();
        expire_idle_locked(now, removed);
        auto found = usable_queue_locked(queue, conn);
        if (!found) return std::unexpected(found.error());
        Queue& q = **found;
        q.last_used_ms = now;
        drop_expired_locked(q, now, settled);
        if (q.ready.empty()) return {};
        GetOk g{std::move(q.ready.front()), 0};
        q.ready.pop_front();
        // Counted after the message is taken, so it tells how many are left behind it.
        g.message_count = static_cast<uint32_t>(q.ready.size());
        out = std::move(g);
        return {};
    }();
    forget_queues(removed);
    // With no_ack no acknowledgement will follow, so handing the message over settles it at once.
    if (out && no_ack && out->message.persisted_seq) settled.push_back(*out->message.persisted_seq);
    delete_message_docs(settled);
    if (!result) return std::unexpected(result.error());
    return out;
}

void Broker::settle(std::optional<uint64_t> seq) {
    if (seq) delete_message_docs({*seq});
}

void Broker::settle_many(const std::vector<uint64_t>& seqs) { delete_message_docs(seqs); }

// Tells whether each named queue is below the ready limit. A name without a queue does not count
// as full, and nothing is reserved, so the answer can be out of date by the time of the publish.
bool Broker::has_room(const std::vector<std::string>& names) const {
    size_t limit = ready_limit_.load();
    std::lock_guard l(mu_);
    for (const auto& n : names) {
        auto q = queues_.find(n);
        if (q != queues_.end() && q->second.ready.size() >= limit) return false;
    }
    return true;
}

// A limit of 0 would make even an empty queue count as full and stop every publish to it, so it is
// raised to 1.
void Broker::set_ready_limit(size_t limit) { ready_limit_ = limit == 0 ? 1 : limit; }

// First half of a publish: finds the queues and decides which copies are to be stored, but queues
// nothing. The result goes to publish_batch, which looks the queues up again because one may
// disappear in between.
std::expected<RoutedPublish, AmqpReplyError> Broker::resolve_routes(const std::string& exchange,
                                                                    const std::string& routing_key,
                                                                    std::string properties, std::string body,
                                                                    bool has_delivery_mode, uint8_t delivery_mode,
                                                                    bool bridge_out) {
    RoutedPublish rp;
    std::vector<std::string> removed;
    // Queues past their x-expires are gone before the publish is routed.
    struct Forget {
        Broker* b;
        std::vector<std::string>& names;
        ~Forget() { b->forget_queues(names); }
    } forget{this, removed};
    // The lock is declared after the Forget guard and is therefore destroyed before it: on every
    // return mu_ is released first, and only then does the guard touch the store.
    std::lock_guard l(mu_);
    expire_idle_locked(now_ms(), removed);
    std::vector<std::string> names;
    if (exchange.empty()) {
        // On the default exchange the routing key is the name of the queue itself.
        names.push_back(routing_key);
    } else {
        auto x = exchanges_.find(exchange);
        if (x == exchanges_.end()) return std::unexpected(AmqpReplyError{404, "no exchange '" + exchange + "'"});
        for (const auto& b : x->second.bindings) {
            bool match = false;
            switch (x->second.kind) {
                case ExchangeKind::Direct: match = b.routing_key == routing_key; break;
                case ExchangeKind::Fanout: match = true; break;
                case ExchangeKind::Topic: match = topic_matches(b.routing_key, routing_key); break;
            }
            if (match) names.push_back(b.queue);
        }
        // A queue bound under several matching keys, such as "a.*" and "a.#" for the key "a.b",
        // would be listed twice; sorting and removing equals gives it one copy.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    for (auto& n : names) {
        auto q = queues_.find(n);
        // A missing queue is skipped without an error, so a publish that reaches nobody comes back
        // with no targets.
        if (q == queues_.end()) continue;
        // A copy is stored only if the publisher asked for it with delivery mode 2 and the queue
        // is durable. Each stored copy gets a number of its own, so settling it in one queue
        // leaves the copies in other queues alone.
        RouteTarget t{std::move(n), has_delivery_mode && delivery_mode == 2 && q->second.durable, 0};
        if (t.persist) t.seq = next_seq_.fetch_add(1);
        rp.targets.push_back(std::move(t));
    }
    rp.exchange = exchange;
    rp.routing_key = routing_key;
    rp.properties = std::move(properties);
    rp.body = std::move(body);
    rp.has_delivery_mode = has_delivery_mode;
    rp.delivery_mode = delivery_mode;
    // publish_from_mqtt passes bridge_out as false, so a message that came in from that side is
    // not sent back there.
    rp.bridge_to_mqtt = exchange == "amq.topic" && bridge_out;
    return rp;
}

// Joins concurrent publishes into shared inserts. The first caller becomes the writer; those who
// arrive during its insert leave their documents with a ticket and wait. If B and C arrive while A
// is being written, the next round writes both in one insert. It returns once the caller's own
// documents are accepted or refused.
bool Broker::commit_message_docs(std::vector<base::Document> docs) {
    auto e = engine();
    if (!e) return true;  // nothing to store into: the message lives in memory only
    auto ticket = std::make_shared<Ticket>();
    std::unique_lock l(commit_mu_);
    commit_pending_.emplace_back(std::move(docs), ticket);
    if (writing_) {
        commit_cv_.wait(l, [&] { return ticket->done; });
        return ticket->ok;
    }
    writing_ = true;
    while (!commit_pending_.empty()) {
        auto batch = std::move(commit_pending_);
        // A moved-from vector has no guaranteed contents, so clearing it makes sure the next round
        // starts empty.
        commit_pending_.clear();
        // The insert runs unlocked, which is what lets other callers line up for the next round.
        l.unlock();
        std::vector<base::Document> all;
        for (auto& [d, t] : batch)
            for (auto& one : d) all.push_back(std::move(one));
        bool ok = e->insert_many(std::move(all));
        l.lock();
        // One insert has one result, so a failure counts for every caller whose documents were in
        // that round.
        for (auto& [d, t] : batch) {
            t->done = true;
            t->ok = ok;
        }
        commit_cv_.notify_all();
    }
    // Reset under the same lock hold that found the list empty, so no caller can add a ticket and
    // wait with no writer left to serve it.
    writing_ = false;
    return ticket->ok;
}

// Second half of a publish: stores the copies that need it, queues the messages, wakes the
// consumers, then passes bridged messages on. Storing comes first because a consumer could
// otherwise settle a message before its record exists, and the late insert would bring it back at
// the next start. The outcomes stand in the order of the publishes.
std::vector<PublishOutcome> Broker::publish_batch(std::vector<RoutedPublish> publishes) {
    std::vector<PublishOutcome> out(publishes.size());
    std::vector<base::Document> docs;
    std::vector<uint64_t> stored_seqs;
    int64_t wall = wall_ms();
    // One record is written per stored target, so a message for three durable queues gives three
    // records with separate numbers. Properties and body may hold arbitrary bytes, hence the
    // Base64.
    for (const auto& p : publishes)
        for (const auto& t : p.targets) {
            if (!t.persist) continue;
            base::Document d = doc({{"_kind", "qmsg"}, {"queue", t.queue}});
            d.set("seq", t.seq);
            d.set("exchange", p.exchange);
            d.set("rkey", p.routing_key);
            d.set("props", base::base64_encode(p.properties));
            d.set("body", base::base64_encode(p.body));
            // Wall time, because recovery must work out the message's age across a restart.
            d.set("at", static_cast<uint64_t>(wall));
            docs.push_back(std::move(d));
            stored_seqs.push_back(t.seq);
        }
    if (!docs.empty() && !commit_message_docs(std::move(docs))) {
        // The store refused the batch: nothing of a publish that asked for storage is queued, so
        // the publisher is not told that a message is safe when it is not. Whatever the failed
        // insert left behind is removed so that a restart does not bring it back.
        delete_message_docs(stored_seqs);
        // Publishes without a stored target shared nothing with the failed insert and go on as
        // usual. One that did have such a target loses all its targets, including those in memory
        // only.
        for (size_t i = 0; i < publishes.size(); ++i)
            if (std::any_of(publishes[i].targets.begin(), publishes[i].targets.end(),
                            [](const RouteTarget& t) { return t.persist; })) {
                out[i].stored = false;
                publishes[i].targets.clear();
                publishes[i].bridge_to_mqtt = false;
            }
    }
    auto* h = hub();
    std::vector<uint64_t> drop;
    std::set<uint64_t> wake;
    {
        std::lock_guard l(mu_);
        int64_t now = now_ms();
        for (size_t i = 0; i < publishes.size(); ++i) {
            const auto& p = publishes[i];
            for (const auto& t : p.targets) {
                auto q = queues_.find(t.queue);
                // The queue was removed after the routes were resolved. The record just written
                // would otherwise stay behind with no queue to settle it from.
                if (q == queues_.end()) {
                    if (t.persist) drop.push_back(t.seq);
                    continue;
                }
                for (const auto& c : q->second.consumers) wake.insert(c.connection);
                AmqpMessage m;
                if (t.persist) m.persisted_seq = t.seq;
                m.enqueued_ms = now;
                m.ttl = p.expiration;
                m.exchange = p.exchange;
                m.routing_key = p.routing_key;
                m.properties = p.properties;
                m.body = p.body;
                q->second.ready.push_back(std::move(m));
                // Counts queues reached, before any trimming; for bridged messages, what the hub's
                // publish_local returns is added later.
                ++out[i].routed;
                // x-max-length: the oldest ready messages make room for the new one.
                trim_to_max_length_locked(q->second, drop);
            }
        }
    }
    wake_connections(wake);
    delete_message_docs(drop);
    if (h) {
        for (size_t i = 0; i < publishes.size(); ++i) {
            const auto& p = publishes[i];
            if (!p.bridge_to_mqtt) continue;
            // The two sides separate words differently, so the key "home.kitchen.temp" becomes the
            // topic "home/kitchen/temp". This part runs without mu_.
            std::string topic = p.routing_key;
            std::replace(topic.begin(), topic.end(), '.', '/');
            out[i].routed += h->publish_local(topic, p.body);
            pubsub::enqueue_for_mqtt_sessions(topic, p.body,
                                                        p.has_delivery_mode && p.delivery_mode == 2 ? 1 : 0);
        }
    }
    return out;
}

// Collects what this connection should send now, and assigns waiting messages of all queues along
// the way, also to consumers of other connections. Those are woken to fetch theirs from the
// buffer.
std::vector<AmqpDelivery> Broker::take_deliveries(uint64_t conn) {
    std::vector<AmqpDelivery> out;
    std::vector<uint64_t> settled;
    std::set<uint64_t> wake;
    std::vector<std::string> removed;
    {
        std::lock_guard l(mu_);
        // Every connection passes here regularly, so this is also the sweep of idle queues and
        // of expired messages nobody asks for.
        int64_t now = now_ms();
        expire_idle_locked(now, removed);
        // What this pass hands this connection; past kMaxHandedBytes the rest waits for its next
        // pass (it is woken for it), so one pass never takes a whole queue into a send buffer.
        uint64_t handed = 0;
        bool capped = false;
        // A no_ack message counts as settled when it is handed over, so its stored copy is marked
        // for deletion here. The running total of bytes is what the cap below is measured against.
        auto hand_over = [&](const Consumer& c, const std::string& queue, AmqpMessage m) {
            if (c.no_ack && m.persisted_seq) settled.push_back(*m.persisted_seq);
            handed += m.body.size() + m.properties.size();
            out.push_back(AmqpDelivery{std::move(m), c.tag, queue, c.channel, c.no_ack});
        };
        for (auto& [name, q] : queues_) {
            // First what other connections' passes chose for this connection's consumers.
            for (auto& c : q.consumers) {
                if (c.connection != conn) continue;
                // These were added to the in-flight count when they were chosen, so handing them
                // over does not count them again.
                while (!c.buffered.empty()) {
                    hand_over(c, name, std::move(c.buffered.front()));
                    c.buffered.pop_front();
                }
                c.buffered_bytes = 0;
            }
            drop_expired_locked(q, now, settled);
            // Then round-robin over every consumer with room. A consumer of another connection
            // gets the message into its buffer and a wake-up, so one that has stopped taking
            // (its connection stuck in a send) holds at most its buffer, not the queue.
            while (!q.consumers.empty() && !q.ready.empty()) {
                size_t n = q.consumers.size();
                std::optional<size_t> chosen;
                for (size_t i = 0; i < n; ++i) {
                    // The search starts after the last consumer served and wraps around. With two
                    // consumers and next_consumer at 2, it begins at index 0; the remainder also
                    // absorbs a position left over from consumers that have since gone.
                    size_t idx = (q.next_consumer + i) % n;
                    const auto& c = q.consumers[idx];
                    if (c.connection != conn &&
                        (c.buffered.size() >= kConsumerBuffer || c.buffered_bytes >= kMaxHandedBytes))
                        continue;
                    // The total is compared before a message is added, so a single message larger
                    // than the cap still gets through on an otherwise empty pass.
                    if (c.connection == conn && handed >= kMaxHandedBytes) {
                        capped = true;
                        continue;
                    }
                    // Without acknowledgements there is nothing to count, so no_ack consumers
                    // ignore the prefetch limit.
                    bool eligible = c.no_ack || prefetch_.empty();
                    if (!eligible) {
                        auto pf = prefetch_.find({c.connection, c.channel});
                        if (pf == prefetch_.end() || pf->second == 0) {
                            eligible = true;
                        } else {
                            auto fl = in_flight_.find({c.connection, c.channel});
                            // With a prefetch of 2 and two messages unacknowledged, the channel is
                            // passed over until release_prefetch_slot lowers the count.
                            eligible = (fl == in_flight_.end() ? 0 : fl->second) < pf->second;
                        }
                    }
                    if (eligible) {
                        chosen = idx;
                        break;
                    }
                }
                // No consumer has room, so the messages stay ready and in order for a later pass.
                if (!chosen) break;
                Consumer& c = q.consumers[*chosen];
                AmqpMessage m = std::move(q.ready.front());
                q.ready.pop_front();
                // Counted at the moment of choice, even if the message only goes into a buffer.
                // Otherwise other passes could fill a channel's buffer beyond its prefetch limit.
                if (!c.no_ack) ++in_flight_[{c.connection, c.channel}];
                if (c.connection == conn) {
                    hand_over(c, name, std::move(m));
                } else {
                    c.buffered_bytes += m.body.size() + m.properties.size();
                    c.buffered.push_back(std::move(m));
                    wake.insert(c.connection);
                }
                q.next_consumer = *chosen + 1;
            }
        }
        if (capped) wake.insert(conn);
    }
    wake_connections(wake);
    delete_message_docs(settled);
    forget_queues(removed);
    return out;
}

// Frees one place in the channel's prefetch allowance. If the channel has been released or its
// count is already 0, nothing happens, so the unsigned count cannot wrap.
void Broker::release_prefetch_slot(uint64_t conn, uint16_t channel) {
    std::lock_guard l(mu_);
    auto it = in_flight_.find({conn, channel});
    if (it != in_flight_.end() && it->second > 0) --it->second;
}

// Puts a message back at the head, ahead of those that have not been tried yet. Its enqueued_ms is
// left alone, so its age still counts towards a TTL. The prefetch slot is not freed here; that is
// the work of release_prefetch_slot.
void Broker::requeue(const std::string& queue, AmqpMessage message) {
    message.redelivered = true;
    std::set<uint64_t> wake;
    std::vector<uint64_t> drop;
    {
        std::lock_guard l(mu_);
        auto q = queues_.find(queue);
        // With the queue gone there is nowhere to return the message to, so it is let go;
        // forget_queues takes the stored messages of a removed queue with it.
        if (q == queues_.end()) return;
        q->second.ready.push_front(std::move(message));
        // x-max-length holds for requeued messages too, as RabbitMQ's drop-head does: the queue
        // is trimmed from its head (the oldest ready message) back to its length.
        trim_to_max_length_locked(q->second, drop);
        for (const auto& c : q->second.consumers) wake.insert(c.connection);
    }
    wake_connections(wake);
    delete_message_docs(drop);
}

// Brings an outside publication into "amq.topic", with the topic "home/kitchen" becoming the key
// "home.kitchen". Before init_broker_state has set started_, and when no queue matches, the
// message is dropped silently.
void Broker::publish_from_mqtt(const std::string& topic, const std::string& payload, uint8_t qos) {
    if (!started_) return;
    std::string key = topic;
    std::replace(key.begin(), key.end(), '/', '.');
    // The length is given explicitly because the text contains a zero byte, at which a plain C
    // string would end.
    std::string props = qos > 0 ? std::string("\x10\x00\x02", 3) : std::string();
    // With a qos above 0 the message counts as delivery mode 2 and is stored in durable queues.
    // With qos 0 has_delivery_mode is false, so the 2 has no effect.
    auto rp = resolve_routes("amq.topic", key, std::move(props), payload, qos > 0, 2, false);
    if (!rp || rp->targets.empty()) return;
    std::vector<RoutedPublish> one;
    one.push_back(std::move(*rp));
    (void)publish_batch(std::move(one));
}

// Connects the store, rebuilds the durable state from it and then attaches the hub. Without a
// store, or if opening it fails, the broker starts with the three built-in exchanges and keeps
// everything in memory. Exchanges are loaded before bindings because a binding is attached to its
// exchange.
RecoveryCounts Broker::init_broker_state(std::shared_ptr<Engine> store, tavmem::PubSubHub* hub) {
    std::shared_ptr<const server::access::BrokerState> engine;
    if (store) {
        // The broker keeps its durable state as the server's own operator caller of its door.
        server::access::Caller broker = server::access::Caller::open(server::access::Door::Amqp);
        broker.operator_setting = true;
        if (auto opened = server::access::BrokerState::open(broker, std::move(store)))
            engine = std::make_shared<const server::access::BrokerState>(std::move(*opened));
    }
    {
        std::unique_lock l(handles_mu_);
        engine_ = engine;
    }
    started_ = true;
    if (engine) {
        // Settling finds a stored message by its sequence number, and re-declares find their
        // record by name: neither may cost a pass over every stored message.
        (void)engine->index("seq");
        (void)engine->index("name");
    }
    RecoveryCounts counts;
    std::optional<uint64_t> max_seq;
    {
        std::lock_guard l(mu_);
        // The exchanges every AMQP 0-9-1 server declares (the default one is the empty name).
        exchanges_.try_emplace("amq.topic", Exchange{{}, true, ExchangeKind::Topic});
        exchanges_.try_emplace("amq.direct", Exchange{{}, true, ExchangeKind::Direct});
        exchanges_.try_emplace("amq.fanout", Exchange{{}, true, ExchangeKind::Fanout});
        if (engine) {
            for (const auto& d : find_kind(*engine, "exchange")) {
                const auto* name = d ? text_field(*d, "name") : nullptr;
                if (!name) continue;
                const auto* k = text_field(*d, "kind");
                // A missing or unknown type falls back to direct. The built-in exchanges are
                // already in place, and try_emplace does not let a record change their type.
                ExchangeKind kind = k && *k == "topic"    ? ExchangeKind::Topic
                                    : k && *k == "fanout" ? ExchangeKind::Fanout
                                                          : ExchangeKind::Direct;
                exchanges_.try_emplace(*name, Exchange{{}, true, kind});
            }
            int64_t now = now_ms(), wall = wall_ms();
            auto durable_queue = [now] {
                Queue q;
                q.durable = true;
                q.last_used_ms = now;  // an x-expires lease starts again at start-up
                return q;
            };
            for (const auto& d : find_kind(*engine, "queue")) {
                const auto* name = d ? text_field(*d, "name") : nullptr;
                if (!name) continue;
                Queue q = durable_queue();
                // Records written before queues had arguments have neither field.
                for (const auto& a : kQueueArgs) q.args.*a.field = u64_field(*d, a.record);
                queues_.try_emplace(*name, std::move(q));
                ++counts.queues;
            }
            for (const auto& d : find_kind(*engine, "bind")) {
                if (!d) continue;
                const auto* x = text_field(*d, "exchange");
                const auto* q = text_field(*d, "queue");
                const auto* k = text_field(*d, "key");
                if (!x || !q || !k) continue;
                auto it = exchanges_.find(*x);
                // A binding whose exchange is not known is skipped, since there is nothing to
                // attach it to.
                if (it != exchanges_.end()) it->second.bindings.push_back(Binding{*k, *q});
            }
            std::map<std::string, std::vector<AmqpMessage>> groups;
            for (const auto& d : find_kind(*engine, "qmsg")) {
                if (!d) continue;
                const auto* q = text_field(*d, "queue");
                auto seq = seq_field(*d);
                if (!q || !seq) continue;
                // Followed over all usable message records, because numbering has to go on above
                // the highest one still stored.
                max_seq = std::max(max_seq.value_or(0), *seq);
                AmqpMessage m;
                m.persisted_seq = *seq;
                if (const auto* x = text_field(*d, "exchange")) m.exchange = *x;
                if (const auto* k = text_field(*d, "rkey")) m.routing_key = *k;
                m.properties = decode_b64(*d, "props");
                m.body = decode_b64(*d, "body");
                // The time spent in the queue before the restart still counts against a TTL.
                auto at = u64_field(*d, "at");
                // Moves the stored wall time onto this run's steady clock. With wall at 10000, at
                // at 7000 and now at 500, the result is -2500, and the age is again 3000. A
                // missing time, or one in the future after a clock change, counts as age 0.
                m.enqueued_ms = now - (at && static_cast<int64_t>(*at) <= wall ? wall - static_cast<int64_t>(*at) : 0);
                // The message's own expiration is not a field of the record; it is read again from
                // the stored properties. If they cannot be parsed, the message has no limit of its
                // own.
                if (auto h = amqp_wire::parse_properties(m.properties); h && h->expiration)
                    if (auto ttl = parse_expiration(h->expiration)) m.ttl = *ttl;
                // The store does not say whether a message had gone out before the restart, so all
                // recovered ones are marked as possibly seen.
                m.redelivered = true;
                groups[*q].push_back(std::move(m));
            }
            for (auto& [name, msgs] : groups) {
                // The order in which the store returns records is not relied on; sorting by number
                // puts each queue back in the order the messages were numbered.
                std::stable_sort(msgs.begin(), msgs.end(),
                                 [](const AmqpMessage& a, const AmqpMessage& b) { return *a.persisted_seq < *b.persisted_seq; });
                // Messages whose queue has no record still get a durable queue of that name,
                // without arguments, so they are not lost.
                auto& q = queues_.try_emplace(name, durable_queue()).first->second;
                for (auto& m : msgs) {
                    q.ready.push_back(std::move(m));
                    ++counts.messages;
                }
            }
        }
        // If the highest stored number is 41, numbering goes on at 42. Reusing a number would be
        // harmful, because removal finds records by seq and would delete another message's copy as
        // well.
        next_seq_ = max_seq ? *max_seq + 1 : 1;
    }
    {
        std::unique_lock l(handles_mu_);
        hub_ = hub;
    }
    // TavMem's publications reach "amq.topic" by the road MQTT's take.
    if (hub)
        hub->set_bridge([this](std::string_view channel, std::string_view payload) {
            publish_from_mqtt(std::string(channel), std::string(payload), 0);
        });
    return counts;
}

// Counts ready messages only: those in consumer buffers or awaiting acknowledgement are left out.
// An unknown queue gives 0, so has_queue is needed to tell it from an empty one.
size_t Broker::ready_count(const std::string& queue) const {
    std::lock_guard l(mu_);
    auto q = queues_.find(queue);
    return q == queues_.end() ? 0 : q->second.ready.size();
}

// Looks without sweeping, so a queue past its x-expires is still reported until another call
// removes it.
bool Broker::has_queue(const std::string& queue) const {
    std::lock_guard l(mu_);
    return queues_.contains(queue);
}

}  // namespace tavri::amqp_queue
