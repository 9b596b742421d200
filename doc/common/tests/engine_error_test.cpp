/*
 * Pins the exact wording of EngineError and the numbers behind some of its kinds. The first test
 * builds errors through the factory functions and compares message() with the expected text; the
 * second checks the integer values of Kind and the form diagnostic() gives.
 */
#include "doc/common/engine_error.h"

#include <gtest/gtest.h>

namespace tavri {
namespace {

TEST(EngineError, MessagesFollowTheTemplates) {
    struct Case {
        EngineError e;
        const char* text;
    };
    const Case cases[] = {
        {EngineError::not_found(42), "document not found: 42"},
        {EngineError::collection_not_found("a'b"), "collection not found: a'b"},
        {EngineError::snapshot_expired(7), "snapshot 7 has expired or ended"},
        {EngineError::collection_limit_exceeded(10),
         "collection limit reached (10) \u2014 cannot create another collection"},
        {EngineError::document_limit_exceeded(5), "document limit reached (5) \u2014 cannot insert more documents"},
        {EngineError::unique_violation("email"), "unique constraint violated: field 'email' value already exists"},
        {EngineError::not_an_object(), "document must be a JSON object"},
        {EngineError::blob_not_found("b", ""), "blob not found: b/"},
        {EngineError::transaction_conflict("o\"rders", 3, 4, 5),
         "transaction conflict on 'o\"rders' doc 3: expected version 4, found 5"},
        {EngineError::lock_timeout("c", 9), "lock timeout on 'c' doc 9: held by another transaction"},
        {EngineError::transaction_expired(11),
         "transaction 11 expired: idle past the transaction idle timeout and rolled back"},
        {EngineError::no_active_transaction(), "no active transaction"},
        {EngineError::codec("empty payload"), "codec error: empty payload"},
        {EngineError::cannot_drop_default_database(), "cannot drop default database"},
        {EngineError::document_worm_locked("c", 1, 18446744073709551615ull, 1700000000000000ull),
         "document is WORM-locked on 'c' doc 1 until 18446744073709551615 (now 1700000000000000)"},
        {EngineError::json(base::JsonError{"expected value", 0, 0}), "json error: expected value"},
        {EngineError::json(base::JsonError{"expected value", 2, 5}), "json error: expected value at line 2 column 5"},
        {EngineError::io(base::IoError::other("record exceeds")), "io error: record exceeds"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
    // Only an error built from errno carries the "(os error N)" suffix. The words before it are
    // the system's own text for that number.
    EXPECT_EQ(EngineError::io(base::IoError::from_errno(2)).message(), "io error: No such file or directory (os error 2)");
}

TEST(EngineError, KindsKeepTableOrderAndDiagnosticForm) {
    // A kind inserted or moved ahead of these shifts their integers and fails here.
    EXPECT_EQ(static_cast<int>(EngineError::Kind::Io), 7);
    EXPECT_EQ(static_cast<int>(EngineError::Kind::Codec), 23);
    EXPECT_EQ(static_cast<int>(EngineError::Kind::DocumentWormLocked), 33);
    // The form follows the arguments: a bare name for none, parentheses for a single value, braces
    // with field names for the lock time-out. Strings are quoted and escaped, unlike in message().
    EXPECT_EQ(EngineError::not_an_object().diagnostic(), "NotAnObject");
    EXPECT_EQ(EngineError::not_found(3).diagnostic(), "NotFound(3)");
    EXPECT_EQ(EngineError::encryption("a\"b").diagnostic(), "Encryption(\"a\\\"b\")");
    EXPECT_EQ(EngineError::lock_timeout("c", 2).diagnostic(), "LockTimeout { collection: \"c\", doc_id: 2 }");
}

}  // namespace
}  // namespace tavri
