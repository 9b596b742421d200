// The cluster's Raft port: who may speak on it, and on which evidence.
//
// What a peer sends there is written as the leader writes (documents, SQL rows, accounts), so a
// peer is trusted only as a member of the cluster, and a member is known by the cluster key:
//  - a node with a key takes a frame only when it carries the key's signature for its connection;
//  - a node without one takes every process on its own host for a member (as its client port then
//    takes it for an administrator) and nothing from another host; with accounts on it takes
//    nothing at all, as such a node does not start;
//  - a member sends the Raft protocol's three messages, and nothing else is served.
// What a member's message may then change (its term, who leads, its entries) the Raft node checks.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "server/src/access/decide.h"

namespace tavri::server::access {

inline constexpr std::array<std::string_view, 3> kRaftMessages = {"vote", "append_entries",
                                                                  "install_snapshot"};

struct PeerEvidence {
    bool keyed = false;         // this node has a cluster key
    bool accounts = false;      // this node has authentication on
    bool loopback = false;      // the connection comes from this host
    bool signed_frame = false;  // the frame carries the key's signature for its connection
};

// The decision on one frame of `kind`; an empty kind decides the connection before any frame,
// on the evidence it has then (no signature yet: a keyed node waits for the first frame).
Decision decide_peer(const PeerEvidence& e, std::string_view kind);

}  // namespace tavri::server::access
