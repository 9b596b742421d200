/*
 * Reads a snapshot's meta from the first line of its file, and sends the file's bytes to a peer as
 * a chain of install_snapshot calls. Both functions read by position from a descriptor the caller
 * has opened. The send offset moves only after an accepted answer, so a failed call leads to the
 * same bytes being sent again.
 */
#include "server/src/raft/snapshot_transfer.h"

#include <algorithm>

#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/file.h"
#include "base/json.h"
#include "server/src/raft/network.h"
#include "server/src/raft/wire.h"

namespace raft {

std::optional<RaftSnapshotMeta> snapshot_file_meta(int fd, const std::string& path) {
    // The header line must end within the first 64 KiB; a longer one is cut, does not parse and
    // gives nothing. A shorter file is read whole.
    auto head = base::pread_exact(fd, 0, std::min<uint64_t>(64 * 1024, base::file_size(path).value_or(0)));
    if (!head) return std::nullopt;
    auto v = base::parse_json(std::string_view(*head).substr(0, head->find('\n')));
    const base::Document* mv = v && v->is_object() ? v->get("meta") : nullptr;
    if (!mv) return std::nullopt;
    auto meta = snapshot_meta_from_value(*mv);
    if (!meta || !meta->last_log_id) return std::nullopt;
    return std::move(*meta);
}

asio::awaitable<std::optional<RaftVote>> send_snapshot(int fd, std::string addr, RaftVote vote, RaftSnapshotMeta meta,
                                                      std::shared_ptr<std::atomic<bool>> cancel) {
    auto ex = co_await asio::this_coro::executor;
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) co_return std::nullopt;
    uint64_t offset = 0;
    asio::steady_timer pause(ex);
    for (;;) {
        // Checked once per round, so a call already under way first runs to its answer or its
        // deadline.
        if (cancel->load()) co_return std::nullopt;
        pause.expires_after(kSnapshotPause);
        std::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // A file of 7 MiB goes out as 3, 3 and 1 MiB at offsets 0, 3 and 6 MiB, the last marked
        // done. An empty file still sends one empty chunk, marked done.
        size_t len = static_cast<size_t>(std::min<uint64_t>(kSnapshotChunk, static_cast<uint64_t>(end) - offset));
        SnapshotRequest req;
        if (len > 0) {
            auto chunk = base::pread_exact(fd, offset, len);
            if (!chunk) co_return std::nullopt;
            req.data = std::move(*chunk);
        }
        req.form = SnapshotRequest::DataForm::Base64;
        req.vote = vote;
        req.meta = meta;
        req.offset = offset;
        req.done = offset + len == static_cast<uint64_t>(end);
        auto answer = co_await raft_network::call(addr, RpcEnvelope{"install_snapshot", to_value(req)},
                                                  snapshot_attempt_deadline(len));
        if (!answer || answer->kind == "error") continue;
        auto resp = snapshot_response_from_value(answer->payload);
        if (!resp) continue;
        if (vote_greater(resp->vote, vote) || req.done) co_return resp->vote;
        offset += len;
    }
}

}  // namespace raft
