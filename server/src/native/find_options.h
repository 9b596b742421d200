// Reads the find options (sort, skip, limit) of a request into the page of a find.
#pragma once

#include <expected>
#include <string>

#include "base/document.h"
#include "server/src/access/native_docs.h"

namespace tavri::server {

// `sort` only when an object (each value the integer 1 or -1, else the "sort direction" error),
// `skip` and `limit` only when non-negative integers. The error is the reply text.
std::expected<access::NativeDocs::FindPage, std::string> read_find_options(const base::Document& request);

}  // namespace tavri::server
