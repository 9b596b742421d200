// The replicated write request of cluster mode and its JSON form.
//
// Every state-changing client command of a cluster node becomes one TavriRequest: it is proposed
// to Raft, stored as the payload of a Normal log entry (compact text, one line of raft_log.jsonl)
// and carried inside append-entries messages (a JSON value tree). The log store writes and reads
// the text form; the Raft network builds and reads the value form. Both writers give the same JSON:
// one member named after the variant, whose object holds every field in declaration order.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "doc/storage/btree_storage.h"

namespace raft {

// The variants in declaration order (the order of the names in an unknown-variant message).
enum class RequestKind : uint8_t {
    Insert,
    InsertMany,
    Update,
    UpdateOne,
    Delete,
    DeleteOne,
    CreateCollection,
    CreateCollectionWithOptions,
    Sql,
    DropCollection,
    Compact,
    CreateIndex,
    CreateUniqueIndex,
    CreateCompositeIndex,
    CreateTextIndex,
    CreateGeoIndex,
    DropIndex,
    CreateBucket,
    DeleteBucket,
    PutObject,
    DeleteObject,
    CommitTransaction,
    CreateDatabase,
    DropDatabase,
    SqlTxnCommit,
    Scoped,
    // Account changes: the whole record (hashes and verifiers, never a password), or its removal.
    PutUser,
    DropUser,
    // The leader's TTL pass: documents found expired at its clock reading, each by `_id` with its
    // reason (its "_ttl", or a TTL index's `field` and `expire_after_seconds`); each is deleted
    // only while that reason still holds at the reading.
    ExpireDocuments,
    // Write-once locks: set (never lowered) or lifted (only once ended, judged at the leader's
    // reading) on every replica, so every node refuses the same writes of a locked document.
    WormLock,
    WormRelease,
    // A TTL index, on every replica: whichever node leads finds the same documents due.
    CreateTtlIndex,
};
inline constexpr size_t kRequestKinds = 32;

// The variant name as written in JSON ("Insert" ... "Scoped").
std::string_view request_kind_name(RequestKind kind);

// One buffered write of a committed document transaction.
struct TransactionWriteOp {
    enum class Kind : uint8_t { Insert, Update, Delete };
    Kind kind = Kind::Insert;
    std::string collection;
    base::Document document;  // Insert
    base::Document query;     // Update, Delete
    base::Document update;    // Update

    bool operator==(const TransactionWriteOp&) const = default;
};

struct TavriRequest;

// A nested request (the inner request of Scoped): a value, copied deeply.
class InnerRequest {
  public:
    InnerRequest() = default;
    explicit InnerRequest(TavriRequest request);
    InnerRequest(const InnerRequest& other);
    InnerRequest(InnerRequest&&) noexcept = default;
    InnerRequest& operator=(const InnerRequest& other);
    InnerRequest& operator=(InnerRequest&&) noexcept = default;
    ~InnerRequest();

    bool has_value() const { return ptr_ != nullptr; }
    const TavriRequest& operator*() const { return *ptr_; }
    const TavriRequest* operator->() const { return ptr_.get(); }
    bool operator==(const InnerRequest& other) const;

  private:
    std::unique_ptr<TavriRequest> ptr_;
};

// The request: its kind and the fields that kind carries (the others stay empty). The field names
// are the JSON member names.
struct TavriRequest {
    RequestKind kind = RequestKind::Insert;

    std::string collection;
    std::string name;  // CreateCollection*, DropCollection, CreateDatabase, DropDatabase, *User
    std::string sql;
    std::string field;
    std::string index;
    std::string bucket;
    std::string key;
    std::string data_b64;
    std::string content_type;
    std::string db;

    base::Document document;
    base::Document query;
    base::Document update;
    base::Document params;
    base::Document metadata;
    base::Document ops;
    base::Document account;  // PutUser: the account in its users.json form

    std::vector<base::Document> documents;  // InsertMany; ExpireDocuments: {"_id"[, "field", "expire_after_seconds"]}
    std::vector<std::string> fields;
    std::optional<uint64_t> limit;
    uint64_t doc_id = 0;                // WormLock, WormRelease
    uint64_t locked_until_micros = 0;   // WormLock
    uint64_t expire_after_seconds = 0;  // CreateTtlIndex
    tavri::StorageOptions options{true, true, true, 4194304, 0.5};
    bool if_not_exists = false;  // CreateDatabase
    bool if_exists = false;      // DropDatabase
    std::vector<TransactionWriteOp> write_ops;
    InnerRequest inner;  // Scoped
    // The proposer's wall clock (µs since 1970) for what a document write decides by the time:
    // write-once locks and the expiry of inserted "_ttl" documents. Written only when set;
    // entries logged without it read each node's own clock.
    std::optional<uint64_t> leader_time_micros;

    bool operator==(const TavriRequest& other) const;

    // The value tree of the request (the payload of a Normal entry in an append-entries message).
    base::Document serialize() const;
    // Appends the compact JSON text of the request, no line break (the payload of a log line).
    void write_json(std::string& out) const;
    std::string to_json_text() const;

    // The request a replicated client command proposes; nothing when `cmd` does not replicate or a
    // member it needs is missing or of the wrong type (the command then runs locally and answers
    // with its own message).
    static std::optional<TavriRequest> from_command(std::string_view cmd, const base::Document& request);
    // `request` aimed at database `db`: unchanged for the default database ("tavri", "postgres").
    static TavriRequest scoped(TavriRequest request, std::string_view db);

    // Reads a payload of an append-entries message. Errors carry no position.
    static std::expected<TavriRequest, std::string> from_json_value(const base::Document& value);
    // Reads the payload of a log line; syntax errors end with " at line {l} column {c}".
    static std::expected<TavriRequest, std::string> from_json_text(std::string_view text);
};

// A request whose serialized form would not read back (a non-finite compaction ratio has no JSON
// number): the builders refuse it before it is proposed.
std::expected<void, std::string> check_writable(const TavriRequest& request);

}  // namespace raft
