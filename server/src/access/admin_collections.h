// Collection administration as the REST door asks for it: making, listing and dropping
// collections, their indexes, full-text search, aggregation and the search over stored objects.
// Each call decides the request for its caller first (the object it touches and what it does to
// it) and only then reaches the document engine, so no route of the front end calls the engine
// for these itself:
//  - a collection is made under the insert right of its name, dropped by an administrator;
//  - an index counts as what it does (a TTL index deletes, a unique index refuses inserts);
//  - reads obey the collection's read rule: text search keeps only the hits the rule admits; an
//    aggregation and the object search, which cannot apply a rule per row, need the whole object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "server/src/access/caller.h"
#include "server/src/access/rest_outcome.h"

namespace tavri {
class Engine;
}

namespace tavri::server::access::rest_admin {

// `options` is the collection's storage options as JSON, or null for the defaults. A malformed
// options value is the engine's InvalidQuery.
RestOutcome<void> create_collection(const Caller& caller, Engine& engine, std::string_view name,
                                    const base::Document* options);
RestOutcome<std::vector<std::string>> collection_names(const Caller& caller, Engine& engine);
RestOutcome<void> drop_collection(const Caller& caller, Engine& engine, std::string_view name);

// What an index route asks for.
struct IndexSpec {
    enum class Kind : uint8_t { Field, Unique, Ttl, Geo, Composite };
    Kind kind = Kind::Field;
    std::string field;
    // Composite: the fields in order.
    std::vector<std::string> fields;
    // Ttl: the documents' lifetime after the field's time.
    uint64_t expire_after_seconds = 0;
};
// Each index as its JSON description.
RestOutcome<std::vector<base::Document>> list_indexes(const Caller& caller, Engine& engine, std::string_view collection);
// The name of the index made (a composite's is the engine's, a TTL index's "<field>_ttl").
RestOutcome<std::string> create_index(const Caller& caller, Engine& engine, std::string_view collection,
                                      const IndexSpec& spec);
RestOutcome<void> drop_index(const Caller& caller, Engine& engine, std::string_view collection, std::string_view name);
RestOutcome<void> create_text_index(const Caller& caller, Engine& engine, std::string_view collection,
                                    const std::vector<std::string>& fields);

// Snippets of the matched text beside each hit.
struct Highlight {
    bool on = false;
    uint64_t chars = 80, snippets = 3;
};
RestOutcome<std::vector<base::Document>> text_search(const Caller& caller, Engine& engine, std::string_view collection,
                                                     std::string_view query, uint64_t limit, const Highlight& highlight);
RestOutcome<std::vector<base::Document>> aggregate(const Caller& caller, Engine& engine, std::string_view collection,
                                                   const base::Document& pipeline);
// The stored objects of one bucket ranked by their text.
RestOutcome<std::vector<base::Document>> search_objects(const Caller& caller, Engine& engine, std::string_view bucket,
                                                        std::string_view query, uint64_t limit,
                                                        const Highlight& highlight);

}  // namespace tavri::server::access::rest_admin
