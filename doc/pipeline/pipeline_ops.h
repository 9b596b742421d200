// The core stage operators over an owned, ordered document list: $match, the $geoNear distance
// step, $group, $sort, $skip, $limit, $project, $count, $unwind and $addFields, and the sort
// order of the whole pipeline. Used by the stage loop, the stored-document runner and the
// analytic stages (which reuse stage_sort). Only $match can fail.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/pipeline/pipeline_deps.h"
#include "doc/pipeline/pipeline_group.h"
#include "doc/pipeline/pipeline_stage.h"

namespace tavri::pipeline {

using DocList = std::vector<base::Document>;

// Keeps the documents matching the filter; a filter that does not compile is the error.
std::expected<DocList, EngineError> stage_match(DocList docs, const base::Document& filter);
// Writes multiplier x haversine distance at distance_field and orders by distance, stable;
// documents without a readable point keep their order at the end.
DocList stage_geo_near(DocList docs, const std::string& key, const std::string& distance_field, double lon, double lat,
                       double multiplier);
// Groups the whole list (first-seen order, `_id` first).
DocList stage_group(DocList docs, const GroupId& id, const std::vector<Accumulator>& accs);
// Stable sort by the keys (missing and null first when ascending).
DocList stage_sort(DocList docs, const std::vector<SortKey>& keys);
DocList stage_skip(DocList docs, uint64_t n);
DocList stage_limit(DocList docs, uint64_t n);
DocList stage_project(DocList docs, const std::vector<ProjectField>& fields);
// Always exactly one document holding the input count.
DocList stage_count(DocList docs, const std::string& field);
DocList stage_unwind(DocList docs, const std::string& path, bool preserve_null_and_empty);
DocList stage_add_fields(DocList docs, const std::vector<std::pair<std::string, PipelineExpr>>& fields);

// The sort key list of one document (one IndexValue per key, Null for a missing path).
std::vector<deps::IndexValue> sort_key_list(const base::Document& doc, const std::vector<SortKey>& keys);
// Negative, zero or positive; a descending key reverses its own comparison.
int compare_sort_keys(const std::vector<deps::IndexValue>& a, const std::vector<deps::IndexValue>& b,
                      const std::vector<SortKey>& keys);

// Stable sort of records by a less-than: insertion sort up to 20 elements, merge sort above.
template <class T, class Less>
void stable_sort_small(std::vector<T>& v, Less less) {
    if (v.size() <= 20) {
        for (size_t i = 1; i < v.size(); ++i)
            for (size_t j = i; j > 0 && less(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
        return;
    }
    std::stable_sort(v.begin(), v.end(), less);
}

}  // namespace tavri::pipeline
