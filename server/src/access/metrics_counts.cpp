/*
 * Lists a database's collections and counts the documents of those the caller may read whole, once
 * the database itself is decided.
 */
#include "server/src/access/metrics_counts.h"

#include "doc/engine/engine.h"

namespace tavri::server::access::rest_metrics {

RestOutcome<DatabaseCounts> collection_counts(const Caller& caller, Engine& engine) {
    if (Decision d = decide(caller, &engine, Object::Database, "", Operation::Read); d.refused())
        return rest_stop(std::move(d));
    DatabaseCounts out;
    auto names = engine.list_collection_names();
    out.collections = names.size();
    for (auto& name : names) {
        // A collection passed over here is still part of `collections`, which was set before the
        // loop.
        if (!decide(caller, &engine, Object::Collection, name, Operation::Read).whole()) continue;
        auto n = engine.count(name, base::Document::object());
        out.counted.push_back(CollectionCount{std::move(name), n ? *n : 0});
    }
    return out;
}

}  // namespace tavri::server::access::rest_metrics
