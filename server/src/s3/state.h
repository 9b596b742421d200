// S3State, the one shared state of the S3 service (engine, credentials, server key, the table of
// multipart uploads in progress), and the upload record. Built by s3::start_server; read by every
// worker, the upload janitor and the operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/src/browser_guard.h"
#include "server/src/s3/auth.h"
#include "server/src/s3/checksum.h"
#include "server/src/s3/encryption.h"
#include "server/src/access/blob_bucket.h"

namespace tavri {
class Engine;
}

namespace tavri::s3 {

// One part of an upload in progress: its spool file (an upload without server-side encryption:
// its bytes reached the disk as they came), or its bytes in memory; its MD5 (raw), and the
// checksum it was sent or given (algorithm and base64 value), when it has one.
struct HeldPart {
    std::string bytes;
    std::unique_ptr<server::access::BlobUpload> file;
    std::string md5;
    std::optional<ChecksumAlgorithm> checksum_algorithm;
    std::string checksum;
    uint64_t size() const { return file ? file->size() : bytes.size(); }
};

struct MultipartUpload {
    std::string bucket, key, content_type;
    // The mode chosen at initiate; an SSE-C key is held as raw bytes and wiped when the record goes.
    SseMode sse;
    std::chrono::steady_clock::time_point created;
    std::map<std::string, std::string> metadata;
    std::map<std::string, std::string> headers;  // stored with the object (Cache-Control, ...)
    // The object checksum asked for at initiate (x-amz-checksum-algorithm and -type): every part
    // then has one of that algorithm, and the completed object gets one of that type.
    std::optional<ChecksumAlgorithm> checksum;
    ChecksumType checksum_type = ChecksumType::Composite;
    std::map<uint32_t, HeldPart> parts;
    std::map<uint32_t, std::string> part_etags;
    uint64_t total = 0;
};

// What a completed upload made, kept a while so that a client repeating its completion (a retry
// after a lost reply) is answered with the same success while that object stands.
struct CompletedUpload {
    std::string bucket, key, etag;
    SseMode::Kind sse = SseMode::Kind::None;
    std::optional<ChecksumAlgorithm> checksum;
    ChecksumType checksum_type = ChecksumType::Composite;
    std::string checksum_value;
};
// How many completed uploads are remembered.
inline constexpr size_t kCompletedUploadsKept = 1024;

// Largest sum of the parts one upload may hold (5 GiB).
inline constexpr uint64_t kMaxUploadTotal = 5368709120ull;
// Largest sum of the parts all uploads in progress may hold together (in memory or in spool files
// until completion), so the sum is bounded rather than left to the number of clients.
inline constexpr uint64_t kMaxUploadsInMemory = 8ull << 30;
// An upload this old (monotonic seconds) is dropped by the janitor.
inline constexpr int64_t kUploadMaxAgeSecs = 86400;

struct S3State {
    std::shared_ptr<Engine> engine;
    std::shared_ptr<const S3Credentials> credentials;  // absent: requests are not authenticated
    std::shared_ptr<const SseConfig> sse;              // absent: no server key
    // Without credentials: the browser rules of an unchecked listener (loopback Host names only,
    // a foreign Origin refused, CORS for the configured origins only). Absent with credentials.
    std::shared_ptr<const http::BrowserGuard> browser_guard;
    // The other doors require logins or tokens, so an unsigned request is nobody's (anonymous).
    bool server_authenticates = false;

    std::mutex uploads_mutex;
    std::unordered_map<std::string, MultipartUpload> uploads;
    uint64_t uploads_bytes = 0;  // sum of `total` over `uploads`, under uploads_mutex
    // Recently completed uploads by id, oldest first in `completed_order`; under uploads_mutex.
    std::unordered_map<std::string, CompletedUpload> completed;
    std::deque<std::string> completed_order;

    const SseConfig* sse_config() const { return sse.get(); }
};

// Removes uploads created `max_age` or longer before `now`; returns how many went.
size_t sweep_uploads(S3State& state, std::chrono::steady_clock::time_point now,
                     std::chrono::seconds max_age = std::chrono::seconds(kUploadMaxAgeSecs));

}  // namespace tavri::s3
