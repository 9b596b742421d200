// Index creation and publishing, and the index definitions of a collection.
//
// create_index builds a plain field index while writers go on (registered under a staging key,
// filled in batches of 4096 ids, then published under its path); create_unique_index builds
// while every write waits and refuses shared values; ensure_ttl_index adds a field index and a
// TTL list entry. describe_indexes lists every index; save_index_definitions writes the ".idx"
// file (atomic replace).
//
// Callers: the engine's index commands, system collections, ingestion front ends.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "doc/common/engine_error.h"
#include "doc/index/index_persist.h"

namespace tavri {

class BtreeStorage;
class PagedFieldIndex;
class GeoIndex;
class TextIndex;

namespace btree_collection {

// The staging key of an index under construction: NUL, "building:", the field path.
std::string staging_key(std::string_view field);

// Refuses field paths that cannot name an index: NUL ("index field names may not contain NUL").
std::expected<void, EngineError> check_index_field(std::string_view field);

// Builds and publishes a plain field index; an existing published index on the field is left
// unchanged (success).
std::expected<void, EngineError> create_index(BtreeStorage& store, std::string_view field);
// Builds a unique field index with every write waiting; UniqueViolation when two documents share
// a value (nothing registered).
std::expected<void, EngineError> create_unique_index(BtreeStorage& store, std::string_view field);
// A field index plus a TTL list entry (an existing entry keeps its seconds); then one expiry pass
// through `expire` when given.
std::expected<void, EngineError> ensure_ttl_index(BtreeStorage& store, std::string_view field,
                                                  uint64_t expire_after_seconds);

// One stored document into a unique index under construction (payload in stored or JSON form).
std::expected<void, EngineError> index_payload_unique(std::string_view field, PagedFieldIndex& index,
                                                      std::string_view payload);
// One stored document into the text index (written to its file past 200000 documents).
std::expected<void, EngineError> index_payload_text(TextIndex& index, std::string_view payload);
// One stored document into a geo index.
std::expected<void, EngineError> index_payload_geo(GeoIndex& index, std::string_view field, std::string_view payload);

// Every index of the collection (field, composite, text, vector, geo, ttl). Never fails.
std::vector<IndexInfo> describe_indexes(const BtreeStorage& store);
// Writes the ".idx" file (atomic replace, 0600); nothing for a store without a directory.
std::expected<void, EngineError> save_index_definitions(const BtreeStorage& store);

// The per-collection locks of index management not kept in the store: the index-creation mutex
// and the TTL-list lock.
struct IndexAdminLocks {
    std::mutex creation;
    std::shared_mutex ttl;
};
IndexAdminLocks& admin_locks(const BtreeStorage& store);

// Runs the TTL expiry pass of a store; installed by the engine (nothing until then).
using TtlExpirer = void (*)(BtreeStorage& store);
void set_ttl_expirer(TtlExpirer fn);

}  // namespace btree_collection
}  // namespace tavri
