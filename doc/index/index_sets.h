// The secondary index sets of one collection and the locks that guard them (taken in the order
// field, composite, text, vector, geo). The collection store owns one set (BtreeStorage::indexes)
// and has it restored at open (index_persist::load_indexes); btree_collection maintains it on
// writes and reads it when planning.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "doc/fts/fts_text_index.h"
#include "doc/index/geo.h"
#include "doc/index/paged_field_index.h"
#include "doc/index/query.h"

namespace tavri {

class MmapCompositeIndex;
class VectorIndex;

struct IndexSets {
    // Field and unique indexes by field path (staging keys begin with NUL).
    mutable std::shared_mutex field_lock;
    FieldIndexTable field;

    mutable std::shared_mutex composite_lock;
    std::vector<std::shared_ptr<MmapCompositeIndex>> composite;

    mutable std::shared_mutex text_lock;
    std::optional<TextIndex> text;

    mutable std::shared_mutex vector_lock;
    std::unordered_map<std::string, std::shared_ptr<VectorIndex>> vector;

    mutable std::shared_mutex geo_lock;
    GeoIndexMap geo;

    // (field path, expire-after seconds) of every TTL index.
    std::vector<std::pair<std::string, uint64_t>> ttl;
};

// The four index locks a writer holds exclusively, taken in the sets' order (field, composite,
// text, vector); the geo lock is taken apart, around each use.
struct IndexWriteLocks {
    explicit IndexWriteLocks(IndexSets& sets)
        : field(sets.field_lock), composite(sets.composite_lock), text(sets.text_lock), vector(sets.vector_lock) {}
    void unlock() {
        vector.unlock();
        text.unlock();
        composite.unlock();
        field.unlock();
    }
    std::unique_lock<std::shared_mutex> field, composite, text, vector;
};

// What the store's open tells the index restore about the collection.
struct IndexLoadContext {
    std::string dir;
    std::string name;
    bool disk_first = false;
    bool replayed = false;  // the log replay applied something: index files are not trusted
    uint64_t document_count = 0;
    uint64_t next_id = 1;
};

}  // namespace tavri
