/*
 * Feeds one request at a time from the connection's reader to an assembler and keeps a single
 * deadline, first for the head, then for the body. After Wait the partly read request stays in the
 * assembler, so a later next() carries on from there. After Request, take() must come before the
 * following next(), as it also starts a new assembler.
 */
#include "server/src/common/request_intake.h"

#include <poll.h>

#include "server/src/common/worker_pool.h"

namespace tavri::server {

RequestIntake::RequestIntake(http::ConnectionReader& reader, int reply_fd, RequestTimeouts timeouts, http::HeadCheck check)
    : reader_(reader), reply_fd_(reply_fd), timeouts_(timeouts), check_(std::move(check)) {
    reset();
}

// deadline_ keeps its old value, so expired() has a meaning only while in_progress() is true.
void RequestIntake::reset() {
    assembler_.emplace(check_);
    timing_ = false;
    body_timing_ = false;
}

RequestIntake::Step RequestIntake::next() {
    for (;;) {
        // Noted before advance() can use up the buffer; it tells note_progress whether bytes had
        // come.
        bool had_bytes = !reader_.pending().empty();
        auto step = assembler_->advance(reader_, reply_fd_);
        if (step == http::RequestAssembler::Step::Failed)
            return assembler_->over_cap() ? Step::TooLarge : assembler_->malformed() ? Step::Malformed : Step::Close;
        if (step == http::RequestAssembler::Step::Done) return Step::Request;
        if (assembler_->started()) note_progress(had_bytes);
        switch (reader_.fill_now()) {
            case http::ConnectionReader::Fill::Data: continue;
            case http::ConnectionReader::Fill::End: return Step::Close;
            // Leaves only the switch; the short poll below then decides between another round and
            // Wait.
            case http::ConnectionReader::Fill::Again: break;
        }
        if (bytes_follow()) continue;
        return Step::Wait;
    }
}

http::Request RequestIntake::take() {
    http::Request req = assembler_->take();
    reset();
    return req;
}

// The head deadline is set once, so with 60 s a byte sent at 50 s still leaves it at 60 s. The
// body deadline moves: a body byte at 50 s puts it at 110 s.
void RequestIntake::note_progress(bool got_bytes) {
    auto now = std::chrono::steady_clock::now();
    if (!assembler_->head_done()) {
        if (!timing_) {
            timing_ = true;
            deadline_ = now + std::chrono::seconds(timeouts_.header_secs);
        }
        return;
    }
    if (!body_timing_ || got_bytes) deadline_ = now + std::chrono::seconds(timeouts_.body_secs);
    body_timing_ = true;
}

// A client that sends its next request (or the rest of this one) at once is served without the
// round trip through the parking set, when nobody else waits for a worker.
bool RequestIntake::bytes_follow() const {
    if (WorkerPool::others_waiting()) return false;
    pollfd p{reader_.fd(), POLLIN, 0};
    return ::poll(&p, 1, 2) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace tavri::server
