// Client proposals and the state machine: writes batched into library requests, committed
// commands applied in runs on the apply thread, each writer answered with its own entry's outcome.
#include "server/src/raft/node_impl.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "server/src/raft/lib_config.h"

namespace raft {

void ClusterNode::Impl::install_fsm() {
    fsm = raft_fsm{};
    fsm.version = 1;
    fsm.data = this;
    fsm.apply = [](raft_fsm* f, const raft_buffer* buf, void** result) {
        auto* self = static_cast<Impl*>(f->data);
        *result = nullptr;
        self->fsm_apply(raft_last_applied(&self->r) + 1,
                        std::string(static_cast<const char*>(buf->base), buf->len));
        return 0;
    };
    // The buffer the library keeps is only a placeholder: the snapshot itself is written on
    // the apply thread when the library stores it (io_snapshot_put), at the same point.
    fsm.snapshot = [](raft_fsm*, raft_buffer** bufs, unsigned* n) {
        *bufs = static_cast<raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
        (*bufs)[0] = copy_buffer("{}");
        *n = 1;
        return 0;
    };
    fsm.restore = [](raft_fsm* f, raft_buffer* buf) { return static_cast<Impl*>(f->data)->fsm_restore(buf); };
}

namespace {

// A plain insert of a few documents into the default database, in its logged form.
bool applies_quickly(std::string_view text) {
    constexpr size_t kQuickBytes = 16 * 1024;
    return text.size() <= kQuickBytes && (text.starts_with(R"({"Insert":{)") || text.starts_with(R"({"InsertMany":{)"));
}

}  // namespace

void ClusterNode::Impl::fsm_apply(raft_index lib_index, std::string text) {
    {
        std::lock_guard lock(slots_mutex);
        applied_slots[lib_index];
    }
    ++apply_backlog;
    CommittedCommand c{lib_index - 1, std::move(text)};
    // A leader's lone small insert (the only entry this turn commits, with the apply thread idle)
    // is applied here, in the turn that learnt of its commit: its writer is answered without a
    // hop to the apply thread and back. Runs of entries, and anything that may take long, go to
    // the apply thread, which commits consecutive inserts together.
    if (!settling && lib_index == r.commit_index && raft_state(&r) == RAFT_LEADER && applies_quickly(c.text)) {
        std::vector<CommittedCommand> one;
        one.push_back(std::move(c));
        if (!apply_queue.try_run_inline([&] { apply_commands(one); })) apply_queue.push(std::move(one.front()));
    } else {
        apply_queue.push(std::move(c));
    }
    if (!settling) {
        settling = true;
        uint64_t gen = generation;
        asio::post(loop, [this, gen] {
            settling = false;
            if (gen == generation && running) settle_slots(raft_last_applied(&r));
        });
    }
}

void ClusterNode::Impl::settle_slots(raft_index through) {
    std::lock_guard lock(slots_mutex);
    for (auto it = applied_slots.begin(); it != applied_slots.end() && it->first <= through;) {
        if (it->second.done) {
            ++it;
        } else if (it->second.response) {
            it = applied_slots.erase(it);
        } else {
            it->second.settled = true;
            ++it;
        }
    }
}

void ClusterNode::Impl::apply_commands(std::vector<CommittedCommand>& run) {
    if (held_back.empty()) {
        run_commands(run);
        return;
    }
    // Nothing newer is applied before the entries held back; their retry takes these along. A
    // restarted library hands over entries again that are held already.
    std::vector<CommittedCommand> newer;
    for (auto& c : run) {
        if (c.index > held_back.back().index) newer.push_back(std::move(c));
        else --apply_backlog;
    }
    std::vector<ApplyResponse> out(newer.size(),
                                   ApplyResponse::local_failure("not applied on this node yet: " + held_why));
    answer_applied(newer, out);
    for (auto& c : newer) held_back.push_back(std::move(c));
}

void ClusterNode::Impl::run_commands(std::vector<CommittedCommand>& run) {
    // A follower applies as soon as entries commit, as the leader does: holding its runs back to
    // apply them in larger batches gains no throughput and lengthens the tail of the cluster's
    // writes.
    std::vector<ApplyResponse> out;
    bool write_tail = false;
    size_t applied = run.size();
    if (restore_failed) {
        out.assign(run.size(), ApplyResponse::failure("this node's state could not be brought to its snapshot"));
    } else {
        // Entries the engines mark themselves need raft_meta.json only to shorten a replay:
        // under a stream of writes it is written every few seconds, not after every run.
        auto now = std::chrono::steady_clock::now();
        write_tail = now - last_tail_write >= kAppliedWriteInterval;
        if (write_tail) last_tail_write = now;
        auto result = apply_run(store, *opt.engine, opt.manager.get(), run, opt.users.get(), false);
        out = std::move(result.responses);
        if (result.held_from) {
            applied = *result.held_from;
            const std::string& why = out[applied].error;
            if (why != held_why)
                std::fprintf(stderr, "raft: this node cannot apply entry %llu, so it applies nothing after it "
                                     "until it can (tried again every %lld ms): %s\n",
                             static_cast<unsigned long long>(run[applied].index),
                             static_cast<long long>(kApplyRetry.count()), why.c_str());
            held_why = why;
            // Writes computed on this node's state wait too: it is behind what it has let through.
            if (uint64_t t = ready_term.exchange(0); t != 0) ready_after_held = t;
            held_back.assign(std::make_move_iterator(run.begin() + static_cast<std::ptrdiff_t>(applied)),
                             std::make_move_iterator(run.end()));
            if (!apply_stopping) {
                apply_retry.expires_after(kApplyRetry);
                // Through the queue, in order with everything else the apply thread does.
                apply_retry.async_wait([this](std::error_code e) {
                    if (!e) apply_queue.push_task([this] { retry_held(); });
                });
            }
        }
    }
    answer_applied(run, out);
    apply_backlog -= applied;
    // The writers have their answers first: their entries are committed in the log, which a
    // replay after a crash applies again, so none of them waits for the engines' device flushes.
    if (write_tail) persist_applied_tail();
}

void ClusterNode::Impl::retry_held() {
    if (held_back.empty() || apply_stopping) return;
    auto run = std::move(held_back);
    held_back.clear();
    uint64_t first = run.front().index;
    run_commands(run);
    if (!held_back.empty()) return;
    std::fprintf(stderr, "raft: this node applies again from entry %llu on\n", static_cast<unsigned long long>(first));
    held_why.clear();
    if (uint64_t t = std::exchange(ready_after_held, 0); t != 0 && !restore_failed) {
        ready_term = t;
        uint64_t gen = generation;
        asio::post(loop, [this, gen] {
            if (gen == generation) answer_ready_waits();
        });
    }
}

void ClusterNode::Impl::answer_applied(const std::vector<CommittedCommand>& run, std::vector<ApplyResponse>& out) {
    // Each writer is answered from here; one whose request the loop has not yet reported finds
    // its outcome in its slot (await_applied). An entry applied again after it was held back has
    // no slot left: its writer heard the reason it was held.
    std::vector<std::pair<std::function<void(WriteOutcome)>, ApplyResponse>> ready;
    {
        std::lock_guard lock(slots_mutex);
        for (size_t i = 0; i < run.size(); ++i) {
            raft_index index = run[i].index + 1;
            answered_through = std::max(answered_through, index);
            auto it = applied_slots.find(index);
            if (it == applied_slots.end()) continue;
            if (!it->second.done) {
                if (it->second.settled) applied_slots.erase(it);
                else it->second.response = std::move(out[i]);
                continue;
            }
            ready.emplace_back(std::move(it->second.done), std::move(out[i]));
            applied_slots.erase(it);
        }
    }
    for (auto& [done, resp] : ready) done(std::move(resp));
}

void ClusterNode::Impl::persist_applied_tail() {
    // The flush does not hold up the next runs: a deferred commit never waits for a flush under
    // way, and one that starts after the run's commits covers them all.
    auto through = store.applied_status().last_applied_log;
    if (!through || tail_writing.exchange(true)) return;
    asio::post(snapshot_ctx, [this, id = *through] {
        if (auto d = record_durable_through(id); !d) std::fprintf(stderr, "raft: %s\n", d.error().c_str());
        tail_writing = false;
    });
}

StoreResult ClusterNode::Impl::record_durable_through(const RaftLogId& id) {
    if (auto d = make_engines_durable(*opt.engine, opt.manager.get()); !d) return d;
    return store.persist_applied_through(id);
}

void ClusterNode::Impl::await_applied(raft_index index, std::function<void(WriteOutcome)> done) {
    std::unique_lock lock(slots_mutex);
    auto it = applied_slots.find(index);
    if (it != applied_slots.end() && it->second.response) {
        // Applied before the library reported the request: the outcome waited in the slot.
        ApplyResponse resp = std::move(*it->second.response);
        applied_slots.erase(it);
        lock.unlock();
        done(std::move(resp));
        return;
    }
    if (it == applied_slots.end() && index <= answered_through) {
        // Applied with no slot to keep the outcome in (a slot is made for every entry the library
        // hands over, so this does not happen): the outcome is gone, the entry is in.
        lock.unlock();
        done(ApplyResponse::success(base::Document()));
        return;
    }
    applied_slots[index].done = std::move(done);
}

void ClusterNode::Impl::fail_waiting(raft_index from, const std::string& why) {
    std::vector<std::function<void(WriteOutcome)>> failed;
    {
        std::lock_guard lock(slots_mutex);
        for (auto it = applied_slots.lower_bound(from); it != applied_slots.end();) {
            if (!it->second.done) {
                ++it;
                continue;
            }
            failed.push_back(std::move(it->second.done));
            it = applied_slots.erase(it);
        }
    }
    for (auto& done : failed) done(std::unexpected(why));
}

void ClusterNode::Impl::check_waiting() {
    if (!running || raft_state(&r) == RAFT_LEADER) return;
    {
        std::lock_guard lock(slots_mutex);
        if (applied_slots.empty()) return;
    }
    fail_waiting(r.commit_index + 1, lib_error(RAFT_LEADERSHIPLOST));
}

void ClusterNode::Impl::propose(Proposal p) {
    proposals.push_back(std::move(p));
    schedule_proposals();
}

void ClusterNode::Impl::schedule_proposals() {
    if (proposing || proposals.empty() || proposals_in_flight >= kProposalsInFlight) return;
    proposing = true;
    asio::post(loop, [this] { flush_proposals(); });
}

void ClusterNode::Impl::flush_proposals() {
    proposing = false;
    std::vector<Proposal> all;
    all.reserve(proposals.size());
    for (auto& p : proposals) {
        // A write computed in a term this node no longer leads in never reaches the log.
        if (p.term != 0 && (!running || raft_state(&r) != RAFT_LEADER || r.current_term != p.term))
            p.done(std::unexpected(lib_error(RAFT_NOTLEADER)));
        else
            all.push_back(std::move(p));
    }
    proposals.clear();
    for (size_t from = 0; from < all.size();) {
        size_t to = from, bytes = 0;
        while (to < all.size() && to - from < kMaxProposalEntries &&
               (to == from || bytes + all[to].text.size() <= kMaxProposalBytes))
            bytes += all[to++].text.size();
        propose_batch(std::span<Proposal>(all.data() + from, to - from));
        from = to;
    }
}

void ClusterNode::Impl::propose_batch(std::span<Proposal> batch) {
    if (!running) {
        for (auto& p : batch) p.done(std::unexpected(lib_error(RAFT_SHUTDOWN)));
        return;
    }
    auto* a = new ApplyBatchRequest;
    a->req.data = this;
    a->generation = generation;
    std::vector<raft_buffer> bufs;
    bufs.reserve(batch.size());
    // The library hands these entries to the log (io_append) within raft_apply: they are stored
    // as proposed, not read back from their text.
    std::vector<RaftEntry> proposed(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        auto& p = batch[i];
        a->dones.push_back(std::move(p.done));
        bufs.push_back(copy_buffer(p.text));
        proposed[i].payload.kind = RaftEntryPayload::Kind::Normal;
        proposed[i].payload.request = std::move(p.request);
        proposed[i].payload.text = std::move(p.text);
    }
    handing.clear();
    handing_next = 0;
    for (size_t i = 0; i < bufs.size(); ++i) handing.emplace_back(bufs[i].base, &proposed[i]);
    int rv = raft_apply(&r, &a->req, bufs.data(), static_cast<unsigned>(bufs.size()),
                        [](struct raft_apply* req, int status, void*) {
                            auto* a = reinterpret_cast<ApplyBatchRequest*>(req);
                            auto* s = static_cast<Impl*>(req->data);
                            auto dones = std::move(a->dones);
                            raft_index first = req->index;
                            bool current = a->generation == s->generation;
                            delete a;
                            if (current && s->proposals_in_flight > 0) --s->proposals_in_flight;
                            for (size_t i = 0; i < dones.size(); ++i) {
                                if (status != 0) dones[i](std::unexpected(lib_error(status)));
                                else s->await_applied(first + i, std::move(dones[i]));
                            }
                            if (current) s->schedule_proposals();
                        });
    handing.clear();
    if (rv == 0) ++proposals_in_flight;
    if (rv != 0) {
        if (rv == RAFT_NOTLEADER)
            for (auto& b : bufs) raft_free(b.base);
        auto dones = std::move(a->dones);
        delete a;
        for (auto& d : dones) d(std::unexpected(lib_error(rv)));
    }
}

}  // namespace raft
