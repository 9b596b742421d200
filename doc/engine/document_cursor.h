// A find whose documents are read as they are asked for: the find keeps its rows (ids with the
// hash of the state it judged, or documents the cache already holds) and the reader takes them
// one at a time, so a large answer never holds its documents all at once. Each row comes back
// exactly as the find judged it: when the remainder has to outlive concurrent writes (an answer
// sent over a slow connection), `keep_as_found` pins a read snapshot so that a document changed
// afterwards is still read in its found state. Used by front ends (through the access layer)
// that write long answers while they send them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "doc/collection/btree_collection.h"
#include "doc/common/engine_error.h"

namespace tavri {

class Engine;
class BtreeStorage;
class SnapshotVersions;

class DocumentCursor {
public:
    // The rows of the find (Engine::find's documents in its order; with `keep`, those it accepts,
    // skip and limit counted among them). Opens (creating) the collection as find does.
    // `hold`: every row holds its document, none is read later (the find's plain answer).
    static std::expected<std::unique_ptr<DocumentCursor>, EngineError> open(
        Engine& engine, std::string_view collection, const base::Document& filter,
        const btree_collection::FindOptions& options, const btree_collection::RowTest* keep, bool hold = false);
    ~DocumentCursor();
    DocumentCursor(const DocumentCursor&) = delete;
    DocumentCursor& operator=(const DocumentCursor&) = delete;

    size_t size() const { return rows_.size(); }
    size_t remaining() const { return rows_.size() - next_; }
    // The next row's document as the find judged it; null once every row was given. SnapshotExpired
    // when the document changed since and its found state is not kept (no snapshot pinned at the
    // time, or the snapshot outlived its lifetime).
    std::expected<btree_collection::DocumentPtr, EngineError> next();
    // Pins a read snapshot and checks that every row still to come holds its found state, so that
    // later writes leave the rest of the answer readable as found. False when one changed before
    // the pin (or the engine keeps no snapshots): the caller reads again.
    bool keep_as_found();

private:
    DocumentCursor() = default;
    static std::expected<std::unique_ptr<DocumentCursor>, EngineError> open_once(
        Engine& engine, const std::shared_ptr<BtreeStorage>& store, std::string_view collection,
        const base::Document& filter, const btree_collection::FindOptions& options,
        const btree_collection::RowTest* keep, bool hold);
    // The found state of an id row, from the live store or the pinned snapshot; nothing when
    // neither holds it.
    std::optional<std::string> found_payload(const btree_collection::FoundRow& row) const;
    std::optional<std::string> pinned_payload(const btree_collection::FoundRow& row) const;
    std::expected<btree_collection::DocumentPtr, EngineError> next_of(const btree_collection::FoundRow& row) const;

    std::shared_ptr<Engine> engine_;
    std::shared_ptr<BtreeStorage> store_;
    std::string collection_;
    std::vector<btree_collection::FoundRow> rows_;
    size_t next_ = 0;
    std::shared_ptr<SnapshotVersions> snapshots_;
    std::optional<uint64_t> pin_;
};

}  // namespace tavri
