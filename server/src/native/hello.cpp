/*
 * Answers the handshake by comparing the wire versions a client offers with the one spoken here,
 * 1, and then either describing the server or refusing. A refusal leaves the connection state as
 * it was. Success writes the wire version into it and touches no login field, so a hello may be
 * repeated.
 */
#include "server/src/native/hello.h"

#include "server/src/native/protocol.h"
#include "server/src/native/reply.h"
#include "server/src/common/request_fields.h"
#include "server/src/common/version.h"

namespace tavri::server::hello {

namespace {

base::Document strings(std::initializer_list<const char*> items) {
    base::Array a;
    for (const char* s : items) a.emplace_back(s);
    return base::Document(std::move(a));
}

}  // namespace

std::string handle_hello(const base::Document& request, ConnectionState& state, bool auth_enabled) {
    std::vector<uint32_t> offered;
    const auto* wv = request.get("wire_versions");
    // A client that sends no list, or something other than an array, is taken to offer version 1.
    // An empty array offers nothing and is refused.
    if (wv == nullptr || !wv->is_array()) {
        offered.push_back(1);
    } else {
        // Entries that are not non-negative integers are dropped: ["x", 2] leaves only 2, which
        // fails and is reported as [2].
        for (const auto& e : wv->as_array())
            if (auto n = fields::non_negative_integer(&e)) offered.push_back(static_cast<uint32_t>(*n));
    }
    bool ok = false;
    for (uint32_t v : offered) ok = ok || v == 1;
    if (!ok) {
        std::string list = "[";
        for (size_t i = 0; i < offered.size(); ++i) {
            if (i) list += ", ";
            list += std::to_string(offered[i]);
        }
        list += "]";
        return handler::error_reply("no compatible wire version (server supports [1], client offered " + list + ")");
    }
    state.wire_version = 1;
    base::Object server;
    server.push_back_unchecked("name", base::Document("tavri-server"));
    server.push_back_unchecked("version", base::Document(kVersion));
    server.push_back_unchecked("wire_version", base::Document(1));
    server.push_back_unchecked("supported_wire_versions", base::Document(base::Array{base::Document(1)}));
    server.push_back_unchecked("stable_surface_version", base::Document("1.0"));
    server.push_back_unchecked("features", strings({"fts", "blobs", "txn", "rbac", "tls", "encryption_at_rest",
                                                    "audit", "scram_sha_256", "indexes", "aggregation"}));
    server.push_back_unchecked(
        "experimental_features",
        strings({"raft", "pitr", "vector_search", "fdw", "stored_procedures", "ttl_indexes", "change_streams",
                 "rest_http", "websocket", "tavmem", "mqtt", "s3", "gelf"}));
    // The method advertised follows the server's setting, not whether this connection has already
    // logged in.
    server.push_back_unchecked("auth_methods", strings({auth_enabled ? "scram-sha-256" : "anonymous"}));
    base::Object reply;
    reply.push_back_unchecked("ok", base::Document(true));
    reply.push_back_unchecked("server", base::Document(std::move(server)));
    return protocol::encode_json(base::Document(std::move(reply)));
}

}  // namespace tavri::server::hello
