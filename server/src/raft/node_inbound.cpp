// Checks of an inbound message against this node's state, before the library sees it.
//
// The library trusts what it is handed: an append or a snapshot in the term this node leads, as
// only a forged or replayed frame can bring, makes it treat its leader state as a follower's and
// crash on its next tick. Every field that the library would take on trust is checked here: who
// sends it (a member), who claims to lead, the terms of the request, its log ids and entries, and
// the node ids it names.
#include <cstdio>

#include "server/src/raft/config.h"
#include "server/src/raft/node_impl.h"

namespace raft {

namespace {

// Terms and indexes stay far from the top of the range: the library's indexes are ours plus one,
// and a sum of index and count must not wrap.
constexpr uint64_t kLimit = uint64_t(1) << 62;

using Refusal = std::optional<std::string>;

Refusal check_log_id(const std::optional<RaftLogId>& id, uint64_t term, std::string_view what) {
    if (!id) return std::nullopt;
    if (id->index >= kLimit || id->leader_id.term >= kLimit || id->leader_id.node_id == kNoVote)
        return std::string(what) + " is out of range";
    if (id->leader_id.term > term) return std::string(what) + " names a term after the request's";
    return std::nullopt;
}

Refusal check_membership(const RaftMembership& m) {
    for (const auto& [id, node] : m.nodes)
        if (id == kNoVote) return std::string("a membership names the reserved node id");
    for (const auto& set : m.configs)
        if (set.contains(kNoVote)) return std::string("a membership names the reserved node id");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ClusterNode::Impl::check_sender(uint64_t node, raft_term t) const {
    if (t == 0 || t >= kLimit) return std::string("the term is out of range");
    if (node == kNoVote) return std::string("the sender is the reserved node id");
    if (node == own_id()) return std::string("the sender claims this node's own id");
    // Only members are heard: a frame from any other node id would raise this node's term and
    // depose its leader. A node learns of new members from the entries of a leader it knows;
    // one that knows no membership yet (it is joining) hears the leader that adds it.
    if (r.configuration.n > 0) {
        bool member = false;
        for (unsigned i = 0; i < r.configuration.n; ++i) member |= r.configuration.servers[i].id == library_id(node);
        if (!member) return "node " + std::to_string(node) + " is not a member";
    }
    return std::nullopt;
}

std::optional<std::string> ClusterNode::Impl::check_leader_claim(uint64_t node, raft_term t) const {
    if (auto why = check_sender(node, t)) return why;
    if (t != r.current_term) return std::nullopt;  // an older term is refused by the library, a newer one ends ours
    // One leader per term: while this node leads the term, or follows another leader in it, a
    // second claim to it is not a leader's.
    if (r.state == RAFT_LEADER) return std::string("this node leads the term");
    if (r.state == RAFT_FOLLOWER && r.follower_state.current_leader.id != 0 &&
        r.follower_state.current_leader.id != library_id(node))
        return "node " + std::to_string(node_id_of(r.follower_state.current_leader.id)) + " leads the term";
    // The leader watch forgets a silent leader (leader_watch.cpp), but not who led the term: a
    // second node claiming it is still not its leader.
    if (uint64_t heard = leader_of(t); heard != 0 && heard != node)
        return "node " + std::to_string(heard) + " leads the term";
    return std::nullopt;
}

std::optional<std::string> ClusterNode::Impl::check_committed(const AppendRequest& w) const {
    // An entry this node holds as committed is never replaced, nor named with another term as the
    // one before the request's: the library would stop for good rather than truncate it, and no
    // leader of any later term can hold a different one there.
    if (w.prev_log_id && w.prev_log_id->index + 1 <= r.commit_index) {
        raft_term held_term = stored_term_of(w.prev_log_id->index + 1);
        if (held_term != 0 && held_term != w.prev_log_id->leader_id.term)
            return "prev_log_id differs from committed entry " + std::to_string(w.prev_log_id->index);
    }
    for (const auto& e : w.entries) {
        raft_index at = e.log_id.index + 1;
        if (at > r.commit_index) break;
        raft_term held_term = stored_term_of(at);
        if (held_term != 0 && held_term != e.log_id.leader_id.term)
            return "entry " + std::to_string(e.log_id.index) + " differs from the committed one";
    }
    return std::nullopt;
}

std::optional<std::string> ClusterNode::Impl::check_append(const AppendRequest& w) const {
    uint64_t t = w.vote.leader_id.term, from = w.vote.leader_id.node_id;
    if (auto why = check_leader_claim(from, t)) return why;
    if (auto why = check_log_id(w.prev_log_id, t, "prev_log_id")) return why;
    if (auto why = check_log_id(w.leader_commit, t, "leader_commit")) return why;
    if (w.entries.size() >= kLimit) return std::string("too many entries");
    uint64_t next = w.prev_log_id ? w.prev_log_id->index + 1 : 0;
    uint64_t last_term = w.prev_log_id ? w.prev_log_id->leader_id.term : 0;
    for (const auto& e : w.entries) {
        if (auto why = check_log_id(e.log_id, t, "an entry's log id")) return why;
        if (e.log_id.index != next) return std::string("the entries do not follow prev_log_id one by one");
        if (e.log_id.leader_id.term < last_term) return std::string("an entry's term is before the one preceding it");
        if (e.log_id.leader_id.term == t && e.log_id.leader_id.node_id != from)
            return std::string("an entry of the request's term names another leader");
        if (e.payload.kind == RaftEntryPayload::Kind::Membership)
            if (auto why = check_membership(e.payload.membership)) return why;
        last_term = e.log_id.leader_id.term;
        ++next;
    }
    if (w.prev_log_id && w.prev_log_id->leader_id.term == t && w.prev_log_id->leader_id.node_id != from)
        return std::string("prev_log_id of the request's term names another leader");
    return check_committed(w);
}

std::optional<std::string> ClusterNode::Impl::check_vote(const VoteRequest& w) const {
    uint64_t t = w.vote.leader_id.term;
    uint64_t from = w.vote.leader_id.node_id;
    if (auto why = check_sender(from, t)) return why;
    return check_log_id(w.last_log_id, t, "last_log_id");
}

std::optional<std::string> ClusterNode::Impl::check_snapshot(const SnapshotRequest& w) const {
    uint64_t t = w.vote.leader_id.term;
    if (auto why = check_leader_claim(w.vote.leader_id.node_id, t)) return why;
    if (auto why = check_log_id(w.meta.last_log_id, t, "the snapshot's last log id")) return why;
    if (auto why = check_log_id(w.meta.last_membership.log_id, t, "the snapshot's membership log id")) return why;
    if (w.meta.last_log_id && w.meta.last_membership.log_id &&
        w.meta.last_membership.log_id->index > w.meta.last_log_id->index)
        return std::string("the snapshot's membership comes after its last entry");
    if (w.offset >= kLimit) return std::string("the offset is out of range");
    // A snapshot ending at an entry this node holds as committed must end at that same entry.
    if (w.meta.last_log_id && w.meta.last_log_id->index + 1 <= r.commit_index) {
        raft_term held_term = stored_term_of(w.meta.last_log_id->index + 1);
        if (held_term != 0 && held_term != w.meta.last_log_id->leader_id.term)
            return "the snapshot's last entry differs from committed entry " +
                   std::to_string(w.meta.last_log_id->index);
    }
    return check_membership(w.meta.last_membership.membership);
}

void ClusterNode::Impl::note_refused(std::string_view kind, uint64_t node, const std::string& why) {
    std::fprintf(stderr, "raft: refused %.*s claiming node %llu: %s\n", static_cast<int>(kind.size()), kind.data(),
                 static_cast<unsigned long long>(node), why.c_str());
}

}  // namespace raft
