// A cluster node's Raft settings, read from the environment once at start-up.
//
// TAVRI_NODE_ID gives the node's id (unsigned decimal, optional "+", leading zeros allowed, no
// blanks); TAVRI_RAFT_ADDR the "host:port" of its Raft RPC listener (default "127.0.0.1:4445").
// The start-up calls from_env when TAVRI_NODE_ID is set and stops when it gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace raft {

struct RaftNodeConfig {
    uint64_t node_id = 0;
    std::string raft_addr;

    // Nothing when TAVRI_NODE_ID is unset or does not read as a node id.
    static std::optional<RaftNodeConfig> from_env();
};

// The node-id rule: optional single "+", then ASCII digits only, at most 2^64-1.
std::optional<uint64_t> parse_node_id(std::string_view text);

// The consensus library reserves id 0 for "no node", so node ids are shifted by one inside it;
// the largest id has no shifted form and is refused at start-up.
inline constexpr uint64_t kMaxNodeId = UINT64_MAX - 1;
inline uint64_t library_id(uint64_t node_id) { return node_id + 1; }
inline uint64_t node_id_of(uint64_t library_id) { return library_id - 1; }

}  // namespace raft
