// Vector distances, the HNSW graph and the vector index.
#include "doc/index/vector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <random>
#include <unordered_set>

namespace tavri {

namespace vector {

// Smaller means closer for every metric, which lets sorting and graph search ignore which one is
// in use. Only the components both vectors have are compared; surplus ones in the longer vector
// are ignored.
float distance(const std::vector<float>& a, const std::vector<float>& b, VectorMetric metric) {
    size_t n = std::min(a.size(), b.size());
    switch (metric) {
    case VectorMetric::Cosine: {
        float dot = 0, na = 0, nb = 0;
        for (size_t i = 0; i < n; ++i) {
            dot += a[i] * b[i];
            na += a[i] * a[i];
            nb += b[i] * b[i];
        }
        float p = std::sqrt(na) * std::sqrt(nb);
        // A zero vector has no direction, so it gets 1, the same as a perpendicular one. Without
        // this case 0/0 would give NaN, which breaks the ordering that sorts and heaps rely on.
        return p == 0 ? 1.0f : 1.0f - dot / p;
    }
    case VectorMetric::Euclidean: {
        float s = 0;
        for (size_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
        return std::sqrt(s);
    }
    case VectorMetric::DotProduct: {
        float dot = 0;
        for (size_t i = 0; i < n; ++i) dot += a[i] * b[i];
        // Negation turns the largest product into the smallest distance, so results may be below
        // zero.
        return -dot;
    }
    }
    return 0;
}

const char* metric_name(VectorMetric m) {
    switch (m) {
    case VectorMetric::Cosine: return "cosine";
    case VectorMetric::Euclidean: return "euclidean";
    case VectorMetric::DotProduct: return "dotproduct";
    }
    return "cosine";
}

// Unrecognised names fall back to Cosine without an error, and "cosine" itself takes that same
// route.
VectorMetric metric_from_name(std::string_view name) {
    if (name == "euclidean") return VectorMetric::Euclidean;
    if (name == "dotproduct" || name == "dot_product") return VectorMetric::DotProduct;
    return VectorMetric::Cosine;
}

}  // namespace vector

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// One generator per thread, seeded on first use, so no locking is needed. Graph layouts therefore
// differ between runs even for identical data.
uint64_t random_u64() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng();
}

}  // namespace

// Nodes hold only a document id; the vector is looked up in the index's map. A node whose document
// is gone scores infinity and so ranks behind any node at a finite distance.
float HnswGraph::node_distance(const std::vector<float>& q, uint64_t node, const VectorMap& vectors,
                               VectorMetric metric) const {
    if (vectors.empty() || node >= nodes.size()) return kInf;
    auto it = vectors.find(nodes[node].doc_id);
    if (it == vectors.end()) return kInf;
    return vector::distance(q, it->second, metric);
}

// Walks from top_level down to target_level inclusive, moving to a closer neighbour until none
// improves, then continuing one level lower from there. With top_level 3 and target 1 it visits
// levels 3, 2 and 1.
uint64_t HnswGraph::greedy_descend(const std::vector<float>& q, uint64_t start, uint64_t target_level,
                                   const VectorMap& vectors, VectorMetric metric) const {
    uint64_t cur = start;
    float best = node_distance(q, cur, vectors, metric);
    if (top_level < target_level) return cur;
    for (uint64_t level = top_level + 1; level-- > target_level;) {
        bool moved = true;
        while (moved) {
            moved = false;
            // The reference stays on the list of the node where this pass began, even when cur
            // changes during the scan, so the pass ends on the closest entry of that list.
            const auto& layers = nodes[cur].layers;
            if (level >= layers.size()) break;
            for (uint64_t x : layers[level]) {
                float d = node_distance(q, x, vectors, metric);
                if (d < best) {
                    best = d;
                    cur = x;
                    moved = true;
                }
            }
        }
        if (level == 0) break;
    }
    return cur;
}

