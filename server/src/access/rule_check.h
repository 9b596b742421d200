// The security rules applied to one document of a collection, under the access layer's
// decide(): system collections (names beginning with '_') are open to admins and open mode only;
// other collections follow the caller's role and the collection's rule set, writes also its rate
// limits. Handlers that hold documents (REST, PostgREST and WebSocket reads and writes) filter
// and check them one by one with these after the layer allowed the request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "server/src/access/identity.h"

namespace tavri {
class Engine;
}

namespace tavri::server::rules {

struct AccessDecision {
    enum class Kind { Allowed, Denied, RateLimited } kind = Kind::Allowed;
    std::string message;
    uint64_t retry_after = 0;

    bool allowed() const { return kind == Kind::Allowed; }
};

struct ReadDecision {
    enum class Kind { Allowed, Denied, RowFilter } kind = Kind::Allowed;
    std::string rule;  // the trimmed read rule of a RowFilter
};

// `op` is "create", "update" or "delete". For create the new document is both doc and newDoc.
AccessDecision check_access(Engine& engine, std::string_view collection, std::string_view op,
                            const RequestIdentity& who, const base::Document* doc, const base::Document* new_doc);
ReadDecision resolve_read_rule(Engine& engine, std::string_view collection, const RequestIdentity& who);
// Keeps, in order, the documents the read rule admits.
void retain_readable(std::vector<base::Document>& docs, std::string_view rule, const RequestIdentity& who);

}  // namespace tavri::server::rules
