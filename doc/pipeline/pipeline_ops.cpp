/*
 * Runs the basic stages, each taking the document list by value and returning the resulting list,
 * so a caller can move one list through them in turn. The distance and sort stages pair each
 * document with a computed key, sort the pairs with stable_sort_small and unpack them. The other
 * stages that pass documents on keep their order.
 */
#include "doc/pipeline/pipeline_ops.h"

#include <cmath>
#include <limits>

#include "doc/common/document_path.h"
#include "doc/index/query.h"

namespace tavri::pipeline {

namespace {


// Removes the member at a dotted path through objects only, moving the last member into its place.
void exclude_path(base::Document& doc, std::string_view path) {
    auto segs = document::split_path(path);
    base::Document* cur = &doc;
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
        if (!cur->is_object()) return;
        cur = cur->as_object().find(segs[i]);
        if (!cur) return;
    }
    if (!cur->is_object()) return;
    auto& m = cur->as_object().members();
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i].first == segs.back()) {
            // Filling the hole with the last member avoids shifting the rest but changes the
            // order: removing b from {a, b, c, d} leaves {a, d, c}. The test avoids moving a
            // member onto itself.
            if (i + 1 != m.size()) m[i] = std::move(m.back());
            m.pop_back();
            return;
        }
    }
}

// The float form of the JSON writer: shortest text, integral values keeping ".0".
base::Document float_number(double x) {
    // JSON has no infinity or NaN, so such a result, for instance from an overflowing
    // multiplication, becomes null.
    if (!std::isfinite(x)) return {};
    std::string t = shortest_double_text(x);
    if (t.find_first_of(".e") == std::string::npos) t += ".0";
    return base::Document::number_from_text(std::move(t));
}

constexpr double kDegToRad = 0.017453292519943295;

// Great-circle distance by the haversine formula, arguments in degrees with longitude first. The
// last factor is the sphere's diameter, since the formula is twice the radius times the arcsine.
double haversine(double lon1, double lat1, double lon2, double lat2) {
    double p1 = lat1 * kDegToRad, p2 = lat2 * kDegToRad;
    double dp = (lat2 - lat1) * kDegToRad, dl = (lon2 - lon1) * kDegToRad;
    double h = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    return std::asin(std::sqrt(h)) * 12742017.6;
}

}  // namespace

std::expected<DocList, EngineError> stage_match(DocList docs, const base::Document& filter) {
    auto f = Filter::compile(filter);
    if (!f) return std::unexpected(f.error());
    DocList out;
    out.reserve(docs.size());
    for (auto& d : docs)
        if (f->matches(d)) out.push_back(std::move(d));
    return out;
}

DocList stage_geo_near(DocList docs, const std::string& key, const std::string& distance_field, double lon, double lat,
                       double multiplier) {
    std::vector<std::pair<double, base::Document>> recs;
    recs.reserve(docs.size());
    for (auto& d : docs) {
        // Infinity stands for no readable point: the distance field is then not written and the
        // document sorts last.
        double dist = std::numeric_limits<double>::infinity();
        if (const auto* v = deps::get_path(d, key))
            if (auto p = deps::parse_point(*v)) dist = haversine(lon, lat, p->first, p->second);
        if (std::isfinite(dist)) (void)deps::set_path(d, distance_field, float_number(multiplier * dist));
        recs.emplace_back(dist, std::move(d));
    }
    // Orders by the distance before scaling, so the multiplier has no effect on the order.
    stable_sort_small(recs, [](const auto& a, const auto& b) { return a.first < b.first; });
    DocList out;
    out.reserve(recs.size());
    for (auto& r : recs) out.push_back(std::move(r.second));
    return out;
}

DocList stage_group(DocList docs, const GroupId& id, const std::vector<Accumulator>& accs) {
    GroupTable table(id, accs, docs.size());
    for (const auto& d : docs) table.add(d);
    docs.clear();
    return std::move(table).finish();
}

std::vector<deps::IndexValue> sort_key_list(const base::Document& doc, const std::vector<SortKey>& keys) {
    std::vector<deps::IndexValue> out;
    out.reserve(keys.size());
    for (const auto& k : keys) {
        const auto* v = deps::get_path(doc, k.path);
        out.push_back(v ? deps::index_value_from_json(*v) : deps::IndexValue());
    }
    return out;
}

