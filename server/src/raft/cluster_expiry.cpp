/*
 * Turns the documents a TTL pass found due into log entries and proposes them through the attached
 * node. The engine's TTL loop asks deciding() and passes the due documents to expire(), which
 * works out the database name, has expiry_requests() cut the batches and waits for each answer
 * before the next. The node, default engine and manager are held weakly under one mutex, locked
 * just long enough to copy them.
 */
#include "server/src/raft/cluster_expiry.h"

#include <chrono>
#include <future>

#include "server/src/raft/node.h"
#include "doc/engine/database_manager.h"
#include "doc/engine/engine.h"

namespace raft {

// An empty `due` gives no entries; 2500 documents give three, of 1024, 1024 and 452.
std::vector<TavriRequest> expiry_requests(std::string_view db, const std::string& collection, uint64_t now_ms,
                                          const std::vector<tavri::ttl::DueDocument>& due) {
    std::vector<TavriRequest> out;
    for (size_t i = 0; i < due.size(); i += kExpiryBatch) {
        TavriRequest r;
        r.kind = RequestKind::ExpireDocuments;
        r.collection = collection;
        // Milliseconds become microseconds, pinned at the maximum where the product would wrap.
        // Setting the time here makes with_leader_clock keep it, as that fills in only an absent
        // one.
        r.leader_time_micros = now_ms > UINT64_MAX / 1000 ? UINT64_MAX : now_ms * 1000;
        for (size_t k = i; k < due.size() && k < i + kExpiryBatch; ++k) {
            base::Object d;
            d.push_back_unchecked("_id", base::Document::unsigned_integer(due[k].id));
            // The field and its lifetime travel together, and only for a document whose due record
            // names a field.
            if (!due[k].field.empty()) {
                d.push_back_unchecked("field", base::Document(due[k].field));
                d.push_back_unchecked("expire_after_seconds",
                                      base::Document::unsigned_integer(due[k].expire_after_seconds));
            }
            r.documents.emplace_back(std::move(d));
        }
        out.push_back(TavriRequest::scoped(std::move(r), db));
    }
    return out;
}

void ClusterExpiry::attach(const std::shared_ptr<ClusterNode>& node, std::shared_ptr<tavri::Engine> default_engine,
                           std::shared_ptr<tavri::DatabaseManager> manager) {
    std::lock_guard lock(mutex_);
    node_ = node;
    default_engine_ = default_engine;
    manager_ = manager;
}

bool ClusterExpiry::deciding() {
    std::shared_ptr<ClusterNode> node;
    {
        std::lock_guard lock(mutex_);
        node = node_.lock();
    }
    // Leadership is asked for after the mutex is released, so a slow node call cannot hold up
    // attach().
    return node && node->is_leader();
}

void ClusterExpiry::expire(tavri::Engine& engine, const std::string& collection, uint64_t now_ms,
                           std::vector<tavri::ttl::DueDocument> due) {
    std::shared_ptr<ClusterNode> node;
    std::shared_ptr<tavri::Engine> default_engine;
    std::shared_ptr<tavri::DatabaseManager> manager;
    {
        std::lock_guard lock(mutex_);
        node = node_.lock();
        default_engine = default_engine_.lock();
        manager = manager_.lock();
    }
    if (!node) return;
    // The database the engine serves: the entry names it as a client's write would.
    std::string db = tavri::DatabaseManager::kDefaultDatabase;
    // Engines are matched by address. If the default engine is gone, its pointer is null and the
    // search goes through the manager's open engines; an engine found in neither proposes nothing.
    if (&engine != default_engine.get()) {
        if (!manager) return;
        bool found = false;
        for (auto& [name, e] : manager->open_engines())
            if (e.get() == &engine) {
                db = name;
                found = true;
            }
        if (!found) return;
    }
    for (auto& request : expiry_requests(db, collection, now_ms, due)) {
        // Shared with the callback, because an answer may arrive after the wait has timed out and
        // this frame is gone.
        auto outcome = std::make_shared<std::promise<bool>>();
        auto answered = outcome->get_future();
        node->write(std::move(request), [outcome](WriteOutcome w) { outcome->set_value(w && w->ok); });
        if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !answered.get()) return;
    }
}

std::shared_ptr<ClusterExpiry> cluster_expiry() {
    static std::shared_ptr<ClusterExpiry> one = std::make_shared<ClusterExpiry>();
    return one;
}

}  // namespace raft
