/*
 * Answers requests on buckets and their objects. handle_request decodes the path, takes the
 * operation from the method and the path depth, opens a bucket handle decided for that caller and
 * operation, and passes it to bucket_route or object_route. A large upload takes two steps:
 * prepare_upload runs on the head alone and may return a spool, and handle_request is later given
 * that spool and stores the object from it. Both upload paths check the quota before they write,
 * and errors leave as a JSON object with an "error" text.
 */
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
#include "server/src/access/blob_bucket.h"

namespace tavri::server::rest::storage {

namespace {

using access::BlobBucket;
using access::Operation;

http::Response json_ok(uint16_t status, const base::Document& value) {
    return json_response(status, reason_for(status), value);
}

// The router adds the CORS headers to every answer of this handler.
http::Response fail(uint16_t status, std::string_view message) {
    // The text goes through without_data_root first. When that returns a value it replaces the
    // message, otherwise the message is sent unchanged.
    base::Document body = base::Document::object();
    auto relative = without_data_root(message);
    body.set("error", base::Document::string(relative ? std::move(*relative) : std::string(message)));
    return json_response(status, reason_for(status), body);
}

http::Response method_not_allowed() { return fail(405, "method not allowed"); }

// A blob store failure: 404 when the store says something was not found, else 400.
http::Response store_error(const EngineError& e) {
    // The status hangs on the words of the store's message, so rewording one that contains "not
    // found" turns its 404 into a 400.
    const std::string& message = e.message();
    return fail(message.find("not found") != std::string::npos ? 404 : 400, message);
}

http::Response storage_refusal(const access::Decision& d) {
    auto r = fail(d.status, d.text);
    // A 429 also carries the wait in Retry-After; other refusals have just their status and text.
    if (d.status == 429) r.headers.emplace_back("Retry-After", std::to_string(d.retry_after));
    return r;
}

base::Document meta_list(const std::vector<ObjectMeta>& metas) {
    base::Document list = base::Document::array();
    for (const auto& m : metas) list.push_back(m.to_json());
    return list;
}

// The project's storage quota, when platform mode holds the request's database to one.
std::optional<http::Response> over_quota(const RestState& ctx, const BlobBucket& bucket, uint64_t upload) {
    // No quota applies without a selected database and a manager, and a limit of 0 means
    // unlimited.
    if (!ctx.database_selected || !ctx.manager) return std::nullopt;
    auto limits = project_limits(*ctx.manager, ctx.database);
    if (!limits || limits->max_storage_bytes == 0) return std::nullopt;
    uint64_t used = bucket.store_bytes();
    // The sum stops at the largest 64-bit value instead of wrapping, since a wrapped sum would be
    // small and pass. With 5 bytes left below the maximum and an upload of 10, `after` becomes the
    // maximum. Reaching the limit exactly is allowed: 90 used plus 10 fits a limit of 100.
    uint64_t after = used > std::numeric_limits<uint64_t>::max() - upload ? std::numeric_limits<uint64_t>::max() : used + upload;
    if (after <= limits->max_storage_bytes) return std::nullopt;
    return fail(403, "storage quota exceeded: " + std::to_string(used) + " of " +
                                   std::to_string(limits->max_storage_bytes) + " bytes used, upload is " +
                                   std::to_string(upload) + " bytes");
}

// What a route does to its bucket, as the route table decides it: nothing for a method the
// handler answers 405.
std::optional<Operation> bucket_operation(std::string_view m) {
    // HEAD is missing here, so on a bucket it gets 405, while object_operation treats it as a
    // read. Deleting a bucket asks for Drop, a different right from the Delete of one object.
    if (m == "GET") return Operation::Read;
    if (m == "POST") return Operation::Insert;
    if (m == "DELETE") return Operation::Drop;
    return std::nullopt;
}

std::optional<Operation> object_operation(std::string_view m) {
    if (m == "GET" || m == "HEAD") return Operation::Read;
    // A PUT or POST replaces an object of the same key.
    if (m == "PUT" || m == "POST") return Operation::Update;
    if (m == "DELETE") return Operation::Delete;
    return std::nullopt;
}

http::Response bucket_route(const http::Request& req, const BlobBucket& bucket) {
    const std::string& m = req.method;
    if (m == "GET") {
        auto params = query_params(req.query);
        std::optional<std::string> prefix, after;
        if (auto it = params.find("prefix"); it != params.end()) prefix = it->second;
        if (auto it = params.find("after"); it != params.end()) after = it->second;
        std::optional<uint64_t> limit = query_u64(req.query, "limit");
        // The cap applies to a limit the client gave: 50000 becomes 10000 and 20 stays 20. Without
        // one, list receives an empty optional.
        if (limit) limit = std::min<uint64_t>(*limit, 10000);
        auto objects = bucket.list(prefix, after, limit);
        if (!objects) return store_error(objects.error());
        base::Document out = base::Document::object();
        out.set("objects", meta_list(*objects));
        return json_ok(200, out);
    }
    if (m == "POST") {
        if (auto made = bucket.create(); !made) return store_error(made.error());
        base::Document out = base::Document::object();
        out.set("bucket", base::Document::string(bucket.name()));
        return json_ok(201, out);
    }
    if (m == "DELETE") {
        auto empty = bucket.empty();
        // Two tests on one result: the outer one is whether the store could answer, the inner one
        // is the answer. Mixing them up would drop a bucket that still has objects, or report a
        // store failure as 409.
        if (!empty) return store_error(empty.error());
        if (!*empty) return fail(409, "bucket is not empty (delete its objects first)");
        if (auto gone = bucket.drop(); !gone) return store_error(gone.error());
        base::Document out = base::Document::object();
        out.set("deleted", base::Document::string(bucket.name()));
        return json_ok(200, out);
    }
    return method_not_allowed();
}

// Stores a spooled upload as `key`: the file moved into place, the full-text job queued.
http::Response store_spool(const http::Request& req, const RestState& ctx, const BlobBucket& bucket,
                           const std::string& key, UploadSpool& spool) {
    // A spool that failed may hold part of the body, so this comes before anything is stored.
    if (spool.failure()) return fail(500, "upload failed: " + spool.failure()->message());
    // The quota is checked again with the real size, because prepare_upload could check just an
    // announced length and skips the test when the head has no content-length.
    if (auto refused = over_quota(ctx, bucket, spool.size())) return *refused;
    const std::string* header = req.header("content-type");
    access::BlobWrite spec;
    spec.content_type = header ? *header : "application/octet-stream";
    // The tag comes from the spool, so it is read before take_file hands the file over to the
    // store.
    spec.etag = spool.md5_hex();
    auto stored = bucket.write_upload(spool.take_file(), key, std::move(spec));
    if (!stored) return store_error(stored.error());
    return json_ok(201, stored->to_json());
}

http::Response object_route(const http::Request& req, const RestState& ctx, const BlobBucket& bucket,
                            const std::string& key, UploadSpool* spool) {
    const std::string& m = req.method;
    // With a spool the bytes are in its file and not in req.body, so this case must come before
    // the in-memory one below. Its bucket was already created by prepare_upload.
    if ((m == "POST" || m == "PUT") && spool) return store_spool(req, ctx, bucket, key, *spool);
    if (m == "POST" || m == "PUT") {
        if (auto refused = over_quota(ctx, bucket, req.body.size())) return *refused;
        const std::string* type = req.header("content-type");
        // The bucket may exist already; a name the store cannot take is refused here.
        if (auto made = bucket.create(); !made) return store_error(made.error());
        access::BlobWrite spec;
        spec.content_type = type ? *type : "application/octet-stream";
        auto stored = bucket.write(key, req.body, std::move(spec));
        if (!stored) return store_error(stored.error());
        return json_ok(201, stored->to_json());
    }
    if (m == "HEAD") {
        // What a GET would answer, without the body: the object's length, type and tag.
        auto meta = bucket.head(key);
        if (!meta) return store_error(meta.error());
        http::Response r;
        r.content_type = meta->content_type.empty() ? "application/octet-stream" : meta->content_type;
        r.headers.emplace_back("ETag", "\"" + meta->etag + "\"");
        // The length is set by hand because the body stays empty and would not give the object's
        // size.
        r.content_length = meta->size;
        return r;
    }
    if (m == "GET") {
        http::Response r;
        // An object kept as sent goes from its data file to the socket, never whole in memory.
        auto opened = bucket.open_object(key);
        if (!opened) return store_error(opened.error());
        // open_object has three outcomes: an error, an open file with its record, or an empty
        // value when the object cannot be sent straight from a file. The last one falls through to
        // the read below.
        if (*opened) {
            auto file = std::make_shared<const http::FileSlice>((*opened)->first, 0, (*opened)->second.size);
            const ObjectMeta& meta = (*opened)->second;
            struct stat st{};
            // The size is checked before any header promises it. A record of 100 bytes over a file
            // of 60 gives 500 here instead of an answer that stops short; a longer file passes,
            // and the slice still ends at the recorded size.
            if (::fstat(file->fd(), &st) != 0 || static_cast<uint64_t>(st.st_size) < meta.size)
                return fail(500, "the data file of " + bucket.name() + "/" + key + " is shorter than its record");
            r.content_type = meta.content_type.empty() ? "application/octet-stream" : meta.content_type;
            r.headers.emplace_back("ETag", "\"" + meta.etag + "\"");
            r.file = std::move(file);
            return r;
        }
        auto got = bucket.read(key);
        if (!got) return store_error(got.error());
        // The names refer into `got`, so moving `bytes` below empties the result and avoids a
        // second copy of the object.
        auto& [bytes, meta] = *got;
        r.content_type = meta.content_type.empty() ? "application/octet-stream" : meta.content_type;
        r.headers.emplace_back("ETag", "\"" + meta.etag + "\"");
        r.body = std::move(bytes);
        return r;
    }
    if (m == "DELETE") {
        if (auto gone = bucket.remove(key); !gone) return store_error(gone.error());
        base::Document out = base::Document::object();
        out.set("deleted", base::Document::string(key));
        return json_ok(200, out);
    }
    return method_not_allowed();
}

}  // namespace

http::Response list_store(const RestState& ctx, const access::Caller& caller) {
    if (!ctx.engine) return fail(400, "this database has no blob store");
    auto store = access::BlobService::open(caller, *ctx.engine, Operation::Read);
    if (!store) return storage_refusal(store.error());
    base::Document names = base::Document::array();
    uint64_t bytes = 0;
    for (auto& name : store->buckets()) {
        auto bucket = store->bucket(name, Operation::Read);
        // A bucket refused to this caller is skipped and the listing goes on. If a holds 10 bytes
        // and b, refused, holds 20, the answer names a alone with total_bytes 10.
        if (!bucket) continue;
        names.push_back(base::Document::string(name));
        bytes += bucket->bytes();
    }
    base::Document out = base::Document::object();
    out.set("buckets", std::move(names));
    out.set("total_bytes", base::Document::unsigned_integer(bytes));
    return json_ok(200, out);
}

bool is_upload(std::string_view method, const std::vector<std::string_view>& segments) {
    // The first segment is the bucket, so PUT docs/a is an upload while POST docs creates the
    // bucket. A true result also guarantees the segments[0] that prepare_upload reads without a
    // check.
    return (method == "PUT" || method == "POST") && segments.size() >= 2;
}

std::expected<std::unique_ptr<UploadSpool>, http::Response> prepare_upload(const http::Request& head, const RestState& ctx,
                                                                          const access::Caller& caller,
                                                                          const std::vector<std::string_view>& segments) {
    if (!ctx.engine) return std::unexpected(fail(400, "this database has no blob store"));
    // Update is what object_operation gives for PUT and POST, so this early decision asks for the
    // same right as the later one in handle_request.
    auto bucket = BlobBucket::open(caller, *ctx.engine, http::url_decode(segments[0]), Operation::Update);
    if (!bucket) return std::unexpected(storage_refusal(bucket.error()));
    if (const std::string* length = head.header("content-length")) {
        uint64_t announced = 0;
        // Builds the number digit by digit: "120" goes through 1, 12 and 120.
        for (char c : *length) announced = announced * 10 + static_cast<uint64_t>(c - '0');  // the reader checked it
        // Refusing here, ahead of the create below, means an upload over the quota makes no
        // bucket.
        if (auto refused = over_quota(ctx, *bucket, announced)) return std::unexpected(std::move(*refused));
    }
    // The bucket may exist already; a name the store cannot take is refused here.
    bool created = false;
    if (!bucket->exists()) {
        if (auto made = bucket->create(); !made) return std::unexpected(store_error(made.error()));
        // Remembers that this request made the bucket, so that an abandoned upload does not undo
        // one that was there before.
        created = true;
    }
    auto file = bucket->open_upload();
    if (!file) return std::unexpected(store_error(file.error()));
    if (!*file) return std::unique_ptr<UploadSpool>();
    auto spool = std::make_unique<UploadSpool>(std::move(*file));
    // An upload that never lands leaves no bucket of its own behind, as a refused one would not.
    if (created) spool->on_abandon([handle = *bucket] { (void)handle.undo_create(); });
    return spool;
}

http::Response handle_request(const http::Request& req, const RestState& ctx, const access::Caller& caller,
                              const std::vector<std::string_view>& segments, UploadSpool* spool) {
    if (!ctx.engine || !access::has_blob_store(*ctx.engine)) return fail(400, "this database has no blob store");
    if (segments.empty()) {
        if (req.method != "GET") return method_not_allowed();
        return list_store(ctx, caller);
    }
    std::string name = http::url_decode(segments[0]);
    std::string key;
    // Each segment is decoded after the path was split, so an encoded slash becomes part of the
    // key. The segments docs, a%2Fb and c give bucket "docs" and key "a/b/c".
    for (size_t i = 1; i < segments.size(); ++i) {
        if (i > 1) key += '/';
        key += http::url_decode(segments[i]);
    }
    auto op = segments.size() == 1 ? bucket_operation(req.method) : object_operation(req.method);
    // An unsupported method gets its 405 before the access decision, which needs an operation to
    // decide on.
    if (!op) return method_not_allowed();
    // `name` is moved away here; later code takes the bucket's name from the handle.
    auto bucket = BlobBucket::open(caller, *ctx.engine, std::move(name), *op);
    if (!bucket) return storage_refusal(bucket.error());
    if (segments.size() == 1) return bucket_route(req, *bucket);
    return object_route(req, ctx, *bucket, key, spool);
}

}  // namespace tavri::server::rest::storage
