// IdSpace: the live document ids of one collection as its store's id map holds them, walked in id
// order. A stored document's "_id" is the id it is stored under, so the id map answers "_id"
// equality, $in and ranges the way a field index answers its field: candidate selection
// (doc/index/query.h) takes the collection's IdSpace beside its field indexes.
//
// Implemented by the collection store (BtreeStorage).
#pragma once

#include <cstdint>
#include <functional>

namespace tavri {

class IdSpace {
public:
    // Visits the live ids in [lo, hi] ascending; the visitor answers false to stop. Answers false
    // when the visitor stopped the walk.
    virtual bool visit_ids(uint64_t lo, uint64_t hi, const std::function<bool(uint64_t)>& visitor) const = 0;
    // How many ids are live.
    virtual uint64_t live_ids() const = 0;
    // One past the largest id the store has issued: a hint for estimates, never for answers.
    virtual uint64_t id_ceiling() const = 0;

protected:
    ~IdSpace() = default;
};

}  // namespace tavri
