// Batch append: a batch of encoded documents stored in one pass: one log append for the batch,
// the records, then the indexes and the document cache. Most items are new documents; an item
// may instead replace a present document whole under its own id (in a store without indexes).
//
// A free function over BtreeStorage's public interface. An error means the batch's new documents
// are not stored: when a record write fails after the log append, the documents already stored
// are taken out again and delete entries are logged; when the log flush fails, the documents are
// taken out of the store (the failed log has cut their entries). Neither the store nor log replay
// keeps a new document that was answered with an error. A replacement is never undone that way
// (a delete would leave its id with neither version): one whose record write failed stays
// logged, and the store keeps its log until an open has replayed it; one whose flush failed
// stays in the store until the collection is reopened, as a deferred flush's writes do. The
// flush is waited for after every lock is released.
//
// Callers: the engine's insert_many (and every bulk writer through it).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri {

class BtreeStorage;

namespace btree_storage {

struct BatchItem {
    std::shared_ptr<const base::Document> document;  // may be null when no index needs it
    uint64_t id = 0;
    std::string payload;  // stored document form (doc_codec::encode)
    // The item replaces the present document `id` whole (logged as an update): its record
    // supersedes the old one, which is marked dead with the batch's others.
    bool replaces = false;
};

// Whether the store has an index to fill, so that a batch item's document is of use: without
// one, append_batch never reads it, and with one it decodes the payload of an item that came
// without it. Takes the index lock for reading.
bool indexes_need_documents(BtreeStorage& store);

// Stores the batch; returns the ids in item order. Refused before anything is written when an
// item replaces a document the store lacks, or the store has an index to fill and an item
// replaces one.
std::expected<std::vector<uint64_t>, EngineError> append_batch(BtreeStorage& store, std::vector<BatchItem> items);

}  // namespace btree_storage
}  // namespace tavri
