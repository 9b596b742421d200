// Multipart uploads: initiate, upload part, complete, abort, and the sweep of the janitor. Parts
// stay in memory in the uploads table until the upload completes.
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/utf8.h"
#include "http/src/query.h"
#include "server/src/s3/helpers.h"
#include "server/src/s3/operations.h"
#include "src/blob/blob_store.h"
#include "src/engine/engine.h"

namespace tavri::s3 {

size_t sweep_uploads(S3State& state, std::chrono::steady_clock::time_point now, std::chrono::seconds max_age) {
    std::lock_guard lock(state.uploads_mutex);
    size_t removed = 0;
    for (auto it = state.uploads.begin(); it != state.uploads.end();) {
        const auto& created = it->second.created;
        if (created <= now && now - created >= max_age) {
            state.uploads_bytes -= it->second.total;
            it = state.uploads.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

}  // namespace tavri::s3

namespace tavri::s3_multipart {

namespace {

using s3::MultipartUpload;
using s3::SseMode;
using s3_helpers::error_response;
using s3_helpers::xml_escape;

const std::string* param(const QueryMap& q, const char* name) {
    auto it = q.find(name);
    return it == q.end() ? nullptr : &it->second;
}

http::Response no_such_upload(const std::string& id) {
    return error_response(404, "NoSuchUpload", "The specified upload does not exist", id);
}

// 64 random bits as 16 lower-case hex digits.
std::string new_upload_id() {
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        // The generator failing is not expected; the id only has to be unique, not secret.
        static std::atomic<uint64_t> counter{0};
        uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) + counter++;
        std::memcpy(raw, &t, sizeof raw);
    }
    return s3::auth::hex_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

// The part list of a completion request: (number, ETag without quotes) in the order sent.
struct ListedPart {
    std::optional<uint32_t> number;
    std::string etag;
};

std::vector<ListedPart> listed_parts(std::string_view body) {
    std::vector<ListedPart> out;
    for (const auto& part : s3_helpers::extract_elements(body, "Part")) {
        ListedPart p;
        auto nums = s3_helpers::extract_elements(part, "PartNumber");
        if (!nums.empty())
            if (auto n = s3_helpers::parse_u64_plus(nums[0]); n && *n <= UINT32_MAX) p.number = static_cast<uint32_t>(*n);
        auto tags = s3_helpers::extract_elements(part, "ETag");
        if (!tags.empty()) {
            std::string t = s3_helpers::xml_unescape(tags[0]);
            std::string_view v = t;
            while (!v.empty() && (v.front() == '"' || v.front() == ' ')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == '"' || v.back() == ' ')) v.remove_suffix(1);
            p.etag = std::string(v);
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

http::Response initiate_upload(S3State& state, const std::string& bucket, const std::string& key,
                               const http::Request& request) {
    const std::string* ct = request.header("content-type");
    auto mode = s3_encryption::parse_sse_headers(request.headers, state.sse_config());
    if (!mode) return std::move(mode.error());
    MultipartUpload up;
    up.bucket = bucket;
    up.key = key;
    up.content_type = ct ? *ct : std::string("application/octet-stream");
    up.sse = *mode;
    up.created = std::chrono::steady_clock::now();
    up.metadata = s3_object::user_metadata(request);
    const std::string id = new_upload_id();
    {
        std::lock_guard lock(state.uploads_mutex);
        if (auto old = state.uploads.find(id); old != state.uploads.end()) state.uploads_bytes -= old->second.total;
        state.uploads.insert_or_assign(id, std::move(up));
    }
    http::Response r = http::Response::xml(
        std::string(s3_helpers::kXmlDecl) + "\n<InitiateMultipartUploadResult xmlns=\"" +
        std::string(s3_helpers::kS3Namespace) + "\">\n  <Bucket>" + xml_escape(bucket) + "</Bucket>\n  <Key>" +
        xml_escape(key) + "</Key>\n  <UploadId>" + xml_escape(id) + "</UploadId>\n</InitiateMultipartUploadResult>");
    s3_encryption::add_sse_response_header(r, mode->kind);
    return r;
}

http::Response upload_part(S3State& state, const http::Request& request, const QueryMap& query) {
    auto number = s3_helpers::parse_u64_plus(*param(query, "partNumber"));
    if (!number || *number > UINT32_MAX) return error_response(400, "InvalidArgument", "Invalid partNumber", "");
    if (*number > 10000) return error_response(400, "InvalidArgument", "Part number exceeds maximum (10000)", "");
    std::string bytes = s3_object::is_aws_chunked(request.headers) ? s3_object::decode_aws_chunked(request.body)
                                                                  : request.body;
    const std::string etag = s3_helpers::md5_hex(bytes);
    const std::string& id = *param(query, "uploadId");
    const auto n = static_cast<uint32_t>(*number);
    std::string replaced;  // freed after the lock is let go
    {
        std::lock_guard lock(state.uploads_mutex);
        auto it = state.uploads.find(id);
        if (it == state.uploads.end()) return no_such_upload(id);
        MultipartUpload& up = it->second;
        auto old = up.parts.find(n);
        const uint64_t old_len = old == up.parts.end() ? 0 : old->second.size();
        const uint64_t total = up.total - old_len + bytes.size();
        if (total > s3::kMaxUploadTotal)
            return error_response(400, "EntityTooLarge", "Multipart upload exceeds maximum total size", "");
        if (state.uploads_bytes - old_len + bytes.size() > s3::kMaxUploadsInMemory)
            return error_response(503, "SlowDown", "Multipart uploads in progress hold too much data; retry later", "");
        state.uploads_bytes = state.uploads_bytes - old_len + bytes.size();
        up.total = total;
        if (old != up.parts.end()) replaced = std::move(old->second);
        up.parts[n] = std::move(bytes);
        up.part_etags[n] = etag;
    }
    return http::Response::xml("").header("ETag", "\"" + etag + "\"");
}

http::Response abort_upload(S3State& state, const QueryMap& query) {
    std::optional<MultipartUpload> gone;  // released (and an SSE-C key wiped) outside the lock
    {
        std::lock_guard lock(state.uploads_mutex);
        if (auto it = state.uploads.find(*param(query, "uploadId")); it != state.uploads.end()) {
            state.uploads_bytes -= it->second.total;
            gone = std::move(it->second);
            state.uploads.erase(it);
        }
    }
    http::Response r;
    r.status = 204;
    r.reason = "No Content";
    return r;
}

http::Response complete_upload(S3State& state, const http::Request& request, const QueryMap& query) {
    const std::string& id = *param(query, "uploadId");
    auto listed = listed_parts(http::utf8_lossy(request.body));
    MultipartUpload up;
    {
        std::lock_guard lock(state.uploads_mutex);
        auto it = state.uploads.find(id);
        if (it == state.uploads.end()) return no_such_upload(id);
        // The client's part list decides what the object is made of: every listed part must be
        // held with the ETag the client was given, in ascending order. A refusal leaves the
        // upload in place for a corrected request.
        for (size_t i = 0; i < listed.size(); ++i) {
            const auto& p = listed[i];
            auto held = p.number ? it->second.part_etags.find(*p.number) : it->second.part_etags.end();
            if (held == it->second.part_etags.end() || held->second != p.etag)
                return error_response(400, "InvalidPart",
                                      "One or more of the specified parts could not be found. The part may not have "
                                      "been uploaded, or the specified entity tag may not match the part's entity tag.",
                                      it->second.key);
            if (i > 0 && *listed[i - 1].number >= *p.number)
                return error_response(400, "InvalidPartOrder", "The list of parts was not in ascending order.",
                                      it->second.key);
        }
        state.uploads_bytes -= it->second.total;
        up = std::move(it->second);
        state.uploads.erase(it);
    }
    // Without a part list (the body names no Part) every held part is used, in number order.
    std::vector<uint32_t> numbers;
    if (listed.empty())
        for (const auto& [n, _] : up.parts) numbers.push_back(n);
    else
        for (const auto& p : listed) numbers.push_back(*p.number);
    std::string joined, digests;
    uint64_t size = 0;
    for (uint32_t n : numbers) size += up.parts[n].size();
    joined.reserve(size);
    for (uint32_t n : numbers) {
        std::string& part = up.parts[n];
        digests += s3_helpers::md5_raw(part);
        joined += part;
        std::string().swap(part);
    }
    const std::string etag = s3_helpers::md5_hex(digests) + "-" + std::to_string(numbers.size());
    if (up.sse.kind != SseMode::Kind::None) {
        auto sealed = s3_encryption::encrypt_for_mode(joined, up.sse, state.sse_config());
        if (!sealed) return error_response(500, "InternalError", "encryption failed: " + sealed.error(), up.key);
        joined = std::move(*sealed);
    }
    auto meta = up.metadata;
    auto marker = s3_encryption::sse_marker(up.sse);
    if (marker) meta["_sse"] = *marker;
    auto rec = s3_object::store_object(state, up.bucket, up.key, joined, up.content_type, std::move(meta),
                                       marker.has_value(), etag);
    if (!rec) {
        std::string line = "[s3] complete_multipart put_object error: " + rec.error().message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return error_response(500, "InternalError", "Failed to store multipart object", up.key);
    }
    http::Response r = http::Response::xml(
        std::string(s3_helpers::kXmlDecl) + "\n<CompleteMultipartUploadResult xmlns=\"" +
        std::string(s3_helpers::kS3Namespace) + "\">\n  <Bucket>" + xml_escape(up.bucket) + "</Bucket>\n  <Key>" +
        xml_escape(up.key) + "</Key>\n  <ETag>\"" + xml_escape(rec->etag) + "\"</ETag>\n</CompleteMultipartUploadResult>");
    s3_encryption::add_sse_response_header(r, up.sse.kind);
    return r;
}

}  // namespace tavri::s3_multipart
