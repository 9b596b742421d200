// The S3 router and the bucket operations it performs itself (list, head, create, delete).
#include "http/src/query.h"
#include "server/src/s3/helpers.h"
#include "server/src/s3/operations.h"
#include "server/src/access/s3_access.h"

namespace tavri::s3 {

namespace {

using s3_helpers::error_response;

// Sets no body; delete_bucket ends with it as a 204.
http::Response empty_status(uint16_t status, std::string_view reason) {
    http::Response r;
    r.status = status;
    r.reason = reason;
    return r;
}

// Shared by the bucket operations below, so a missing bucket gets the same 404 code and text
// whichever of them meets it.
http::Response no_such_bucket(const std::string& bucket) {
    return error_response(404, "NoSuchBucket", "The specified bucket does not exist", bucket);
}

// The service was opened for this caller with the Read right in decide_operation, so the names are
// written out here without another access check.
http::Response list_buckets(const BlobService& store) {
    std::string body(s3_helpers::kXmlDecl);
    body += "\n<ListAllMyBucketsResult xmlns=\"" + std::string(s3_helpers::kS3Namespace) + "\">\n";
    body += "  <Owner><ID>tavri</ID><DisplayName>tavri</DisplayName></Owner>\n  <Buckets>\n";
    // The store can hold names that S3's rules would refuse, so each one is escaped; a raw & or <
    // would break the XML.
    for (const auto& name : store.buckets())
        body += "    <Bucket><Name>" + s3_helpers::xml_escape(name) +
                "</Name><CreationDate>2026-01-01T00:00:00Z</CreationDate></Bucket>\n";
    body += "  </Buckets>\n</ListAllMyBucketsResult>";
    return http::Response::xml(std::move(body));
}

// A handle may name a bucket that does not exist (create_bucket is given one too), so holding a
// handle proves nothing and existence is asked for here.
http::Response head_bucket(const BlobBucket& bucket) {
    if (bucket.exists()) return http::Response{};
    return no_such_bucket(bucket.name());
}

// S3's rules for a new bucket's name, stricter than the store's own (which also serves buckets
// made by other front ends): 3 to 63 characters of lower-case letters, digits, dots and hyphens,
// a letter or digit at both ends, no two dots in a row, not an IPv4 address, none of the
// prefixes and suffixes S3 keeps for itself.
std::optional<std::string> s3_name_refusal(std::string_view name) {
    // Both bounds are allowed lengths. This test comes first so that front() and back() below have
    // a character to read.
    if (name.size() < 3 || name.size() > 63) return "Bucket names must be between 3 and 63 characters long";
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    for (char c : name)
        if (!alnum(c) && c != '.' && c != '-')
            return "Bucket names can consist only of lowercase letters, numbers, dots (.), and hyphens (-)";
    if (!alnum(name.front()) || !alnum(name.back())) return "Bucket names must begin and end with a letter or number";
    if (name.find("..") != std::string_view::npos) return "Bucket names must not contain two adjacent periods";
    int dots = 0;
    bool digits_only = true;
    for (char c : name) {
        dots += c == '.';
        digits_only &= (c >= '0' && c <= '9') || c == '.';
    }
    if (dots == 3 && digits_only) return "Bucket names must not be formatted as an IP address";
    for (std::string_view p : {"xn--", "sthree-", "amzn-s3-demo-"})
        if (name.starts_with(p)) return "Bucket names must not start with the prefix " + std::string(p);
    for (std::string_view p : {"-s3alias", "--ol-s3", ".mrap", "--x-s3"})
        if (name.ends_with(p)) return "Bucket names must not end with the suffix " + std::string(p);
    // No value means the name is acceptable; a value is the reason to show the client.
    return std::nullopt;
}

// Two name checks run before anything is created: S3's rules, then the store's own. Either one
// failing is the client's mistake and gives a 400, while a failure of create() itself gives a 500.
// Keep the checks first, or a bad name would be reported as an internal error.
http::Response create_bucket(const BlobBucket& handle) {
    const std::string& bucket = handle.name();
    if (auto refused = s3_name_refusal(bucket))
        return error_response(400, "InvalidBucketName", "The specified bucket is not valid. " + *refused, bucket);
    if (auto r = BlobBucket::check_name(bucket); !r)
        return error_response(400, "InvalidBucketName", s3_helpers::engine_text(r.error()), bucket);
    if (auto r = handle.create(); !r)
        return error_response(500, "InternalError", s3_helpers::engine_text(r.error()), bucket);
    return http::Response::xml("").header("Location", "/" + bucket);
}

// GetBucketLocation: this server has one location, the region S3 clients sign for by default
// (us-east-1), which S3 answers with an empty LocationConstraint.
http::Response get_bucket_location(const BlobBucket& bucket) {
    // Without this check a missing bucket would be reported as one that exists in the default
    // location.
    if (!bucket.exists()) return no_such_bucket(bucket.name());
    return http::Response::xml(std::string(s3_helpers::kXmlDecl) + "\n<LocationConstraint xmlns=\"" +
                               std::string(s3_helpers::kS3Namespace) + "\"/>");
}

// GetBucketVersioning: versioning is never enabled here, which S3 answers with an empty
// configuration.
http::Response get_bucket_versioning(const BlobBucket& bucket) {
    // The constant answer below holds for an existing bucket; a missing one has to get a 404
    // instead.
    if (!bucket.exists()) return no_such_bucket(bucket.name());
    return http::Response::xml(std::string(s3_helpers::kXmlDecl) + "\n<VersioningConfiguration xmlns=\"" +
                               std::string(s3_helpers::kS3Namespace) + "\"/>");
}

http::Response delete_bucket(const BlobBucket& handle) {
    const std::string& bucket = handle.name();
    // S3 removes only empty buckets: one DELETE must not take every object with it.
    auto first = handle.empty();
    // No result is not the same as "not empty": a missing bucket becomes a 404, any other engine
    // error a 500.
    if (!first) {
        if (first.error().is(EngineError::Kind::BucketNotFound)) return no_such_bucket(bucket);
        return error_response(500, "InternalError", s3_helpers::engine_text(first.error()), bucket);
    }
    if (!*first)
        return error_response(409, "BucketNotEmpty", "The bucket you tried to delete is not empty", bucket);
    // A bucket found gone at the drop gets the same 404 as one that was missing at the emptiness
    // check.
    if (auto r = handle.drop(); !r) {
        if (r.error().is(EngineError::Kind::BucketNotFound)) return no_such_bucket(bucket);
        return error_response(500, "InternalError", s3_helpers::engine_text(r.error()), bucket);
    }
    return empty_status(204, "No Content");
}

// Sub-resources of S3 that this service does not offer. A request naming one is refused before
// anything runs: taken as a plain put or a listing it would replace an object's bytes or answer
// with something it is not.
constexpr std::string_view kUnofferedSubresources[] = {
    "accelerate", "acl", "analytics", "attributes", "cors", "encryption", "intelligent-tiering", "inventory",
    "legal-hold", "logging", "metrics", "notification", "object-lock", "ownershipControls", "policy",
    "policyStatus", "publicAccessBlock", "replication", "requestPayment", "restore", "retention", "select",
    "torrent", "versioning", "versions", "website",
};

// `what` is the phrase unoffered() returned, so the message reads, for example, "The acl
// sub-resource is not implemented by this server".
http::Response not_implemented(std::string_view what, const std::string& resource) {
    return error_response(501, "NotImplemented", std::string(what) + " is not implemented by this server", resource);
}

// The first sub-resource of the query this service does not offer for the request, or nothing.
std::optional<std::string> unoffered(const std::string& method, size_t n, const QueryMap& query) {
    // Reading a bucket's versioning state is offered (it is never on); setting it is not.
    const bool reads_versioning = method == "GET" && n == 1;
    // The key's presence is enough; its value is not looked at. GET /b?versioning passes, while
    // PUT /b?versioning and GET /b/k?versioning are refused. With several unoffered names in one
    // query, the first in the table's order is reported.
    for (auto name : kUnofferedSubresources)
        if (query.contains(std::string(name)) && !(name == "versioning" && reads_versioning))
            return "The " + std::string(name) + " sub-resource";
    // The location can be read from a bucket and nothing else: PUT /b?location is refused here,
    // where operation_of would otherwise take it for a CreateBucket.
    if (query.contains("location") && !(method == "GET" && n == 1)) return std::string("The location sub-resource");
    // Tags are an object's; a bucket's tagging is refused in every method, never taken for a
    // listing, a create or a delete of the bucket itself.
    if (query.contains("tagging") && n == 1) return std::string("Bucket tagging");
    const bool uploads = query.contains("uploads"), upload_id = query.contains("uploadId");
    // ListMultipartUploads and ListParts.
    if (method == "GET" && n == 1 && uploads) return std::string("Listing multipart uploads");
    if (method == "GET" && n >= 2 && upload_id) return std::string("Listing the parts of an upload");
    // An upload id with no part number fits neither a part nor a plain put. Let through,
    // object_body would call it a Put and the part's bytes would replace the object.
    if (method == "PUT" && n >= 2 && upload_id && !query.contains("partNumber"))
        return std::string("This multipart request");
    // Nothing to refuse: operation_of can go on to choose an operation.
    return std::nullopt;
}

}  // namespace

// Returns no element for the service itself, one for a bucket and two for an object, never more.
// /b and /b/ both give {b}, and /b/a//c gives {b, a//c}.
std::vector<std::string> path_segments(std::string_view raw_path) {
    // The bucket is the first segment; the key is everything after "/bucket/", byte for byte: x
    // and x/ are two keys, and so are a//b and a/b.
    std::vector<std::string> out;
    std::string_view p = raw_path;
    while (p.starts_with('/')) p.remove_prefix(1);
    if (p.empty()) return out;
    size_t slash = p.find('/');
    // Decoding follows the split, so a %2F inside the first segment becomes part of the bucket's
    // name and does not start a key. When there is no slash, find() gives npos and substr takes
    // the whole rest.
    out.push_back(http::url_decode(p.substr(0, slash)));
    // A slash with nothing after it adds no empty key, so the request stays a bucket request.
    if (slash != std::string_view::npos && slash + 1 < p.size()) out.push_back(http::url_decode(p.substr(slash + 1)));
    return out;
}

http::Response method_not_allowed() { return error_response(405, "MethodNotAllowed", "Method not allowed", ""); }

// Tells from the request's head alone whether its body is an object's bytes, a part's bytes or
// neither. operation_of asks this same function, so how the body is received and which operation
// then runs cannot disagree. Requests that will be refused as not implemented answer None.
ObjectBody object_body(const http::Request& head, const std::vector<std::string>& segments, const QueryMap& query) {
    if (head.method != "PUT" || segments.size() < 2 || unoffered(head.method, segments.size(), query)) return ObjectBody::None;
    // A copy takes its bytes from another object. This must come before the part test, or an
    // UploadPartCopy would be taken for an UploadPart.
    if (head.header("x-amz-copy-source")) return ObjectBody::None;
    // Tested before tagging, in the same order operation_of uses for its own tests.
    if (query.contains("partNumber") && query.contains("uploadId")) return ObjectBody::Part;
    // The body of a tagging request describes tags; taken as a Put it would overwrite the object.
    if (query.contains("tagging")) return ObjectBody::None;
    return ObjectBody::Put;
}

namespace {

using server::access::Operation;

// decide_operation indexes this table with the Op's numeric value, so the rows must stand in the
// order of the enum. A new Op needs its row at the same position, or it and those after it would
// be checked against another operation's right. A row without a right is answered without opening
// any bucket.
constexpr OpRight kRights[] = {
    {Op::ListBuckets, "ListBuckets", Operation::Read},
    {Op::HeadBucket, "HeadBucket", Operation::Read},
    {Op::CreateBucket, "CreateBucket", Operation::Insert},
    {Op::DeleteBucket, "DeleteBucket", Operation::Drop},
    {Op::GetBucketLocation, "GetBucketLocation", Operation::Read},
    {Op::GetBucketVersioning, "GetBucketVersioning", Operation::Read},
    {Op::ListObjects, "ListObjects", Operation::Read},
    // A lifecycle rule deletes the bucket's objects as they age, whoever wrote them.
    {Op::PutLifecycle, "PutBucketLifecycleConfiguration", Operation::Alter},
    {Op::GetLifecycle, "GetBucketLifecycleConfiguration", Operation::Read},
    {Op::DeleteLifecycle, "DeleteBucketLifecycle", Operation::Alter},
    {Op::HeadObject, "HeadObject", Operation::Read},
    {Op::GetObject, "GetObject", Operation::Read},
    {Op::PutObject, "PutObject", Operation::Update},
    {Op::CopyObject, "CopyObject", Operation::Update},
    {Op::DeleteObject, "DeleteObject", Operation::Delete},
    {Op::DeleteObjects, "DeleteObjects", Operation::Delete},
    {Op::GetObjectTagging, "GetObjectTagging", Operation::Read},
    {Op::PutObjectTagging, "PutObjectTagging", Operation::Update},
    {Op::DeleteObjectTagging, "DeleteObjectTagging", Operation::Update},
    {Op::CreateMultipartUpload, "CreateMultipartUpload", Operation::Update},
    {Op::UploadPart, "UploadPart", Operation::Update},
    {Op::UploadPartCopy, "UploadPartCopy", Operation::Update},
    {Op::CompleteMultipartUpload, "CompleteMultipartUpload", Operation::Update},
    {Op::AbortMultipartUpload, "AbortMultipartUpload", Operation::Update},
    {Op::NotImplemented, "(not implemented)", std::nullopt},
    {Op::MethodNotAllowed, "(method not allowed)", std::nullopt},
};

// The bucket named by x-amz-copy-source ("/bucket/key" or "bucket/key", percent-encoded).
std::string copy_source_bucket(const http::Request& request) {
    const std::string* header = request.header("x-amz-copy-source");
    if (!header) return "";
    // Decoded before the cut, so an encoded slash separates too: %2Fsrc%2Fa.txt becomes
    // /src/a.txt, loses one leading slash and yields src. A source with no slash left is returned
    // whole.
    std::string source = http::url_decode(*header);
    if (source.starts_with('/')) source.erase(0, 1);
    return source.substr(0, source.find('/'));
}

}  // namespace

std::span<const OpRight> operation_rights() { return kRights; }

// Checks the caller's right by opening what the operation will act on, and returns those handles;
// dispatch then works through them alone. ListBuckets fills `service`, other operations with a
// right fill `target`, and the two copies fill `source` as well. A refused open becomes a 403 and
// nothing has run by then.
std::expected<Decided, http::Response> decide_operation(S3State& state, const server::access::Caller& caller, Op op,
                                                        const http::Request& request, const std::string& bucket,
                                                        const QueryMap& query) {
    Decided out;
    const auto& right = kRights[static_cast<size_t>(op)];
    // The two refusals need no right, so all three handles stay empty and dispatch must not
    // dereference them.
    if (!right.right) return out;
    auto denied = [](const std::string& name) { return error_response(403, "AccessDenied", "Access Denied", name); };
    if (op == Op::ListBuckets) {
        auto service = BlobService::open(caller, *state.engine, *right.right);
        if (!service) return std::unexpected(denied(""));
        out.service.emplace(std::move(*service));
        return out;
    }
    // The path's bucket stays the target when the upload id leads to no bucket. The at() below
    // relies on `op` coming from operation_of with this same query: it picks these four only when
    // uploadId is present.
    std::string target = bucket;
    // Parts and completions go to the bucket the upload was started for, whatever the path says.
    if (op == Op::UploadPart || op == Op::UploadPartCopy || op == Op::CompleteMultipartUpload ||
        op == Op::AbortMultipartUpload)
        if (auto b = s3_multipart::upload_bucket(state, query.at("uploadId"))) target = *b;
    auto handle = BlobBucket::open(caller, *state.engine, target, *right.right);
    if (!handle) return std::unexpected(denied(target));
    out.target.emplace(std::move(*handle));
    // A copy needs two rights: Update on the target, checked above, and Read on the source.
    // Without the second check, a caller could copy out objects it may not read.
    if (op == Op::CopyObject || op == Op::UploadPartCopy) {
        const std::string from = copy_source_bucket(request);
        auto source = BlobBucket::open(caller, *state.engine, from, Operation::Read);
        if (!source) return std::unexpected(denied(from));
        out.source.emplace(std::move(*source));
    }
    return out;
}

// Chooses the operation from the method, the number of path segments and the query's keys. Order
// matters throughout: the more specific keys are tested first, and the last return of a branch is
// the plain operation. No access is checked here; decide_operation does that with the result.
Op operation_of(const http::Request& request, const std::vector<std::string>& segments, const QueryMap& query) {
    const std::string& m = request.method;
    const size_t n = segments.size();
    auto has = [&](const char* name) { return query.contains(name); };
    // Must come first. The branches below ignore keys they do not know, so PUT /b?acl would
    // otherwise create a bucket and GET /b?versions would list objects.
    if (unoffered(m, n, query)) return Op::NotImplemented;
    if (m == "HEAD") {
        if (n == 1) return Op::HeadBucket;
        if (n >= 2) return Op::HeadObject;
        return Op::MethodNotAllowed;
    }
    if (m == "POST") {
        if (n >= 2) {
            // `uploads` starts an upload and `uploadId` completes one; with both present, the
            // request starts a new one.
            if (has("uploads")) return Op::CreateMultipartUpload;
            if (has("uploadId")) return Op::CompleteMultipartUpload;
            return Op::MethodNotAllowed;
        }
        if (n == 1 && has("delete")) return Op::DeleteObjects;
        return Op::MethodNotAllowed;
    }
    if (m == "PUT") {
        if (n == 0) return Op::MethodNotAllowed;
        if (n >= 2) {
            // None leaves the requests whose body is not object data: a copy or a tagging.
            // Unoffered ones were already turned away above.
            switch (object_body(request, segments, query)) {
                case ObjectBody::Part: return Op::UploadPart;
                case ObjectBody::Put: return Op::PutObject;
                case ObjectBody::None: break;
            }
            // Part number and upload id together, yet not a Part, means the copy source header is
            // there. Example: PUT /b/k?partNumber=2&uploadId=u with that header.
            if (has("partNumber") && has("uploadId")) return Op::UploadPartCopy;
            if (has("tagging")) return Op::PutObjectTagging;
            // Neither a part nor a tagging, so the copy source header is what made object_body say
            // None; decide_operation can count on it being there.
            return Op::CopyObject;
        }
        if (has("lifecycle")) return Op::PutLifecycle;
        return Op::CreateBucket;
    }
    if (m == "GET") {
        if (n == 0) return Op::ListBuckets;
        if (n == 1) {
            if (has("lifecycle")) return Op::GetLifecycle;
            if (has("location")) return Op::GetBucketLocation;
            if (has("versioning")) return Op::GetBucketVersioning;
            return Op::ListObjects;
        }
        if (has("tagging")) return Op::GetObjectTagging;
        return Op::GetObject;
    }
    if (m == "DELETE") {
        if (n >= 2) {
            // Tested before the plain delete: aborting an upload must not remove the object that
            // already has this key.
            if (has("uploadId")) return Op::AbortMultipartUpload;
            if (has("tagging")) return Op::DeleteObjectTagging;
            return Op::DeleteObject;
        }
        if (n == 1) {
            if (has("lifecycle")) return Op::DeleteLifecycle;
            // Many-object deletion is a POST. Without this line DELETE /b?delete would fall
            // through to DeleteBucket.
            if (has("delete")) return Op::MethodNotAllowed;
            return Op::DeleteBucket;
        }
    }
    return Op::MethodNotAllowed;
}

// Runs one request: name the operation, check the caller's right, then call the handler with the
// opened handles. `spool` and `chunked` are passed on to the two operations whose body is object
// data, PutObject and UploadPart.
http::Response dispatch(const http::Request& request, const std::vector<std::string>& segments,
                        const QueryMap& query, S3State& state, const server::access::Caller& caller,
                        ObjectSpool* spool, ChunkedBody* chunked) {
    const size_t n = segments.size();
    const std::string bucket = n >= 1 ? segments[0] : std::string();
    const std::string key = n >= 2 ? segments[1] : std::string();
    const Op op = operation_of(request, segments, query);
    // Dereferencing is sound because operation_of returns NotImplemented exactly when unoffered()
    // has a value for these same arguments.
    if (op == Op::NotImplemented) return not_implemented(*unoffered(request.method, n, query), n >= 2 ? key : bucket);
    auto decided = decide_operation(state, caller, op, request, bucket, query);
    if (!decided) return std::move(decided.error());
    // ListBuckets and MethodNotAllowed leave `target` empty, so both must return before it is
    // dereferenced below.
    if (op == Op::ListBuckets) return list_buckets(*decided->service);
    if (op == Op::MethodNotAllowed) return method_not_allowed();
    // Every other operation acts on the bucket it was decided for (a copy also reads its source).
    const BlobBucket& b = *decided->target;
    switch (op) {
        case Op::HeadBucket: return head_bucket(b);
        case Op::CreateBucket: return create_bucket(b);
        case Op::DeleteBucket: return delete_bucket(b);
        case Op::GetBucketLocation: return get_bucket_location(b);
        case Op::GetBucketVersioning: return get_bucket_versioning(b);
        case Op::ListObjects: return s3_object::list_objects(state, b, query);
        case Op::PutLifecycle: return s3_lifecycle::put_lifecycle(b, request);
        case Op::GetLifecycle: return s3_lifecycle::get_lifecycle(b);
        case Op::DeleteLifecycle: return s3_lifecycle::delete_lifecycle(b);
        case Op::HeadObject: return s3_object::head_object(state, request, b, key);
        case Op::GetObject: return s3_object::get_object(state, request, b, key);
        case Op::PutObject: return s3_object::put_object(state, b, key, request, spool, chunked);
        // `source` is set for this operation and UploadPartCopy; no other case may dereference it.
        case Op::CopyObject: return s3_object::copy_object(state, b, *decided->source, key, request);
        case Op::DeleteObject: return s3_object::delete_object(state, b, key, request);
        case Op::DeleteObjects: return s3_object::delete_objects(state, b, request);
        case Op::GetObjectTagging: return s3_object::get_object_tagging(state, b, key);
        case Op::PutObjectTagging: return s3_object::put_object_tagging(state, b, key, request);
        case Op::DeleteObjectTagging: return s3_object::delete_object_tagging(state, b, key);
        case Op::CreateMultipartUpload: return s3_multipart::initiate_upload(state, b, key, request);
        // The handler finds the upload through the query's id and is not given `b`, which was
        // opened to check the right on the upload's bucket.
        case Op::UploadPart: return s3_multipart::upload_part(state, request, query, spool, chunked);
        case Op::UploadPartCopy: return s3_multipart::upload_part_copy(state, *decided->source, request, query);
        case Op::CompleteMultipartUpload: return s3_multipart::complete_upload(state, b, request, query);
        case Op::AbortMultipartUpload: return s3_multipart::abort_upload(state, query);
        // Already answered above. They are listed, with no default, so that a compiler's switch
        // warning can point out an Op that has no case.
        case Op::ListBuckets:
        case Op::NotImplemented:
        case Op::MethodNotAllowed: break;
    }
    return method_not_allowed();
}

}  // namespace tavri::s3
