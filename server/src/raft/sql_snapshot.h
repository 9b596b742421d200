// The SQL databases in a cluster node's snapshot.
//
// Each database's SQL engine is carried as the log records that rebuild it (tables with their
// stored rows and row ids, indexes, views, procedures; the "_raft_applied" mark is a table like
// the others) plus its sequences, as snapshot records: {"sql_database": name} first, then
// {"sql": [record, ...]} lines of at most kRecordsPerLine records, then {"sql_sequences": {...}}.
// Restoring empties the engine and appends those records, so running it again over a half-done
// restore gives the same engine. Called from the snapshot dump and restore on the apply thread,
// the only writer of replicated SQL state.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/document.h"
#include "server/src/raft/snapshot_capture.h"

namespace sql {
class SqlDatabase;
}

namespace raft::sql_snapshot {

inline constexpr size_t kRecordsPerLine = 512;

// Adds the records of database `db`'s SQL engine; nothing when the SQL engine is off.
std::expected<void, std::string> dump(const std::string& db, RecordSink& out);
// The same for an open engine.
std::expected<void, std::string> dump_engine(sql::SqlDatabase& engine, const std::string& name, RecordSink& out);

// Takes the SQL records of a snapshot in file order.
class Restore {
  public:
    // Whether the snapshot record key is one of this file's.
    static bool owns(std::string_view key);
    // One record. `engine_for` is used only for tests; left empty, databases open through the SQL bridge.
    std::expected<void, std::string> record(std::string_view key, base::Document value);
    // Ends the last database.
    std::expected<void, std::string> finish();

    std::function<std::expected<std::shared_ptr<sql::SqlDatabase>, std::string>(const std::string&)> engine_for;

  private:
    std::shared_ptr<sql::SqlDatabase> db_;
};

}  // namespace raft::sql_snapshot
