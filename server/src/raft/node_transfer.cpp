// Snapshot transfers of the node: the leader streams its snapshot file to a follower the library
// names; the follower collects the chunks and hands the complete snapshot to its library.
#include "server/src/raft/node_impl.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>


#include "base/document.h"
#include "base/json.h"
#include "server/src/raft/config.h"
#include "server/src/raft/lib_config.h"
#include "server/src/raft/snapshot_transfer.h"

namespace raft {

void ClusterNode::Impl::start_transfer(const raft_message& m) {
    raft_id peer = m.server_id;
    std::string addr = m.server_address ? m.server_address : address_of(peer);
    raft_index index = m.install_snapshot.last_index;
    if (auto it = transfers.find(peer); it != transfers.end()) {
        if (it->second.index == index) return;
        it->second.cancel->store(true);
        transfers.erase(it);
    }
    int fd = ::open(snapshot_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "raft: cannot send the snapshot: open %s failed\n", snapshot_path.c_str());
        return;
    }
    // The chunks carry the meta of the file itself, which a newer snapshot may have replaced.
    auto meta = snapshot_file_meta(fd, snapshot_path);
    if (!meta) {
        ::close(fd);
        std::fprintf(stderr, "raft: cannot send the snapshot: %s has no readable header\n", snapshot_path.c_str());
        return;
    }
    index = meta->last_log_id->index + 1;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    transfers[peer] = Transfer{index, cancel};
    RaftVote vote{{m.install_snapshot.term, own_id()}, true};
    auto send = [fd, addr, vote, meta = std::move(*meta), cancel]() -> asio::awaitable<std::optional<RaftVote>> {
        auto outcome = co_await send_snapshot(fd, addr, vote, meta, cancel);
        ::close(fd);
        co_return outcome;
    };
    on_runtime(std::move(send), [this, peer, index, cancel, vote, addr](std::optional<RaftVote> outcome) {
        if (auto it = transfers.find(peer); it != transfers.end() && it->second.cancel == cancel) transfers.erase(it);
        if (!outcome || cancel->load()) return;
        raft_message out{};
        out.type = RAFT_IO_APPEND_ENTRIES_RESULT;
        out.server_id = peer;
        out.server_address = addr.c_str();
        auto& res = out.append_entries_result;
        if (outcome->leader_id.term > vote.leader_id.term) {
            res.term = outcome->leader_id.term;
            res.rejected = index;
            res.last_log_index = 0;
        } else if (vote_greater(*outcome, vote)) {
            return;  // the peer holds another vote of this term: the library tries again
        } else {
            res.term = vote.leader_id.term;
            res.last_log_index = index;
        }
        deliver(out);
    });
}

void ClusterNode::Impl::check_transfers() {
    bool leader = raft_state(&r) == RAFT_LEADER;
    for (auto it = transfers.begin(); it != transfers.end();) {
        bool keep = false;
        for (unsigned i = 0; leader && i < r.configuration.n; ++i)
            if (r.configuration.servers[i].id == it->first)
                keep = r.leader_state.progress[i].match_index < it->second.index;
        if (keep) {
            ++it;
            continue;
        }
        it->second.cancel->store(true);
        it = transfers.erase(it);
    }
}

void ClusterNode::Impl::cancel_transfers() {
    for (auto& [peer, t] : transfers) t.cancel->store(true);
    transfers.clear();
}

void ClusterNode::Impl::receive_chunk(const RpcEnvelope& req, std::function<void(RpcEnvelope)> answer) {
    auto error = [&](std::string text) { answer(RpcEnvelope{"error", base::Document(std::move(text))}); };
    auto w = snapshot_request_from_value(req.payload);
    if (!w) return error(w.error());
    if (!w->meta.last_log_id) return error("the snapshot names no log entry");
    if (auto why = check_snapshot(*w)) {
        note_refused("a snapshot chunk", w->vote.leader_id.node_id, *why);
        return error("refused: " + *why);
    }
    auto ok = [&](const RaftVote& v) { answer(RpcEnvelope{"install_snapshot", to_value(SnapshotResponse{v})}); };
    if (w->vote.leader_id.term < r.current_term) {
        // A leader of an older term: our term ends its transfer.
        return ok(RaftVote{{r.current_term, voted_for ? node_id_of(voted_for) : own_id()}, false});
    }
    heard_leader(w->vote.leader_id.term, w->vote.leader_id.node_id);
    if (last_installed == w->meta) return ok(w->vote);  // taken already; the answer was lost
    if (pending_install) return error("the previous snapshot is still being stored");
    if (!receiver) receiver = std::make_unique<SnapshotReceiver>(snapshot_path + ".recv");
    auto step = receiver->accept(w->meta, w->offset, w->data, w->done);
    if (!step) return error(step.error());
    if (*step == SnapshotReceiver::Step::More) return ok(w->vote);
    // Complete and checked: the library takes it as one install message.
    const RaftSnapshotMeta& meta = w->meta;
    raft_id peer = library_id(w->vote.leader_id.node_id);
    std::string addr = address_of(peer);
    term_leader[w->vote.leader_id.term] = w->vote.leader_id.node_id;
    term_leader[meta.last_log_id->leader_id.term] = meta.last_log_id->leader_id.node_id;
    raft_message m{};
    m.type = RAFT_IO_INSTALL_SNAPSHOT;
    m.server_id = peer;
    m.server_address = addr.c_str();
    auto& is = m.install_snapshot;
    is.term = w->vote.leader_id.term;
    is.last_index = meta.last_log_id->index + 1;
    is.last_term = meta.last_log_id->leader_id.term;
    fill_configuration(is.conf, meta.last_membership.membership);
    is.conf_index = meta.last_membership.log_id ? meta.last_membership.log_id->index + 1 : 0;
    is.data = copy_buffer(base::to_json(to_value(meta)));
    pending_install = PendingInstall{is.last_index, meta, w->vote, std::move(answer)};
    deliver(m);
    if (!pending_install || r.snapshot.put.data != nullptr) return;  // stored or being stored
    // Declined at once: the library holds these entries already, or is busy with a snapshot
    // of its own (then the leader sends the last chunk again).
    auto p = std::move(*pending_install);
    pending_install.reset();
    if (running && r.snapshot.pending.term != 0) {
        p.answer(RpcEnvelope{"error", base::Document("this node is taking a snapshot; try again")});
        return;
    }
    receiver->reset();
    p.answer(RpcEnvelope{"install_snapshot", to_value(SnapshotResponse{p.vote})});
}

}  // namespace raft
