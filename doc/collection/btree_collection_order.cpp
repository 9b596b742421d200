// Find result ordering: the stable sort by the request's sort keys, the distance order of a $near
// find and the record order of the top-k selection.
#include <algorithm>
#include <cmath>
#include <string>

#include "doc/collection/btree_collection.h"
#include "doc/collection/btree_collection_detail.h"
#include "doc/common/document_path.h"
#include "doc/index/index_value.h"

namespace tavri::btree_collection {
namespace {

// RFC 6901 unescaping of one reference token.
std::string unescape_token(std::string_view tok) {
    // A single left-to-right pass, so an unescaped character is never read again: "~01" becomes
    // "~1", not "/". A '~' not followed by 0 or 1 is kept as it is.
    std::string out;
    out.reserve(tok.size());
    for (size_t i = 0; i < tok.size(); ++i) {
        if (tok[i] == '~' && i + 1 < tok.size() && (tok[i + 1] == '0' || tok[i + 1] == '1')) {
            out += tok[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            out += tok[i];
        }
    }
    return out;
}

// An RFC 6901 array index: "0" or digits without a leading zero.
std::optional<size_t> pointer_index(std::string_view tok) {
    // Nineteen digits stay below 2^64, so the multiplication below cannot overflow a 64-bit
    // size_t.
    if (tok.empty() || tok.size() > 19) return std::nullopt;
    if (tok.size() > 1 && tok[0] == '0') return std::nullopt;
    size_t v = 0;
    for (char c : tok) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<size_t>(c - '0');
    }
    return v;
}

}  // namespace

// Walks `doc` one segment at a time, by key in objects and by index in arrays: "a.1.b" on {"a":
// [5, {"b": 7}]} finds 7. Returns null when a step is missing, out of range or enters a scalar.
// The result points into `doc` and lives no longer than it.
const base::Document* pointer_lookup(const base::Document& doc, std::string_view path) {
    // The pointer is "/" + path with '.' as the separator, so each dotted segment is one token.
    const base::Document* cur = &doc;
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        std::string tok = unescape_token(seg);
        if (cur->is_object()) {
            cur = cur->as_object().find(tok);
        } else if (cur->is_array()) {
            auto idx = pointer_index(tok);
            if (!idx || *idx >= cur->as_array().size()) return nullptr;
            cur = &cur->as_array()[*idx];
        } else {
            return nullptr;
        }
        if (!cur) return nullptr;
        if (dot == std::string_view::npos) return cur;
        start = dot + 1;
    }
}

IndexValue sort_value(const base::Document& doc, std::string_view path) {
    const base::Document* v = pointer_lookup(doc, path);
    return v ? IndexValue::from_json(*v) : IndexValue::null();
}

// Strict ordering: documents equal on all keys give false both ways, as the standard sort
// algorithms require.
bool compare_by_sort(const std::vector<SortKey>& keys, const base::Document& a, const base::Document& b) {
    for (const auto& k : keys) {
        auto c = IndexValue::cmp(sort_value(a, k.path), sort_value(b, k.path));
        if (c == 0) continue;
        return k.descending ? c > 0 : c < 0;
    }
    return false;
}

// Sorts positions rather than documents, then moves the documents into place. A `keep` below the
// input size also cuts `docs` to that length; with no keys or fewer than two documents, `docs` is
// left as it is, whatever `keep` says.
void sort_documents(const std::vector<SortKey>& keys, std::vector<DocumentPtr>& docs, size_t keep) {
    if (keys.empty() || docs.size() < 2) return;
    // Each document's sort values are taken once, not twice per comparison; ties keep the input
    // order (the position breaks them), so a partial sort of the first `keep` gives the same
    // leading documents as a stable sort of all of them.
    const size_t n = docs.size();
    const size_t width = keys.size();
    std::vector<IndexValue> values;
    // One flat array, `width` values per document: with two keys, the second value of document 3
    // is at 3 * 2 + 1 = 7.
    values.reserve(n * width);
    for (const auto& d : docs)
        for (const auto& k : keys) values.push_back(sort_value(*d, k.path));
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    auto before = [&](size_t a, size_t b) {
        for (size_t k = 0; k < width; ++k) {
            auto c = IndexValue::cmp(values[a * width + k], values[b * width + k]);
            if (c == 0) continue;
            return keys[k].descending ? c > 0 : c < 0;
        }
        return a < b;
    };
    if (keep < n) {
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), before);
        order.resize(keep);
    } else {
        std::sort(order.begin(), order.end(), before);
    }
    std::vector<DocumentPtr> sorted;
    sorted.reserve(order.size());
    // Each position occurs once in `order`, so no document is moved from twice.
    for (size_t i : order) sorted.push_back(std::move(docs[i]));
    docs = std::move(sorted);
}

