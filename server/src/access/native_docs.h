// The document engine of one database as the native port reaches it. The handle is made only by
// deciding the command's caller for the collection the command names and the operation its
// command-table row performs, with the collections its pipeline reads ($lookup and the like) and
// writes ($out). The command families hold nothing but this handle: every engine operation they
// run goes through it, on the decided collection; an operation beyond the decided one (a write
// where a read was decided, another collection) is decided for the same caller first.
//
// The native port's accounts answer to the command table's grants and to the rules every door
// shares: system collections are the administrator's, and a collection's security rules bind every
// account but an administrator, with the account's name and role as `auth`. Reads under a row rule
// return only the documents it admits (counts and snapshot reads included); writes to a collection
// with rules check every document they insert or touch (and count the rules' rate limits) before
// the engine changes anything; a command that cannot apply a rule per row or per document (an
// aggregation, a search, an explain, a transaction's update) is refused when the rule needs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/access/decide.h"
#include "doc/common/engine_error.h"
#include "doc/engine/change_stream.h"

namespace tavri {
class Engine;
struct StorageOptions;
}  // namespace tavri

namespace tavri::server::access {

class NativeDocs {
  public:
    // Why an operation did not run: the engine failed, or the layer refused it (`text`, as the
    // native error reply says it) or the handle could not run it (`text` says why).
    struct Failure {
        std::optional<EngineError> engine;
        std::string text;
        std::string message() const { return engine ? engine->message() : text; }
        bool is(EngineError::Kind k) const { return engine && engine->is(k); }
    };
    template <typename T>
    using Result = std::expected<T, Failure>;

    // The decision of a native command: `collection` under `op`, then every collection the
    // request's "pipeline" reads (read) or writes (insert). The first refusal, or allowed.
    // With `engine`, the collection's rules are asked too (as a whole for the pipeline's others).
    static Decision decide_command(const Caller& caller, const std::optional<std::string>& collection,
                                   Operation op, const base::Document& request, Engine* engine = nullptr);
    // The handle for the command, or the refusal decide_command() gives.
    static std::expected<NativeDocs, Decision> admit(const Caller& caller, std::shared_ptr<Engine> engine,
                                                     std::optional<std::string> collection, Operation op,
                                                     const base::Document& request);

    // The same caller and database on another collection (explain's inner command), decided.
    Result<NativeDocs> other(std::string_view collection, Operation op) const;

    const Caller& caller() const { return caller_; }

    // Skip, limit and sort keys (field, descending) of a find; an absent sort and an empty one
    // differ (an empty one keeps the collected order).
    struct FindPage {
        std::optional<uint64_t> skip, limit;
        std::optional<std::vector<std::pair<std::string, bool>>> sort;
    };
    // `count` encoded documents back to back.
    struct EncodedBody {
        uint64_t count = 0;
        std::string bytes;
    };
    struct Written {
        uint64_t modified = 0;
        std::optional<uint64_t> upserted_id;
    };
    struct Compacted {
        uint64_t old_size = 0, new_size = 0, docs_kept = 0;
    };

    // ---- reads of the collection
    Result<std::vector<std::shared_ptr<const base::Document>>> find(const base::Document& filter,
                                                                    const FindPage& page) const;
    // TavWire answers straight from storage; nothing when that road cannot answer.
    Result<std::optional<std::vector<std::string>>> find_encoded_fast(const base::Document& filter,
                                                                      const FindPage& page) const;
    Result<std::optional<EncodedBody>> find_encoded_scan(const base::Document& filter,
                                                         const FindPage& page) const;
    Result<std::optional<base::Document>> find_one(const base::Document& filter) const;
    Result<uint64_t> count(const base::Document& filter) const;
    Result<base::Document> count_planned(const base::Document& filter) const;
    Result<base::Document> explain(const base::Document& filter, const FindPage& page) const;
    // Pipelines: the collections they read and write are decided before they run.
    Result<base::Document> explain_aggregate(const base::Document& pipeline) const;
    Result<std::vector<base::Document>> aggregate(const base::Document& pipeline) const;
    // A pipeline over the request's own documents; only the collections it names are read.
    Result<std::vector<base::Document>> aggregate_documents(const base::Document& pipeline,
                                                            std::vector<base::Document> docs) const;

    // ---- writes to the collection
    Result<uint64_t> insert_one(base::Document doc) const;
    Result<std::vector<uint64_t>> insert_many(std::vector<base::Document> docs) const;
    Result<Written> update(const base::Document& filter, const base::Document& update, bool multi,
                           bool upsert, const std::optional<base::Document>& array_filters) const;
    Result<std::optional<base::Document>> find_and_modify(const base::Document& filter,
                                                          const base::Document& update) const;
    Result<uint64_t> delete_matching(const base::Document& filter, std::optional<uint64_t> limit) const;

    // ---- a write the cluster proposes, decided here on the node that takes it as the write itself
    // would be decided on one node: every document it inserts or touches under the collection's
    // rules, the rules' rate limits counted. Every node then applies the log's entry without a
    // caller, so the filter of an update or delete comes back narrowed to the documents checked:
    // the entry touches no other.
    Result<void> decide_inserts(std::span<const base::Document> docs) const;
    Result<base::Document> decide_update(const base::Document& filter, const base::Document& update, bool multi,
                                         const base::Document* array_filters) const;
    Result<base::Document> decide_delete(const base::Document& filter, std::optional<uint64_t> limit) const;

