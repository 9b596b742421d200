// Client commands turned into replicated requests.
#include "server/src/raft/request.h"

namespace raft {

namespace {

using base::Document;

const Document* member(const Document& request, std::string_view key) {
    return request.is_object() ? request.get(key) : nullptr;
}

const std::string* text(const Document& request, std::string_view key) {
    const Document* v = member(request, key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

std::vector<std::string> string_elements(const Document& array) {
    std::vector<std::string> out;
    for (const auto& v : array.as_array())
        if (v.is_string()) out.push_back(v.as_string());
    return out;
}

}  // namespace

std::optional<TavriRequest> TavriRequest::from_command(std::string_view cmd, const Document& request) {
    TavriRequest r;
    auto with_kind = [&r](RequestKind k) -> std::optional<TavriRequest> {
        r.kind = k;
        return std::move(r);
    };
    if (cmd == "sql") {
        const std::string* sql = text(request, "sql");
        if (!sql) return std::nullopt;
        r.sql = *sql;
        if (const Document* p = member(request, "params")) r.params = *p;
        return with_kind(RequestKind::Sql);
    }
    if (cmd == "create_bucket" || cmd == "delete_bucket") {
        const std::string* bucket = text(request, "bucket");
        if (!bucket) return std::nullopt;
        r.bucket = *bucket;
        return with_kind(cmd == "create_bucket" ? RequestKind::CreateBucket : RequestKind::DeleteBucket);
    }
    if (cmd == "delete_object" || cmd == "put_object") {
        const std::string* bucket = text(request, "bucket");
        if (!bucket) return std::nullopt;
        const std::string* key = text(request, "key");
        if (!key) return std::nullopt;
        r.bucket = *bucket;
        r.key = *key;
        if (cmd == "delete_object") return with_kind(RequestKind::DeleteObject);
        const std::string* data = text(request, "data");
        if (!data) return std::nullopt;
        r.data_b64 = *data;
        const std::string* ct = text(request, "content_type");
        r.content_type = ct ? *ct : "application/octet-stream";
        const Document* meta = member(request, "metadata");
        r.metadata = meta ? *meta : Document(base::Object{});
        return with_kind(RequestKind::PutObject);
    }

    const std::string* collection = text(request, "collection");
    if (!collection) return std::nullopt;
    r.collection = *collection;
    if (cmd == "insert") {
        const Document* doc = member(request, "doc");
        if (!doc) return std::nullopt;
        r.document = *doc;
        return with_kind(RequestKind::Insert);
    }
    if (cmd == "insert_many") {
        const Document* docs = member(request, "docs");
        if (!docs || !docs->is_array()) return std::nullopt;
        r.documents.assign(docs->as_array().begin(), docs->as_array().end());
        return with_kind(RequestKind::InsertMany);
    }
    if (cmd == "update" || cmd == "update_one") {
        const Document* query = member(request, "query");
        if (!query) return std::nullopt;
        const Document* update = member(request, "update");
        if (!update) return std::nullopt;
        r.query = *query;
        r.update = *update;
        return with_kind(cmd == "update" ? RequestKind::Update : RequestKind::UpdateOne);
    }
    if (cmd == "delete" || cmd == "delete_one") {
        const Document* query = member(request, "query");
        if (!query) return std::nullopt;
        r.query = *query;
        if (cmd == "delete_one") return with_kind(RequestKind::DeleteOne);
        if (const Document* limit = member(request, "limit"); limit && !limit->is_null()) {
            auto n = limit->as_u64();
            if (!n || !limit->is_integer_literal()) return std::nullopt;
            r.limit = *n;
        }
        return with_kind(RequestKind::Delete);
    }
    if (cmd == "compact") return with_kind(RequestKind::Compact);
    if (cmd == "drop_collection" || cmd == "create_collection") {
        r.name = std::move(r.collection);
        r.collection.clear();
        return with_kind(cmd == "drop_collection" ? RequestKind::DropCollection : RequestKind::CreateCollection);
    }
    if (cmd == "create_collection_with_options") {
        if (const Document* o = member(request, "options")) {
            auto options = tavri::StorageOptions::from_json(*o);
            if (!options) return std::nullopt;
            r.options = *options;
        }
        r.name = std::move(r.collection);
        r.collection.clear();
        return with_kind(RequestKind::CreateCollectionWithOptions);
    }
    if (cmd == "create_index" || cmd == "create_unique_index" || cmd == "create_geo_index") {
        const std::string* field = text(request, "field");
        if (!field) return std::nullopt;
        r.field = *field;
        return with_kind(cmd == "create_index"          ? RequestKind::CreateIndex
                         : cmd == "create_unique_index" ? RequestKind::CreateUniqueIndex
                                                        : RequestKind::CreateGeoIndex);
    }
    if (cmd == "create_text_index" || cmd == "create_composite_index") {
        const Document* fields = member(request, "fields");
        if (!fields || !fields->is_array()) return std::nullopt;
        r.fields = string_elements(*fields);
        return with_kind(cmd == "create_text_index" ? RequestKind::CreateTextIndex
                                                    : RequestKind::CreateCompositeIndex);
    }
    if (cmd == "drop_index") {
        const std::string* index = text(request, "index");
        if (!index) return std::nullopt;
        r.index = *index;
        return with_kind(RequestKind::DropIndex);
    }
    return std::nullopt;
}

TavriRequest TavriRequest::scoped(TavriRequest request, std::string_view db) {
    if (db == "tavri" || db == "postgres") return request;
    TavriRequest s;
    s.kind = RequestKind::Scoped;
    s.db = std::string(db);
    s.inner = InnerRequest(std::move(request));
    return s;
}

}  // namespace raft
