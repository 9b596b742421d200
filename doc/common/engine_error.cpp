// Message and diagnostic rendering of EngineError.
#include "doc/common/engine_error.h"

#include <fmt/format.h>

#include "base/quoted.h"

namespace tavri {

// An error is a kind plus a few general slots (s0_, s1_, n0_ to n2_, io_, json_) whose meaning
// depends on the kind. message() and diagnostic() read the slots a factory fills, so a change of
// slot here must be made in both.
EngineError EngineError::io(base::IoError e) {
    EngineError r(Kind::Io);
    r.io_ = std::move(e);
    return r;
}

// The parse error is kept whole, because message() takes its text() while diagnostic() takes the
// message, line and column separately.
EngineError EngineError::json(base::JsonError e) {
    EngineError r(Kind::Json);
    r.json_ = std::move(e);
    return r;
}

// The bucket goes in s0_ and the key in s1_. Both are strings, so swapping them would still
// compile and only show in the rendered text as key/bucket.
EngineError EngineError::blob_not_found(std::string bucket, std::string key) {
    EngineError r(Kind::BlobNotFound);
    r.s0_ = std::move(bucket);
    r.s1_ = std::move(key);
    return r;
}

// Three numbers of one type: the document id in n0_, the expected version in n1_, the version
// found in n2_. Both renderings print them in that order.
EngineError EngineError::transaction_conflict(std::string collection, uint64_t doc_id, uint64_t expected_version,
                                              uint64_t actual_version) {
    EngineError r(Kind::TransactionConflict);
    r.s0_ = std::move(collection);
    r.n0_ = doc_id;
    r.n1_ = expected_version;
    r.n2_ = actual_version;
    return r;
}

// Uses the same slots for collection and document as transaction_conflict, but leaves n1_ and n2_
// unset, so neither rendering prints them for this kind.
EngineError EngineError::lock_timeout(std::string collection, uint64_t doc_id) {
    EngineError r(Kind::LockTimeout);
    r.s0_ = std::move(collection);
    r.n0_ = doc_id;
    return r;
}

// Here n1_ is the end of the lock and n2_ the current time, where a conflict keeps versions in
// them; check kind_ before reading either.
EngineError EngineError::document_worm_locked(std::string collection, uint64_t doc_id, uint64_t locked_until_micros,
                                              uint64_t now_micros) {
    EngineError r(Kind::DocumentWormLocked);
    r.s0_ = std::move(collection);
    r.n0_ = doc_id;
    r.n1_ = locked_until_micros;
    r.n2_ = now_micros;
    return r;
}

// The table is indexed by the numeric value of the kind, so its order must match the enumerators
// exactly. A kind inserted in the middle of the enum needs its name at the same position, or the
// later ones print a neighbour's name. The returned pointer is to static text, which the caller
// must not free.
const char* EngineError::kind_name(Kind k) {
    static const char* const names[] = {
        "NotFound", "CollectionNotFound", "SnapshotExpired", "CollectionAlreadyExists", "CollectionLimitExceeded",
        "DocumentLimitExceeded", "IndexAlreadyExists", "Io", "Json", "InvalidQuery", "UniqueViolation",
        "InvalidPipeline", "NotAnObject", "BlobNotFound", "BucketNotFound", "TransactionConflict", "LockTimeout",
        "TransactionNotFound", "TransactionExpired", "NoActiveTransaction", "IndexNotFound", "Encryption",
        "Decryption", "Codec", "Backup", "ProcedureNotFound", "ProcedureError", "ScheduleError", "DatabaseNotFound",
        "DatabaseAlreadyExists", "CannotDropDefaultDatabase", "InvalidDatabaseName", "IncompatibleFormat",
        "DocumentWormLocked",
    };
    // There is no range check: `k` must be a kind that has an entry above.
    return names[static_cast<size_t>(k)];
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind that has no text yet.
std::string EngineError::message() const {
    switch (kind_) {
        case Kind::NotFound: return fmt::format("document not found: {}", n0_);
        case Kind::CollectionNotFound: return "collection not found: " + s0_;
        case Kind::SnapshotExpired: return fmt::format("snapshot {} has expired or ended", n0_);
        case Kind::CollectionAlreadyExists: return "collection already exists: " + s0_;
        case Kind::CollectionLimitExceeded:
            return fmt::format("collection limit reached ({}) \u2014 cannot create another collection", n0_);
        case Kind::DocumentLimitExceeded:
            return fmt::format("document limit reached ({}) \u2014 cannot insert more documents", n0_);
        case Kind::IndexAlreadyExists: return "index already exists: " + s0_;
        case Kind::Io: return "io error: " + io_.text();
        case Kind::Json: return "json error: " + json_.text();
        case Kind::InvalidQuery: return "invalid query: " + s0_;
        case Kind::UniqueViolation: return "unique constraint violated: field '" + s0_ + "' value already exists";
        case Kind::InvalidPipeline: return "invalid pipeline: " + s0_;
        case Kind::NotAnObject: return "document must be a JSON object";
        case Kind::BlobNotFound: return "blob not found: " + s0_ + "/" + s1_;
        case Kind::BucketNotFound: return "bucket not found: " + s0_;
        case Kind::TransactionConflict:
            // For collection "orders", document 7, expected 3 and found 4 this reads: transaction
            // conflict on 'orders' doc 7: expected version 3, found 4.
            return fmt::format("transaction conflict on '{}' doc {}: expected version {}, found {}", s0_, n0_, n1_, n2_);
        case Kind::LockTimeout: return fmt::format("lock timeout on '{}' doc {}: held by another transaction", s0_, n0_);
        case Kind::TransactionNotFound: return fmt::format("transaction not found: {}", n0_);
        case Kind::TransactionExpired:
            return fmt::format("transaction {} expired: idle past the transaction idle timeout and rolled back", n0_);
        case Kind::NoActiveTransaction: return "no active transaction";
        case Kind::IndexNotFound: return "index not found: " + s0_;
        case Kind::Encryption: return "encryption error: " + s0_;
        case Kind::Decryption: return "decryption error: " + s0_;
        case Kind::Codec: return "codec error: " + s0_;
        case Kind::Backup: return "backup error: " + s0_;
        case Kind::ProcedureNotFound: return "procedure not found: " + s0_;
        case Kind::ProcedureError: return "procedure error: " + s0_;
        case Kind::ScheduleError: return "schedule error: " + s0_;
        case Kind::DatabaseNotFound: return "database not found: " + s0_;
        case Kind::DatabaseAlreadyExists: return "database already exists: " + s0_;
        case Kind::CannotDropDefaultDatabase: return "cannot drop default database";
        case Kind::InvalidDatabaseName: return "invalid database name: " + s0_;
        case Kind::IncompatibleFormat: return "incompatible on-disk format: " + s0_;
        case Kind::DocumentWormLocked:
            return fmt::format("document is WORM-locked on '{}' doc {} until {} (now {})", s0_, n0_, n1_, n2_);
    }
    // Reached only when kind_ holds a value that no case names.
    return "unknown error";
}

// Gives one of three shapes: the bare name, the name with one value in parentheses, or the name
// with labelled fields in braces. Doubled braces in the format strings print as single ones.
std::string EngineError::diagnostic() const {
    std::string name = kind_name(kind_);
    switch (kind_) {
        // These kinds carry no data, so without this case the default below would add an s0_ that
        // was never filled.
        case Kind::NoActiveTransaction:
        case Kind::NotAnObject:
        case Kind::CannotDropDefaultDatabase: return name;
        // The one number is printed bare, as in NotFound(42).
        case Kind::NotFound:
        case Kind::SnapshotExpired:
        case Kind::CollectionLimitExceeded:
        case Kind::DocumentLimitExceeded:
        case Kind::TransactionNotFound:
        case Kind::TransactionExpired: return fmt::format("{}({})", name, n0_);
        case Kind::Io:
            // A nonzero code selects the form that shows the code with text(); zero selects the
            // one that shows just the stored message.
            if (io_.code != 0)
                return fmt::format("Io(Os {{ code: {}, message: {} }})", io_.code, base::quoted(io_.text()));
            return fmt::format("Io(Custom {{ error: {} }})", base::quoted(io_.message));
        case Kind::Json:
            // Io and Json spell their names in the format string instead of using `name`, so
            // editing the table in kind_name does not change them here.
            return fmt::format("Json(Error({}, line: {}, column: {}))", base::quoted(json_.message), json_.line,
                               json_.column);
        case Kind::UniqueViolation: return fmt::format("{} {{ field: {} }}", name, base::quoted(s0_));
        case Kind::BlobNotFound:
            return fmt::format("{} {{ bucket: {}, key: {} }}", name, base::quoted(s0_), base::quoted(s1_));
        case Kind::TransactionConflict:
            return fmt::format("{} {{ collection: {}, doc_id: {}, expected_version: {}, actual_version: {} }}", name,
                               base::quoted(s0_), n0_, n1_, n2_);
        case Kind::LockTimeout: return fmt::format("{} {{ collection: {}, doc_id: {} }}", name, base::quoted(s0_), n0_);
        case Kind::DocumentWormLocked:
            return fmt::format("{} {{ collection: {}, doc_id: {}, locked_until_micros: {}, now_micros: {} }}", name,
                               base::quoted(s0_), n0_, n1_, n2_);
        // Fits the kinds whose whole payload is s0_. A new kind with other slots needs its own
        // case: it would land here without a compiler warning and lose those values.
        default: return fmt::format("{}({})", name, base::quoted(s0_));
    }
}

}  // namespace tavri
