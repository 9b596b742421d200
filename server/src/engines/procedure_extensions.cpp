/*
 * Carries a procedure's method call to the recommendation commands or to the vector search of the
 * document engine. A call must hold exactly one dict; it is then routed by method name. The
 * database is the one fixed when the extension object was built, not a field of the request.
 * Refusals and engine errors come back as text.
 */
#include "server/src/engines/procedure_extensions.h"

#include <cmath>
#include <vector>

#include "server/src/engines/rec_stores.h"
#include "server/src/common/request_fields.h"
#include "doc/engine/engine.h"

namespace tavri::server {

// The reference lets start-up assign the hook in place. A function-local static is built on the
// first call, so the order of static initialisation across files does not matter.
DocEngineHook& doc_engine_hook() {
    static DocEngineHook hook;
    return hook;
}

namespace {

std::expected<base::Document, std::string> vector_search(const std::string& db, const base::Document& req) {
    const auto& hook = doc_engine_hook();
    if (!hook) return std::unexpected(std::string("vector_search is unavailable: document engine not wired"));
    auto engine = hook(db);
    if (!engine) return std::unexpected("database not found: " + db);
    const auto* coll = req.get("collection");
    if (coll == nullptr || !coll->is_string()) return std::unexpected(std::string("missing 'collection'"));
    const auto* field = req.get("field");
    if (field == nullptr || !field->is_string()) return std::unexpected(std::string("missing 'field'"));
    const auto* vec = req.get("vector");
    if (vec == nullptr || !vec->is_array()) return std::unexpected(std::string("missing 'vector'"));
    std::vector<float> query;
    query.reserve(vec->as_array().size());
    for (const auto& e : vec->as_array()) {
        // A non-number and a non-finite number take the same exit, so one bad element refuses the
        // whole vector.
        auto d = e.is_number() ? e.as_f64() : std::nullopt;
        if (!d || !std::isfinite(*d)) return std::unexpected(std::string("vector must be numbers"));
        query.push_back(static_cast<float>(*d));
    }
    // Without a usable limit, 10 hits are asked for; a missing ef_search goes to the engine as an
    // empty optional.
    uint64_t limit = fields::non_negative_integer(req.get("limit")).value_or(10);
    auto ef = fields::non_negative_integer(req.get("ef_search"));
    auto hits = engine->vector_search(coll->as_string(), field->as_string(), query, limit, ef);
    if (!hits) return std::unexpected(hits.error().message());
    base::Array out;
    out.reserve(hits->size());
    for (auto& h : *hits) out.push_back(std::move(h));
    return base::Document(std::move(out));
}

}  // namespace

std::expected<base::Document, std::string> ServerExtensions::call(std::string_view method, const base::Document& args) {
    if (!args.is_array() || args.as_array().size() != 1 || !args.as_array()[0].is_object())
        return std::unexpected("db." + std::string(method) +
                               " takes exactly one dict argument mirroring the wire request");
    const base::Document& req = args.as_array()[0];
    // "rec_track" becomes the op "track". The `false` is read_only, so procedures may also run
    // track and checkpoint.
    if (method.starts_with("rec_"))
        return rec_bridge::handle_command(std::string(method.substr(4)), req, false, db_);
    if (method == "vector_search") return vector_search(db_, req);
    return std::unexpected("unknown extension method: db." + std::string(method));
}

}  // namespace tavri::server
