// A new leader's barrier: an empty entry of its own term, proposed as soon as it leads. Once it
// is applied (and the apply thread has run everything handed to it before), the leader's engines
// hold every entry committed before its term, and writes computed on its state may go ahead.
#include "server/src/raft/node_impl.h"

namespace raft {

namespace {

struct BarrierRequest {
    struct raft_barrier req {};
    ClusterNode::Impl* s = nullptr;
    uint64_t generation = 0;
    raft_term term = 0;
};

}  // namespace

uint64_t ClusterNode::Impl::ready_leader_term() {
    if (!running || raft_state(&r) != RAFT_LEADER) return 0;
    return ready_term.load() == r.current_term ? r.current_term : 0;
}

void ClusterNode::Impl::propose_barrier() {
    if (!running || raft_state(&r) != RAFT_LEADER || barrier_term == r.current_term) return;
    barrier_term = r.current_term;
    auto* b = new BarrierRequest;
    b->req.data = b;
    b->s = this;
    b->generation = generation;
    b->term = r.current_term;
    int rv = raft_barrier(&r, &b->req, [](struct raft_barrier* req, int status) {
        auto* b = static_cast<BarrierRequest*>(req->data);
        Impl* s = b->s;
        uint64_t gen = b->generation;
        raft_term t = b->term;
        delete b;
        if (gen != s->generation) return;
        if (status != 0) {
            // Lost with the leadership as a rule; should the node still lead, the next tick
            // proposes another.
            if (s->barrier_term == t) s->barrier_term = 0;
            return;
        }
        // The entries before the barrier were all handed to the apply thread by now: the term is
        // ready once it ran them. A node whose engines could not be brought to a snapshot never
        // is; one that holds entries back is once it applied them.
        s->apply_queue.push_task([s, t, gen] {
            if (!s->held_back.empty()) s->ready_after_held = t;
            else if (!s->restore_failed) s->ready_term = t;
            asio::post(s->loop, [s, gen] {
                if (gen == s->generation) s->answer_ready_waits();
            });
        });
    });
    if (rv != 0) {
        delete b;
        barrier_term = 0;
    }
}

void ClusterNode::Impl::when_ready(unsigned wait_ms, std::function<void(uint64_t)> done) {
    if (uint64_t t = ready_leader_term(); t != 0 || !running || raft_state(&r) != RAFT_LEADER) {
        done(t);
        return;
    }
    propose_barrier();
    ready_waits.push_back(ReadyWait{lib_now() + wait_ms, std::move(done)});
}

void ClusterNode::Impl::answer_ready_waits() {
    if (ready_waits.empty()) return;
    uint64_t t = ready_leader_term();
    bool leads = running && raft_state(&r) == RAFT_LEADER;
    raft_time now = running ? lib_now() : 0;
    std::vector<std::function<void(uint64_t)>> answered;
    for (auto it = ready_waits.begin(); it != ready_waits.end();) {
        if (t != 0 || !leads || now >= it->until) {
            answered.push_back(std::move(it->done));
            it = ready_waits.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& done : answered) done(t);
}

}  // namespace raft
