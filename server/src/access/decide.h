// The access layer's one decision: may this caller perform this operation on this object of this
// database. Every front end asks it before it hands a request to the document, SQL, blob or
// time-series engine, so a rule is written once here and no route carries a copy. It owns:
//  - the role table: read and authenticated roles read, readwrite also writes, admin does all;
//    dropping and altering objects, databases, procedures and accounts is an administrator's act;
//  - the system-collection rule: a collection whose name begins with '_' (accounts, rule sets,
//    automation) is the administrator's alone on every road, an operator's settings included;
//  - the security rules stored in `_security_rules`, which bind collections, SQL tables and
//    buckets of the same name for every operation that reads, writes, deletes or indexes them
//    (an index counts as what it does: a TTL index deletes, a unique index refuses inserts).
// Names reach decide() decoded (percent-escapes undone) by the front end's path reader; decide
// normalises nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/document.h"
#include "server/src/access/caller.h"

namespace tavri {
class Engine;
}

namespace tavri::server::access {

enum class Object : uint8_t { Collection, SqlTable, Bucket, Database, Procedure, Account };
enum class Operation : uint8_t { Read, Insert, Update, Delete, Index, Drop, Alter, Admin };

std::string_view object_name(Object o);
std::string_view operation_name(Operation o);

struct Decision {
    enum class Kind : uint8_t {
        Allowed,
        // A read allowed row by row: only the documents `rule` admits may leave the engine.
        RowFilter,
        // A write whose rule reads the document: decide_document() judges each one.
        PerDocument,
        Refused,
    };
    Kind kind = Kind::Allowed;
    // Refused: the HTTP status the peer would give (401, 403, 429) and the plain text.
    uint16_t status = 0;
    std::string text;
    uint64_t retry_after = 0;
    // RowFilter and PerDocument: the rule text to evaluate per document.
    std::string rule;

    bool refused() const { return kind == Kind::Refused; }
    bool whole() const { return kind == Kind::Allowed; }
};

// A refusal with the status the peer would give and its plain text.
Decision refused(uint16_t status, std::string text);

// Whether the name is a system collection's ('_' first).
bool is_system_name(std::string_view name);

// The decision for the object named `name` of the database `engine` holds (its rule sets are read
// from there; `engine` may be null for objects without rules: databases, accounts). Never blocks
// on anything but the rule store's lock.
Decision decide(const Caller& caller, Engine* engine, Object object, std::string_view name, Operation op);

// As decide(), for a road that cannot apply a rule per row or per document (SQL statements,
// storage objects, pipeline stages, engine procedures): RowFilter and PerDocument become a 403.
Decision decide_whole(const Caller& caller, Engine* engine, Object object, std::string_view name, Operation op);

// One document of a write (Insert: `new_doc`; Update: both; Delete: `doc`) or of a read (`doc`)
// under the collection's rules, with the rate limits of writes. Callers that hold documents use
// it after decide() answered PerDocument or RowFilter, or always, as the REST handlers do.
Decision decide_document(const Caller& caller, Engine& engine, std::string_view collection, Operation op,
                         const base::Document* doc, const base::Document* new_doc);

}  // namespace tavri::server::access
