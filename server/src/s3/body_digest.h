// BodyDigest: the MD5 (for the ETag and Content-MD5) and, when asked, the SHA-256 (a signature's
// payload digest) of an upload's body, hashed on a small shared set of digest threads while the
// request's worker goes on receiving the body and writing it to its file. Per byte, MD5 costs
// about as much as the receive and the write together, so hashing beside them rather than between
// them lets a large upload go at the pace of the slower side instead of the sum of both.
//
// Bytes are copied into chunks in the order given; the chunks of one digest are hashed in that
// order, by one thread at a time. A body shorter than one chunk never leaves the caller's thread:
// it is hashed when the digest is finished. At most a few chunks wait per digest; update() waits
// for the digest threads (never for a client) when that many are queued.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tavri::s3 {

struct DigestStream;

class BodyDigest {
public:
    // MD5 always, SHA-256 too when `sha256`.
    explicit BodyDigest(bool sha256);
    // A digest dropped unfinished (an aborted upload) stops hashing its queued chunks.
    ~BodyDigest();
    BodyDigest(const BodyDigest&) = delete;
    BodyDigest& operator=(const BodyDigest&) = delete;

    // False when a hash context could not be made (out of memory): the digests are then empty.
    bool ok() const;
    // Takes the next bytes of the body. Not after md5_raw or sha256_hex.
    void update(std::string_view bytes);
    // The digests of every byte given (raw MD5 bytes; SHA-256 as lower-case hex, empty unless
    // asked for). The first of them waits for the queued chunks; each may be called once.
    std::string md5_raw();
    std::string sha256_hex();

    // Bytes gathered before a chunk is handed to a digest thread.
    static constexpr size_t kChunk = 64 * 1024;

private:
    void hand_off();
    void finish();

    std::shared_ptr<DigestStream> stream_;
    std::string current_;  // the chunk being filled; owned by the caller's thread
    bool ok_ = true;
    bool finished_ = false;
};

}  // namespace tavri::s3
