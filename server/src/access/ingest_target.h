// Where an operator's ingest route stores what senders send: a log listener's collection (UDP,
// GELF, MessagePack) or an MQTT ingest route's. The route is the caller, an operator's setting
// acting for every sender, and the decision is made once, when the route is set up: it may write
// (and index) the collection it was given, never a system collection of the server, except the
// listener's own log collection that the server names by default. The listeners reach the
// document engine only through this handle.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/access/decide.h"
#include "doc/common/engine_error.h"

namespace tavri {
class Engine;
}

namespace tavri::server::access {

class IngestTarget {
public:
    // The route's decision for `collection` of `engine`'s database; `own_log` is the listener's
    // default log collection ("_udp_logs", say), the one system collection it may write.
    static std::expected<IngestTarget, Decision> open(const Caller& route, std::shared_ptr<Engine> engine,
                                                      std::string collection, std::string_view own_log = {});

    // The same route into another database (a MessagePack record that names its database).
    IngestTarget in(std::shared_ptr<Engine> other) const;

    const std::string& collection() const { return collection_; }

    std::expected<std::vector<uint64_t>, EngineError> insert_many(std::vector<base::Document> docs) const;
    std::expected<uint64_t, EngineError> insert_one(base::Document doc) const;
    // A plain field index, and a field index that also expires documents `secs` after the
    // field's time (the listener's retention).
    std::expected<void, EngineError> create_index(std::string_view field) const;
    std::expected<void, EngineError> ensure_ttl_index(std::string_view field, uint64_t secs) const;
    // The fields of the collection's one-field indexes.
    std::vector<std::string> indexed_fields() const;

private:
    IngestTarget(std::shared_ptr<Engine> engine, std::string collection)
        : engine_(std::move(engine)), collection_(std::move(collection)) {}

    std::shared_ptr<Engine> engine_;
    std::string collection_;
};

}  // namespace tavri::server::access