// Best-first search of one level that keeps the ef nearest nodes found. The pairs returned hold
// node positions, not document ids, and run from nearest to farthest.
std::vector<std::pair<float, uint64_t>> HnswGraph::search_layer(const std::vector<float>& q,
                                                                const std::vector<uint64_t>& entries, uint64_t ef,
                                                                uint64_t level, const VectorMap& vectors,
                                                                VectorMetric metric) const {
    using P = std::pair<float, uint64_t>;
    // priority_queue puts the greatest element on top, so this reversed order yields the nearest
    // candidate. far_first keeps the worst result on top, ready to be evicted. Ties are settled by
    // node position.
    auto near_first = [](const P& a, const P& b) { return a.first > b.first || (a.first == b.first && a.second > b.second); };
    auto far_first = [](const P& a, const P& b) { return a.first < b.first || (a.first == b.first && a.second < b.second); };
    std::priority_queue<P, std::vector<P>, decltype(near_first)> cand(near_first);
    std::priority_queue<P, std::vector<P>, decltype(far_first)> res(far_first);
    std::unordered_set<uint64_t> visited;
    for (uint64_t e : entries) {
        if (!visited.insert(e).second) continue;
        float d = node_distance(q, e, vectors, metric);
        cand.emplace(d, e);
        res.emplace(d, e);
    }
    while (!cand.empty()) {
        P c = cand.top();
        cand.pop();
        float worst = res.empty() ? kInf : res.top().first;
        // The nearest open candidate is already farther than the worst kept result, so the search
        // ends instead of expanding the rest.
        if (c.first > worst) break;
        const auto& layers = nodes[c.second].layers;
        if (level >= layers.size()) continue;
        for (uint64_t x : layers[level]) {
            if (!visited.insert(x).second) continue;
            float d = node_distance(q, x, vectors, metric);
            // With ef = 2 and results at 0.1 and 0.4, a neighbour at 0.3 enters and 0.4 is
            // evicted, while one at 0.5 is neither kept nor expanded.
            if (res.size() < ef || res.top().first > d) {
                cand.emplace(d, x);
                res.emplace(d, x);
                if (res.size() > ef) res.pop();
            }
        }
    }
    std::vector<P> out;
    while (!res.empty()) {
        out.push_back(res.top());
        res.pop();
    }
    // The heap empties farthest first; callers take the leading entries as the nearest, so the
    // order must be ascending.
    std::sort(out.begin(), out.end());
    return out;
}

