// The shared secret of a cluster's nodes, read from the file TAVRI_RAFT_KEY_FILE names.
//
// Every frame on the Raft port is signed with it (network.h), so it is what makes a peer a member:
// anyone who can read it can speak for any node. The file must therefore be the owner's alone
// (no group or other permission bits) and hold at least kMinClusterKeyBytes; one trailing line
// end is not part of the key.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace raft {

inline constexpr size_t kMinClusterKeyBytes = 16;

// The key, or the reason the file cannot serve as one.
std::expected<std::string, std::string> read_cluster_key(const std::string& path);

}  // namespace raft
