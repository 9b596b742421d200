/*
 * Fills gaps in two passes of thought: documents are split into partitions and each is sorted when
 * sort keys exist, then every output field is filled in place before the partition is appended to
 * the result. Locf and linear fills depend on that order, since they read neighbouring documents.
 * Documents leave grouped by partition, not in input order.
 */
#include "doc/pipeline/pipeline_fill.h"

#include <cmath>
#include <optional>

#include "doc/pipeline/pipeline_deps.h"
#include "doc/pipeline/pipeline_expr.h"
#include "doc/pipeline/pipeline_ops.h"
#include "doc/pipeline/pipeline_partition.h"

namespace tavri::pipeline {

namespace {

// A missing path and an explicit null both count as a gap; any other value, even of the wrong
// type, is kept.
bool needs_fill(const base::Document& d, const std::string& field) {
    const base::Document* v = deps::get_path(d, field);
    return !v || v->is_null();
}

// A usable sort value: a finite number, or a date text as its milliseconds.
std::optional<double> sort_number(const base::Document& d, const std::string& path) {
    const base::Document* v = deps::get_path(d, path);
    if (!v) return std::nullopt;
    if (v->is_number()) return numeric_reading(*v);
    if (v->is_string()) {
        IndexValue k = IndexValue::from_str(v->as_string());
        if (k.kind() == IndexValue::Kind::DateTime) return static_cast<double>(k.as_date_time());
    }
    return std::nullopt;
}

void fill_linear(std::vector<base::Document>& part, const std::string& field, const std::string& sort_path) {
    const size_t n = part.size();
    // Read before anything is written, so filled values never become anchors for later gaps.
    std::vector<std::optional<double>> xs(n), ys(n);
    for (size_t i = 0; i < n; ++i) {
        xs[i] = sort_number(part[i], sort_path);
        const base::Document* v = deps::get_path(part[i], field);
        if (v && v->is_number()) ys[i] = numeric_reading(*v);
    }
    std::optional<size_t> prev;
    for (size_t b = 0; b < n; ++b) {
        if (!xs[b] || !ys[b]) continue;
        // Equal sort values would divide by zero, so that gap stays unfilled and b still becomes
        // the next anchor. Gaps before the first or after the last anchor also stay.
        if (prev && *xs[*prev] != *xs[b]) {
            const double xa = *xs[*prev], ya = *ys[*prev], xb = *xs[b], yb = *ys[b];
            for (size_t m = *prev + 1; m < b; ++m) {
                if (!xs[m] || !needs_fill(part[m], field)) continue;
                // Anchors (0, 10) and (10, 30) give at x = 5: (5 * 20) / 10 + 10 = 20. A
                // non-finite result is stored as null.
                double y = ((*xs[m] - xa) * (yb - ya)) / (xb - xa) + ya;
                (void)deps::set_path(part[m], field, std::isfinite(y) ? base::Document::floating(y) : base::Document());
            }
        }
        prev = b;
    }
}

}  // namespace

std::vector<base::Document> stage_fill(std::vector<base::Document> docs, const FillStage& st) {
    std::vector<base::Document> out;
    out.reserve(docs.size());
    for (auto& part : partition_documents(std::move(docs), st.partition_by)) {
        if (!st.sort_by.empty()) part = stage_sort(std::move(part), st.sort_by);
        for (const auto& [field, spec] : st.output) {
            switch (spec.kind) {
                case FillSpec::Kind::Constant:
                    for (auto& d : part)
                        if (needs_fill(d, field)) (void)deps::set_path(d, field, spec.value);
                    break;
                case FillSpec::Kind::Locf: {
                    // Starts empty for each partition and field, so leading gaps stay and nothing
                    // carries across partitions.
                    std::optional<base::Document> last;
                    for (auto& d : part) {
                        const base::Document* v = deps::get_path(d, field);
                        if (v && !v->is_null()) last = *v;
                        else if (last) (void)deps::set_path(d, field, *last);
                    }
                    break;
                }
                // Only the first sort key serves as the x axis.
                case FillSpec::Kind::Linear: fill_linear(part, field, st.sort_by.front().path); break;
            }
        }
        for (auto& d : part) out.push_back(std::move(d));
    }
    return out;
}

}  // namespace tavri::pipeline
