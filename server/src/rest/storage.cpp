#include "server/src/rest/storage.h"

#include <limits>
#include <optional>
#include <string>

#include "base/json.h"
#include "http/src/query.h"
#include "server/src/rest/projects.h"
#include "server/src/rest/reply.h"
#include "src/blob/blob_store.h"
#include "src/engine/engine.h"

namespace tavri::server::rest::storage {

namespace {

http::Response json_ok(uint16_t status, const base::Document& value) {
    return json_response(status, reason_for(status), value);
}

// The router adds the CORS headers to every answer of this handler.
http::Response fail(uint16_t status, std::string_view message) {
    base::Document body = base::Document::object();
    body.set("error", base::Document::string(std::string(message)));
    return json_response(status, reason_for(status), body);
}

http::Response method_not_allowed() { return fail(405, "method not allowed"); }

// A blob store failure: 404 when the store says something was not found, else 400.
http::Response store_error(const EngineError& e) {
    const std::string& message = e.message();
    return fail(message.find("not found") != std::string::npos ? 404 : 400, message);
}

// The sum of the sizes of every object of every bucket.
uint64_t bucket_bytes(BlobStore& store, const std::string& bucket) {
    uint64_t total = 0;
    std::optional<std::string> after;
    for (;;) {
        auto page = store.list_objects(bucket, std::nullopt, after, 10000);
        if (!page || page->empty()) break;
        for (const auto& meta : *page) total += meta.size;
        if (page->size() < 10000) break;
        after = page->back().key;
    }
    return total;
}

uint64_t used_bytes(BlobStore& store) {
    uint64_t total = 0;
    for (const auto& bucket : store.list_buckets()) total += bucket_bytes(store, bucket);
    return total;
}

base::Document meta_list(const std::vector<ObjectMeta>& metas) {
    base::Document list = base::Document::array();
    for (const auto& m : metas) list.push_back(m.to_json());
    return list;
}

// The project's storage quota, when platform mode holds the request's database to one.
std::optional<http::Response> over_quota(const RestState& ctx, BlobStore& store, uint64_t upload) {
    if (!ctx.database_selected || !ctx.manager) return std::nullopt;
    auto limits = project_limits(*ctx.manager, ctx.database);
    if (!limits || limits->max_storage_bytes == 0) return std::nullopt;
    uint64_t used = used_bytes(store);
    uint64_t after = used > std::numeric_limits<uint64_t>::max() - upload ? std::numeric_limits<uint64_t>::max() : used + upload;
    if (after <= limits->max_storage_bytes) return std::nullopt;
    return fail(403, "storage quota exceeded: " + std::to_string(used) + " of " +
                                   std::to_string(limits->max_storage_bytes) + " bytes used, upload is " +
                                   std::to_string(upload) + " bytes");
}

http::Response bucket_route(const http::Request& req, BlobStore& store, const std::string& bucket) {
    const std::string& m = req.method;
    if (m == "GET") {
        auto params = query_params(req.query);
        std::optional<std::string> prefix, after;
        if (auto it = params.find("prefix"); it != params.end()) prefix = it->second;
        if (auto it = params.find("after"); it != params.end()) after = it->second;
        std::optional<uint64_t> limit = query_u64(req.query, "limit");
        if (limit) limit = std::min<uint64_t>(*limit, 10000);
        auto objects = store.list_objects(bucket, prefix, after, limit);
        if (!objects) return store_error(objects.error());
        base::Document out = base::Document::object();
        out.set("objects", meta_list(*objects));
        return json_ok(200, out);
    }
    if (m == "POST") {
        if (auto made = store.create_bucket(bucket); !made) return store_error(made.error());
        base::Document out = base::Document::object();
        out.set("bucket", base::Document::string(bucket));
        return json_ok(201, out);
    }
    if (m == "DELETE") {
        auto one = store.list_objects(bucket, std::nullopt, std::nullopt, 1);
        if (!one) return store_error(one.error());
        if (!one->empty()) return fail(409, "bucket is not empty (delete its objects first)");
        if (auto gone = store.delete_bucket(bucket); !gone) return store_error(gone.error());
        base::Document out = base::Document::object();
        out.set("deleted", base::Document::string(bucket));
        return json_ok(200, out);
    }
    return method_not_allowed();
}

http::Response object_route(const http::Request& req, const RestState& ctx, BlobStore& store, const std::string& bucket,
                            const std::string& key) {
    const std::string& m = req.method;
    if (m == "POST" || m == "PUT") {
        if (auto refused = over_quota(ctx, store, req.body.size())) return *refused;
        const std::string* type = req.header("content-type");
        // The bucket may exist already; put_object reports a name it cannot take.
        (void)store.create_bucket(bucket);
        auto stored = store.put_object(bucket, key, req.body, type ? *type : "application/octet-stream", {});
        if (!stored) return store_error(stored.error());
        return json_ok(201, stored->to_json());
    }
    if (m == "HEAD") {
        auto meta = store.head_object(bucket, key);
        if (!meta) return store_error(meta.error());
        return json_ok(200, meta->to_json());
    }
    if (m == "GET") {
        auto got = store.get_object(bucket, key);
        if (!got) return store_error(got.error());
        auto& [bytes, meta] = *got;
        http::Response r;
        r.content_type = meta.content_type.empty() ? "application/octet-stream" : meta.content_type;
        r.headers.emplace_back("ETag", "\"" + meta.etag + "\"");
        r.body = std::move(bytes);
        return r;
    }
    if (m == "DELETE") {
        if (auto gone = store.delete_object(bucket, key); !gone) return store_error(gone.error());
        base::Document out = base::Document::object();
        out.set("deleted", base::Document::string(key));
        return json_ok(200, out);
    }
    return method_not_allowed();
}

}  // namespace

http::Response list_store(const RestState& ctx, const std::function<bool(const std::string&)>& visible) {
    auto store = ctx.engine ? ctx.engine->blob_store() : nullptr;
    if (!store) return fail(400, "this database has no blob store");
    base::Document names = base::Document::array();
    uint64_t bytes = 0;
    for (const auto& b : store->list_buckets()) {
        if (!visible(b)) continue;
        names.push_back(base::Document::string(b));
        bytes += bucket_bytes(*store, b);
    }
    base::Document out = base::Document::object();
    out.set("buckets", std::move(names));
    out.set("total_bytes", base::Document::unsigned_integer(bytes));
    return json_ok(200, out);
}

http::Response handle_request(const http::Request& req, const RestState& ctx, const std::vector<std::string_view>& segments) {
    auto store = ctx.engine ? ctx.engine->blob_store() : nullptr;
    if (!store) return fail(400, "this database has no blob store");
    if (segments.empty()) {
        if (req.method != "GET") return method_not_allowed();
        return list_store(ctx, [](const std::string&) { return true; });
    }
    std::string bucket = http::url_decode(segments[0]);
    if (segments.size() == 1) return bucket_route(req, *store, bucket);
    std::string key;
    for (size_t i = 1; i < segments.size(); ++i) {
        if (i > 1) key += '/';
        key += http::url_decode(segments[i]);
    }
    return object_route(req, ctx, *store, bucket, key);
}

}  // namespace tavri::server::rest::storage
