/*
 * Judges the peer's evidence first and the message kind last, so an unknown kind gets 400 only
 * from a peer that passed.
 */
#include "server/src/access/raft_peers.h"

#include <algorithm>

namespace tavri::server::access {

Decision decide_peer(const PeerEvidence& e, std::string_view kind) {
    if (e.keyed) {
        if (!kind.empty() && !e.signed_frame)
            return refused(401, "the frame is not signed with the cluster key");
    } else {
        // Asked before loopback, so with accounts on even a peer on this host gets 401.
        if (e.accounts) return refused(401, "a node with accounts serves peers only with a cluster key");
        if (!e.loopback) return refused(403, "without a cluster key only peers on this host are served");
    }
    if (!kind.empty() && std::find(kRaftMessages.begin(), kRaftMessages.end(), kind) == kRaftMessages.end())
        return refused(400, "unknown rpc kind");
    return Decision{};
}

}  // namespace tavri::server::access
