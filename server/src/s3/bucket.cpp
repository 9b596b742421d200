// The S3 router and the bucket operations it performs itself (list, head, create, delete).
#include "server/src/s3/helpers.h"
#include "server/src/s3/operations.h"
#include "src/blob/blob_store.h"
#include "src/engine/engine.h"

namespace tavri::s3 {

namespace {

using s3_helpers::error_response;

http::Response empty_status(uint16_t status, std::string_view reason) {
    http::Response r;
    r.status = status;
    r.reason = reason;
    return r;
}

http::Response no_such_bucket(const std::string& bucket) {
    return error_response(404, "NoSuchBucket", "The specified bucket does not exist", bucket);
}

http::Response list_buckets(S3State& state) {
    std::string body(s3_helpers::kXmlDecl);
    body += "\n<ListAllMyBucketsResult xmlns=\"" + std::string(s3_helpers::kS3Namespace) + "\">\n";
    body += "  <Owner><ID>tavri</ID><DisplayName>tavri</DisplayName></Owner>\n  <Buckets>\n";
    for (const auto& name : state.engine->blob_store()->list_buckets())
        body += "    <Bucket><Name>" + s3_helpers::xml_escape(name) +
                "</Name><CreationDate>2026-01-01T00:00:00Z</CreationDate></Bucket>\n";
    body += "  </Buckets>\n</ListAllMyBucketsResult>";
    return http::Response::xml(std::move(body));
}

http::Response head_bucket(S3State& state, const std::string& bucket) {
    for (const auto& name : state.engine->blob_store()->list_buckets())
        if (name == bucket) return http::Response{};
    return no_such_bucket(bucket);
}

http::Response create_bucket(S3State& state, const std::string& bucket) {
    if (auto r = state.engine->blob_store()->create_bucket(bucket); !r)
        return error_response(500, "InternalError", s3_helpers::engine_text(r.error()), bucket);
    return http::Response::xml("").header("Location", "/" + bucket);
}

http::Response delete_bucket(S3State& state, const std::string& bucket) {
    auto& store = *state.engine->blob_store();
    // S3 removes only empty buckets: one DELETE must not take every object with it.
    auto first = store.list_objects(bucket, std::nullopt, std::nullopt, 1);
    if (!first) {
        if (first.error().is(EngineError::Kind::BucketNotFound)) return no_such_bucket(bucket);
        return error_response(500, "InternalError", s3_helpers::engine_text(first.error()), bucket);
    }
    if (!first->empty())
        return error_response(409, "BucketNotEmpty", "The bucket you tried to delete is not empty", bucket);
    if (auto r = store.delete_bucket(bucket); !r) {
        if (r.error().is(EngineError::Kind::BucketNotFound)) return no_such_bucket(bucket);
        return error_response(500, "InternalError", s3_helpers::engine_text(r.error()), bucket);
    }
    return empty_status(204, "No Content");
}

std::string join_key(const std::vector<std::string>& segments) {
    std::string key;
    for (size_t i = 1; i < segments.size(); ++i) {
        if (i > 1) key += '/';
        key += segments[i];
    }
    return key;
}

}  // namespace

http::Response method_not_allowed() { return error_response(405, "MethodNotAllowed", "Method not allowed", ""); }

http::Response dispatch(const http::Request& request, const std::vector<std::string>& segments,
                        const QueryMap& query, S3State& state) {
    const std::string& m = request.method;
    const size_t n = segments.size();
    auto has = [&](const char* name) { return query.contains(name); };
    const std::string bucket = n >= 1 ? segments[0] : std::string();
    const std::string key = n >= 2 ? join_key(segments) : std::string();
    if (m == "HEAD") {
        if (n == 1) return head_bucket(state, bucket);
        if (n >= 2) return s3_object::head_object(state, bucket, key);
        return method_not_allowed();
    }
    if (m == "POST") {
        if (n >= 2) {
            if (has("uploads")) return s3_multipart::initiate_upload(state, bucket, key, request);
            if (has("uploadId")) return s3_multipart::complete_upload(state, request, query);
            return method_not_allowed();
        }
        if (n == 1 && has("delete")) return s3_object::delete_objects(state, bucket, request);
        return method_not_allowed();
    }
    if (m == "PUT") {
        if (n == 0) return method_not_allowed();
        if (n >= 2) {
            if (!query.empty() && has("partNumber") && has("uploadId"))
                return s3_multipart::upload_part(state, request, query);
            if (!query.empty() && has("tagging")) return s3_object::put_object_tagging(state, bucket, key, request);
            if (request.header("x-amz-copy-source")) return s3_object::copy_object(state, bucket, key, request);
            return s3_object::put_object(state, bucket, key, request);
        }
        if (has("lifecycle")) return s3_lifecycle::put_lifecycle(state, bucket, request);
        return create_bucket(state, bucket);
    }
    if (m == "GET") {
        if (n == 0) return list_buckets(state);
        if (n == 1) {
            if (has("lifecycle")) return s3_lifecycle::get_lifecycle(state, bucket);
            return s3_object::list_objects(state, bucket, query);
        }
        if (has("tagging")) return s3_object::get_object_tagging(state, bucket, key);
        return s3_object::get_object(state, request, bucket, key);
    }
    if (m == "DELETE") {
        if (n >= 2) {
            if (has("uploadId")) return s3_multipart::abort_upload(state, query);
            if (has("tagging")) return s3_object::delete_object_tagging(state, bucket, key);
            return s3_object::delete_object(state, bucket, key);
        }
        if (n == 1) {
            if (has("lifecycle")) return s3_lifecycle::delete_lifecycle(state, bucket);
            if (has("delete")) return method_not_allowed();
            return delete_bucket(state, bucket);
        }
        return method_not_allowed();
    }
    return method_not_allowed();
}

}  // namespace tavri::s3
