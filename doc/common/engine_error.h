// Layer doc/common: what every layer of the document engine shares: its one error value (this
// file), the stop channel of background threads, dotted paths into documents and the stored
// document layout (doc_codec.h). May call base/.
//
// EngineError: the one error value of the document engine (storage, collections, transactions,
// archive, blob store, procedures). message() is the user-visible text printed by every front end;
// diagnostic() is the structural form used in start-up failures. Io and Json keep the inner error whole.
#pragma once

#include <cerrno>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/json.h"

namespace tavri {

class EngineError {
public:
    // Declaration order is part of the interface (kind numbers 0..33).
    enum class Kind : uint8_t {
        NotFound,
        CollectionNotFound,
        SnapshotExpired,
        CollectionAlreadyExists,
        CollectionLimitExceeded,
        DocumentLimitExceeded,
        IndexAlreadyExists,
        Io,
        Json,
        InvalidQuery,
        UniqueViolation,
        InvalidPipeline,
        NotAnObject,
        BlobNotFound,
        BucketNotFound,
        TransactionConflict,
        LockTimeout,
        TransactionNotFound,
        TransactionExpired,
        NoActiveTransaction,
        IndexNotFound,
        Encryption,
        Decryption,
        Codec,
        Backup,
        ProcedureNotFound,
        ProcedureError,
        ScheduleError,
        DatabaseNotFound,
        DatabaseAlreadyExists,
        CannotDropDefaultDatabase,
        InvalidDatabaseName,
        IncompatibleFormat,
        DocumentWormLocked,
    };

    // Factories, one per kind.
    static EngineError not_found(uint64_t id) { return make_num(Kind::NotFound, id); }
    static EngineError collection_not_found(std::string name) { return make_text(Kind::CollectionNotFound, std::move(name)); }
    static EngineError snapshot_expired(uint64_t id) { return make_num(Kind::SnapshotExpired, id); }
    static EngineError collection_already_exists(std::string name) { return make_text(Kind::CollectionAlreadyExists, std::move(name)); }
    static EngineError collection_limit_exceeded(uint64_t limit) { return make_num(Kind::CollectionLimitExceeded, limit); }
    static EngineError document_limit_exceeded(uint64_t limit) { return make_num(Kind::DocumentLimitExceeded, limit); }
    static EngineError index_already_exists(std::string name) { return make_text(Kind::IndexAlreadyExists, std::move(name)); }
    static EngineError io(base::IoError e);
    static EngineError json(base::JsonError e);
    static EngineError invalid_query(std::string reason) { return make_text(Kind::InvalidQuery, std::move(reason)); }
    static EngineError unique_violation(std::string field) { return make_text(Kind::UniqueViolation, std::move(field)); }
    static EngineError invalid_pipeline(std::string reason) { return make_text(Kind::InvalidPipeline, std::move(reason)); }
    static EngineError not_an_object() { return EngineError(Kind::NotAnObject); }
    static EngineError blob_not_found(std::string bucket, std::string key);
    static EngineError bucket_not_found(std::string name) { return make_text(Kind::BucketNotFound, std::move(name)); }
    static EngineError transaction_conflict(std::string collection, uint64_t doc_id, uint64_t expected_version,
                                            uint64_t actual_version);
    static EngineError lock_timeout(std::string collection, uint64_t doc_id);
    static EngineError transaction_not_found(uint64_t id) { return make_num(Kind::TransactionNotFound, id); }
    static EngineError transaction_expired(uint64_t id) { return make_num(Kind::TransactionExpired, id); }
    static EngineError no_active_transaction() { return EngineError(Kind::NoActiveTransaction); }
    static EngineError index_not_found(std::string name) { return make_text(Kind::IndexNotFound, std::move(name)); }
    static EngineError encryption(std::string reason) { return make_text(Kind::Encryption, std::move(reason)); }
    static EngineError decryption(std::string reason) { return make_text(Kind::Decryption, std::move(reason)); }
    static EngineError codec(std::string reason) { return make_text(Kind::Codec, std::move(reason)); }
    static EngineError backup(std::string reason) { return make_text(Kind::Backup, std::move(reason)); }
    static EngineError procedure_not_found(std::string name) { return make_text(Kind::ProcedureNotFound, std::move(name)); }
    static EngineError procedure_error(std::string reason) { return make_text(Kind::ProcedureError, std::move(reason)); }
    static EngineError schedule_error(std::string reason) { return make_text(Kind::ScheduleError, std::move(reason)); }
    static EngineError database_not_found(std::string name) { return make_text(Kind::DatabaseNotFound, std::move(name)); }
    static EngineError database_already_exists(std::string name) { return make_text(Kind::DatabaseAlreadyExists, std::move(name)); }
    static EngineError cannot_drop_default_database() { return EngineError(Kind::CannotDropDefaultDatabase); }
    static EngineError invalid_database_name(std::string reason) { return make_text(Kind::InvalidDatabaseName, std::move(reason)); }
    static EngineError incompatible_format(std::string reason) { return make_text(Kind::IncompatibleFormat, std::move(reason)); }
    static EngineError document_worm_locked(std::string collection, uint64_t doc_id, uint64_t locked_until_micros,
                                            uint64_t now_micros);

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }

    // The user-visible one-line message, exactly as the kind's template.
    std::string message() const;
    // Structural form: `Name`, `Name(value)` or `Name { field: value, ... }` with texts quoted.
    std::string diagnostic() const;
    // The kind's name ("NotFound", ...).
    static const char* kind_name(Kind k);

    // Payload access. The single value of one-value kinds is id()/text(); named fields below.
    uint64_t id() const { return n0_; }               // NotFound, SnapshotExpired, limits, transaction ids
    const std::string& text() const { return s0_; }   // names and reasons; `field` of UniqueViolation
    const std::string& bucket() const { return s0_; } // BlobNotFound
    const std::string& key() const { return s1_; }    // BlobNotFound
    const std::string& collection() const { return s0_; }  // TransactionConflict, LockTimeout, DocumentWormLocked
    uint64_t doc_id() const { return n0_; }
    uint64_t expected_version() const { return n1_; }
    uint64_t actual_version() const { return n2_; }
    uint64_t locked_until_micros() const { return n1_; }
    uint64_t now_micros() const { return n2_; }
    const base::IoError& io_error() const { return io_; }
    const base::JsonError& json_error() const { return json_; }
    // An I/O failure because the device, or the process's share of it, has no room (ENOSPC,
    // EDQUOT, EFBIG): what a full disk gives, and what freeing space mends.
    bool is_no_room() const {
        return kind_ == Kind::Io && (io_.code == ENOSPC || io_.code == EDQUOT || io_.code == EFBIG);
    }

    bool operator==(const EngineError& o) const {
        return kind_ == o.kind_ && message() == o.message();
    }

private:
    explicit EngineError(Kind k) : kind_(k) {}
    static EngineError make_num(Kind k, uint64_t v) {
        EngineError e(k);
        e.n0_ = v;
        return e;
    }
    static EngineError make_text(Kind k, std::string s) {
        EngineError e(k);
        e.s0_ = std::move(s);
        return e;
    }

    Kind kind_;
    uint64_t n0_ = 0, n1_ = 0, n2_ = 0;
    std::string s0_, s1_;
    base::IoError io_;
    base::JsonError json_;
};

template <typename T>
using EngineResult = std::expected<T, EngineError>;

// Shorthand for returning an error from an EngineResult function.
inline std::unexpected<EngineError> fail(EngineError e) { return std::unexpected<EngineError>(std::move(e)); }

}  // namespace tavri
