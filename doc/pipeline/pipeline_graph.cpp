#include "doc/pipeline/pipeline_graph.h"

#include <cmath>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "doc/pipeline/pipeline_deps.h"
#include "doc/pipeline/pipeline_expr.h"
#include "doc/pipeline/pipeline_memory.h"

namespace tavri::pipeline {

namespace {

using deps::IndexValue;

struct KeyLess {
    bool operator()(const IndexValue& a, const IndexValue& b) const { return IndexValue::cmp(a, b) < 0; }
};
using KeySet = std::set<IndexValue, KeyLess>;

// {path: {"$in": values}}, wrapped in "$and" with the restriction when there is one.
base::Document in_filter(const std::string& path, base::Array values, const std::optional<base::Document>& restrict) {
    base::Object in;
    in.push_back_unchecked("$in", base::Document(std::move(values)));
    base::Object level;
    level.push_back_unchecked(path, base::Document(std::move(in)));
    if (!restrict) return base::Document(std::move(level));
    base::Array both;
    both.push_back(base::Document(std::move(level)));
    both.push_back(*restrict);
    base::Object out;
    out.push_back_unchecked("$and", base::Document(std::move(both)));
    return base::Document(std::move(out));
}

std::string graph_cap_message() {
    const std::string gap(26, ' ');
    return "$graphLookup found more than " + std::to_string(kGraphLookupMaxDocs) + " documents for one input" + gap +
           "document — narrow the traversal with maxDepth or" + gap + "restrictSearchWithMatch";
}

// The documents one traversal collects, in the order taken.
std::expected<base::Array, EngineError> traverse(const base::Document& doc, const GraphLookupStage& st,
                                                 const StageRead& read) {
    base::Array results;
    base::Document start = eval_expression(st.start_with, doc);
    base::Array frontier;
    if (start.is_array()) frontier = start.as_array();
    else if (!start.is_null()) frontier.push_back(std::move(start));
    KeySet seen, visited;
    for (const auto& v : frontier) seen.insert(IndexValue::from_json(v));
    for (uint64_t depth = 0; !frontier.empty(); ++depth) {
        if (st.max_depth && depth > *st.max_depth) break;
        auto found = read(st.from, in_filter(st.connect_to_field, std::move(frontier), st.restrict_search_with_match));
        if (!found) return std::unexpected(found.error());
        frontier = base::Array();
        for (auto& d : *found) {
            const base::Document* id = deps::get_path(d, "_id");
            if (!visited.insert(id ? IndexValue::from_json(*id) : IndexValue()).second) continue;
            if (const base::Document* next = deps::get_path(d, st.connect_from_field); next && !next->is_null()) {
                auto add = [&](const base::Document& v) {
                    if (seen.insert(IndexValue::from_json(v)).second) frontier.push_back(v);
                };
                if (next->is_array()) {
                    for (const auto& v : next->as_array()) add(v);
                } else {
                    add(*next);
                }
            }
            if (st.depth_field && d.is_object())
                d.as_object().insert_or_assign(*st.depth_field, base::Document::integer(static_cast<int64_t>(depth)));
            results.push_back(std::move(d));
            if (results.size() > kGraphLookupMaxDocs)
                return std::unexpected(EngineError::invalid_pipeline(graph_cap_message()));
        }
    }
    return results;
}

}  // namespace

std::expected<std::vector<base::Document>, EngineError> stage_graph_lookup(std::vector<base::Document> docs,
                                                                          const GraphLookupStage& st,
                                                                          const StageRead& read) {
    // Each input document gains copies of what it reaches: counted against the request's bound
    // as they are collected.
    MemoryTally held;
    for (auto& doc : docs) {
        auto results = traverse(doc, st, read);
        if (!results) return std::unexpected(results.error());
        for (const auto& r : *results)
            if (auto ok = held.add(document_bytes(r)); !ok) return std::unexpected(ok.error());
        if (doc.is_object()) doc.as_object().insert_or_assign(st.as, base::Document(std::move(*results)));
    }
    return docs;
}

namespace {

struct NodeEntry;

struct HeapEntry {
    NodeEntry* node = nullptr;
    double cost = 0;
    uint64_t seq = 0;
    // The node had no edges loaded when the entry was pushed; cleared once the batch walk has
    // seen the entry with its node loaded.
    bool unloaded = false;
};

// Entry a comes out before entry b: lower cost, then (equal or unordered costs) lower sequence.
bool before(const HeapEntry& a, const HeapEntry& b) {
    if (a.cost < b.cost) return true;
    if (b.cost < a.cost) return false;
    return a.seq < b.seq;
}

// A set of array positions with "next position at or after i" in a few word steps: bits of 64
// per word, each level above summarising which words below are non-empty.
class PositionSet {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    void assign(size_t i, bool on) {
        grow_to(i);
        for (auto& level : levels_) {
            uint64_t& w = level[i >> 6];
            const bool was = w != 0;
            const uint64_t bit = uint64_t{1} << (i & 63);
            w = on ? w | bit : w & ~bit;
            if (was == (w != 0)) return;
            i >>= 6;
        }
    }