// The first key that differs decides. With a ascending and b descending, {a: 1, b: 2} comes before
// {a: 1, b: 1}: a ties, and the negated result for b is negative.
int compare_sort_keys(const std::vector<deps::IndexValue>& a, const std::vector<deps::IndexValue>& b,
                      const std::vector<SortKey>& keys) {
    for (size_t i = 0; i < keys.size() && i < a.size() && i < b.size(); ++i) {
        int c = deps::index_value_cmp(a[i], b[i]);
        if (keys[i].descending) c = -c;
        if (c != 0) return c;
    }
    return 0;
}

// Keys are extracted once per document rather than in each comparison. With no keys the list comes
// back in its order.
DocList stage_sort(DocList docs, const std::vector<SortKey>& keys) {
    if (keys.empty()) return docs;
    std::vector<std::pair<std::vector<deps::IndexValue>, base::Document>> recs;
    recs.reserve(docs.size());
    for (auto& d : docs) {
        auto k = sort_key_list(d, keys);
        recs.emplace_back(std::move(k), std::move(d));
    }
    stable_sort_small(recs, [&](const auto& a, const auto& b) { return compare_sort_keys(a.first, b.first, keys) < 0; });
    DocList out;
    out.reserve(recs.size());
    for (auto& r : recs) out.push_back(std::move(r.second));
    return out;
}

DocList stage_skip(DocList docs, uint64_t n) {
    // Handled first so that the cast and the iterator below stay within the list.
    if (n >= docs.size()) return {};
    docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(n));
    return docs;
}

DocList stage_limit(DocList docs, uint64_t n) {
    // Only shrinks the list: resize with a larger n would append default documents.
    if (n < docs.size()) docs.resize(static_cast<size_t>(n));
    return docs;
}

// Two modes. A computed field, or an included one other than _id, builds each output from an empty
// object; otherwise the excluded paths are removed in place.
DocList stage_project(DocList docs, const std::vector<ProjectField>& fields) {
    using A = ProjectField::Action;
    bool inclusion = false, exclude_id = false;
    for (const auto& f : fields) {
        if (f.action == A::Compute || (f.action == A::Include && f.path != "_id")) inclusion = true;
        if (f.action == A::Exclude && f.path == "_id") exclude_id = true;
    }
    for (auto& d : docs) {
        if (inclusion) {
            base::Document out = base::Document::object();
            if (!exclude_id && d.is_object())
                if (const auto* id = d.get("_id")) out.as_object().push_back_unchecked("_id", *id);
            for (const auto& f : fields) {
                if (f.action == A::Include) {
                    if (const auto* v = deps::get_path(d, f.path)) (void)deps::set_path(out, f.path, *v);
                } else if (f.action == A::Compute) {
                    (void)deps::set_path(out, f.path, eval_expression(f.expr, d));
                }
            }
            // The source is replaced only now because each included or computed field reads the
            // incoming document, not the output so far.
            d = std::move(out);
        } else {
            if (!d.is_object()) {
                d = base::Document::object();
                continue;
            }
            for (const auto& f : fields)
                if (f.action == A::Exclude) exclude_path(d, f.path);
        }
    }
    return docs;
}

DocList stage_count(DocList docs, const std::string& field) {
    base::Object o;
    o.push_back_unchecked(field, base::Document::unsigned_integer(docs.size()));
    DocList out;
    out.emplace_back(std::move(o));
    return out;
}

DocList stage_unwind(DocList docs, const std::string& path, bool preserve) {
    DocList out;
    out.reserve(docs.size());
    for (auto& d : docs) {
        // A clone, so its elements can be moved out while d stays whole for the next copy: {a: [1,
        // 2]} gives {a: 1} and {a: 2}.
        base::Document v = deps::get_path_cloned(d, path);
        if (v.is_array() && !v.as_array().empty()) {
            for (auto& el : v.as_array()) {
                base::Document copy = d;
                (void)deps::set_path(copy, path, std::move(el));
                out.push_back(std::move(copy));
            }
        } else if (v.is_array() || v.is_null()) {
            // An empty array or a null drops the document unless preserve is set, and then it
            // passes unchanged.
            if (preserve) out.push_back(std::move(d));
        } else {
            out.push_back(std::move(d));
        }
    }
    return out;
}

// Fields are applied in list order, and each expression sees those set before it: x = 1, then y =
// x + 1 gives y = 2.
DocList stage_add_fields(DocList docs, const std::vector<std::pair<std::string, PipelineExpr>>& fields) {
    for (auto& d : docs)
        for (const auto& [path, e] : fields) {
            base::Document v = eval_expression(e, d);
            (void)deps::set_path(d, path, std::move(v));
        }
    return docs;
}

}  // namespace tavri::pipeline
