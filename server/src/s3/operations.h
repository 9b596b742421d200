// The S3 operations behind the dispatcher: the router itself, object reads, writes and listings,
// deletes and tags, multipart uploads and bucket lifecycle rules. Each takes the request and the
// shared S3State and returns the reply; none fails otherwise (errors are S3 XML replies).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/access/blob_bucket.h"
#include "server/src/access/caller.h"
#include "server/src/access/decide.h"
#include "server/src/s3/chunked_body.h"
#include "server/src/s3/object_spool.h"
#include "server/src/s3/state.h"

namespace tavri::s3 {

using QueryMap = std::unordered_map<std::string, std::string>;

// The operations whose body is an object's bytes, which may go to a spool file as they arrive
// instead of into memory: PutObject and UploadPart. Decided from the head alone; dispatch routes
// by the same rule, so a spooled body always reaches the operation that takes it.
enum class ObjectBody { None, Put, Part };
ObjectBody object_body(const http::Request& head, const std::vector<std::string>& segments, const QueryMap& query);

using server::access::BlobBucket;
using server::access::BlobService;

// Every operation the dispatcher serves, and the two answers that name none.
enum class Op : uint8_t {
    ListBuckets, HeadBucket, CreateBucket, DeleteBucket, GetBucketLocation, GetBucketVersioning, ListObjects,
    PutLifecycle, GetLifecycle, DeleteLifecycle, HeadObject, GetObject, PutObject, CopyObject, DeleteObject,
    DeleteObjects, GetObjectTagging, PutObjectTagging, DeleteObjectTagging, CreateMultipartUpload, UploadPart,
    UploadPartCopy, CompleteMultipartUpload, AbortMultipartUpload, NotImplemented, MethodNotAllowed,
};
// What each operation asks the access layer for on its bucket (the service's for ListBuckets;
// a copy also reads its source's bucket). Nothing for the two answers that run nothing.
struct OpRight {
    Op op;
    std::string_view name;
    std::optional<server::access::Operation> right;
};
std::span<const OpRight> operation_rights();

// The operation a request names, from the method, the path segments and the query keys.
Op operation_of(const http::Request& request, const std::vector<std::string>& segments, const QueryMap& query);

// What the access layer made of an operation's decision: the handle of the bucket it acts on (the
// store's for ListBuckets) and, for a copy, the handle of its source's bucket; or the refusal, as
// S3 answers one. Nothing is made for the two answers that run nothing.
struct Decided {
    std::optional<BlobBucket> target;
    std::optional<BlobBucket> source;
    std::optional<BlobService> service;
};
std::expected<Decided, http::Response> decide_operation(S3State& state, const server::access::Caller& caller, Op op,
                                                        const http::Request& request, const std::string& bucket,
                                                        const QueryMap& query);

// Runs the operation the request names, once the access layer allowed `caller` its right on
// every bucket the operation touches; every outcome is a reply. `spool` holds the body when
// object_body chose to spool it. `chunked` decoded the body when it came in aws-chunked framing
// (its data then went to `spool`, or is kept in it).
http::Response dispatch(const http::Request& request, const std::vector<std::string>& segments,
                        const QueryMap& query, S3State& state,
                        const server::access::Caller& caller = server::access::Caller::open(server::access::Door::S3),
                        ObjectSpool* spool = nullptr, ChunkedBody* chunked = nullptr);

// The bucket and, when the path names one, the key of a raw (undecoded) request path: the key is
// the rest of the path after "/bucket/", decoded, every '/' kept.
std::vector<std::string> path_segments(std::string_view raw_path);

// The 405 reply for a request that names no operation.
http::Response method_not_allowed();

}  // namespace tavri::s3

