// Multipart uploads: initiate, upload part, complete, abort, and the sweep of the janitor. Parts
// stay in the uploads table until the upload completes: as spool files when the upload is stored
// as sent (joined inside the kernel at completion), else in memory.
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/utf8.h"
#include "http/src/query.h"
#include "server/src/s3/helpers.h"
#include "server/src/s3/operations.h"

namespace tavri::s3 {

// The lock is held for the entire sweep. For each upload dropped, its total is taken off
// uploads_bytes, which must stay the sum of the totals of the uploads in the table; add_part
// checks its limit against that sum.
size_t sweep_uploads(S3State& state, std::chrono::steady_clock::time_point now, std::chrono::seconds max_age) {
    std::lock_guard lock(state.uploads_mutex);
    size_t removed = 0;
    for (auto it = state.uploads.begin(); it != state.uploads.end();) {
        const auto& created = it->second.created;
        // An upload created after `now` was read is left alone.
        if (created <= now && now - created >= max_age) {
            state.uploads_bytes -= it->second.total;
            // erase returns the next element, so the iterator is advanced by hand only in the
            // other branch.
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

// The pointer refers into the map and is valid only as long as the map is unchanged. The request
// functions here dereference the result at once, so partNumber and uploadId must be known to be in
// the query before those functions are called.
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
        // The counter keeps two ids apart when both are made within the same clock tick.
        uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) + counter++;
        std::memcpy(raw, &t, sizeof raw);
    }
    return s3::auth::hex_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

// The part list of a completion request: (number, ETag without quotes, the checksums the client
// gives for it) in the order sent.
struct ListedPart {
    // Empty when the number is missing, malformed or beyond 32 bits; check_completion refuses such
    // an entry as an invalid part.
    std::optional<uint32_t> number;
    std::string etag;
    // Holds only the algorithms the client listed for this part, each with its text unescaped.
    std::map<s3::ChecksumAlgorithm, std::string> checksums;
};

// Both the part list and the headers of a completion are searched by this table, so an algorithm
// missing here is not seen in either.
constexpr s3::ChecksumAlgorithm kAlgorithms[] = {s3::ChecksumAlgorithm::Crc32, s3::ChecksumAlgorithm::Crc32c,
                                                 s3::ChecksumAlgorithm::Crc64Nvme, s3::ChecksumAlgorithm::Sha1,
                                                 s3::ChecksumAlgorithm::Sha256};

http::Response invalid_request(const std::string& message, const std::string& resource) {
    return error_response(400, "InvalidRequest", message, resource);
}

// A part whose checksum is of another algorithm than the upload's (either may be none).
http::Response checksum_kind_mismatch(std::optional<s3::ChecksumAlgorithm> expected,
                                      std::optional<s3::ChecksumAlgorithm> actual, const std::string& resource) {
    auto name = [](std::optional<s3::ChecksumAlgorithm> a) { return a ? s3::checksum_lower_name(*a) : std::string("null"); };
    return invalid_request("Checksum Type mismatch occurred, expected checksum Type: " + name(expected) +
                               ", actual checksum Type: " + name(actual),
                           resource);
}

// The <ChecksumX> and <ChecksumType> elements of a reply about an object or part checksum.
std::string checksum_elements(std::optional<s3::ChecksumAlgorithm> a, const std::string& value,
                              std::optional<s3::ChecksumType> type, const char* indent) {
    // An empty string for no algorithm lets callers append the result without a test of their own.
    if (!a) return "";
    const std::string name = "Checksum" + std::string(s3::checksum_name(*a));
    std::string out = indent + ("<" + name + ">") + xml_escape(value) + "</" + name + ">\n";
    // The type is left out when none is given, as in the reply to a copied part. The literal is
    // wrapped in a string because two char pointers cannot be added.
    if (type) out += indent + std::string("<ChecksumType>") + std::string(s3::checksum_type_name(*type)) + "</ChecksumType>\n";
    return out;
}

// Entries keep the order in which they were sent, which check_completion needs to test that they
// ascend.
std::vector<ListedPart> listed_parts(std::string_view body) {
    std::vector<ListedPart> out;
    for (const auto& part : s3_helpers::extract_elements(body, "Part")) {
        ListedPart p;
        auto nums = s3_helpers::extract_elements(part, "PartNumber");
        if (!nums.empty())
            if (auto n = s3_helpers::parse_u64_plus(nums[0]); n && *n <= UINT32_MAX) p.number = static_cast<uint32_t>(*n);
        auto tags = s3_helpers::extract_elements(part, "ETag");
        if (!tags.empty()) {
            // Entities are decoded before the quotes are stripped, as clients may send them as
            // "&quot;abc&quot;". What is left, abc, has the form kept in part_etags.
            std::string t = s3_helpers::xml_unescape(tags[0]);
            std::string_view v = t;
            while (!v.empty() && (v.front() == '"' || v.front() == ' ')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == '"' || v.back() == ' ')) v.remove_suffix(1);
            p.etag = std::string(v);
        }
        for (auto a : kAlgorithms) {
            auto sums = s3_helpers::extract_elements(part, "Checksum" + std::string(s3::checksum_name(a)));
            if (!sums.empty()) p.checksums[a] = s3_helpers::xml_unescape(sums[0]);
        }
        // An entry is kept even when its number could not be read, so the completion is refused
        // rather than carried out with a part left out.
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

// Every refusal comes before the upload is entered in the table, so a failed request leaves
// nothing behind. The encryption mode, metadata, headers and checksum choice are fixed here and
// used again when the upload completes.
http::Response initiate_upload(S3State& state, const s3::BlobBucket& handle, const std::string& key,
                               const http::Request& request) {
    const std::string& bucket = handle.name();
    const std::string* ct = request.header("content-type");
    auto mode = s3_encryption::parse_sse_headers(request.headers, state.sse_config());
    if (!mode) return std::move(mode.error());
    // The object checksum the upload asks for: an algorithm, and a type it supports.
    std::optional<s3::ChecksumAlgorithm> algorithm;
    std::optional<s3::ChecksumType> type;
    if (const std::string* a = request.header("x-amz-checksum-algorithm")) {
        algorithm = s3::checksum_algorithm(*a);
        if (!algorithm) return invalid_request("Checksum algorithm provided is unsupported.", key);
    }
    if (const std::string* t = request.header("x-amz-checksum-type")) {
        type = s3::checksum_type(*t);
        if (!type) return invalid_request("Value for x-amz-checksum-type header is invalid.", key);
        // A type alone is refused, because it only says how the parts' values are combined and
        // needs an algorithm to apply to.
        if (!algorithm)
            return invalid_request(
                "The x-amz-checksum-type header can only be used with the x-amz-checksum-algorithm header.", key);
        if (!s3::supports_type(*algorithm, *type))
            return invalid_request("The " + std::string(s3::checksum_type_name(*type)) +
                                       " checksum type cannot be used with the " + s3::checksum_lower_name(*algorithm) +
                                       " checksum algorithm.",
                                   key);
    }
    if (!handle.exists())
        return error_response(404, "NoSuchBucket", "The specified bucket does not exist", bucket);
    MultipartUpload up;
    up.checksum = algorithm;
    // Without a type in the request, the algorithm's default is used. checksum_type has a meaning
    // only when `checksum` is set.
    if (algorithm) up.checksum_type = type.value_or(s3::default_checksum_type(*algorithm));
    up.bucket = bucket;
    up.key = key;
    up.content_type = ct ? *ct : std::string("application/octet-stream");
    up.sse = *mode;
    up.created = std::chrono::steady_clock::now();
    up.metadata = s3_object::user_metadata(request);
    up.headers = s3_object::stored_headers(request);
    const std::string id = new_upload_id();
    // Copied now because `up` is moved into the table below, while the reply still needs the type.
    const auto checksum_type = up.checksum_type;
    {
        std::lock_guard lock(state.uploads_mutex);
        // Should the id already be in the table, the old entry and its parts are replaced, so its
        // bytes have to come off the running sum first.
        if (auto old = state.uploads.find(id); old != state.uploads.end()) state.uploads_bytes -= old->second.total;
        state.uploads.insert_or_assign(id, std::move(up));
    }
    http::Response r = http::Response::xml(
        std::string(s3_helpers::kXmlDecl) + "\n<InitiateMultipartUploadResult xmlns=\"" +
        std::string(s3_helpers::kS3Namespace) + "\">\n  <Bucket>" + xml_escape(bucket) + "</Bucket>\n  <Key>" +
        xml_escape(key) + "</Key>\n  <UploadId>" + xml_escape(id) + "</UploadId>\n</InitiateMultipartUploadResult>");
    s3_encryption::add_sse_response_header(r, mode->kind);
    if (algorithm) {
        r.add_header("x-amz-checksum-algorithm", std::string(s3::checksum_name(*algorithm)));
        r.add_header("x-amz-checksum-type", std::string(s3::checksum_type_name(checksum_type)));
    }
    return r;
}

namespace {

// Validates the part number of an upload-part request; the number, or the error reply.
std::expected<uint32_t, http::Response> part_number(const QueryMap& query) {
    // Accepts a leading '+', as parse_u64_plus does. Text that is no number and a number above the
    // maximum get the same error code with different messages.
    auto number = s3_helpers::parse_u64_plus(*param(query, "partNumber"));
    if (!number || *number > UINT32_MAX)
        return std::unexpected(error_response(400, "InvalidArgument", "Invalid partNumber", ""));
    if (*number > 10000)
        return std::unexpected(error_response(400, "InvalidArgument", "Part number exceeds maximum (10000)", ""));
    return static_cast<uint32_t>(*number);
}

// Holds `part` as part `n` of the upload; the part's ETag, or the error reply.
std::expected<std::string, http::Response> add_part(S3State& state, const std::string& id, uint32_t n,
                                                    s3::HeldPart part) {
    // Read before `part` is moved into the table, and outside the lock because neither needs
    // shared state.
    const std::string etag = s3::auth::hex_encode(part.md5);
    const uint64_t size = part.size();
    s3::HeldPart replaced;  // freed after the lock is let go
    // Declared after `replaced` on purpose: locals are destroyed in reverse order, so the mutex is
    // released before the old part's memory or file is.
    std::lock_guard lock(state.uploads_mutex);
    auto it = state.uploads.find(id);
    // The upload is looked up again even though the callers did so earlier, since it can be
    // aborted, completed or swept while the part's body is being processed.
    if (it == state.uploads.end()) return std::unexpected(no_such_upload(id));
    MultipartUpload& up = it->second;
    auto old = up.parts.find(n);
    const uint64_t old_len = old == up.parts.end() ? 0 : old->second.size();
    // A part sent again replaces the one before it, so the old size comes off first: with a total
    // of 30, a 25-byte part in place of a 10-byte one gives 45. The old part is included in the
    // total, so the subtraction cannot wrap.
    const uint64_t total = up.total - old_len + size;
    if (total > s3::kMaxUploadTotal)
        return std::unexpected(error_response(400, "EntityTooLarge", "Multipart upload exceeds maximum total size", ""));
    // Both limits are tested before anything changes, so a refused part leaves the earlier part
    // with that number in place. This one covers all uploads together, the one above a single
    // upload.
    if (state.uploads_bytes - old_len + size > s3::kMaxUploadsInMemory)
        return std::unexpected(
            error_response(503, "SlowDown", "Multipart uploads in progress hold too much data; retry later", ""));
    state.uploads_bytes = state.uploads_bytes - old_len + size;
    up.total = total;
    if (old != up.parts.end()) replaced = std::move(old->second);
    up.parts[n] = std::move(part);
    // parts and part_etags are filled together and have the same keys; check_completion finds a
    // number in one and then reads the other with at().
    up.part_etags[n] = etag;
    return etag;
}

s3::HeldPart part_in_memory(std::string bytes) {
    s3::HeldPart part;
    // Hashed before the bytes are moved out of the argument.
    part.md5 = s3_helpers::md5_raw(bytes);
    part.bytes = std::move(bytes);
    return part;
}

}  // namespace

// An encrypted upload is not spooled, because its parts are joined and sealed in memory at
// completion. An unknown id also answers false; upload_part then reports it.
bool spools_parts(S3State& state, const std::string& upload_id) {
    std::lock_guard lock(state.uploads_mutex);
    auto it = state.uploads.find(upload_id);
    return it != state.uploads.end() && it->second.sse.kind == SseMode::Kind::None;
}

// Returns a copy made under the lock, as the entry may be erased once the lock is released.
std::optional<std::string> upload_bucket(S3State& state, const std::string& upload_id) {
    std::lock_guard lock(state.uploads_mutex);
    if (auto it = state.uploads.find(upload_id); it != state.uploads.end()) return it->second.bucket;
    // A completion repeated after its upload completed answers from the object it made there.
    if (auto it = state.completed.find(upload_id); it != state.completed.end()) return it->second.bucket;
    return std::nullopt;
}

// Empty both for an unknown upload and for one that asked for no checksum, so the result does not
// tell whether the upload exists.
std::optional<s3::ChecksumAlgorithm> upload_checksum(S3State& state, const std::string& upload_id) {
    std::lock_guard lock(state.uploads_mutex);
    auto it = state.uploads.find(upload_id);
    return it == state.uploads.end() ? std::nullopt : it->second.checksum;
}

// The body comes either through `spool`, already hashed and in a file, or in memory. Each path
// checks the Content-MD5 and the checksum first and then fills `part`; add_part enters it in the
// table. A part that fails a check never reaches the table.
http::Response upload_part(S3State& state, const http::Request& request, const QueryMap& query,
                           s3::ObjectSpool* spool, s3::ChunkedBody* chunked) {
    auto n = part_number(query);
    if (!n) return std::move(n.error());
    const std::string& id = *param(query, "uploadId");
    // An upload that asked for a checksum takes only parts of that algorithm. Each part of a
    // composite one must bring its value; a full-object one computes it for a part that does not.
    std::optional<s3::ChecksumAlgorithm> wanted;
    s3::ChecksumType type = s3::ChecksumType::Composite;
    {
        // The two values are copied and the lock released at once, so other uploads do not wait
        // while this body is checked.
        std::lock_guard lock(state.uploads_mutex);
        auto it = state.uploads.find(id);
        if (it == state.uploads.end()) return no_such_upload(id);
        wanted = it->second.checksum;
        type = it->second.checksum_type;
    }
    auto asked = s3::requested_checksum(request, "");
    if (!asked) return std::move(asked.error());
    const auto sent = *asked ? std::optional((*asked)->algorithm) : std::nullopt;
    // With CRC32 wanted, a part carrying SHA256 is always refused. A part carrying none is refused
    // for a composite upload but accepted for a full-object one. An upload that wants nothing
    // accepts a part with any algorithm.
    if (wanted && sent != wanted && (sent || type == s3::ChecksumType::Composite))
        return checksum_kind_mismatch(wanted, sent, "");
    s3::HeldPart part;
    std::optional<std::pair<std::string, std::string>> checksum;
    if (spool) {
        // Asked before the digest and the file are used, because after a failed write the spool
        // does not hold the complete part.
        if (const auto& failed = spool->failure()) {
            std::string line = "[s3] upload_part error: " + failed->message() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            return s3_object::store_failed(*failed, "Failed to store part", "", "");
        }
        part.md5 = spool->md5_raw();
        if (auto bad = s3_helpers::content_md5_digest_mismatch(request.headers, part.md5, "")) return std::move(*bad);
        auto c = s3_object::checked_checksum(request, spool, {}, chunked, "");
        if (!c) return std::move(c.error());
        checksum = std::move(*c);
        // The spool computed the upload's checksum for a part that named none.
        if (!checksum && wanted)
            if (auto computed = spool->checksum()) checksum = std::pair{s3::checksum_header(*wanted), *computed};
        // Taken only after all checks have passed; until then the file still belongs to the spool.
        part.file = spool->take_file();
    } else {
        // Declared outside the call because `body` may be a view into it; it has to live as long
        // as the view.
        std::string decoded;
        std::string_view body = s3_object::memory_body(request, chunked, decoded);
        if (auto bad = s3_helpers::content_md5_mismatch(request.headers, body, "")) return std::move(*bad);
        auto c = s3_object::checked_checksum(request, nullptr, body, chunked, "");
        if (!c) return std::move(c.error());
        checksum = std::move(*c);
        // Computed over the decoded body, the same bytes that are stored, so that
        // multipart_checksum later has a value for every part.
        if (!checksum && wanted) {
            s3::Checksum sum(*wanted);
            sum.update(body);
            checksum = std::pair{s3::checksum_header(*wanted), sum.finish()};
        }
        // Picks the buffer that holds the decoded body: the chunk reader's, the local one, or the
        // request's own, which is copied because the request is const. `body` may point into the
        // buffer being moved and must not be used after this.
        part = part_in_memory(chunked                                           ? std::move(chunked->decoded())
                              : s3_object::is_aws_chunked(request.headers) ? std::move(decoded)
                                                                           : request.body);
    }
    if (checksum) {
        // A value computed here belongs to the upload's algorithm; one the client sent keeps its
        // own, which matters for uploads that asked for none.
        part.checksum_algorithm = sent ? sent : wanted;
        part.checksum = checksum->second;
    }
    auto etag = add_part(state, id, *n, std::move(part));
    if (!etag) return std::move(etag.error());
    http::Response r = http::Response::xml("").header("ETag", "\"" + *etag + "\"");
    // The client gets the value back, computed ones included, and can list it in the completion.
    if (checksum) r.add_header(checksum->first, checksum->second);
    return r;
}

// Copies all or a range of an existing object into a part. The source is read whole into memory
// and the range cut from it, so memory use follows the size of the source, not of the range.
http::Response upload_part_copy(S3State& state, const s3::BlobBucket& source, const http::Request& request,
                                const QueryMap& query) {
    auto n = part_number(query);
    if (!n) return std::move(n.error());
    const std::string& id = *param(query, "uploadId");
    std::optional<s3::ChecksumAlgorithm> wanted;
    {
        std::lock_guard lock(state.uploads_mutex);
        auto it = state.uploads.find(id);
        // Tested before the source is read, so an unknown upload does not cost a read; add_part
        // tests again afterwards.
        if (it == state.uploads.end()) return no_such_upload(id);
        wanted = it->second.checksum;
    }
    auto src = s3_object::read_copy_source(state, source, request, "");
    if (!src) return std::move(src.error());
    // Only the bytes are moved out; the key and the metadata of `src` are still used further down.
    std::string bytes = std::move(src->plain);
    if (const std::string* range = request.header("x-amz-copy-source-range")) {
        // bytes=first-last, both given, inside the source.
        auto bad = [] {
            return error_response(400, "InvalidArgument",
                                  "The x-amz-copy-source-range value must be of the form bytes=first-last where first "
                                  "and last are the zero-based offsets of the first and last bytes to copy",
                                  "");
        };
        std::string_view v = *range;
        if (!v.starts_with("bytes=")) return bad();
        v.remove_prefix(6);
        size_t dash = v.find('-');
        if (dash == std::string_view::npos) return bad();
        // An empty side does not parse, so the open forms "bytes=5-" and "bytes=-5" are refused,
        // as is a second dash.
        auto first = s3_helpers::parse_u64_plus(v.substr(0, dash)), last = s3_helpers::parse_u64_plus(v.substr(dash + 1));
        if (!first || !last || *last < *first) return bad();
        // An end beyond the source is an error and is not shortened to fit. With an empty source
        // every range ends here.
        if (*last >= bytes.size())
            return error_response(416, "InvalidRange", "The requested range is not satisfiable", src->key);
        // Both ends are included: "bytes=0-4" copies 4 - 0 + 1 = 5 bytes.
        bytes = bytes.substr(*first, *last - *first + 1);
    }
    // The upload's checksum of the copied bytes, as a part sent with it would carry.
    std::string sum_value;
    // Computed after the range is cut and before the bytes are moved into the part.
    if (wanted) {
        s3::Checksum sum(*wanted);
        sum.update(bytes);
        sum_value = sum.finish();
    }
    s3::HeldPart part = part_in_memory(std::move(bytes));
    if (wanted) {
        part.checksum_algorithm = wanted;
        part.checksum = sum_value;
    }
    auto etag = add_part(state, id, *n, std::move(part));
    if (!etag) return std::move(etag.error());
    // LastModified shows the creation time of the source object, not the time of the copy.
    return http::Response::xml(std::string(s3_helpers::kXmlDecl) + "\n<CopyPartResult>\n  <ETag>\"" + *etag +
                               "\"</ETag>\n  <LastModified>" + xml_escape(src->meta.created_at) + "</LastModified>\n" +
                               checksum_elements(wanted, sum_value, std::nullopt, "  ") + "</CopyPartResult>");
}

// An unknown id gets the same 204, so an abort can be repeated without error.
http::Response abort_upload(S3State& state, const QueryMap& query) {
    std::optional<MultipartUpload> gone;  // released (and an SSE-C key wiped) outside the lock
    {
        std::lock_guard lock(state.uploads_mutex);
        if (auto it = state.uploads.find(*param(query, "uploadId")); it != state.uploads.end()) {
            state.uploads_bytes -= it->second.total;
            // Moved out before the entry is erased, so that erasing frees only an emptied shell
            // while the lock is held.
            gone = std::move(it->second);
            state.uploads.erase(it);
        }
    }
    http::Response r;
    r.status = 204;
    r.reason = "No Content";
    return r;
}

namespace {

// Used for the first answer and for repeated ones, which keeps the two alike.
http::Response completed_reply(const s3::CompletedUpload& done) {
    http::Response r = http::Response::xml(
        std::string(s3_helpers::kXmlDecl) + "\n<CompleteMultipartUploadResult xmlns=\"" +
        std::string(s3_helpers::kS3Namespace) + "\">\n  <Bucket>" + xml_escape(done.bucket) + "</Bucket>\n  <Key>" +
        xml_escape(done.key) + "</Key>\n  <ETag>\"" + xml_escape(done.etag) + "\"</ETag>\n" +
        checksum_elements(done.checksum, done.checksum_value, done.checksum_type, "  ") +
        "</CompleteMultipartUploadResult>");
    s3_encryption::add_sse_response_header(r, done.sse);
    return r;
}

// A completion repeated for an upload that already completed: the same answer while the object
// it made is still the one under its key, else NoSuchUpload.
http::Response repeated_completion(S3State& state, const s3::BlobBucket& bucket, const std::string& id) {
    std::optional<s3::CompletedUpload> done;
    {
        std::lock_guard lock(state.uploads_mutex);
        // Copied under the lock, so the lookup of the object below can run without holding it.
        if (auto it = state.completed.find(id); it != state.completed.end()) done = it->second;
    }
    // An id completed in another bucket is treated as unknown, so the answer does not reveal that
    // it exists.
    if (!done || done->bucket != bucket.name()) return no_such_upload(id);
    auto head = bucket.head(done->key);
    if (!head || head->etag != done->etag) return no_such_upload(id);
    return completed_reply(*done);
}

void remember_completed(S3State& state, const std::string& id, s3::CompletedUpload done) {
    std::lock_guard lock(state.uploads_mutex);
    // `second` is true only for a new key, so each id is queued once and the queue matches the
    // map.
    if (state.completed.insert_or_assign(id, std::move(done)).second) state.completed_order.push_back(id);
    // The oldest completions are dropped first. Repeating one that has been dropped gets
    // NoSuchUpload.
    while (state.completed_order.size() > s3::kCompletedUploadsKept) {
        state.completed.erase(state.completed_order.front());
        state.completed_order.pop_front();
    }
}

// The parts joined in memory and sealed with the upload's mode, then stored.
EngineResult<ObjectMeta> store_joined_in_memory(S3State& state, const s3::BlobBucket& bucket, MultipartUpload& up,
                                                const std::vector<uint32_t>& numbers,
                                                const std::string& etag, std::map<std::string, std::string> meta,
                                                WriteCondition* condition) {
    std::string joined;
    uint64_t size = 0;
    // The sizes are added up first so that the buffer is allocated once. Indexing with [] inserts
    // nothing here, as check_completion has already found every number among the held parts.
    for (uint32_t n : numbers) size += up.parts[n].size();
    joined.reserve(size);
    for (uint32_t n : numbers) {
        s3::HeldPart& part = up.parts[n];
        if (part.file) {
            auto bytes = part.file->read(0, part.file->size());
            if (!bytes) return std::unexpected(EngineError::io(bytes.error()));
            joined += *bytes;
        } else {
            joined += part.bytes;
        }
        // Each part is freed as soon as it is copied, so the upload is not held twice in full. The
        // part's MD5 goes with it, which is why the ETag is passed in ready made.
        part = s3::HeldPart();
    }
    // The joined bytes are sealed as one text, not part by part, so this must come after the loop.
    if (up.sse.kind != SseMode::Kind::None) {
        auto sealed = s3_encryption::encrypt_for_mode(joined, up.sse, state.sse_config());
        if (!sealed) return std::unexpected(EngineError::io(base::IoError::other("encryption failed: " + sealed.error())));
        joined = std::move(*sealed);
    }
    server::access::BlobWrite spec{up.content_type, std::move(meta), etag,       std::nullopt,
                                   condition,       up.headers,      up.sse.kind != SseMode::Kind::None};
    return bucket.write(up.key, joined, std::move(spec));
}

// The parts of an upload stored as sent joined in one spool file: the first part's file when it
// has one, the others appended inside the kernel.
EngineResult<ObjectMeta> store_joined_file(S3State& state, const s3::BlobBucket& bucket, MultipartUpload& up,
                                           const std::vector<uint32_t>& numbers, const std::string& etag,
                                           std::map<std::string, std::string> meta, WriteCondition* condition) {
    std::unique_ptr<server::access::BlobUpload> joined;
    // Taking over the first part's file saves copying that part. Without any parts, the branch
    // below opens an empty upload and an empty object is stored.
    if (!numbers.empty() && up.parts[numbers.front()].file) {
        joined = std::move(up.parts[numbers.front()].file);
    } else {
        auto opened = bucket.open_upload();
        if (!opened) return std::unexpected(opened.error());
        // A store that transforms its bytes keeps no spool files: the parts are in memory.
        if (!*opened) return store_joined_in_memory(state, bucket, up, numbers, etag, std::move(meta), condition);
        joined = std::move(*opened);
        if (!numbers.empty())
            if (auto r = joined->append(up.parts[numbers.front()].bytes); !r) return std::unexpected(EngineError::io(r.error()));
    }
    // Starts at the second number because the first part is already in the joined file. The order
    // of `numbers` is the order of the bytes in the object.
    for (size_t i = 1; i < numbers.size(); ++i) {
        s3::HeldPart& part = up.parts[numbers[i]];
        auto r = part.file ? joined->append_from(*part.file, 0, part.file->size()) : joined->append(part.bytes);
        if (!r) return std::unexpected(EngineError::io(r.error()));
        // Releases the part's file or memory before the next one is appended.
        part = s3::HeldPart();
    }
    server::access::BlobWrite spec{up.content_type, std::move(meta), etag, std::nullopt, condition, up.headers};
    return bucket.write_upload(std::move(joined), up.key, std::move(spec));
}

}  // namespace

namespace {

// What a completion says of the object's checksum: its type, and the value the client computed.
struct CompletionChecksum {
    // Empty when the client did not name a type; then none is compared.
    std::optional<s3::ChecksumType> type;
    // Names the algorithm of `value`; empty when no checksum header was sent.
    std::optional<s3::ChecksumAlgorithm> algorithm;
    std::string value;
};

std::expected<CompletionChecksum, http::Response> completion_checksum(const http::Request& request) {
    CompletionChecksum out;
    if (const std::string* t = request.header("x-amz-checksum-type")) {
        out.type = s3::checksum_type(*t);
        if (!out.type) return std::unexpected(invalid_request("Value for x-amz-checksum-type header is invalid.", ""));
    }
    for (auto a : kAlgorithms)
        if (const std::string* v = request.header(s3::checksum_header(a))) {
            // A second checksum header, whatever its algorithm, is refused because only one value
            // can be the object's.
            if (out.algorithm) return std::unexpected(invalid_request("Expecting a single x-amz-checksum- header", ""));
            out.algorithm = a;
            out.value = *v;
        }
    return out;
}

// Checks a completion against the upload: the part list (held, with the ETag and the checksums the
// client was given, in ascending order, every part's checksum listed for a composite upload) and
// the object checksum it names. The object's checksum (nothing when the upload asked for none),
// or the refusal.
std::expected<std::optional<std::string>, http::Response> check_completion(const MultipartUpload& up,
                                                                           const std::vector<ListedPart>& listed,
                                                                           const std::vector<uint32_t>& numbers,
                                                                           const CompletionChecksum& asked) {
    auto invalid_part = [&] {
        return error_response(400, "InvalidPart",
                              "One or more of the specified parts could not be found. The part may not have "
                              "been uploaded, or the specified entity tag may not match the part's entity tag.",
                              up.key);
    };
    // Only parts the client listed are examined, so with an empty list this loop does nothing and
    // all held parts are used.
    for (size_t i = 0; i < listed.size(); ++i) {
        const auto& p = listed[i];
        auto held = p.number ? up.part_etags.find(*p.number) : up.part_etags.end();
        // A missing number, a part never uploaded and an ETag from an upload of the part since
        // replaced all give the same InvalidPart.
        if (held == up.part_etags.end() || held->second != p.etag) return std::unexpected(invalid_part());
        // Equal numbers are refused too, so 1, 2, 2 fails and no part can enter the object twice.
        // The previous number is certain to be set, as the step before would have returned
        // otherwise.
        if (i > 0 && *listed[i - 1].number >= *p.number)
            return std::unexpected(
                error_response(400, "InvalidPartOrder", "The list of parts was not in ascending order.", up.key));
        const s3::HeldPart& part = up.parts.at(*p.number);
        // Each checksum the client lists must be the one held, even when the upload itself asked
        // for none.
        for (const auto& [a, value] : p.checksums)
            if (part.checksum_algorithm != a || part.checksum != value) return std::unexpected(invalid_part());
        if (up.checksum && up.checksum_type == s3::ChecksumType::Composite && !p.checksums.contains(*up.checksum))
            return std::unexpected(invalid_request("The upload was created using a " + s3::checksum_lower_name(*up.checksum) +
                                                       " checksum. The complete request must include the checksum for "
                                                       "each part. It was missing for part " +
                                                       std::to_string(*p.number) + " in the request.",
                                                   up.key));
    }
    // A type is also refused when the upload has no checksum at all, and the message then names
    // "null" as its mode.
    if (asked.type && (!up.checksum || *asked.type != up.checksum_type))
        return std::unexpected(invalid_request(
            "The upload was created using the " +
                std::string(up.checksum ? s3::checksum_type_name(up.checksum_type) : std::string_view("null")) +
                " checksum mode. The complete request must use the same checksum mode.",
            up.key));
    if (asked.algorithm && asked.algorithm != up.checksum)
        return std::unexpected(checksum_kind_mismatch(up.checksum, asked.algorithm, up.key));
    // This is a success without a checksum, not an error.
    if (!up.checksum) return std::nullopt;
    std::vector<s3::PartChecksum> sums;
    // Follows `numbers`, because the combined value depends on the order of the parts; the sizes
    // go along with the values.
    for (uint32_t n : numbers) {
        const s3::HeldPart& part = up.parts.at(n);
        sums.push_back(s3::PartChecksum{part.checksum, part.size()});
    }
    auto whole = s3::multipart_checksum(*up.checksum, up.checksum_type, sums);
    if (!whole)
        return std::unexpected(error_response(500, "InternalError", "A part's checksum could not be combined", up.key));
    // For a composite value "abc-3", both "abc-3" and "abc" are accepted. A full-object value has
    // to match exactly.
    if (asked.algorithm) {
        // A composite value may be given with or without its "-<parts>" suffix.
        const bool same = asked.value == *whole || (up.checksum_type == s3::ChecksumType::Composite &&
                                                    asked.value == whole->substr(0, whole->rfind('-')));
        if (!same)
            return std::unexpected(error_response(400, "BadDigest",
                                                  "The " + std::string(s3::checksum_name(*up.checksum)) +
                                                      " you specified did not match the calculated checksum.",
                                                  up.key));
    }
    return whole;
}

}  // namespace

// Parses the request first, then checks the upload and takes it out of the table under one lock,
// and joins and stores the parts after the lock is released. Each refusal in the locked part
// leaves the upload as it was.
http::Response complete_upload(S3State& state, const s3::BlobBucket& bucket, const http::Request& request,
                               const QueryMap& query) {
    const std::string& id = *param(query, "uploadId");
    auto listed = listed_parts(http::utf8_lossy(request.body));
    auto condition = s3_object::write_condition(request, "");
    if (!condition) return std::move(condition.error());
    auto asked_sum = completion_checksum(request);
    if (!asked_sum) return std::move(asked_sum.error());
    MultipartUpload up;
    std::vector<uint32_t> numbers;
    std::optional<std::string> checksum;
    {
        std::unique_lock lock(state.uploads_mutex);
        auto it = state.uploads.find(id);
        if (it == state.uploads.end()) {
            // repeated_completion locks the same mutex, so it must be free before the call.
            lock.unlock();
            return repeated_completion(state, bucket, id);
        }
        // The upload is completed only in the bucket its completion was decided for.
        if (it->second.bucket != bucket.name())
            return error_response(403, "AccessDenied", "Access Denied", it->second.bucket);
        // A condition that fails already leaves the upload in place for another try; the store
        // checks it again, atomically, when the object is written.
        if (*condition) {
            // A copy, so that the outcome set on this early test does not mark the condition the
            // store will evaluate.
            WriteCondition probe = **condition;
            auto head = bucket.head(it->second.key);
            // With an object present, the condition fails if the key must be absent or a named
            // ETag other than "*" differs. With no object, it fails if any ETag was asked for, "*"
            // included, and is reported as missing.
            if (head ? probe.must_be_absent || (probe.etag && *probe.etag != "*" && *probe.etag != head->etag)
                     : probe.etag.has_value()) {
                probe.outcome = head ? WriteCondition::Outcome::Failed : WriteCondition::Outcome::Missing;
                return s3_object::unmet_condition(probe, it->second.key);
            }
        }
        // The client's part list decides what the object is made of; without one (the body
        // names no Part) every held part is used, in number order. A refusal leaves the upload in
        // place for a corrected request.
        for (const auto& p : listed)
            if (p.number) numbers.push_back(*p.number);
        // Tested on the client's list and not on `numbers`: a list whose numbers are all
        // unreadable leaves `numbers` empty too, but has to be refused rather than taken as a
        // request for all parts.
        if (listed.empty())
            for (const auto& [n, _] : it->second.parts) numbers.push_back(n);
        auto checked = check_completion(it->second, listed, numbers, *asked_sum);
        if (!checked) return std::move(checked.error());
        checksum = std::move(*checked);
        // Done under the same lock as the check, so no part can be replaced between being checked
        // and being used, and a second completion of this id cannot take the same parts.
        state.uploads_bytes -= it->second.total;
        up = std::move(it->second);
        state.uploads.erase(it);
    }
    std::string digests;
    // Must run before the parts are joined, since joining clears them. For three parts, 3 * 16 =
    // 48 raw bytes are hashed and the ETag ends in "-3"; it is therefore not the MD5 of the
    // object.
    for (uint32_t n : numbers) digests += up.parts[n].md5;
    const std::string etag = s3_helpers::md5_hex(digests) + "-" + std::to_string(numbers.size());
    if (checksum) {
        // Stored among the object's headers, so the checksum is kept with the object.
        up.headers[s3::checksum_header(*up.checksum)] = *checksum;
        up.headers["x-amz-checksum-type"] = std::string(s3::checksum_type_name(up.checksum_type));
    }
    auto meta = up.metadata;
    auto marker = s3_encryption::sse_marker(up.sse);
    if (marker) meta["_sse"] = *marker;
    // Points into `condition`, which lives to the end of the function. The store records the
    // outcome there, and the test after the write reads it.
    WriteCondition* cond = *condition ? &**condition : nullptr;
    // A marker means the object is to be encrypted, which needs the joined bytes in memory.
    // Without one, the parts can be joined as files.
    auto rec = marker ? store_joined_in_memory(state, bucket, up, numbers, etag, std::move(meta), cond)
                      : store_joined_file(state, bucket, up, numbers, etag, std::move(meta), cond);
    // Tested before the general failure, so an unmet condition gets its own reply and is not
    // logged as a store error.
    if (!rec && cond && !cond->met()) return s3_object::unmet_condition(*cond, up.key);
    if (!rec) {
        std::string line = "[s3] complete_multipart put_object error: " + rec.error().message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return s3_object::store_failed(rec.error(), "Failed to store multipart object", up.bucket, up.key);
    }
    // Takes the ETag from the stored record, because repeated_completion compares it with what the
    // bucket reports for the key.
    s3::CompletedUpload done{up.bucket, up.key, rec->etag, up.sse.kind, up.checksum, up.checksum_type,
                             checksum.value_or("")};
    // Recorded before the reply is built, so a client that loses the answer can repeat the
    // completion. `done` is passed as a copy because the reply still uses it.
    remember_completed(state, id, done);
    return completed_reply(done);
}

}  // namespace tavri::s3_multipart
