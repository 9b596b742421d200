// The document-collection side of /rest/v1/<name>: GET, POST, PATCH and DELETE over one
// collection of the selected database, reaching the engine only through the access layer's
// document calls (which apply the collection's security rules), and the embedding of related
// collections, whose relations are read from field names (<singular>_id or a hint). Called by the
// REST router on its worker thread; each handler returns one response (the router adds the CORS
// headers). A large read without embeds is written while it is sent, its documents read as the
// writer asks for them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/access/identity.h"
#include "server/src/rest/postgrest_prefer.h"

namespace tavri {
class Engine;
}

namespace tavri::server::postgrest {

http::Response read_documents(std::string_view collection, const http::Request& req, Engine& engine,
                              const RequestIdentity& who, const Preferences& prefs);
http::Response insert_documents(std::string_view collection, const http::Request& req, Engine& engine,
                                const RequestIdentity& who, const Preferences& prefs);
http::Response update_documents(std::string_view collection, const http::Request& req, Engine& engine,
                                const RequestIdentity& who, const Preferences& prefs);
http::Response delete_documents(std::string_view collection, const http::Request& req, Engine& engine,
                                const RequestIdentity& who, const Preferences& prefs);

// Whether the collection exists; a GET, PATCH or DELETE of one that does not is answered 404
// (a POST makes it).
bool collection_exists(Engine& engine, std::string_view collection);

// The documents with these `_id`s that the caller may read, in the collection's order; empty on
// any failure.
std::vector<base::Document> fetch_inserted(Engine& engine, std::string_view collection, const std::vector<uint64_t>& ids,
                                           const RequestIdentity& who);

// Attaches the embeds of `select` to `docs` (one find per embed and level) and shapes them by the
// list; refusals: 400 for a malformed or too deeply nested list, 403 for an embedded collection
// the caller may not read, 500 when a find fails.
std::expected<std::vector<base::Document>, ApiError> resolve_embeds(Engine& engine, std::string_view collection,
                                                                    std::vector<base::Document> docs,
                                                                    std::optional<std::string_view> select,
                                                                    const RequestIdentity& who, uint32_t depth);
// The name less one final lower-case 's' when it is longer than one character.
std::string singular_name(std::string_view name);

}  // namespace tavri::server::postgrest
