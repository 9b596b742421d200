#include "server/src/rest/sql_endpoint.h"

#include "server/src/rest/reply.h"

namespace tavri::server::rest {

namespace {

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

http::Response sql_endpoint(std::string_view body, bool, const RestState&) {
    auto b = parse_json_body(body);
    if (!b) return error_response(b.error().status, b.error().message);
    const base::Document* sql = b->is_object() ? b->get("sql") : nullptr;
    if (!sql || !sql->is_string()) return error_response(400, "missing 'sql'");
    std::string text = lower_trimmed(sql->as_string());
    for (std::string_view p : {"create user", "alter user", "drop user", "show users", "grant ", "revoke "})
        if (text.starts_with(p))
            return error_response(400, "user management statements are not available over REST; use the wire protocol");
    if (text.starts_with("use ")) return error_response(400, "USE has no session over REST; target a database with ?db=<name>");
    return error_response(400, "SQL engine is not enabled (set TAVRI_SQL=1)");
}

}  // namespace tavri::server::rest
