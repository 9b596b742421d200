// Sending a snapshot file to a peer over the Raft port, chunk by chunk.
//
// The leader's snapshot is the file the node wrote (snapshot_file); a transfer reads it by
// position and sends it in chunks of 3 MiB, strictly one after another, each as one
// "install_snapshot" call carrying the snapshot's meta and the chunk's bytes in base64. A chunk
// the peer does not take (no answer in time, an error answer) is sent again after a short pause,
// with no limit, until the transfer is cancelled. The Raft node starts a transfer when its library
// asks to install a snapshot on a follower and reports the outcome back to the library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "server/src/raft/raft_types.h"

namespace raft {

inline constexpr size_t kSnapshotChunk = 3u * 1024 * 1024;
inline constexpr auto kSnapshotPause = std::chrono::milliseconds(1);

// One attempt may take 200 ms plus 1 ms per 256 bytes of chunk: a loaded machine does not encode,
// carry and decode a full chunk in a fixed 200 ms, and a fixed deadline would then send the same
// chunk again for ever.
inline std::chrono::milliseconds snapshot_attempt_deadline(size_t chunk) {
    return std::chrono::milliseconds(200 + chunk / 256);
}

// The meta in the header line of the snapshot file open on `fd` (`path` for its size); nothing
// when the header cannot be read or names no log entry.
std::optional<RaftSnapshotMeta> snapshot_file_meta(int fd, const std::string& path);

// Sends the whole file open on `fd` to `addr` as the snapshot `meta` of the leader `vote`. Ends
// with the peer's vote (after the last chunk, or at once when it is higher than `vote`), or with
// nothing when `cancel` is set or the file cannot be read. The caller keeps `fd` open until then.
asio::awaitable<std::optional<RaftVote>> send_snapshot(int fd, std::string addr, RaftVote vote, RaftSnapshotMeta meta,
                                                      std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace raft
