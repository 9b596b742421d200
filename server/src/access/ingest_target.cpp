/*
 * Decides once, when a route is opened, whether it may insert into and index its collection, then
 * passes inserts, index requests and index listings to the engine under that collection name. The
 * later methods ask for no further decision, so holding a handle from open() is itself the
 * permission.
 */
#include "server/src/access/ingest_target.h"

#include "doc/collection/btree_collection_indexes.h"
#include "doc/engine/engine.h"
#include "doc/index/index_persist.h"

namespace tavri::server::access {

std::expected<IngestTarget, Decision> IngestTarget::open(const Caller& route, std::shared_ptr<Engine> engine,
                                                         std::string collection, std::string_view own_log) {
    // The listener's own log collection is the server's record of what it received; any other
    // target is judged as the operator's route into a collection, for writes and for indexes.
    if (own_log.empty() || collection != own_log) {
        // Both operations must be allowed before a handle exists; the first refusal is returned as
        // it is.
        for (Operation op : {Operation::Insert, Operation::Index}) {
            Decision d = decide(route, engine.get(), Object::Collection, collection, op);
            if (d.refused()) return std::unexpected(std::move(d));
        }
    }
    return IngestTarget(std::move(engine), std::move(collection));
}

IngestTarget IngestTarget::in(std::shared_ptr<Engine> other) const { return IngestTarget(std::move(other), collection_); }

std::expected<std::vector<uint64_t>, EngineError> IngestTarget::insert_many(std::vector<base::Document> docs) const {
    return engine_->insert_many(collection_, std::move(docs));
}

std::expected<uint64_t, EngineError> IngestTarget::insert_one(base::Document doc) const {
    return engine_->insert_one(collection_, std::move(doc));
}

std::expected<void, EngineError> IngestTarget::create_index(std::string_view field) const {
    return engine_->create_index(collection_, field);
}

std::expected<void, EngineError> IngestTarget::ensure_ttl_index(std::string_view field, uint64_t secs) const {
    // The TTL helper works on the collection object, not its name, so the collection is looked up
    // first and a failed lookup is returned unchanged.
    auto store = engine_->collection(collection_);
    if (!store) return std::unexpected(store.error());
    return btree_collection::ensure_ttl_index(**store, field, secs);
}

std::vector<std::string> IngestTarget::indexed_fields() const {
    std::vector<std::string> out;
    auto indexes = engine_->list_indexes(collection_);
    // A failed listing reads as no indexed fields.
    if (!indexes) return out;
    // An index on a and b adds nothing; one on a alone adds a.
    for (const auto& ix : *indexes)
        if (ix.fields.size() == 1) out.push_back(ix.fields[0]);
    return out;
}

}  // namespace tavri::server::access
