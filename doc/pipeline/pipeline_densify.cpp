/*
 * Fills gaps in a numeric or date field by adding documents at the grid values that no member of a
 * partition carries. A first pass sends documents whose field cannot be read to leftovers and the
 * others to partitions, tracking the overall lowest and highest value. Only after that full pass
 * can each partition be sorted, walked along the grid and merged with its new documents.
 * Partitions come out in order of first appearance, with leftovers last.
 */
#include "doc/pipeline/pipeline_densify.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "doc/pipeline/pipeline_calendar.h"
#include "doc/pipeline/pipeline_deps.h"
#include "doc/pipeline/pipeline_expr.h"

namespace tavri::pipeline {

namespace {

struct Partition {
    std::vector<std::pair<std::string, base::Document>> fields;  // taken from the first member
    std::vector<std::pair<double, base::Document>> members;
};

// Whole values below 9e15, which a double holds exactly, become integers, so 3.0 is written as 3;
// other values stay floating.
base::Document numeric_value(double g) {
    if (std::fabs(g) < 9e15 && g == std::trunc(g)) return base::Document::integer(static_cast<int64_t>(g));
    return base::Document::floating(g);  // null when not finite
}

// The clamps come before the cast because converting a double outside the int64_t range is
// undefined. NaN reads as 0, and an instant that millis_text refuses is written as the plain
// number.
base::Document date_value(double g) {
    int64_t ms = 0;
    if (!std::isnan(g)) {
        double r = std::round(g);  // halves away from zero
        if (r >= 9223372036854775807.0) ms = std::numeric_limits<int64_t>::max();
        else if (r <= -9223372036854775808.0) ms = std::numeric_limits<int64_t>::min();
        else ms = static_cast<int64_t>(r);
    }
    if (auto text = millis_text(ms)) return base::Document(std::move(*text));
    return base::Document::floating(g);
}

EngineError densify_budget_error() {
    return EngineError::invalid_query("$densify would generate more than " + std::to_string(kDensifyBudget) +
                                      " values; narrow the bounds, raise the step or partition less");
}

}  // namespace

std::expected<std::vector<base::Document>, EngineError> stage_densify(std::vector<base::Document> docs,
                                                                     const DensifyStage& st) {
    const bool dates = st.unit_millis.has_value();
    // Dates are walked in milliseconds: step 2 with a unit of 3600000 gives 7200000.
    const double step = st.step * st.unit_millis.value_or(1.0);
    std::unordered_map<std::string, size_t> slot;
    std::vector<Partition> parts;
    std::vector<base::Document> leftovers, out;
    double lo_all = INFINITY, hi_all = -INFINITY;
    for (auto& d : docs) {
        const base::Document* v = deps::get_path(d, st.field);
        std::optional<double> x;
        if (v && dates) {
            if (auto ms = value_to_millis(*v)) x = static_cast<double>(*ms);
        } else if (v && v->is_number()) {
            x = numeric_reading(*v);
        }
        if (!x) {
            leftovers.push_back(std::move(d));
            continue;
        }
        // Partition key: the compact texts of the partition values, so 1 and 1.0 differ.
        std::string key;
        std::vector<std::pair<std::string, base::Document>> fields;
        for (const auto& path : st.partition_by_fields) {
            base::Document pv = deps::get_path_cloned(d, path);
            key += pv.to_json();
            // Without a separator the partition values 1, 23 and 12, 3 would both give the key
            // 123.
            key += '\x1f';
            fields.emplace_back(path, std::move(pv));
        }
        // Records the index the new partition is about to get, so the push_back has to follow
        // directly. Indexes stay valid when parts grows, which pointers would not.
        auto [it, fresh] = slot.try_emplace(std::move(key), parts.size());
        if (fresh) parts.push_back(Partition{std::move(fields), {}});
        lo_all = std::min(lo_all, *x);
        hi_all = std::max(hi_all, *x);
        // Moves the document away, so its key and partition fields must have been read before
        // this.
        parts[it->second].members.emplace_back(*x, std::move(d));
    }
    // Shared by the partitions of one run and charged for each grid value visited, including those
    // a member already carries.
    uint64_t budget = kDensifyBudget;
    for (auto& p : parts) {
        auto by_x = [](const auto& a, const auto& b) { return a.first < b.first; };
        std::stable_sort(p.members.begin(), p.members.end(), by_x);
        double start = lo_all, end = hi_all;
        // With members at 1 and 4 and step 1, inclusive bounds visit 1, 2, 3, 4 and add 2 and 3.
        // Explicit bounds of 1 to 4 stop before 4.
        bool include_end = true;
        if (st.bounds.kind == DensifyBounds::Kind::Partition) {
            start = p.members.front().first;
            end = p.members.back().first;
        } else if (st.bounds.kind == DensifyBounds::Kind::Explicit) {
            start = st.bounds.lower;
            end = st.bounds.upper;
            include_end = false;
        }
        std::vector<std::pair<double, base::Document>> made;
        for (double g = start; include_end ? g <= end : g < end; g += step) {
            if (budget == 0) return std::unexpected(densify_budget_error());
            --budget;
            // The binary search relies on the sort above, and a member counts as present only when
            // its value equals g exactly.
            auto at = std::lower_bound(p.members.begin(), p.members.end(), g,
                                       [](const auto& m, double v) { return m.first < v; });
            if (at != p.members.end() && at->first == g) continue;
            base::Document nd = base::Document::object();
            (void)deps::set_path(nd, st.field, dates ? date_value(g) : numeric_value(g));
            for (const auto& [path, value] : p.fields) (void)deps::set_path(nd, path, value);
            made.emplace_back(g, std::move(nd));
        }
        // Merge: at equal x a member comes before a generated document.
        std::vector<std::pair<double, base::Document>> merged;
        merged.reserve(p.members.size() + made.size());
        std::merge(std::make_move_iterator(p.members.begin()), std::make_move_iterator(p.members.end()),
                   std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()), std::back_inserter(merged),
                   by_x);
        // Members outside explicit bounds are passed on as well; the bounds decide only what is
        // added.
        for (auto& [x, d] : merged) out.push_back(std::move(d));
    }
    for (auto& d : leftovers) out.push_back(std::move(d));
    return out;
}

}  // namespace tavri::pipeline
