// The replicated state of a node as snapshot records, and bringing a node to such a state.
//
// A snapshot carries every database (except the alias "postgres"): each collection with its
// storage options, its id counter, its indexes, its write-once locks and every document with its
// own "_id" and "_version", the applied-marker collection included; each database's SQL engine (sql_snapshot.h);
// and the accounts, when the node keeps them.
// Restoring makes the node hold exactly that: databases, collections and accounts the snapshot
// lacks are removed, the others are emptied and filled from it. Running a restore again over a
// half-done one gives the same result, so a crash during it is repaired by doing it again.
// Called on the Raft node's apply thread, the only writer of replicated data.
#pragma once

#include <expected>
#include <string>

#include "server/src/raft/snapshot_capture.h"
#include "server/src/raft/snapshot_file.h"
#include "server/src/auth/user_store.h"

namespace tavri {
class Engine;
class DatabaseManager;
}  // namespace tavri
namespace tavri::server {
struct LockedUserStore;
}

namespace raft {

// Writes the records of the node's state to `out`. `manager` and `users` may be null (then only
// the default database, and no accounts, are carried).
std::expected<void, std::string> dump_state(tavri::Engine& default_engine, tavri::DatabaseManager* manager,
                                            tavri::server::LockedUserStore* users, RecordSink& out);

// Replaces the node's state with the records of `file`.
std::expected<void, std::string> restore_state(const SnapshotFile& file, tavri::Engine& default_engine,
                                               tavri::DatabaseManager* manager, tavri::server::LockedUserStore* users);

}  // namespace raft
