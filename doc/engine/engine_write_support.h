// Steps of the engine's write commands that work on one store directly: the bulk insert with its
// pre-checks, the delete by filter, the first match of find-and-modify and the unique check that
// excludes the document being replaced. The caller holds `commit_lock` shared.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri {

class BtreeStorage;
struct StoredDoc;
class Filter;

namespace engine_write {

struct BatchResult {
    std::vector<uint64_t> ids;  // the new documents'
    // Only when asked: the new documents and the replacements, as stored.
    std::vector<std::pair<uint64_t, base::Document>> documents;
    std::vector<std::pair<uint64_t, base::Document>> replaced;
};
// All or nothing up to the append: non-objects, unique violations against stored documents and
// within the batch are refused before anything is written.
EngineResult<BatchResult> insert_batch(BtreeStorage& store, std::vector<base::Document> docs, bool want_documents);
// Replacements of present documents whole by id, in place, and new documents, in one log append
// (btree_storage::append_batch says what an error leaves). For a store without indexes; a
// replacement keeps the "_version" it carries (1 when it has none) and carries no "_ttl".
// Refused before anything is written otherwise, or for a non-object.
EngineResult<BatchResult> replace_batch(BtreeStorage& store,
                                        std::vector<std::pair<uint64_t, base::Document>> replacements,
                                        std::vector<base::Document> docs, bool want_documents);

// replace_batch of documents given whole or as stored forms (a form's id is put in as the batch
// gives it), for a store without indexes whose change stream has no subscriber: nothing is kept
// past its encoding. Refuses what replace_batch refuses.
EngineResult<BatchResult> store_batch(BtreeStorage& store, std::vector<std::pair<uint64_t, StoredDoc>> replacements,
                                      std::vector<StoredDoc> docs);

// The first matching document in ascending id order (the caller holds the field and composite
// index locks).
EngineResult<std::optional<std::pair<uint64_t, base::Document>>> first_match_locked(BtreeStorage& store,
                                                                                    const Filter& filter);
// Matching (id, document) pairs in ascending id order, at most `limit` (nothing: all); the caller
// holds no index lock.
EngineResult<std::vector<std::pair<uint64_t, base::Document>>> matching_documents(BtreeStorage& store,
                                                                                  const Filter& filter,
                                                                                  std::optional<uint64_t> limit);

// UniqueViolation when another document holds a unique key of `doc` (caller holds field lock).
EngineResult<void> check_unique_excluding(BtreeStorage& store, const base::Document& doc, uint64_t id);

// Vector and composite index maintenance (caller holds those locks exclusively).
void replace_in_vectors_and_composites(BtreeStorage& store, uint64_t id, const base::Document* before,
                                       const base::Document* after);

}  // namespace engine_write
}  // namespace tavri
