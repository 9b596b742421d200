// Applying committed replicated requests to a node's engines.
//
// Every node runs every committed TavriRequest against its own document engine, in log order, so
// that all nodes end with the same state. apply_request runs one request and turns every outcome
// into an ApplyResponse (a JSON value or the error text the client sees); apply_committed walks
// the committed entries after the last applied one and records each applied index in the store.
// Called from the Raft adapter's ordered apply worker and from start-up recovery.
#pragma once

#include <expected>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/document.h"
#include "server/src/raft/log_store.h"
#include "server/src/raft/request.h"
#include "server/src/auth/user_store.h"

namespace tavri {
class Engine;
class DatabaseManager;
}  // namespace tavri
namespace tavri::server {
struct LockedUserStore;
}

namespace raft {

// The outcome of one applied entry: a JSON value, or an error message. An error is the entry's
// answer on every node (a constraint violation, a missing table) unless `local` is set: then this
// node could not run the entry at all (its disk, an engine that cannot open or whose log failed),
// the other nodes may well have, and the entry must not count as applied here.
struct ApplyResponse {
    bool ok = true;
    base::Document value;
    std::string error;
    bool local = false;

    static ApplyResponse success(base::Document v) { return {true, std::move(v), {}, false}; }
    static ApplyResponse failure(std::string e) { return {false, {}, std::move(e), false}; }
    static ApplyResponse local_failure(std::string e) { return {false, {}, std::move(e), true}; }
};

// The expiry of the "_ttl" documents that entries insert: the entry's leader clock reading (the
// node's clock for an entry logged without one) plus "_ttl" seconds, so every node schedules
// them alike. Recorded as the inserts are buffered, scheduled once their transaction committed.
class InsertExpiries {
  public:
    void inserted(const TavriRequest& entry, const std::string& collection, uint64_t id, const base::Document& doc);
    void schedule(tavri::Engine& engine) const;

  private:
    struct Due {
        std::string collection;
        uint64_t id = 0;
        uint64_t at_ms = 0;
    };
    std::vector<Due> due_;
};

// Runs `request` on `engine` (the current database `db_name`); `manager` may be null (then
// database requests and Scoped are refused). Never throws; every failure is the response's error.
ApplyResponse apply_request(tavri::Engine& engine, tavri::DatabaseManager* manager, std::string_view db_name,
                            const TavriRequest& request);

// The name of the collection in which every engine keeps the index of the last log entry whose
// document writes it holds, and the id counters that the entries left: one document
// {"index": n, "collection": c, "next_id": k} per collection that replicated inserts wrote, and
// {"index": n} for an entry that inserted nothing. The markers of the last entry are written in
// its own transaction, so they are exactly as durable as the documents.
inline constexpr const char* kAppliedCollection = "_raft_applied";

// The highest log index whose document writes `engine` holds (its applied marker); none before
// the first.
std::optional<uint64_t> applied_marker(tavri::Engine& engine);

// What the markers of an engine hold: the last applied index and, per collection, the id its next
// replicated insert takes.
struct AppliedMarks {
    std::optional<uint64_t> index;
    std::map<std::string, uint64_t> next_ids;
    // Every marker by its id: the collection it names, or nothing for an entry's own marker.
    std::map<uint64_t, std::optional<std::string>> by_id;
};
AppliedMarks read_applied_marks(tavri::Engine& engine);

// Document ids follow the log, never a node's own counter: before an entry inserts into a
// collection, its id counter is set to what the entries applied before it left (its marker; the
// largest stored id plus one for a collection no marker names yet), so every node gives the same
// documents the same ids, also after a crash left the counter ahead of the durable documents or a
// failed entry spent ids.
std::expected<void, std::string> settle_next_ids(tavri::Engine& engine, const AppliedMarks& marks,
                                                        const std::set<std::string>& collections);

// Buffers in transaction `tx` the markers of the entry at `index` that inserted into `collections`
// (the counters as they stand after its inserts), replacing the markers they supersede. The
// markers' ids come from `index` and the stored markers, so they too are the same on every node.
std::expected<void, std::string> buffer_applied_marks(tavri::Engine& engine, uint64_t tx, uint64_t index,
                                                             const std::set<std::string>& collections);

// Buffers in transaction `tx` the markers that the entries of an insert run leave, exactly those
// that applying them one by one would leave (the markers are compared between replicas, and each
// replica cuts its runs where it happens to): `entries` are the run's entries that inserted (or
// would have, with no documents), in log order, each with the collection it inserted into; `marks`
// are the stored markers the run started from.
std::expected<void, std::string> buffer_run_marks(tavri::Engine& engine, uint64_t tx, const AppliedMarks& marks,
                                                  const std::vector<std::pair<uint64_t, std::string>>& entries);

// Runs the request of the Normal entry at log index `index` so that replaying it after a crash
// never applies it twice. Document writes (inserts, updates, deletes, committed transactions)
// commit as one engine transaction together with the engine's applied marker, so the engine's own
// durable state answers whether the entry already ran: an entry at or below the marker is skipped
// (answered with null). Schema changes (collections, indexes, databases, compaction) and
// write-once locks and releases leave the same state when run twice in a row; the caller records the applied index after each of them, so
// a replay runs at most the one in doubt again. Account changes replace or remove one record of
// `users` (null when the node keeps no accounts); run twice they leave the same store.
ApplyResponse apply_entry(tavri::Engine& engine, tavri::DatabaseManager* manager, uint64_t index,
                          const TavriRequest& request, tavri::server::LockedUserStore* users = nullptr);

// Document writes commit deferred: applied and visible at once, on the device only once this is
// called (or the engine saves or stops). Makes them durable on `engine` and on every database
// `manager` holds open. Called before raft_meta.json may name them, before an entry that is not
// guarded by a marker runs, and before the Raft log may lose them (snapshot, stop).
StoreResult make_engines_durable(tavri::Engine& engine, tavri::DatabaseManager* manager);

// Whether apply_entry commits the request's effects together with the engine's applied marker
// (document writes, also inside Scoped): a replay after a crash skips it by the marker alone, so
// the applied index need not be written right after it.
bool marker_guarded(const TavriRequest& request);

// Applies the entries after the store's last applied index up to `committed`, in order: Normal
// entries through apply_entry, Membership entries recorded as the last membership, Blank entries
// only counted. The last applied id is written after each entry; a write failure, or an entry
// this node cannot apply on its own account (ApplyResponse::local, not recorded), stops the walk
// and is returned with the responses of the entries so far.
struct ApplyBatch {
    std::vector<std::pair<RaftLogId, ApplyResponse>> responses;
    StoreResult stored;
};
ApplyBatch apply_committed(LogStore& store, tavri::Engine& engine, tavri::DatabaseManager* manager,
                           uint64_t committed, tavri::server::LockedUserStore* users = nullptr);

}  // namespace raft