// The vector must already be in the map under id, because the links are computed from it.
void HnswGraph::insert(uint64_t id, const VectorMap& vectors, VectorMetric metric) {
    // Dropping 11 of 64 bits leaves 53, and dividing by 2^53 gives an exact double in [0, 1).
    uint64_t k = random_u64() >> 11;
    double u = static_cast<double>(k) / 9007199254740992.0;
    // Higher levels become exponentially rarer. With level_mult 0.5, u = 0.01 gives 4.6 * 0.5 =
    // 2.3, so level 2. Zero is handled apart because its logarithm is infinite.
    uint64_t level = u <= 0 ? 0 : static_cast<uint64_t>(std::floor(-std::log(u) * level_mult));
    if (level > 64) level = 64;
    // The position in nodes is the node's identity in links and in node_of, so existing entries
    // must not be shifted or erased.
    uint64_t n = nodes.size();
    nodes.push_back(HnswNode{std::vector<std::vector<uint64_t>>(level + 1), id});
    node_of[id] = n;
    if (nodes.size() == 1) {
        entry = n;
        top_level = level;
        return;
    }
    if (!entry) return;
    auto qit = vectors.find(id);
    if (qit == vectors.end()) return;
    const std::vector<float>& q = qit->second;
    uint64_t ep = *entry;
    // Levels above the new node's own serve only to find a nearby starting point.
    if (level < top_level) ep = greedy_descend(q, ep, level + 1, vectors, metric);
    std::vector<uint64_t> w = {ep};
    // Links are made from the highest level shared with the graph down to 0. A new node at level 5
    // in a graph with top_level 3 starts at 3.
    for (uint64_t lc = std::min(top_level, level) + 1; lc-- > 0;) {
        auto r = search_layer(q, w, ef_construction, lc, vectors, metric);
        std::vector<uint64_t> neighbours;
        for (const auto& [d, x] : r) {
            if (x == n) continue;
            if (neighbours.size() >= m) break;
            neighbours.push_back(x);
        }
        nodes[n].layers[lc] = neighbours;
        uint64_t cap = lc == 0 ? m0 : m;
        for (uint64_t e : neighbours) {
            auto& layers = nodes[e].layers;
            if (lc >= layers.size()) continue;
            layers[lc].push_back(n);
            auto ev = vectors.find(nodes[e].doc_id);
            if (layers[lc].size() > cap && ev != vectors.end()) {
                // The back link may push a neighbour over its cap, so it keeps just its cap
                // closest links. Links can therefore end up one-way: n still lists e after e has
                // dropped n.
                std::vector<std::pair<float, uint64_t>> scored;
                for (uint64_t x : layers[lc]) scored.emplace_back(node_distance(ev->second, x, vectors, metric), x);
                std::stable_sort(scored.begin(), scored.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                scored.resize(cap);
                layers[lc].clear();
                for (const auto& [d, x] : scored) layers[lc].push_back(x);
            }
        }
        // The next level starts from everything found here, not just the chosen neighbours, which
        // gives its search a wider start.
        w.clear();
        for (const auto& [d, x] : r)
            if (x != n) w.push_back(x);
        if (w.empty()) w = {ep};
    }
    // Done last, because the searches above need the previous entry and top level.
    if (level > top_level) {
        top_level = level;
        entry = n;
    }
}

VectorIndex::VectorIndex(std::string field, uint64_t dim, VectorMetric met)
    : field_path(std::move(field)), dimension(dim), metric(met) {}

// A document with no usable vector at the path is skipped and counts as success; an error is
// returned only for a numeric array of the wrong length.
std::expected<void, std::string> VectorIndex::add(uint64_t id, const base::Document& doc) {
    const base::Document* cur = &doc;
    size_t start = 0;
    while (true) {
        // Takes one segment per pass: for "a.b" it looks up "a", moves start to 2, then looks up
        // "b" and leaves the loop.
        size_t dot = field_path.find('.', start);
        std::string_view seg =
            std::string_view(field_path).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!cur->is_object()) return {};
        cur = cur->as_object().find(seg);
        if (!cur) return {};
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (!cur->is_array()) return {};
    std::vector<float> v;
    v.reserve(cur->as_array().size());
    for (const auto& e : cur->as_array()) {
        auto d = e.as_f64();
        if (!e.is_number() || !d || !std::isfinite(*d)) return {};
        v.push_back(static_cast<float>(*d));
    }
    if (v.size() != dimension)
        return std::unexpected("vector dimension mismatch: expected " + std::to_string(dimension) + ", got " +
                               std::to_string(v.size()));
    // Stored before the graph is touched, since both insert and build_all read the vector from
    // this map.
    vectors[id] = std::move(v);
    if (graph) graph->insert(id, vectors, metric);
    else if (vectors.size() >= build_threshold) build_all();
    return {};
}

// The vector goes first, so a rebuild triggered below no longer includes it. The node's slot stays
// in nodes, emptied, because other links refer to nodes by position.
void VectorIndex::remove(uint64_t id) {
    vectors.erase(id);
    if (graph) {
        auto it = graph->node_of.find(id);
        if (it != graph->node_of.end()) {
            uint64_t n = it->second;
            // Unlinks n from the nodes it lists. A one-way link from elsewhere may remain; it
            // leads to a node without layers, which search filters out through node_of.
            for (const auto& list : graph->nodes[n].layers)
                for (uint64_t x : list)
                    for (auto& l2 : graph->nodes[x].layers) std::erase(l2, n);
            graph->nodes[n].layers.clear();
            graph->node_of.erase(it);
            graph->removed++;
            if (graph->entry == n) {
                if (graph->node_of.empty()) {
                    graph->entry.reset();
                    graph->top_level = 0;
                } else {
                    // The live node with the most levels keeps descents short.
                    uint64_t best = graph->node_of.begin()->second;
                    for (const auto& [doc, node] : graph->node_of)
                        if (graph->nodes[node].layers.size() > graph->nodes[best].layers.size()) best = node;
                    graph->entry = best;
                    size_t lv = graph->nodes[best].layers.size();
                    // A node at level L has L + 1 layers, so three layers mean top level 2.
                    graph->top_level = lv == 0 ? 0 : lv - 1;
                }
            }
        }
        // Rebuilds once more than a fifth of the slots are dead: with 1000 slots, 200 removals
        // give 1000 > 1000, which is false, and the 201st triggers it.
        if (!graph->nodes.empty() && 5 * graph->removed > graph->nodes.size()) build_all();
    }
    // Dropping at half the build size keeps a collection hovering around the threshold from
    // rebuilding repeatedly. With a threshold of 1000, the graph goes below 500.
    if (vectors.size() < build_threshold / 2) graph.reset();
}

// Builds a separate graph with the index's settings and then replaces the current one, which
// discards dead slots and renumbers nodes.
void VectorIndex::build_all() {
    HnswGraph g;
    g.m = m;
    g.m0 = m0;
    g.ef_construction = ef_construction;
    g.level_mult = level_mult;
    for (const auto& [id, v] : vectors) g.insert(id, vectors, metric);
    graph = std::move(g);
}

std::vector<std::pair<float, uint64_t>> VectorIndex::search(const std::vector<float>& query, uint64_t k,
                                                           std::optional<uint64_t> ef_search) const {
    std::vector<std::pair<float, uint64_t>> out;
    if (k == 0) return out;
    // Below the threshold the answer is exact, even if a graph is still kept from when the index
    // was larger. Equal distances are ordered by id.
    if (vectors.size() < build_threshold || !graph || !graph->entry) {
        for (const auto& [id, v] : vectors) out.emplace_back(vector::distance(query, v, metric), id);
        std::sort(out.begin(), out.end());
        if (out.size() > k) out.resize(k);
        return out;
    }
    uint64_t ep = *graph->entry;
    if (graph->top_level != 0) ep = graph->greedy_descend(query, ep, 1, vectors, metric);
    // The beam must be at least k, since search_layer returns no more than ef nodes: k = 80 with
    // the default 50 searches with 80.
    auto r = graph->search_layer(query, {ep}, std::max<uint64_t>(ef_search.value_or(50), k), 0, vectors, metric);
    for (const auto& [d, node] : r) {
        uint64_t doc = graph->nodes[node].doc_id;
        auto it = graph->node_of.find(doc);
        // Skips nodes of removed documents and older nodes of an id that was added again, so a
        // document appears at most once. Fewer than k results can remain.
        if (it == graph->node_of.end() || it->second != node) continue;
        out.emplace_back(d, doc);
        if (out.size() == k) break;
    }
    return out;
}

}  // namespace tavri
