// The document operations a front end runs for a caller (REST, WebSocket): each is decided by
// the layer first (the caller's role, system collections, the collection's rules) and then,
// document by document, under the collection's rules (reads filtered row by row, writes checked
// with the documents they touch and the rules' rate limits) before the engine changes anything.
// A front end holds no engine call of its own for these, so none can skip a check.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/access/decide.h"
#include "src/common/engine_error.h"
#include "src/engine/change_stream.h"

namespace tavri {
class Engine;
}

namespace tavri::server::access::documents {

// Why an operation did not run: the layer's refusal of the request, a document the rules refuse
// (Denied, or RateLimited with its wait), or the engine's own error.
struct Failure {
    enum class Kind : uint8_t { Refused, Denied, RateLimited, Engine };
    Kind kind = Kind::Refused;
    // Refused: the layer's decision; Denied and RateLimited: the rule's message.
    Decision decision;
    std::string message;
    uint64_t retry_after = 0;
    std::optional<EngineError> engine;
};
template <typename T>
using Result = std::expected<T, Failure>;

// Sort keys (field, descending), skip and limit of a find.
struct FindPage {
    std::vector<std::pair<std::string, bool>> sort;
    std::optional<uint64_t> skip, limit;
};

struct Written {
    uint64_t modified = 0;
    std::optional<uint64_t> upserted_id;
};

// Reads: only the documents the read rule admits come back (and count).
Result<std::vector<base::Document>> find(const Caller& caller, Engine& engine, std::string_view collection,
                                         const base::Document& filter, const FindPage& page);
Result<std::optional<base::Document>> find_one(const Caller& caller, Engine& engine,
                                               std::string_view collection, const base::Document& filter);
Result<uint64_t> count(const Caller& caller, Engine& engine, std::string_view collection,
                       const base::Document& filter);

// Writes: every document inserted, matched (and, for an upsert that matches nothing, the one it
// would create) passes the rules first; nothing is written when one does not.
Result<uint64_t> insert_one(const Caller& caller, Engine& engine, std::string_view collection,
                            const base::Document& doc);
Result<std::vector<uint64_t>> insert_many(const Caller& caller, Engine& engine, std::string_view collection,
                                          const std::vector<base::Document>& docs);
Result<Written> update(const Caller& caller, Engine& engine, std::string_view collection,
                       const base::Document& filter, const base::Document& update, bool multi, bool upsert);
Result<uint64_t> remove(const Caller& caller, Engine& engine, std::string_view collection,
                        const base::Document& filter);

// Subscriptions: the change stream of one collection (read-gated, its row rule kept to filter
// each event) or of every collection (readwrite and admin only; each event is gated as it comes).
struct Watch {
    ChangeSubscription subscription;
    std::shared_ptr<Engine> engine;
    std::optional<std::string> read_rule;
};
Result<Watch> watch(const Caller& caller, Engine& engine, const std::optional<std::string>& collection);
// Ends a subscription watch() made.
void unwatch(Engine& engine, uint64_t subscription_id);

}  // namespace tavri::server::access::documents
