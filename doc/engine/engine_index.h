// Engine-side index building: the walk over a collection's stored documents in ascending id
// order that the composite, geo and vector builds use (the caller holds the store's write gate
// exclusively), the hooks the engine installs in the collection layer, and the rebuild of the
// vector indexes a collection's saved definitions list.
#pragma once

#include <cstdint>
#include <functional>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri {

class BtreeStorage;

namespace engine_index {

// Visits (id, document) of every readable document whose "_id" is a plain unsigned integer;
// unreadable records are left out; a payload that does not decode ends the walk with its error.
EngineResult<void> index_build_scan(BtreeStorage& store, const std::function<void(uint64_t, const base::Document&)>& visit);
// Installs the TTL expiry pass used by index creation (once per process).
void install_hooks();
// Rebuilds the vector indexes of the store's ".idx" definitions that are not loaded.
void reload_vector_indexes(BtreeStorage& store);

}  // namespace engine_index
}  // namespace tavri
