// The engine-facing operations of a collection's text index: building it from the stored
// documents, and the plain and highlighted text searches that return the hit documents with
// "_score" (and "_highlights"). The collection store keeps the index in a TextIndexSlot; the
// engine's create_text_index / text_search commands call these.
//
// Also the two vector-index helpers that live with the full-text code: the backfill step of a
// vector index created over an existing collection, and the candidate order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/document.h"
#include "src/engine_error.h"
#include "src/fts_text_index.h"

namespace tavri {

class BtreeStorage;
class VectorIndex;

// A collection's optional text index behind its own lock: writers of the index hold it
// exclusively, searches shared.
struct TextIndexSlot {
    mutable std::shared_mutex lock;
    std::optional<TextIndex> index;
};

namespace fts {

struct HighlightOptions {
    uint64_t snippet_chars = 80;
    uint64_t max_snippets = 3;
};

// The "highlight" request member: true gives the defaults, an object its "snippet_chars" and
// "max_snippets" (defaults for absent or malformed members), anything else no highlighting.
std::optional<HighlightOptions> parse_highlight(const base::Document* v);

// A new index over `fields` holding every stored document whose "_id" is an unsigned integer,
// written to `file_path` (when given) every 200000 resident documents and at the end (write
// failures ignored). A payload that does not decode ends the build with that error.
std::expected<TextIndex, EngineError> build_text_index(const BtreeStorage& store, std::vector<std::string> fields,
                                                       std::optional<std::string> file_path);

// BM25 hits fetched from the store, best first, each object given "_score" (and "_highlights"
// with highlighting). Refuses a slot without an index with InvalidQuery "no text index on this
// collection; create one with create_text_index". Holds the slot shared throughout.
std::expected<std::vector<base::Document>, EngineError> text_search(const TextIndexSlot& slot, const BtreeStorage& store,
                                                                    const std::string& query, uint64_t limit,
                                                                    std::optional<HighlightOptions> highlight);

// One record of a vector-index backfill: decodes it (a decode error is the result) and adds it
// under its unsigned integer "_id"; records without one, or without a usable vector, are skipped.
std::expected<void, EngineError> vector_backfill_record(VectorIndex& index, std::string_view payload);

struct VectorCandidate {
    uint64_t doc_id = 0;
    float distance = 0;
    float score = 0;
};
// Ascending distance; up to 20 candidates keep equal distances in input order.
void sort_vector_candidates(std::vector<VectorCandidate>& candidates);

}  // namespace fts
}  // namespace tavri
