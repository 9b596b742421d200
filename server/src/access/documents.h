// The document operations a front end runs for a caller (REST, WebSocket): each is decided by
// the layer first (the caller's role, system collections, the collection's rules) and then,
// document by document, under the collection's rules (reads filtered row by row, writes checked
// with the documents they touch and the rules' rate limits) before the engine changes anything.
// A front end holds no engine call of its own for these, so none can skip a check.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/access/decide.h"
#include "server/src/access/rule_check.h"
#include "doc/common/engine_error.h"
#include "doc/engine/change_stream.h"

namespace tavri {
class Engine;
class DocumentCursor;
}

namespace tavri::server::access::documents {

// Why an operation did not run: the layer's refusal of the request, a document the rules refuse
// (Denied, or RateLimited with its wait), or the engine's own error.
struct Failure {
    enum class Kind : uint8_t { Refused, Denied, RateLimited, Engine };
    Kind kind = Kind::Refused;
    // Refused: the layer's decision; Denied and RateLimited: the rule's message.
    Decision decision;
    std::string message;
    uint64_t retry_after = 0;
    std::optional<EngineError> engine;
};
template <typename T>
using Result = std::expected<T, Failure>;

// Sort keys (field, descending), skip and limit of a find.
struct FindPage {
    std::vector<std::pair<std::string, bool>> sort;
    std::optional<uint64_t> skip, limit;
};

struct Written {
    uint64_t modified = 0;
    std::optional<uint64_t> upserted_id;
};

// Reads: only the documents the read rule admits come back (and count).
Result<std::vector<base::Document>> find(const Caller& caller, Engine& engine, std::string_view collection,
                                         const base::Document& filter, const FindPage& page);
Result<std::optional<base::Document>> find_one(const Caller& caller, Engine& engine,
                                               std::string_view collection, const base::Document& filter);
Result<uint64_t> count(const Caller& caller, Engine& engine, std::string_view collection,
                       const base::Document& filter);

// Writes: every document inserted, matched (and, for an upsert that matches nothing, the one it
// would create) passes the rules first; nothing is written when one does not.
Result<uint64_t> insert_one(const Caller& caller, Engine& engine, std::string_view collection,
                            const base::Document& doc);
Result<std::vector<uint64_t>> insert_many(const Caller& caller, Engine& engine, std::string_view collection,
                                          const std::vector<base::Document>& docs);
Result<Written> update(const Caller& caller, Engine& engine, std::string_view collection,
                       const base::Document& filter, const base::Document& update, bool multi, bool upsert);
Result<uint64_t> remove(const Caller& caller, Engine& engine, std::string_view collection,
                        const base::Document& filter);

// Subscriptions: the change stream of one collection (read-gated, its row rule kept to filter
// each event) or of every collection (readwrite and admin only; each event is gated as it comes).
struct Watch {
    ChangeSubscription subscription;
    std::shared_ptr<Engine> engine;
    std::optional<std::string> read_rule;
};
Result<Watch> watch(const Caller& caller, Engine& engine, const std::optional<std::string>& collection);
// Ends a subscription watch() made.
void unwatch(Engine& engine, uint64_t subscription_id);

// ---- Requests the door's route table has already decided as a whole (PostgREST) ----
// Each applies the collection's rules for `who` document by document, as the calls above do.

using DocumentPtr = std::shared_ptr<const base::Document>;

// The documents of a read the caller may see, handed over one at a time (see DocumentCursor):
// a large answer is written while the documents are read, never held whole.
class Rows {
public:
    Rows();
    explicit Rows(std::unique_ptr<DocumentCursor> cursor);
    Rows(Rows&&) noexcept;
    Rows& operator=(Rows&&) noexcept;
    ~Rows();
    size_t size() const;
    size_t remaining() const;
    // The next document as the read found it; null after the last.
    std::expected<DocumentPtr, EngineError> next();
    // Keeps the rest readable as found while writes go on (false: read again with `hold`).
    bool keep_as_found();

private:
    std::unique_ptr<DocumentCursor> cursor_;
};

// The documents matching `filter` in the page's order that the read decision admits (an
// Allowed decision admits all, a RowFilter those its rule accepts, skip and limit counted among
// them). `page` also sizes the pages of matches a rule is applied to. `hold`: every document is
// read now. Denied decisions must be answered by the caller before.
std::expected<Rows, EngineError> read_rows(Engine& engine, std::string_view collection, const base::Document& filter,
                                           const FindPage& page, uint64_t rule_page,
                                           const rules::ReadDecision& read, const RequestIdentity& who,
                                           bool hold = false);
// The document with this `_id` when the decision admits it; null when there is none.
std::expected<DocumentPtr, EngineError> read_by_id(Engine& engine, std::string_view collection, uint64_t id,
                                                   const rules::ReadDecision& read, const RequestIdentity& who);
// The documents whose `field` holds one of `keys` that the decision admits, in the collection's
// order (integer `_id`s are read by key).
std::expected<std::vector<base::Document>, EngineError> read_related(Engine& engine, std::string_view collection,
                                                                     const std::string& field, base::Array keys,
                                                                     const rules::ReadDecision& read,
                                                                     const RequestIdentity& who);
// The matching documents the decision admits, limit and offset aside.
std::expected<uint64_t, EngineError> count_readable(Engine& engine, std::string_view collection,
                                                    const base::Document& filter, const rules::ReadDecision& read,
                                                    const RequestIdentity& who);

// Whether the collection is there (loaded or in the database's directory); asking creates none.
bool collection_exists(Engine& engine, std::string_view collection);

// Inserts when every document passes the "create" rule; their new `_id`s.
Result<std::vector<uint64_t>> insert_checked(Engine& engine, std::string_view collection,
                                             std::vector<base::Document> docs, const RequestIdentity& who);
// Updates every document matching `filter` when each passes the "update" rule seen as the
// update leaves it; only the documents checked are written. The number matched.
Result<uint64_t> update_checked(Engine& engine, std::string_view collection, const base::Document& filter,
                                const base::Document& update, const RequestIdentity& who);
// Deletes every document matching `filter` when each passes the "delete" rule; only the
// documents checked are deleted. The documents deleted, as they were.
Result<std::vector<base::Document>> delete_checked(Engine& engine, std::string_view collection,
                                                   const base::Document& filter, const RequestIdentity& who);
// The matching documents (default order) the caller may read: a write's representation.
std::vector<base::Document> readable_now(Engine& engine, std::string_view collection, const base::Document& filter,
                                         const RequestIdentity& who);
// `docs` less those the caller may not read.
std::vector<base::Document> readable_of(Engine& engine, std::string_view collection, std::vector<base::Document> docs,
                                        const RequestIdentity& who);

// Filter and update building blocks: {key: value}, and {field: {"$in": values}}.
base::Document one_field_document(std::string key, base::Document value);
base::Document in_filter(std::string field, base::Array values);

}  // namespace tavri::server::access::documents