// A missing or unparsable point counts as infinitely far, which puts the document last instead of
// dropping it.
double distance_of(const base::Document& doc, const NearConstraint& near) {
    const base::Document* v = document::get_path(doc, near.path);
    if (!v) return INFINITY;
    auto p = geo::parse_point(*v);
    if (!p) return INFINITY;
    return geo::haversine_m(near.point, *p);
}

void sort_by_distance(const NearConstraint& near, std::vector<DocumentPtr>& docs) {
    std::vector<std::pair<double, DocumentPtr>> keyed;
    keyed.reserve(docs.size());
    // The distance is read before the pointer leaves `d`: std::move is only a cast here, and the
    // move itself happens inside emplace_back, after both arguments are evaluated.
    for (auto& d : docs) keyed.emplace_back(distance_of(*d, near), std::move(d));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (size_t i = 0; i < docs.size(); ++i) docs[i] = std::move(keyed[i].second);
}

// Copies out the sort values with their directions, so records can be compared without the
// document. The direction of the first key is kept for the id tie-break.
SortRecord make_sort_record(const std::vector<SortKey>& keys, const base::Document& doc, uint64_t id) {
    SortRecord r;
    r.id = id;
    r.first_descending = !keys.empty() && keys.front().descending;
    r.keys.reserve(keys.size());
    for (const auto& k : keys) {
        const base::Document* v = document::get_path(doc, k.path);
        r.keys.emplace_back(k.descending, v ? IndexValue::from_json(*v) : IndexValue::null());
    }
    return r;
}

// Ties on all keys are settled by id, in the direction of the first key: ids 4 and 9 with equal
// keys come as 4, 9 ascending and 9, 4 descending. Distinct ids therefore never compare equal, and
// the outcome does not depend on the order of offers.
bool record_before(const SortRecord& a, const SortRecord& b) {
    for (size_t i = 0; i < a.keys.size() && i < b.keys.size(); ++i) {
        auto c = IndexValue::cmp(a.keys[i].second, b.keys[i].second);
        if (c == 0) continue;
        return a.keys[i].first ? c > 0 : c < 0;
    }
    return a.first_descending ? a.id > b.id : a.id < b.id;
}

// Keeps the best k_ records in a heap ordered by record_before, whose front is the last of them in
// sort order. A new record needs comparing with that one only: with k_ = 2, one ascending key and
// 3 and 8 held, offering 5 evicts 8, while offering 9 changes nothing.
void TopK::offer(SortRecord r) {
    auto worse = [](const SortRecord& x, const SortRecord& y) { return record_before(x, y); };
    if (heap_.size() < k_) {
        heap_.push_back(std::move(r));
        std::push_heap(heap_.begin(), heap_.end(), worse);
    } else if (k_ > 0 && record_before(r, heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), worse);
        heap_.back() = std::move(r);
        std::push_heap(heap_.begin(), heap_.end(), worse);
    }
}

// The result is bounded by this object's k_, not by the other's.
void TopK::merge(TopK&& other) {
    for (auto& r : other.heap_) offer(std::move(r));
    other.heap_.clear();
}

std::vector<SortRecord> TopK::drain() && {
    auto worse = [](const SortRecord& x, const SortRecord& y) { return record_before(x, y); };
    // sort_heap needs the same comparator the heap was built with; it leaves the best record
    // first.
    std::sort_heap(heap_.begin(), heap_.end(), worse);
    return std::move(heap_);
}

}  // namespace tavri::btree_collection