    size_t next(size_t i) const {
        size_t l = 0;
        for (;; ++l) {
            if (l == levels_.size()) return npos;
            const size_t w = i >> 6;
            if (w < levels_[l].size()) {
                if (uint64_t bits = levels_[l][w] & (~uint64_t{0} << (i & 63))) {
                    i = (w << 6) | static_cast<size_t>(__builtin_ctzll(bits));
                    break;
                }
            }
            i = w + 1;
        }
        while (l > 0) {
            --l;
            i = (i << 6) | static_cast<size_t>(__builtin_ctzll(levels_[l][i]));
        }
        return i;
    }

    void clear() { levels_.clear(); }

private:
    // Levels until the top is one word covering position i.
    void grow_to(size_t i) {
        if (levels_.empty()) levels_.emplace_back(1, 0);
        while (capacity() <= i) {
            levels_.emplace_back(1, levels_.back()[0] != 0 ? 1 : 0);
            size_t words = 1;
            for (size_t l = levels_.size(); l-- > 0;) {
                levels_[l].resize(words, 0);
                words *= 64;
            }
        }
    }
    size_t capacity() const { return size_t{1} << (6 * levels_.size()); }

    std::vector<std::vector<uint64_t>> levels_;  // [0] holds one bit per position
};

// A binary heap in a vector; the batch loader walks its storage order, so the layout is this
// class's own sift-up and sift-down, not std::push_heap's. The positions of entries whose node
// may still be unloaded are kept in a PositionSet, so the walk steps over loaded entries
// without visiting them again and stays linear in the pushes of a search.
class MinHeap {
public:
    void push(HeapEntry e) {
        v_.push_back(std::move(e));
        size_t i = v_.size() - 1;
        mark(i);
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!before(v_[i], v_[parent])) break;
            swap_at(i, parent);
            i = parent;
        }
    }
    bool empty() const { return v_.empty(); }
    HeapEntry pop() {
        HeapEntry top = std::move(v_.front());
        if (v_.size() > 1) v_.front() = std::move(v_.back());
        v_.pop_back();
        unloaded_.assign(v_.size(), false);
        if (v_.empty()) return top;
        mark(0);
        size_t i = 0;
        for (;;) {
            size_t l = 2 * i + 1, r = l + 1, m = i;
            if (l < v_.size() && before(v_[l], v_[m])) m = l;
            if (r < v_.size() && before(v_[r], v_[m])) m = r;
            if (m == i) break;
            swap_at(i, m);
            i = m;
        }
        return top;
    }
    void clear() {
        v_.clear();
        unloaded_.clear();
    }
    const std::vector<HeapEntry>& storage() const { return v_; }
    // The first position at or after i whose entry is still marked unloaded, or npos.
    size_t next_unloaded(size_t i) const { return unloaded_.next(i); }
    // The entry at i has its node loaded now; the walk will not stop at it again.
    void forget_unloaded(size_t i) {
        v_[i].unloaded = false;
        unloaded_.assign(i, false);
    }

private:
    void mark(size_t i) { unloaded_.assign(i, v_[i].unloaded); }
    void swap_at(size_t a, size_t b) {
        std::swap(v_[a], v_[b]);
        mark(a);
        mark(b);
    }