namespace tavri::s3_object {

using s3::QueryMap;
using s3::S3State;

// Head and get give back the object's stored headers, its checksum when the request sets
// x-amz-checksum-mode: ENABLED, and honour the response-* query overrides.
http::Response head_object(S3State& state, const http::Request& request, const s3::BlobBucket& bucket,
                           const std::string& key);
http::Response get_object(S3State& state, const http::Request& request, const s3::BlobBucket& bucket,
                          const std::string& key);
http::Response list_objects(S3State& state, const s3::BlobBucket& bucket, const QueryMap& query);
// `spool`: the body, already in a spool file (then the request carries none); `chunked`: the
// decoder of an aws-chunked body (its bytes are in `spool` or kept by it).
http::Response put_object(S3State& state, const s3::BlobBucket& bucket, const std::string& key,
                          const http::Request& request, s3::ObjectSpool* spool = nullptr,
                          s3::ChunkedBody* chunked = nullptr);
// `source`: the source's bucket, decided for a read.
http::Response copy_object(S3State& state, const s3::BlobBucket& bucket, const s3::BlobBucket& source,
                           const std::string& key, const http::Request& request);
// If-Match deletes only the version with that ETag.
http::Response delete_object(S3State& state, const s3::BlobBucket& bucket, const std::string& key,
                             const http::Request& request);
http::Response delete_objects(S3State& state, const s3::BlobBucket& bucket, const http::Request& request);
http::Response get_object_tagging(S3State& state, const s3::BlobBucket& bucket, const std::string& key);
http::Response put_object_tagging(S3State& state, const s3::BlobBucket& bucket, const std::string& key,
                                  const http::Request& request);
http::Response delete_object_tagging(S3State& state, const s3::BlobBucket& bucket, const std::string& key);

// The source of a copy named by x-amz-copy-source, its conditions checked, read and deciphered;
// or the error reply (resources as a copy reports them; `key` is the target key).
struct CopySource {
    std::string bucket, key;
    std::string plain;
    ObjectMeta meta;
};
// `source` is the bucket x-amz-copy-source names, decided for a read.
std::expected<CopySource, http::Response> read_copy_source(S3State& state, const s3::BlobBucket& source,
                                                           const http::Request& request, const std::string& key);

// The condition a write's If-None-Match and If-Match headers set on the key's current version
// (nothing when neither is given), or the refusal of a form S3 does not take on writes (an
// If-None-Match other than "*": 501).
std::expected<std::optional<WriteCondition>, http::Response> write_condition(const http::Request& request,
                                                                              const std::string& key);
// The reply for a condition the store found unmet: 412 PreconditionFailed, or 404 NoSuchKey for
// an If-Match on a key that has no object.
http::Response unmet_condition(const WriteCondition& condition, const std::string& key);

// The reply for a failed store write: NoSuchBucket for a missing bucket, else InternalError with
// `what` and the cause.
http::Response store_failed(const EngineError& e, std::string_view what, const std::string& bucket,
                            const std::string& key);

// The upload's bytes when they are in memory: the decoded chunks, or the request's body.
std::string_view memory_body(const http::Request& request, s3::ChunkedBody* chunked, std::string& decoded);
// Checks the object checksum the upload asked for (x-amz-checksum-*, in a header or the
// trailer) against the bytes: `spool`'s running checksum, else one computed over `bytes`.
// Answers the checksum to keep (nothing when none was asked), or the refusal (BadDigest).
std::expected<std::optional<std::pair<std::string, std::string>>, http::Response> checked_checksum(
    const http::Request& request, s3::ObjectSpool* spool, std::string_view bytes, s3::ChunkedBody* chunked,
    const std::string& resource);

// True when the body uses aws-chunked framing (content-encoding or a STREAMING- payload hash).
bool is_aws_chunked(const std::unordered_map<std::string, std::string>& headers);
// The data of every complete chunk, in order; the chunk signatures are not read.
std::string decode_aws_chunked(std::string_view body);

// First and last byte (inclusive) of a "bytes=" range over `size` bytes, or nothing when the
// range cannot be served (416).
std::optional<std::pair<uint64_t, uint64_t>> parse_range(std::string_view header, uint64_t size);

// The headers of a write stored with the object (Cache-Control, Content-Disposition,
// Content-Encoding without its aws-chunked framing token, Content-Language, Expires), by their
// lower-case names.
std::map<std::string, std::string> stored_headers(const http::Request& request);

// The "x-amz-meta-" headers of a request, names without the prefix.
std::map<std::string, std::string> user_metadata(const http::Request& request);
// The object's size as a client sees it: a sealed object without its nonce and tag.
uint64_t plain_size(const ObjectMeta& meta);

}  // namespace tavri::s3_object

namespace tavri::s3_multipart {

using s3::QueryMap;
using s3::S3State;

http::Response initiate_upload(S3State& state, const s3::BlobBucket& bucket, const std::string& key,
                               const http::Request& request);
// `spool`: the part's bytes, already in a spool file; `chunked` as for put_object.
http::Response upload_part(S3State& state, const http::Request& request, const QueryMap& query,
                           s3::ObjectSpool* spool = nullptr, s3::ChunkedBody* chunked = nullptr);
// The bucket the upload was initiated for, when it is in progress or was completed lately.
std::optional<std::string> upload_bucket(S3State& state, const std::string& upload_id);
// Whether the parts of the upload go to spool files (it exists and is stored as sent).
bool spools_parts(S3State& state, const std::string& upload_id);
// The checksum algorithm the upload asked for at initiate, if any (every part then carries one).
std::optional<s3::ChecksumAlgorithm> upload_checksum(S3State& state, const std::string& upload_id);
// UploadPartCopy: a part made of a source object's bytes, or of the x-amz-copy-source-range of them.
// `source`: the copy source's bucket, decided for a read.
http::Response upload_part_copy(S3State& state, const s3::BlobBucket& source, const http::Request& request,
                                const QueryMap& query);
// `bucket`: the upload's bucket, decided for a write.
http::Response complete_upload(S3State& state, const s3::BlobBucket& bucket, const http::Request& request,
                               const QueryMap& query);
http::Response abort_upload(S3State& state, const QueryMap& query);

}  // namespace tavri::s3_multipart

namespace tavri::s3_lifecycle {

using s3::S3State;

http::Response put_lifecycle(const s3::BlobBucket& bucket, const http::Request& request);
http::Response get_lifecycle(const s3::BlobBucket& bucket);
http::Response delete_lifecycle(const s3::BlobBucket& bucket);

// One expiry pass over every rule at `now` (seconds since 1970); returns the objects removed.
uint64_t expire_pass(Engine& engine, int64_t now);
// Body of the lifecycle thread: a pass every 300 seconds, for the life of the process.
void run_lifecycle_thread(std::shared_ptr<Engine> engine);

}  // namespace tavri::s3_lifecycle
