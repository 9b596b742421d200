/*
 * Turns a broker's record operations into document engine calls on one collection, which open()
 * fixes from the caller's door. Engine errors shrink to false or an empty optional, so a broker
 * learns that a call failed but not why. A bulk insert can hand its flush to a BrokerDurability,
 * which gathers log positions and the stores behind them, possibly over several batches, until
 * sync() waits for them all.
 */
#include "server/src/access/broker_state.h"

#include <algorithm>

#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/wal.h"

namespace tavri::server::access {

std::string_view broker_state_collection(Door door) {
    switch (door) {
        case Door::Mqtt: return "_mqtt";
        case Door::Amqp: return "_amqp";
        default: return {};
    }
}

std::expected<BrokerState, Decision> BrokerState::open(const Caller& broker, std::shared_ptr<Engine> engine) {
    std::string_view own = broker_state_collection(broker.door);
    // Tested before the operator shortcut, so even an operator caller gets a 403 when its door has
    // no collection of its own.
    if (own.empty()) {
        return std::unexpected(
            refused(403, "access denied: the " + std::string(door_name(broker.door)) + " door keeps no broker records"));
    }
    // The records are the server's own: the broker itself, as the operator's caller of its door,
    // keeps them. Any other caller is judged as on every road (the administrator's alone).
    if (!broker.operator_setting) {
        Decision d = decide(broker, engine.get(), Object::Collection, own, Operation::Insert);
        if (d.refused()) return std::unexpected(std::move(d));
    }
    return BrokerState(std::move(engine), std::string(own));
}

std::optional<std::vector<std::shared_ptr<const base::Document>>> BrokerState::find(const base::Document& filter,
                                                                                     const Query& query) const {
    btree_collection::FindOptions opts;
    opts.limit = query.limit;
    // Without `order_by` no sort is passed, and `descending` has no effect.
    if (query.order_by) opts.sort = std::vector<btree_collection::SortKey>{{*query.order_by, query.descending}};
    auto r = engine_->find(collection_, filter, opts);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<uint64_t> BrokerState::count(const base::Document& filter) const {
    auto r = engine_->count(collection_, filter);
    if (!r) return std::nullopt;
    return *r;
}

std::optional<std::vector<BrokerState::Numbered>> BrokerState::find_range(std::string_view field, uint64_t lowest,
                                                                           uint64_t highest, uint64_t limit) const {
    auto r = engine_->read_index_range(collection_, field, base::Document(lowest), base::Document(highest), limit);
    if (!r) return std::nullopt;
    std::vector<Numbered> out;
    out.reserve(r->size());
    // The id travels with each record so that a batch read here can later be given to
    // remove_ids().
    for (auto& d : *r) out.push_back(Numbered{d.id, std::move(d.doc)});
    return out;
}

bool BrokerState::remove_ids(const std::vector<uint64_t>& ids) const {
    // An empty list counts as success and never reaches the engine.
    return ids.empty() || engine_->delete_ids(collection_, ids).has_value();
}

bool BrokerState::insert(base::Document record) const {
    return engine_->insert_one(collection_, std::move(record)).has_value();
}

// Keeps one entry per log. After positions 40, 25 and 60 for the same log the entry reads 60: the
// 25 must not pull it back, or sync() would stop short of the records up to 40.
void BrokerDurability::wait_for(DocWal* wal, uint64_t seq) {
    auto same = std::find_if(waits_.begin(), waits_.end(), [&](const auto& w) { return w.first == wal; });
    if (same != waits_.end())
        same->second = std::max(same->second, seq);
    else
        waits_.emplace_back(wal, seq);
}

void BrokerDurability::keep(std::shared_ptr<void> store) {
    // Compared by pointer, so many batches into one collection hold its store once.
    if (std::find(stores_.begin(), stores_.end(), store) == stores_.end()) stores_.push_back(std::move(store));
}

void BrokerDurability::merge(BrokerDurability&& other) {
    for (auto& [wal, seq] : other.waits_) wait_for(wal, seq);
    for (auto& st : other.stores_) keep(std::move(st));
    // Moving the pointers out left null entries behind; clearing makes `other` properly empty,
    // with nothing left to wait for.
    other.waits_.clear();
    other.stores_.clear();
}

bool BrokerDurability::sync() {
    bool ok = true;
    // A failed log does not end the loop: the remaining logs are still synced, and one failure
    // makes the whole result false.
    for (auto& [wal, seq] : waits_)
        if (!wal->sync_to(seq)) ok = false;
    // Cleared only after the loop, since the logs are raw pointers and the stores are held to keep
    // them alive. This happens on failure too, so a second call would return true without waiting
    // for anything: the first result is the one to act on.
    waits_.clear();
    stores_.clear();
    return ok;
}

bool BrokerState::insert_many(std::vector<base::Document> records, BrokerDurability* later,
                              std::vector<uint64_t>* out_ids) const {
    std::expected<std::vector<uint64_t>, EngineError> ids;
    if (later) {
        WalSyncDeferral deferral;
        ids = engine_->insert_many(collection_, std::move(records));
        // The positions are collected before `ids` is checked, so whatever the deferral gathered
        // reaches `later` even if the insert reports an error.
        for (auto& [wal, seq] : deferral.take()) later->wait_for(wal, seq);
        if (!later->empty())
            if (auto store = engine_->collection(collection_)) later->keep(std::move(*store));
    } else {
        ids = engine_->insert_many(collection_, std::move(records));
    }
    if (!ids) return false;
    // Queued messages are read back at most once, in a batch, long after they were written: kept
    // in the process's document cache they would grow the broker's memory with every message an
    // away session holds, and push out the documents clients read. Their bodies are on disk.
    if (auto store = engine_->collection(collection_))
        for (uint64_t id : *ids) (*store)->doc_cache().remove(id);
    // Moved out last, because the cache loop above still reads the ids.
    if (out_ids) *out_ids = std::move(*ids);
    return true;
}

// With fields {n: 2} and unset {"m"} the engine gets {"$set": {n: 2}, "$unset": {m: ""}}. Both
// parts go in a single update call, which is what makes the change one write.
bool BrokerState::replace(const base::Document& filter, base::Document fields,
                          std::initializer_list<std::string_view> unset) const {
    base::Document u = base::Document::object();
    u.set("$set", std::move(fields));
    if (unset.size()) {
        base::Document gone = base::Document::object();
        for (std::string_view f : unset) gone.set(std::string(f), "");
        u.set("$unset", std::move(gone));
    }
    return engine_->update(collection_, filter, u, false, true, std::nullopt).has_value();
}

bool BrokerState::set_fields(const base::Document& filter, base::Document fields) const {
    base::Document u = base::Document::object();
    u.set("$set", std::move(fields));
    // The second false is the difference from replace(), which passes true there to insert when
    // nothing matches.
    return engine_->update(collection_, filter, u, false, false, std::nullopt).has_value();
}

bool BrokerState::remove(const base::Document& filter) const {
    return engine_->delete_matching(collection_, filter, std::nullopt).has_value();
}

bool BrokerState::index(std::string_view field) const { return engine_->create_index(collection_, field).has_value(); }

}  // namespace tavri::server::access
