// BodyDigest: the MD5 (for the ETag and Content-MD5) and, when asked, the SHA-256 (a signature's
// payload digest) of an upload's body, hashed through a BodyPipe on the body threads while the
// request's worker goes on receiving the body. Per byte, MD5 costs about as much as the receive
// and the write together, so hashing beside them rather than between them lets a large upload go
// at the pace of the slower side instead of the sum of both.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/src/s3/body_pipe.h"

namespace tavri::s3 {

struct DigestContexts;

class BodyDigest {
public:
    // MD5 always, SHA-256 too when `sha256`.
    explicit BodyDigest(bool sha256);
    // A digest dropped unfinished (an aborted upload) stops hashing its queued chunks.
    ~BodyDigest();
    BodyDigest(const BodyDigest&) = delete;
    BodyDigest& operator=(const BodyDigest&) = delete;

    // False when a hash context could not be made (out of memory): the digests are then empty.
    bool ok() const { return ok_; }
    // Takes the next bytes of the body. Not after md5_raw or sha256_hex.
    void update(std::string_view bytes);
    // The digests of every byte given (raw MD5 bytes; SHA-256 as lower-case hex, empty unless
    // asked for). The first of them waits for the queued chunks; each may be called once.
    std::string md5_raw();
    std::string sha256_hex();

    // Bytes gathered before a chunk is handed to a body thread.
    static constexpr size_t kChunk = BodyPipe::kChunk;

private:
    std::shared_ptr<DigestContexts> ctx_;
    bool ok_ = true;
    BodyPipe pipe_;  // last: it goes first, before the contexts it hashes into
};

}  // namespace tavri::s3
