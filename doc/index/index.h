// Index key values and the composite index, under the names the engine uses for them.
// IndexValue lives in doc/index/index_value.h; the composite index record in
// doc/index/mmap_composite_index.h.
#pragma once

#include <string>
#include <vector>

#include "doc/index/index_value.h"
#include "doc/index/mmap_composite_index.h"

namespace tavri {

using CompositeIndex = MmapCompositeIndex;

// The listing name of a composite index: the field paths joined by "_".
std::string composite_index_name(const std::vector<std::string>& fields);
// The file name part of a composite index. Fields are escaped before joining, so that
// ["a_b","c"] and ["a","b_c"] (both named "a_b_c") get different files.
std::string composite_file_stem(const std::vector<std::string>& fields);

}  // namespace tavri