    std::vector<HeapEntry> v_;
    PositionSet unloaded_;
};

// Every node the search has met, keyed by value in one hashed table (IndexValue's hash agrees
// with its equality: 1 and 1.0 are one node). Edges, heap entries and predecessors point at the
// table's entries, which never move, so a settled node costs no lookup by value.
struct KeyHash {
    size_t operator()(const IndexValue& v) const { return v.hash(); }
};
struct KeyEqual {
    bool operator()(const IndexValue& a, const IndexValue& b) const { return IndexValue::cmp(a, b) == 0; }
};

struct Edge {
    NodeEntry* to = nullptr;
    double weight = 1;
    const base::Document* doc = nullptr;  // owned by the search's edge store
};

struct Node {
    base::Document value;  // the first value the node was met by
    bool has_value = false;
    bool loaded = false;  // its edges are in `edges`
    bool settled = false;
    bool has_dist = false;
    double dist = 0;
    NodeEntry* pred = nullptr;  // the node it was last reached from, by `pred_edge`
    const base::Document* pred_edge = nullptr;
    uint64_t batch = 0;  // the load that last put it in a batch
    std::vector<Edge> edges;
};

struct NodeEntry {
    const IndexValue* key = nullptr;
    Node node;
};

struct Search {
    Search(const ShortestPathStage& stage, const StageRead& reader) : st(stage), read(reader) {}
    const ShortestPathStage& st;
    const StageRead& read;
    std::unordered_map<IndexValue, NodeEntry, KeyHash, KeyEqual> nodes;
    size_t settled = 0;
    uint64_t batches = 0;
    MinHeap heap;
    uint64_t pushes = 0;
    std::vector<std::unique_ptr<base::Document>> edges;  // stable addresses for the edges

    NodeEntry& node(const IndexValue& k) {
        auto [it, fresh] = nodes.try_emplace(k);
        if (fresh) it->second.key = &it->first;
        return it->second;
    }

    std::expected<void, EngineError> load_batch(NodeEntry& u) {
        const uint64_t mark = ++batches;
        std::vector<NodeEntry*> batch{&u};
        u.node.batch = mark;
        // Storage order, over the entries that may name an unloaded node: an entry skipped here
        // names a node that is loaded, settled or in this batch (and so loaded next), which
        // stays true, so it is dropped from the walk for good.
        for (size_t i = heap.next_unloaded(0); i != PositionSet::npos && batch.size() < kShortestPathBatch;
             i = heap.next_unloaded(i + 1)) {
            Node& n = heap.storage()[i].node->node;
            if (n.loaded || n.settled || n.batch == mark) {
                heap.forget_unloaded(i);
                continue;
            }
            n.batch = mark;
            batch.push_back(heap.storage()[i].node);
        }
        base::Array values;
        for (NodeEntry* k : batch) {
            values.push_back(k->node.value);
            k->node.has_value = true;
            k->node.loaded = true;
        }
        std::vector<std::pair<const std::string*, const std::string*>> pairs{{&st.edge_from, &st.edge_to}};
        if (st.undirected) pairs.emplace_back(&st.edge_to, &st.edge_from);
        for (const auto& [near, far] : pairs) {
            auto found = read(st.from, in_filter(*near, values, st.restrict_search_with_match));
            if (!found) return std::unexpected(found.error());
            for (auto& d : *found) {
                base::Document near_v = deps::get_path_cloned(d, *near);
                base::Document far_v = deps::get_path_cloned(d, *far);
                double w = 1;
                if (st.weight) {
                    const base::Document* wv = deps::get_path(d, *st.weight);
                    auto x = wv ? numeric_reading(*wv) : std::nullopt;
                    if (!x)
                        return std::unexpected(EngineError::invalid_pipeline(
                            "$shortestPath: edge has no numeric '" + *st.weight + "' weight: " + d.to_json()));
                    if (*x < 0)
                        return std::unexpected(EngineError::invalid_pipeline(
                            "$shortestPath: negative or non-finite weight " + shortest_double_text(*x) +
                            " — Dijkstra requires non-negative weights"));
                    w = *x;
                }
                NodeEntry& to = node(IndexValue::from_json(far_v));
                if (!to.node.has_value) {
                    to.node.value = std::move(far_v);
                    to.node.has_value = true;
                }
                edges.push_back(std::make_unique<base::Document>(std::move(d)));
                Node& from = node(IndexValue::from_json(near_v)).node;
                from.loaded = true;
                from.edges.push_back(Edge{&to, w, edges.back().get()});
            }
        }
        return {};
    }
};

}  // namespace

