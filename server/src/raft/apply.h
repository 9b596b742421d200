// Applying committed replicated requests to a node's engines.
//
// Every node runs every committed TavriRequest against its own document engine, in log order, so
// that all nodes end with the same state. apply_request runs one request and turns every outcome
// into an ApplyResponse (a JSON value or the error text the client sees); apply_committed walks
// the committed entries after the last applied one and records each applied index in the store.
// Called from the Raft adapter's ordered apply worker and from start-up recovery.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/document.h"
#include "server/src/raft/log_store.h"
#include "server/src/raft/request.h"

namespace tavri {
class Engine;
class DatabaseManager;
}  // namespace tavri

namespace raft {

// The outcome of one applied entry: a JSON value, or an error message.
struct ApplyResponse {
    bool ok = true;
    base::Document value;
    std::string error;

    static ApplyResponse success(base::Document v) { return {true, std::move(v), {}}; }
    static ApplyResponse failure(std::string e) { return {false, {}, std::move(e)}; }
};

// Runs `request` on `engine` (the current database `db_name`); `manager` may be null (then
// database requests and Scoped are refused). Never throws; every failure is the response's error.
ApplyResponse apply_request(tavri::Engine& engine, tavri::DatabaseManager* manager, std::string_view db_name,
                            const TavriRequest& request);

// Applies the entries after the store's last applied index up to `committed`, in order: Normal
// entries through apply_request, Membership entries recorded as the last membership, Blank entries
// only counted. The last applied id is written after each entry; a write failure stops the walk
// and is returned with the responses of the entries applied so far.
struct ApplyBatch {
    std::vector<std::pair<RaftLogId, ApplyResponse>> responses;
    StoreResult stored;
};
ApplyBatch apply_committed(LogStore& store, tavri::Engine& engine, tavri::DatabaseManager* manager,
                           uint64_t committed);

}  // namespace raft
