// Splitting a document list into partitions by the value of an expression, for $setWindowFields
// and $fill: keys are index values (so 1 and 1.0, or two texts of one instant, are one
// partition), and partitions come out in the order their first document arrived.
#pragma once

#include <optional>
#include <unordered_map>
#include <vector>

#include "base/document.h"
#include "doc/index/index_value.h"
#include "doc/pipeline/pipeline_expr.h"

namespace tavri::pipeline {

inline std::vector<std::vector<base::Document>> partition_documents(std::vector<base::Document> docs,
                                                                    const std::optional<PipelineExpr>& by) {
    std::vector<std::vector<base::Document>> parts;
    if (!by) {
        if (!docs.empty()) parts.push_back(std::move(docs));
        return parts;
    }
    // The hash of IndexValue agrees with its equality (numbers hash by their f64 image).
    std::unordered_map<IndexValue, size_t, IndexValueHash> slot;
    for (auto& d : docs) {
        auto [it, fresh] = slot.try_emplace(IndexValue::from_json(eval_expression(*by, d)), parts.size());
        if (fresh) parts.emplace_back();
        parts[it->second].push_back(std::move(d));
    }
    return parts;
}

}  // namespace tavri::pipeline
