// Delete by query: collect the matching documents (indexes where they help, else a paged scan),
// refuse the whole request when one is WORM-locked, log every deletion in one append, then
// remove each from the store, the caches and every index.
//
// Delete by ids: the same steps for a known set of ids, without a filter to compile and match.
//
// Callers: the engine's delete and delete_one (and every front end's delete through it), the
// engine's system-collection commands (delete_matching), the engine's delete_ids (callers that
// keep the ids of their documents, such as the key-value mirror).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri {

class BtreeStorage;

namespace btree_collection {

struct DeleteResult {
    std::vector<uint64_t> deleted_ids;
    std::vector<base::Document> deleted_documents;  // only with return_documents, same order
};

// Deletes up to `limit` matching documents (limit 0: nothing, the filter is not compiled).
// Errors before the log append change nothing; returns once the deletions are durable.
std::expected<DeleteResult, EngineError> delete_by_query(BtreeStorage& store, const base::Document& filter,
                                                         std::optional<uint64_t> limit, bool return_documents);
// Takes a document out of the store, its caches and every index without logging anything: for a
// write whose log entries a failed flush has cut back.
void forget_document(BtreeStorage& store, uint64_t id);
// Deletes the documents of `ids` (absent ones are skipped) like delete_by_query: refused whole
// when one is WORM-locked, logged in one append, durable on return. A document is read only when
// something needs it: an index by its fields, or return_documents. deleted_ids keeps the order of
// `ids`.
std::expected<DeleteResult, EngineError> delete_by_ids(BtreeStorage& store, const std::vector<uint64_t>& ids,
                                                       bool return_documents);
// delete_by_query without limit and without documents.
std::expected<std::vector<uint64_t>, EngineError> delete_matching(BtreeStorage& store, const base::Document& filter);

}  // namespace btree_collection
}  // namespace tavri
