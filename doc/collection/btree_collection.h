// Layer doc/collection: operations on one collection: insert, update and upsert with the update
// operators, find, count, delete, explain, index creation, batch append and text search. May
// call doc/pipeline (update pipelines, payload readers), doc/storage, doc/index, doc/fts,
// doc/common and base/.
//
// Operations on one collection: insert with unique constraints, update and upsert, the staged
// update of a transaction commit, find-one, count and find with their plans and orderings, and
// the small registry checks that guard a database's set of collections.
//
// Callers: the document engine (its insert, update, find, count and commit paths), the aggregation
// pipeline (find, insert_one for its output), and the engine's writers of system collections.
// Index creation, delete by query and explain live in btree_collection_indexes.h,
// btree_collection_delete.h and btree_collection_explain.h, in the same namespace.
//
// Every operation returns its error as a value; stores report their own append failures and rely
// on log replay (see BtreeStorage), so an insert or update is acknowledged once its log entry is in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri {

class BtreeStorage;
class Filter;
class PagedFieldIndex;

namespace btree_collection {

using DocumentPtr = std::shared_ptr<const base::Document>;

// One key of a find's sort: the request's 1 gives descending false, -1 gives true.
struct SortKey {
    std::string path;
    bool descending = false;
};

// skip, limit and sort as the command layer builds them. An absent sort and an empty one differ:
// an empty list counts as a given sort and leaves the collected order.
struct FindOptions {
    std::optional<uint64_t> skip;
    std::optional<uint64_t> limit;
    std::optional<std::vector<SortKey>> sort;
};

// What update_many did, for the engine's reply and change events.
struct UpdateOutcome {
    bool upserted = false;
    uint64_t upserted_id = 0;
    std::vector<uint64_t> written_ids;        // in write (match) order
    std::vector<DocumentPtr> new_documents;   // same order; only with want_documents
    uint64_t matched = 0;
    DocumentPtr upserted_document;            // only when upserted and want_documents
};

// One resolved write of a transaction commit. op is the log entry kind: 0 insert, 1 update,
// 2 delete. wal_payload and payload hold the encoded new document (empty for deletes).
struct StagedWrite {
    uint64_t op = 1;
    uint64_t doc_id = 0;
    uint64_t tx_id = 0;
    std::string wal_payload;
    std::string payload;
    base::Document document;                 // null for deletes
    std::optional<base::Document> previous;  // present for updates and deletes
    bool is_delete = false;
};

// Documents a commit has already written to one collection, by id.
using PendingMap = std::unordered_map<uint64_t, base::Document>;

// ---- Insert and unique constraints ----

// Gives the document `_id` (next id of the store, never reused) and `_version` 1, checks unique
// indexes, logs, stores, indexes and caches it. Returns the new id. A non-object is refused with
// NotAnObject before an id is taken.
std::expected<uint64_t, EngineError> insert_one(BtreeStorage& store, base::Document doc);

// When a new document's top-level "_ttl" is a number: the moment it expires, in ms since 1970
// (now + "_ttl" seconds, saturating). Every insert path schedules it (BtreeStorage::schedule_expiry).
std::optional<uint64_t> expiry_time(const base::Document& doc);
// The same from the given insert time (ms since 1970): a replicated insert's, read on the leader.
std::optional<uint64_t> expiry_time_at(const base::Document& doc, uint64_t now_ms);

// The unique-index test shared by every write path: UniqueViolation naming the field of the first
// unique index (in the table's order) under which a document other than `ignore` holds the
// document's key (its value at the field path, objects only). A missing field is no key. The
// caller holds the field-index lock. `table` is the store's field-index table.
std::expected<void, EngineError> check_unique_constraints(
    const std::unordered_map<std::string, PagedFieldIndex>& table, const base::Document& doc,
    std::optional<uint64_t> ignore);

// The unique check for callers that do not hold the field-index lock (bulk insert, commit): takes
// it shared and checks with no id ignored.
std::expected<void, EngineError> check_unique_locked(const BtreeStorage& store, const base::Document& doc);

// ---- Update and upsert ----

// Finds the matches of `filter`, applies `update` (an operator object or an update pipeline) to
// each, and writes every document that changed: one log batch, then store, indexes and caches.
// Nothing is written unless every check passed. With upsert and no match, inserts the seed.
// `array_filters` is the request's arrayFilters, null when absent.
std::expected<UpdateOutcome, EngineError> update_many(BtreeStorage& store, const base::Document& filter,
                                                      const base::Document& update, bool just_one, bool upsert,
                                                      const base::Document* array_filters, bool want_documents);

// The update of one collection inside a transaction commit: matches in the store and in the
// pending map, applies the operators, raises `_version`, checks unique indexes (also among the
// documents of this commit) and records the new versions in `pending`. Writes nothing to the store.
// Write-once locks are judged at `now_micros` (µs since 1970), the wall clock when not given.
std::expected<std::vector<StagedWrite>, EngineError> update_many_staged(BtreeStorage& store,
                                                                        const base::Document& filter,
                                                                        const base::Document& update,
                                                                        uint64_t tx_id, PendingMap& pending,
                                                                        std::optional<uint64_t> now_micros = {});

// Stages a delete of the document when the compiled filter matches it (the commit's delete by
// query).
void clone_if_matching(const Filter& filter, uint64_t tx_id, uint64_t doc_id, const base::Document& doc,
                       std::vector<StagedWrite>& out);

// ---- Find-one and count ----

// The first document matching the filter (an owned copy), or none.
std::expected<std::optional<base::Document>, EngineError> find_one(const BtreeStorage& store,
                                                                   const base::Document& filter);
// Same as find_one; the name the engine's system-collection look-ups use.
std::expected<std::optional<base::Document>, EngineError> query_documents(const BtreeStorage& store,
                                                                          const base::Document& filter);

// Number of documents matching the filter; index-only where the filter allows.
std::expected<uint64_t, EngineError> count_matching(const BtreeStorage& store, const base::Document& filter);

// The count answered from the single-field indexes alone, or nothing when the filter's shape
// needs documents. The caller holds the store's field-index lock (shared).
std::optional<uint64_t> count_from_indexes(const Filter& filter, const BtreeStorage& store);

// When the filter accepts `doc`, puts an owned copy into `slot` and answers true (stop).
bool keep_first_match(const Filter& filter, std::optional<base::Document>& slot, const DocumentPtr& doc);

// ---- Find ----

// The matching documents in the requested order with skip and limit applied, as shared handles on
// the decoded documents (the cache's objects).
std::expected<std::vector<DocumentPtr>, EngineError> find(const BtreeStorage& store, const base::Document& filter,
                                                          const FindOptions& options);

// One row of a find whose documents are read after it: either the document itself (plans that
// read it from the cache hold it, at no cost of their own), or its id and the hash of the stored
// payload the find judged, so that a later reader can tell the document is still the one found.
struct FoundRow {
    uint64_t id = 0;
    uint64_t payload_hash = 0;
    DocumentPtr doc;
};
// An extra test a row must pass on top of the filter (a caller's read rule). Plans that hold
// documents judge the filter's matches a page at a time.
struct RowTest {
    std::function<bool(const base::Document&)> accepts;
    uint64_t page = 1000;
};

// The rows of find (the same documents in the same order) with, when `keep` is given, only the
// documents it accepts, skip and limit counted among those. A plain scan in id order (no sort,
// no $near, no index or id-map candidates) keeps ids alone and lets every decoded document go,
// so the find holds a few bytes a row instead of the documents.
std::expected<std::vector<FoundRow>, EngineError> find_rows(const BtreeStorage& store, const base::Document& filter,
                                                            const FindOptions& options, const RowTest* keep);
// The hash a FoundRow keeps of a stored payload.
uint64_t payload_hash(std::string_view payload);

// Whether document a comes before b under the sort keys (missing fields are null, which sorts
// first ascending). The comparison of a stable sort.
bool compare_by_sort(const std::vector<SortKey>& keys, const base::Document& a, const base::Document& b);

// ---- Registry checks of a database's collections ----
// The engine owns the state (limits, loaded collections, directory); these hold the rules.

// Per-name locks serialising the open or create of one collection.
class CollectionOpenLocks {
public:
    // The lock object of `name`, created unlocked on first request; entries are never removed.
    std::shared_ptr<std::mutex> lock_for(std::string_view name);

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// Names of the loaded collections plus those that the directory's collection files (".wal",
// ".dat", ".bdat", ".btree") mark, sorted by bytes. `dir` absent: an engine without a data
// directory. A scan error drops what the scan found.
std::vector<std::string> list_collection_names(const std::vector<std::string>& loaded,
                                               const std::optional<std::filesystem::path>& dir);

// CollectionLimitExceeded when creating `name` would pass `limit` (0: none). System collections
// (leading "_") neither count nor are refused; an existing name passes.
std::expected<void, EngineError> check_collection_limit(uint64_t limit, std::string_view name,
                                                        const std::vector<std::string>& names);

// DocumentLimitExceeded when inserting n documents into `name` would pass `limit` (0: none).
// `count_of` gives a collection's document count; a failed count counts as 0.
std::expected<void, EngineError> check_document_limit(
    uint64_t limit, std::string_view name, uint64_t n, const std::vector<std::string>& names,
    const std::function<std::expected<uint64_t, EngineError>(const std::string&)>& count_of);

}  // namespace btree_collection
}  // namespace tavri
