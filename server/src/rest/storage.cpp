#include "server/src/rest/storage.h"

#include <sys/stat.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "base/json.h"
#include "http/src/query.h"
#include "server/src/common/client_text.h"
#include "server/src/rest/projects.h"
#include "server/src/rest/reply.h"
#include "src/blob/blob_store.h"
#include "src/fts/fts_object_index.h"
#include "src/engine/engine.h"

namespace tavri::server::rest::storage {

namespace {

http::Response json_ok(uint16_t status, const base::Document& value) {
    return json_response(status, reason_for(status), value);
}

// The router adds the CORS headers to every answer of this handler.
http::Response fail(uint16_t status, std::string_view message) {
    base::Document body = base::Document::object();
    auto relative = without_data_root(message);
    body.set("error", base::Document::string(relative ? std::move(*relative) : std::string(message)));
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

// Stores a spooled upload as `key`: the file moved into place, the full-text job queued.
http::Response store_spool(const http::Request& req, const RestState& ctx, BlobStore& store, const std::string& key,
                           UploadSpool& spool) {
    if (spool.failure()) return fail(500, "upload failed: " + spool.failure()->message());
    if (auto refused = over_quota(ctx, store, spool.size())) return *refused;
    const std::string* header = req.header("content-type");
    std::string type = header ? *header : "application/octet-stream";
    std::string etag = spool.md5_hex();
    auto hold = store.hold_writes();
    if (!hold) return store_error(hold.error());
    std::unique_ptr<BlobSpool> file = spool.take_file();
    std::string bucket = file->bucket();
    auto stored = store.write_spooled(std::move(file), key, type, {}, std::move(etag));
    if (!stored) return store_error(stored.error());
    if (!store.queue_fts(FtsJob{FtsJob::Kind::Index, type, bucket, key}))
        std::fprintf(stderr, "[fts] failed to queue index job: sending on a closed channel\n");
    return json_ok(201, stored->to_json());
}

http::Response object_route(const http::Request& req, const RestState& ctx, BlobStore& store, const std::string& bucket,
                            const std::string& key, UploadSpool* spool) {
    const std::string& m = req.method;
    if ((m == "POST" || m == "PUT") && spool) return store_spool(req, ctx, store, key, *spool);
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
        // What a GET would answer, without the body: the object's length, type and tag.
        auto meta = store.head_object(bucket, key);
        if (!meta) return store_error(meta.error());
        http::Response r;
        r.content_type = meta->content_type.empty() ? "application/octet-stream" : meta->content_type;
        r.headers.emplace_back("ETag", "\"" + meta->etag + "\"");
        r.content_length = meta->size;
        return r;
    }
    if (m == "GET") {
        http::Response r;
        // An object kept as sent goes from its data file to the socket, never whole in memory.
        auto opened = store.open_object(bucket, key);
        if (!opened) return store_error(opened.error());
        if (*opened) {
            auto file = std::make_shared<const http::FileSlice>((*opened)->first, 0, (*opened)->second.size);
            const ObjectMeta& meta = (*opened)->second;
            struct stat st{};
            if (::fstat(file->fd(), &st) != 0 || static_cast<uint64_t>(st.st_size) < meta.size)
                return fail(500, "the data file of " + bucket + "/" + key + " is shorter than its record");
            r.content_type = meta.content_type.empty() ? "application/octet-stream" : meta.content_type;
            r.headers.emplace_back("ETag", "\"" + meta.etag + "\"");
            r.file = std::move(file);
            return r;
        }
        auto got = store.get_object(bucket, key);
        if (!got) return store_error(got.error());
        auto& [bytes, meta] = *got;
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

bool is_upload(std::string_view method, const std::vector<std::string_view>& segments) {
    return (method == "PUT" || method == "POST") && segments.size() >= 2;
}

std::expected<std::unique_ptr<UploadSpool>, http::Response> prepare_upload(const http::Request& head, const RestState& ctx,
                                                                          const std::vector<std::string_view>& segments) {
    auto store = ctx.engine ? ctx.engine->blob_store() : nullptr;
    if (!store) return std::unexpected(fail(400, "this database has no blob store"));
    if (const std::string* length = head.header("content-length")) {
        uint64_t announced = 0;
        for (char c : *length) announced = announced * 10 + static_cast<uint64_t>(c - '0');  // the reader checked it
        if (auto refused = over_quota(ctx, *store, announced)) return std::unexpected(std::move(*refused));
    }
    std::string bucket = http::url_decode(segments[0]);
    // The bucket may exist already; a name the store cannot take is refused here.
    bool created = false;
    if (!store->has_bucket(bucket)) {
        if (auto made = store->create_bucket(bucket); !made) return std::unexpected(store_error(made.error()));
        created = true;
    }
    auto file = store->open_spool(bucket);
    if (!file) return std::unexpected(store_error(file.error()));
    if (!*file) return std::unique_ptr<UploadSpool>();
    auto spool = std::make_unique<UploadSpool>(std::move(*file));
    // An upload that never lands leaves no bucket of its own behind, as a refused one would not.
    if (created)
        spool->on_abandon([store, bucket] {
            auto one = store->list_objects(bucket, std::nullopt, std::nullopt, 1);
            if (one && one->empty()) (void)store->delete_bucket(bucket);
        });
    return spool;
}

http::Response handle_request(const http::Request& req, const RestState& ctx, const std::vector<std::string_view>& segments,
                              UploadSpool* spool) {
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
    return object_route(req, ctx, *store, bucket, key, spool);
}

}  // namespace tavri::server::rest::storage
