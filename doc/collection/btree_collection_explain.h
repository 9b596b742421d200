// Query explanation: the plan a find gets for a filter and find options (strategy, index used,
// candidate count, post-filter operators, sort mode), then the find's result count and time.
//
// Callers: the engine's explain command and its pipeline explanation.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/document.h"
#include "doc/collection/btree_collection.h"
#include "doc/common/engine_error.h"

namespace tavri {

class BtreeStorage;

namespace btree_collection {

// The explain reply object (ten keys in fixed order). The find runs through btree_collection::find.
std::expected<base::Document, EngineError> explain(const BtreeStorage& store, const base::Document& filter,
                                                   const FindOptions& options);
// Appends, in order of first appearance, each post-filter operator ($ne, $nin, $not, $all, $mod,
// $nor, $size, $type, $expr, $regex, $exists, $elemMatch) used as a key anywhere in the value.
void post_filter_operators(const base::Document& filter, std::vector<std::string>& out);

}  // namespace btree_collection
}  // namespace tavri
