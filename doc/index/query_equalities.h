// The top-level equalities of a compiled filter, for the roads that answer a find from an
// index keyed by exact values (index-ordered finds, the TavWire fast paths).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "doc/index/index_value.h"
#include "doc/index/query.h"

namespace tavri::query {

using Equalities = std::vector<std::pair<std::string, IndexValue>>;

// The $eq predicates that are the whole filter or direct children of a top-level And; a later
// one on the same field replaces an earlier one.
Equalities equality_constraints(const Filter& f);

// True when the filter is nothing but $eq predicates on fields of `eqs`, joined by $and at any depth.
bool only_equalities_on(const Filter& f, const Equalities& eqs);

}  // namespace tavri::query
