// The engine-facing operations of a collection's text index: building it from the stored
// documents, and the plain and highlighted text searches that return the hit documents with
// "_score" (and "_highlights"). The index lives in the collection store's text slot
// (IndexSets::text under IndexSets::text_lock); Engine::create_text_index and
// Engine::text_search / text_search_highlighted call these.
//
// Also the two vector-index helpers that live with the full-text code: the backfill step of a
// vector index created over an existing collection, and the candidate order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/fts/fts_text_index.h"

namespace tavri {

class BtreeStorage;
class VectorIndex;

namespace fts {

struct HighlightOptions {
    uint64_t snippet_chars = 80;
    uint64_t max_snippets = 3;
};

// The "highlight" request member: true gives the defaults, an object its "snippet_chars" and
// "max_snippets" (defaults for absent or malformed members), anything else no highlighting.
std::optional<HighlightOptions> parse_highlight(const base::Document* v);

// A new index over `fields` holding every stored document whose "_id" is an unsigned integer,
// in ascending id order, written to `file_path` (when given) every 200000 resident documents
// and at the end (write failures ignored). A payload that does not decode ends the build with
// that error. The caller holds the store's write gate exclusively.
std::expected<TextIndex, EngineError> build_text_index(const BtreeStorage& store, std::vector<std::string> fields,
                                                       std::optional<std::string> file_path);

// BM25 hits fetched from the store, best first, each object given "_score" (and "_highlights"
// with highlighting). Refuses a store without a text index with InvalidQuery "no text index on
// this collection; create one with create_text_index". Holds the text slot shared throughout.
std::expected<std::vector<base::Document>, EngineError> text_search(const BtreeStorage& store,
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
