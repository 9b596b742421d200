// Index maintenance of one document write done by the engine itself (find-and-modify, the
// transaction commit's apply step, TTL expiry): moves a document's entries in every secondary
// index of its store from the old version to the new one. The caller holds the index-family
// locks the function names say.
#pragma once

#include <cstdint>

#include "base/document.h"

namespace tavri {

class BtreeStorage;

namespace engine_index {

// Field, composite, text and vector indexes (caller holds those four locks exclusively).
// `before` / `after` may be null (insert / delete).
void replace_in_indexes(BtreeStorage& store, uint64_t id, const base::Document* before, const base::Document* after);
// Geo indexes (takes the geo lock itself).
void replace_in_geo(BtreeStorage& store, uint64_t id, const base::Document* after);

}  // namespace engine_index
}  // namespace tavri