std::expected<std::vector<base::Document>, EngineError> stage_shortest_path(std::vector<base::Document> docs,
                                                                           const ShortestPathStage& st,
                                                                           const StageRead& read) {
    for (auto& doc : docs) {
        base::Document source = eval_expression(st.source, doc);
        base::Document target = eval_expression(st.target, doc);
        IndexValue src = IndexValue::from_json(source), tgt = IndexValue::from_json(target);
        Search s(st, read);
        NodeEntry& start = s.node(src);
        start.node.value = source;
        start.node.has_value = true;
        start.node.has_dist = true;
        s.heap.push(HeapEntry{&start, 0.0, 0, true});
        if (source.is_null() || target.is_null()) s.heap.clear();
        std::optional<double> reached;
        while (!s.heap.empty()) {
            HeapEntry e = s.heap.pop();
            Node& n = e.node->node;
            if (n.settled) continue;
            if (st.max_cost && e.cost > *st.max_cost) break;
            if (IndexValue::cmp(*e.node->key, tgt) == 0) {
                reached = e.cost;
                break;
            }
            n.settled = true;
            if (++s.settled > kShortestPathMaxSettled)
                return std::unexpected(EngineError::invalid_pipeline(
                    "$shortestPath settled more than " + std::to_string(kShortestPathMaxSettled) +
                    " nodes — bound the search with maxCost or restrictSearchWithMatch"));
            if (!n.loaded) {
                if (auto r = s.load_batch(*e.node); !r) return std::unexpected(r.error());
            }
            for (const auto& edge : n.edges) {
                Node& to = edge.to->node;
                if (to.settled) continue;
                double nc = e.cost + edge.weight;
                if (to.has_dist && !(nc < to.dist)) continue;
                to.has_dist = true;
                to.dist = nc;
                to.pred = e.node;
                to.pred_edge = edge.doc;
                s.heap.push(HeapEntry{edge.to, nc, ++s.pushes, !to.loaded});
            }
        }
        if (!reached && !source.is_null() && IndexValue::cmp(src, tgt) == 0) reached = 0.0;
        base::Array path;
        if (reached) {
            std::vector<const base::Document*> rev;
            auto found = s.nodes.find(tgt);
            const NodeEntry* at = found == s.nodes.end() ? nullptr : &found->second;
            while (at && IndexValue::cmp(*at->key, src) != 0 && at->node.pred) {
                rev.push_back(at->node.pred_edge);
                at = at->node.pred;
            }
            for (auto r = rev.rbegin(); r != rev.rend(); ++r) path.push_back(**r);
        }
        if (!doc.is_object()) continue;
        doc.as_object().insert_or_assign(st.as, base::Document(std::move(path)));
        if (st.cost_field) {
            base::Document cost = reached && std::isfinite(*reached) ? base::Document::floating(*reached) : base::Document();
            doc.as_object().insert_or_assign(*st.cost_field, std::move(cost));
        }
    }
    return docs;
}

}  // namespace tavri::pipeline
