// RequestIntake: one HTTP connection's next request, taken from whatever the socket holds without
// ever waiting for it, for the listeners whose workers must not wait on a client's bytes (REST, S3).
// It keeps the request's deadlines: the head must be whole within the head time-out of its first
// byte, and a body may go at most the body time-out without a byte.
#pragma once

#include <chrono>
#include <optional>

#include "http/src/request.h"
#include "server/src/common/peer_limit.h"

namespace tavri::server {

class RequestIntake {
public:
    enum class Step {
        Request,   // a whole request is ready: take() it
        Wait,      // part of a request or nothing has come: park the connection
        Close,     // end of input, or a request that cannot be read: close without an answer
        TooLarge,  // the body passed its cap: answer 413, then close
        Malformed, // the bytes are no well-formed request: answer 400, then close
    };

    // `reader` and `reply_fd` belong to the connection and outlive the intake; `check` decides
    // each request's body from its head.
    RequestIntake(http::ConnectionReader& reader, int reply_fd, RequestTimeouts timeouts, http::HeadCheck check);

    // Parses what is buffered and receives what the socket holds now; never blocks beyond a 2 ms
    // look for bytes that follow at once, taken only while no other connection waits for a worker.
    Step next();
    http::Request take();

    // A request is under way (some byte of it has come): its deadline applies.
    bool in_progress() const { return assembler_->started(); }
    bool expired() const { return std::chrono::steady_clock::now() >= deadline_; }
    // What had not arrived when the deadline passed: "headers" or "body".
    const char* missing() const { return assembler_->head_done() ? "body" : "headers"; }

private:
    void reset();
    void note_progress(bool got_bytes);
    bool bytes_follow() const;

    http::ConnectionReader& reader_;
    int reply_fd_;
    RequestTimeouts timeouts_;
    http::HeadCheck check_;
    std::optional<http::RequestAssembler> assembler_;
    bool timing_ = false;
    bool body_timing_ = false;
    std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace tavri::server
