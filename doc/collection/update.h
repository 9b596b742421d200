// Update operators: change one document according to an update document ($set, $unset, $inc,
// $mul, $min, $max, $rename, $push, $pull, $pop, $addToSet, $currentDate), the upsert seed built
// from a filter and an update, and the per-document update step of a collection update.
//
// apply_update is pure document manipulation; its callers (the collection update and upsert path,
// the staged update of a transaction commit, the engine's update command) work on a copy and
// discard it on failure, resolve arrayFilters, raise `_version` and decide whether anything
// changed. Every refusal is an InvalidQuery EngineError with the exact message users see.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri {

class BtreeStorage;
class Filter;

namespace update {

// Applies the operators of `update` to `doc` in the order the update holds them. An empty update
// succeeds without change. On failure the changes of earlier operators and paths stay in `doc`.
std::expected<void, EngineError> apply_update(base::Document& doc, const base::Document& update);

// The values `$push` or `$addToSet` (named by `op`) add at `field`: the argument itself, or the
// elements of its `$each` array. Other modifiers are refused.
std::expected<std::vector<base::Document>, EngineError> values_to_add(const base::Document& arg,
                                                                     std::string_view field, std::string_view op);

// `$pop` over its operator object: 1 removes the last element, -1 the first.
std::expected<void, EngineError> apply_pop(base::Document& doc, const base::Document& spec);

// RFC 3339 text of a UTC instant with +00:00 and 0, 3, 6 or 9 fraction digits as the nanoseconds
// allow.
std::string now_rfc3339(std::chrono::system_clock::time_point t);

// The seed document of an upsert: the filter's plain and $eq fields at their dotted paths, then
// the update (its $setOnInsert merged into $set) or the update pipeline applied. Sets no `_id`.
std::expected<base::Document, EngineError> build_upsert_document(const base::Document& filter,
                                                                 const base::Document& update);

// Refuses an update that changed the document's `_id`: the id is the record key of the store and
// must stay what the insert gave it. `before` and `after` are the document before and after the
// update.
std::expected<void, EngineError> check_id_unchanged(const base::Document& before, const base::Document& after);

// The per-document step of a collection update (used by btree_collection::update_many).

// Shared read-only by every document of one update call.
struct UpdateContext {
    const BtreeStorage* store = nullptr;
    const Filter* filter = nullptr;
    bool pipeline = false;
    const base::Document* update = nullptr;        // the effective update, or the pipeline
    const base::Document* array_filters = nullptr;  // absent when the request has none
};

// One matched document as the search found it.
struct MatchRecord {
    std::string payload;
    uint64_t doc_id = 0;
    std::shared_ptr<const base::Document> document;  // the tested document, when the search decoded it
};

struct StepResult {
    enum class Kind : uint8_t { Skipped, Unchanged, Changed, Error };
    Kind kind = Kind::Skipped;
    std::string payload;                                    // Changed: the encoded new version
    std::shared_ptr<const base::Document> new_document;     // Changed
    std::shared_ptr<const base::Document> previous_document;  // Changed
    uint64_t doc_id = 0;
    std::optional<EngineError> error;  // Error
};

// Re-reads the document, re-tests the filter when it changed since it matched, applies the update
// (arrayFilters resolved) or pipeline to a copy, recognises no-op updates, raises `_version` and
// encodes. Reads the store only; writes nothing.
StepResult apply_to_matched(const UpdateContext& ctx, const MatchRecord& record);

}  // namespace update
}  // namespace tavri
