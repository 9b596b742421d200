// The collection store's side of its secondary indexes: the index sets it owns (IndexSets,
// doc/index/index_sets.h), their restore at open and the writes of their side files, which it
// hands to the index module (index_persist) with what the module needs of the store: its
// documents, its place and its identity counters.
// Callers: btree_collection (maintenance on writes, planning), the index-creation paths,
// BtreeStorage::open, flush_index_files and persist_index_snapshots.
#pragma once

#include "doc/common/engine_error.h"
#include "doc/index/index_sets.h"

namespace tavri {

class BtreeStorage;

namespace btree_storage {

// Brings back the store's secondary indexes from their files or by a rebuild from the documents,
// as the ".idx" definitions list them.
EngineResult<void> load_indexes(BtreeStorage& store, const IndexLoadContext& ctx);

// Writes the file-backed side indexes (disk-first stores); errors are dropped.
void flush_indexes(BtreeStorage& store);

}  // namespace btree_storage
}  // namespace tavri
