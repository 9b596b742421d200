// Storing a document exactly as another node stored it, for bringing a collection to the state of
// a replicated snapshot. Defined beside the insert path (btree_collection_insert.cpp).
#pragma once

#include <cstdint>
#include <expected>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri {
class BtreeStorage;
}

namespace tavri::btree_collection {

// Stores `doc` keeping its positive integer "_id" and its "_version" (1 when absent), and raises
// the store's id counter past the id, through the same log, store, index and cache steps as an
// insert. An id already present is refused. The caller holds the engine's commit lock shared.
std::expected<uint64_t, EngineError> insert_stored(BtreeStorage& store, base::Document doc);

}  // namespace tavri::btree_collection
