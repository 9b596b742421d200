// Collection and index commands.
#include "server/src/native/commands/families.h"
#include "server/src/common/request_fields.h"
#include "src/storage/btree_storage.h"
#include "src/index/index_persist.h"
#include "src/index/vector.h"

namespace tavri::server::handler {

namespace {

std::string done(const std::expected<void, EngineError>& r, const char* message) {
    if (!r) return engine_error_reply(r.error());
    return ok_reply(base::Document(message));
}

}  // namespace

std::optional<std::string> collection_command(Command& c) {
    const std::string_view n = c.name;
    if (n == "list_collections") {
        base::Array names;
        for (auto& name : c.engine().list_collection_names()) names.emplace_back(std::move(name));
        return ok_reply(base::Document(std::move(names)));
    }
    bool known = n == "create_collection" || n == "drop_collection" || n == "compact" || n == "create_index" ||
                 n == "create_unique_index" || n == "create_geo_index" || n == "create_ttl_index" ||
                 n == "create_composite_index" || n == "create_vector_index" || n == "drop_index" ||
                 n == "create_collection_with_options" || n == "list_indexes";
    if (!known) return std::nullopt;
    if (!c.collection) return error_reply(kMissingCollection);
    const std::string& coll = *c.collection;
    Engine& e = c.engine();
    if (n == "create_collection") return done(e.create_collection(coll), "collection created");
    if (n == "create_collection_with_options") {
        // Absent options and absent members take the documented defaults (the reader's, not the
        // process-wide environment defaults).
        const auto* o = c.request.get("options");
        auto options = StorageOptions::from_json(o ? *o : base::Document(base::Object{}));
        if (!options) return error_reply("invalid 'options': " + options.error().message());
        return done(e.create_collection_with_options(coll, *options), "collection created");
    }
    if (n == "drop_collection") {
        return done(e.drop_collection(coll), "collection dropped");
    }
    if (n == "list_indexes") {
        auto r = e.list_indexes(coll);
        if (!r) return engine_error_reply(r.error());
        base::Array list;
        for (const auto& info : *r) list.push_back(info.to_json());
        return ok_reply(base::Document(std::move(list)));
    }
    if (n == "compact") {
        auto r = e.compact(coll);
        if (!r) return engine_error_reply(r.error());
        base::Object o;
        o.push_back_unchecked("old_size", base::Document::unsigned_integer(r->old_size));
        o.push_back_unchecked("new_size", base::Document::unsigned_integer(r->new_size));
        o.push_back_unchecked("docs_kept", base::Document::unsigned_integer(r->docs_kept));
        return ok_reply(base::Document(std::move(o)));
    }
    if (n == "drop_index") {
        auto index = fields::string_member(c.request, "index");
        if (!index) return error_reply("missing 'index'");
        return done(e.drop_index(coll, *index), "index dropped");
    }
    if (n == "create_composite_index") {
        const auto* f = c.request.get("fields");
        if (f == nullptr || !f->is_array()) return error_reply("missing 'fields' array");
        auto list = fields::parse_string_list(f);
        if (!list) return error_reply("'fields' must be an array of strings");
        auto r = e.create_composite_index(coll, *list);
        if (!r) return engine_error_reply(r.error());
        base::Object o;
        o.push_back_unchecked("index", base::Document(std::move(*r)));
        return ok_reply(base::Document(std::move(o)));
    }
    auto field = fields::string_member(c.request, "field");
    if (!field) return error_reply("missing 'field'");
    if (n == "create_index") return done(e.create_index(coll, *field), "index created");
    if (n == "create_unique_index") return done(e.create_unique_index(coll, *field), "unique index created");
    if (n == "create_geo_index") return done(e.create_geo_index(coll, *field), "geo index created");
    if (n == "create_ttl_index") {
        auto secs = fields::non_negative_integer(c.request.get("expireAfterSeconds"));
        if (!secs) return error_reply("missing 'expireAfterSeconds'");
        return done(e.create_ttl_index(coll, *field, *secs), "ttl index created");
    }
    // create_vector_index
    auto dim = fields::non_negative_integer(c.request.get("dimension"));
    if (!dim) return error_reply("missing 'dimension'");
    auto metric = fields::string_member(c.request, "metric").value_or("cosine");
    return done(e.create_vector_index(coll, *field, *dim, vector::metric_from_name(metric)), "vector index created");
}

}  // namespace tavri::server::handler
