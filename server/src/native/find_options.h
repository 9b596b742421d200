// Reads the find options (sort, skip, limit) of a request into the engine's FindOptions.
#pragma once

#include <expected>
#include <string>

#include "base/document.h"
#include "src/collection/btree_collection.h"

namespace tavri::server {

// `sort` only when an object (each value the integer 1 or -1, else the "sort direction" error),
// `skip` and `limit` only when non-negative integers. The error is the reply text.
std::expected<btree_collection::FindOptions, std::string> read_find_options(const base::Document& request);

}  // namespace tavri::server
