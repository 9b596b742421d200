// VectorIndex: the in-memory nearest-neighbour index of one embedding field, with an HNSW graph
// once it holds build_threshold vectors (dropped again below half of it). Nothing is persisted.
// No lock of its own: the collection's vector lock guards it.
//
// Callers: the collection's write paths (add, remove), the engine's vector search and
// create_vector_index.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/document.h"

namespace tavri {

enum class VectorMetric : uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

namespace vector {
// Distance in f32 (smaller is closer) of two vectors of equal length.
float distance(const std::vector<float>& a, const std::vector<float>& b, VectorMetric metric);
// "cosine", "euclidean", "dotproduct".
const char* metric_name(VectorMetric m);
// "euclidean" -> Euclidean, "dotproduct"/"dot_product" -> DotProduct, anything else Cosine.
VectorMetric metric_from_name(std::string_view name);
}  // namespace vector

using VectorMap = std::unordered_map<uint64_t, std::vector<float>>;

struct HnswNode {
    std::vector<std::vector<uint64_t>> layers;
    uint64_t doc_id = 0;
};

class HnswGraph {
public:
    uint64_t m = 16, m0 = 32, ef_construction = 200;
    double level_mult = 0.36067376022224085;
    std::vector<HnswNode> nodes;
    std::unordered_map<uint64_t, uint64_t> node_of;
    std::optional<uint64_t> entry;
    uint64_t top_level = 0;
    uint64_t removed = 0;

    void insert(uint64_t id, const VectorMap& vectors, VectorMetric metric);
    uint64_t greedy_descend(const std::vector<float>& q, uint64_t start, uint64_t target_level, const VectorMap& vectors,
                            VectorMetric metric) const;
    // Up to ef (distance, node) pairs ascending by distance, ties by node index.
    std::vector<std::pair<float, uint64_t>> search_layer(const std::vector<float>& q,
                                                         const std::vector<uint64_t>& entries, uint64_t ef,
                                                         uint64_t level, const VectorMap& vectors,
                                                         VectorMetric metric) const;
    float node_distance(const std::vector<float>& q, uint64_t node, const VectorMap& vectors,
                        VectorMetric metric) const;
};

class VectorIndex {
public:
    VectorIndex(std::string field_path, uint64_t dimension, VectorMetric metric);

    std::string field_path;
    uint64_t dimension = 0;
    VectorMetric metric = VectorMetric::Cosine;
    VectorMap vectors;
    uint64_t build_threshold = 1000;
    uint64_t m = 16, m0 = 32, ef_construction = 200;
    double level_mult = 0.36067376022224085;
    std::optional<HnswGraph> graph;

    // Files the vector of the document's field; a missing or non-numeric field changes nothing.
    // A vector of another length is refused with the dimension message.
    std::expected<void, std::string> add(uint64_t id, const base::Document& doc);
    void remove(uint64_t id);
    // Rebuilds the graph from every vector.
    void build_all();
    // The k nearest (distance, document id), nearest first: exhaustive below the threshold or
    // without a graph, else the graph descent with beam max(ef_search, k) (ef_search 50 by default).
    std::vector<std::pair<float, uint64_t>> search(const std::vector<float>& query, uint64_t k,
                                                   std::optional<uint64_t> ef_search) const;
};

}  // namespace tavri
