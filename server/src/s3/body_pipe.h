// BodyPipe: the bytes of an upload's body handed, in order, to one consumer that runs on a small
// shared set of body threads ("s3-body-") while the request's worker goes on receiving. An upload
// runs two: its digests (BodyDigest) and its file writes (ObjectSpool), so hashing, writing to the
// page cache and receiving each take a thread and a body goes at the pace of the slowest of them
// instead of the sum.
//
// Bytes are copied into chunks in the order given; the chunks of one pipe are consumed in that
// order, by one thread at a time. A body shorter than one chunk never leaves the caller's thread:
// it is consumed when the pipe is finished. At most a few chunks wait per pipe; push() waits for
// the body threads (never for a client) when that many are queued.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavri::s3 {

struct PipeStream;

class BodyPipe {
public:
    using Consumer = std::function<void(std::string_view)>;

    // `consume` takes every chunk, in order, on a body thread or (the last one) the caller's.
    explicit BodyPipe(Consumer consume);
    // Drops the chunks still queued and waits for the one being consumed, so `consume` is never
    // called once this returns.
    ~BodyPipe();
    BodyPipe(const BodyPipe&) = delete;
    BodyPipe& operator=(const BodyPipe&) = delete;

    // Takes the next bytes. Ignored after finish().
    void push(std::string_view bytes);
    // Returns once every byte given has been consumed. Once called, later calls return at once.
    void finish();

    // Bytes gathered before a chunk is handed to a body thread: small, so the consumers start
    // with the first bytes and finish soon after the last.
    static constexpr size_t kChunk = 64 * 1024;

private:
    void hand_off();

    std::shared_ptr<PipeStream> stream_;
    std::string current_;  // the chunk being filled; owned by the caller's thread
    bool finished_ = false;
};

}  // namespace tavri::s3
