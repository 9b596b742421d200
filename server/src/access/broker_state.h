// The brokers' own records: MQTT sessions, their queued messages and retained messages in
// "_mqtt"; AMQP durable exchanges, queues, bindings and messages in "_amqp". Both are system
// collections of the default database, which every other road leaves to the administrator. A
// broker keeps its records as the server's operator caller of its own door, and this handle is
// decided once, when the broker starts: it reaches that door's collection and no other. The
// brokers reach the document engine only through it.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/access/decide.h"

namespace tavri {
class Engine;
class DocWal;
}  // namespace tavri

namespace tavri::server::access {

// The collection a broker's door keeps its records in; empty for a door that keeps none.
std::string_view broker_state_collection(Door door);

// What find() reads: at most `limit` records, ordered by the field `order_by` when given.
struct BrokerQuery {
    std::optional<uint64_t> limit;
    std::optional<std::string> order_by;
    bool descending = false;
};

// Records appended to the log without waiting for the device: the log positions they still wait
// for, and the collections they went to, kept alive until then. Nothing written so may be
// acknowledged to anyone before sync() said true. Several merged are made durable by one flush.
class BrokerDurability {
public:
    bool empty() const { return waits_.empty(); }
    void merge(BrokerDurability&& other);
    // Waits until every gathered record is on the device; false when the flush failed (the
    // records' log entries are then cut, so they do not come back after a restart).
    bool sync();

private:
    friend class BrokerState;
    // The log position to wait for (the furthest, when the log is here already), and a store to
    // keep alive until then.
    void wait_for(DocWal* wal, uint64_t seq);
    void keep(std::shared_ptr<void> store);
    std::vector<std::pair<DocWal*, uint64_t>> waits_;
    std::vector<std::shared_ptr<void>> stores_;
};

class BrokerState {
public:
    // Granted to the operator caller of a broker's door (MQTT, AMQP); any other caller is refused
    // as the system-collection rule refuses it elsewhere.
    static std::expected<BrokerState, Decision> open(const Caller& broker, std::shared_ptr<Engine> engine);

    const std::string& collection() const { return collection_; }

    // Records matching `filter`, ordered by `order_by` when given, at most `limit`.
    using Query = BrokerQuery;
    // Nothing when the store failed.
    std::optional<std::vector<std::shared_ptr<const base::Document>>> find(const base::Document& filter,
                                                                             const Query& query = {}) const;
    std::optional<uint64_t> count(const base::Document& filter) const;
    // Records whose indexed number `field` lies in [lowest, highest], in its order, at most
    // `limit`, each with its record id: one walk of the index's range, no filter, no document
    // cache. Nothing when the store failed (or the field has no index).
    struct Numbered {
        uint64_t id = 0;
        base::Document record;
    };
    std::optional<std::vector<Numbered>> find_range(std::string_view field, uint64_t lowest, uint64_t highest,
                                                    uint64_t limit) const;

    // Each write is one durable write; false when the store failed (the change may be absent).
    bool insert(base::Document record) const;
    // Records written in bulk (queued messages) are kept out of the document cache. With
    // `later`, the write returns once the records are appended and leaves its flush there, so
    // that the caller can go on while the device works; false when even the append failed.
    // `ids`, when given, receives the records' ids in their order.
    bool insert_many(std::vector<base::Document> records, BrokerDurability* later = nullptr,
                     std::vector<uint64_t>* ids = nullptr) const;
    // Sets `fields` (and removes `unset`) on the record `filter` finds, or inserts the filter's
    // fields with them: one write either way, so a crash leaves the old record or the new one.
    bool replace(const base::Document& filter, base::Document fields,
                 std::initializer_list<std::string_view> unset = {}) const;
    // Sets `fields` on the record `filter` finds, inserting nothing when there is none.
    bool set_fields(const base::Document& filter, base::Document fields) const;
    bool remove(const base::Document& filter) const;
    // Removes the records of these ids (absent ones skipped) in one durable write.
    bool remove_ids(const std::vector<uint64_t>& ids) const;
    // A field index, so that a record is found by that field without a pass over all.
    bool index(std::string_view field) const;

private:
    BrokerState(std::shared_ptr<Engine> engine, std::string collection)
        : engine_(std::move(engine)), collection_(std::move(collection)) {}

    std::shared_ptr<Engine> engine_;
    std::string collection_;
};

}  // namespace tavri::server::access
