// ObjectSpool: the body of an object upload (PutObject, UploadPart) written to its bucket's upload
// file (opened through the access layer) as it arrives, hashed on the way (MD5 for the ETag and
// Content-MD5, SHA-256 when the signature declares the payload's digest; see BodyDigest), so no
// upload is held whole in memory. The request reader feeds it (it is the request's
// http::BodySink); the operation then stores the file as the object or keeps it as a part. The
// writes to the file run on a body thread (a BodyPipe beside the digest's), so the worker only
// receives; every accessor of the file's state waits for them first. A failed write (a full disk)
// is kept and the rest of the body hashed but not written, so the operation answers with the
// cause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/src/body_sink.h"
#include "server/src/s3/body_digest.h"
#include "server/src/s3/checksum.h"
#include "server/src/access/blob_bucket.h"
#include "doc/common/engine_error.h"

namespace tavri::s3 {

class ObjectSpool final : public http::BodySink {
public:
    // Wraps `file`; `sha256` also hashes the body with SHA-256.
    ObjectSpool(std::unique_ptr<server::access::BlobUpload> file, bool sha256);
    ~ObjectSpool() override = default;
    ObjectSpool(const ObjectSpool&) = delete;
    ObjectSpool& operator=(const ObjectSpool&) = delete;

    void write(std::string_view bytes) override;

    // The first write failure, or nothing.
    const std::optional<EngineError>& failure();
    uint64_t size();
    // The body is whole and becomes an object: a synced store starts flushing the file now, while
    // the digests finish.
    void body_complete();
    // The body's digests (raw bytes; SHA-256 as lower-case hex), once the body is whole. Each
    // finishes its hash: call once.
    std::string md5_raw() { return digest_.md5_raw(); }
    std::string sha256_hex() { return digest_.sha256_hex(); }
    // Also computes the object checksum `a` of every byte from now on.
    void add_checksum(ChecksumAlgorithm a) { checksum_ = std::make_unique<Checksum>(a); }
    // That checksum (base64), once the body is whole; nothing when none was asked for. Once.
    std::optional<std::string> checksum() { return checksum_ ? std::optional(checksum_->finish()) : std::nullopt; }
    // The file, for the store to install or the upload to keep.
    std::unique_ptr<server::access::BlobUpload> take_file();

private:
    // On a body thread (or, for the tail, the caller's): appends to the file unless a write failed.
    void append(std::string_view bytes);

    std::unique_ptr<server::access::BlobUpload> file_;
    BodyDigest digest_;
    std::unique_ptr<Checksum> checksum_;
    std::optional<EngineError> failure_;  // the writer's until writes_ is finished
    BodyPipe writes_;  // last: it goes first, before the file it writes to
};

}  // namespace tavri::s3