    // ---- a document transaction of the database; each operation on the collection is decided
    uint64_t begin_transaction() const;
    Result<void> commit_transaction(uint64_t tx) const;
    Result<void> rollback_transaction(uint64_t tx) const;
    Result<uint64_t> tx_insert(uint64_t tx, base::Document doc) const;
    Result<std::vector<base::Document>> tx_find(uint64_t tx, const base::Document& filter) const;
    Result<void> tx_update(uint64_t tx, const base::Document& filter, const base::Document& update,
                           bool multi) const;
    Result<void> tx_delete(uint64_t tx, const base::Document& filter, bool one) const;
    Result<std::vector<base::Document>> tx_find_for_update(uint64_t tx, const base::Document& filter,
                                                           std::chrono::milliseconds lock_timeout) const;

    // ---- the collection itself and its indexes
    std::vector<std::string> list_collection_names() const;
    Result<void> create_collection() const;
    // `options` as the request sent them (absent members take the documented defaults, not the
    // process's environment); options that do not parse fail with "invalid 'options': ...".
    Result<void> create_collection_with_options(const base::Document& options) const;
    Result<void> drop_collection() const;
    Result<Compacted> compact() const;
    // Each index as its JSON description.
    Result<std::vector<base::Document>> list_indexes() const;
    Result<void> drop_index(std::string_view name) const;
    Result<void> create_index(std::string_view field) const;
    Result<void> create_unique_index(std::string_view field) const;
    Result<void> create_geo_index(std::string_view field) const;
    Result<void> create_ttl_index(std::string_view field, uint64_t expire_after_seconds) const;
    // The new index's name.
    Result<std::string> create_composite_index(const std::vector<std::string>& fields) const;
    // `metric` by its name ("cosine", "euclidean", ...).
    Result<void> create_vector_index(std::string_view field, uint64_t dimension,
                                     std::string_view metric) const;

    // ---- text and vector search
    Result<void> create_text_index(const std::vector<std::string>& fields) const;
    // `highlight` is the request's "highlight" member (true, or an object of snippet options).
    Result<std::vector<base::Document>> text_search(std::string_view query, uint64_t limit,
                                                    const base::Document* highlight) const;
    Result<std::vector<base::Document>> vector_search(std::string_view field, const std::vector<float>& query,
                                                      uint64_t limit,
                                                      std::optional<uint64_t> ef_search) const;

    // ---- read snapshots of the database: any caller may pin one; a read through it is a read
    // of the collection (and of what its pipeline names)
    Result<uint64_t> snapshot_open() const;
    void snapshot_close(uint64_t handle) const;
    Result<std::vector<base::Document>> snapshot_find(uint64_t handle, const base::Document& filter) const;
    Result<uint64_t> snapshot_count(uint64_t handle, const base::Document& filter) const;
    Result<std::vector<base::Document>> snapshot_aggregate(uint64_t handle,
                                                           const base::Document& pipeline) const;

    // ---- write-once locks of one document of the collection
    Result<void> worm_lock(uint64_t doc_id, uint64_t locked_until_micros) const;
    Result<void> worm_release(uint64_t doc_id) const;
    // The document's lock expiry (µs since 1970).
    Result<uint64_t> worm_status(uint64_t doc_id) const;

    // The database's point-in-time archive: segment_count, total_records, min/max gsn and wall
    // clock, in that order; an administrator's.
    Result<base::Document> archive_status() const;
    // The database's data directory (backup and restore confine their paths by it).
    std::string data_dir() const;

    // ---- the connection's own, outside one command

    // The change stream of `collection` (or of every collection, an administrator's) for the
    // caller, from `resume_after` when given; the text says why not.
    static std::expected<ChangeSubscription, std::string> watch(const Caller& caller, Engine& engine,
                                                                const std::optional<std::string>& collection,
                                                                std::optional<uint64_t> resume_after);
    static void unwatch(Engine& engine, uint64_t subscription_id);
    // Discards the document transaction a closing connection left open; its writes were decided
    // when they were buffered and none reaches the collections.
    static void abandon_transaction(Engine& engine, uint64_t tx);

    // The server's own record of slow commands ("_profile"), expiring after `ttl_secs`: made by
    // the server for every command it times, whoever sent it, and never a client's road.
    static void record_slow_command(Engine& engine, base::Document entry, bool first_in_database,
                                    uint64_t ttl_secs);

  private:
    NativeDocs(Caller caller, std::shared_ptr<Engine> engine, std::optional<std::string> collection,
               Operation op)
        : caller_(std::move(caller)),
          engine_(std::move(engine)),
          collection_(std::move(collection)),
          op_(op) {}
    // The collection's name once `op` is decided for it (the admitted operation, any read, or a
    // fresh decision), or the refusal.
    // Whether the collection's rules bind the caller (an account that is no administrator).
    bool bound_by_rules() const;
    // The decision of `op` on the collection under its rules: allowed, a row rule, a per-document
    // rule, or the refusal.
    Result<Decision> judged(Operation op) const;
    // As judged(), for an operation that cannot apply a rule per row or document.
    Result<std::string_view> decided(Operation op) const;
    // The role table and the system-collection rule alone: acts on the collection itself that
    // read or write no document (compacting, listing its indexes, dropping it).
    Result<std::string_view> decided_by_role(Operation op) const;
    Result<void> decided_pipeline(const base::Document& pipeline) const;
    // Whether the collection has rules that bind the caller: its writes are checked document by
    // document.
    bool has_rules() const;
    bool readable(const Decision& read, const base::Document& doc) const;
    Result<void> document_allowed(Operation op, const base::Document* doc, const base::Document* new_doc) const;
    // The documents a write matches (at most `limit`), each passing the rule for `op`; an update
    // is judged on the document as `change` leaves it.
    Result<std::vector<base::Document>> matching_checked(const base::Document& filter, std::optional<uint64_t> limit,
                                                         Operation op, const base::Document* change) const;

    Caller caller_;
    std::shared_ptr<Engine> engine_;
    std::optional<std::string> collection_;
    Operation op_;
};

}  // namespace tavri::server::access
