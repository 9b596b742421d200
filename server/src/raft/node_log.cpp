// The library's storage I/O: loading the log and vote at start, appends (queued and flushed
// together on the log thread), truncations, the term and vote, the tick, start and close.
#include "server/src/raft/node_impl.h"

#include <cstdio>

#include "base/document.h"
#include "server/src/raft/config.h"
#include "server/src/raft/lib_config.h"

namespace raft {

raft_term ClusterNode::Impl::stored_term_of(raft_index lib_index) const {
    if (lib_index == 0) return 0;
    if (auto id = store.log_id_at(lib_index - 1)) return id->leader_id.term;
    return held && held->index == lib_index ? held->term : 0;
}

RaftLogId ClusterNode::Impl::membership_log_id(raft_index lib_index) const {
    uint64_t index = lib_index ? lib_index - 1 : 0;
    if (auto id = store.log_id_at(index)) return *id;
    auto named = [index](const std::optional<RaftLogId>& id) { return id && id->index == index; };
    if (held && named(held->meta.last_membership.log_id)) return *held->meta.last_membership.log_id;
    auto recorded = store.applied_status().last_membership.log_id;
    if (named(recorded)) return *recorded;
    raft_term t = stored_term_of(lib_index);
    return RaftLogId{{t, leader_of(t)}, index};
}

void ClusterNode::Impl::note_membership() {
    raft_index ci = r.configuration_index;
    // While a newer membership is in the log, the library's configuration is that one.
    if (ci == 0 || ci == noted_membership || r.configuration_uncommitted_index != 0) return;
    noted_membership = ci;
    StoredRaftMembership m{membership_log_id(ci), membership_of(r.configuration)};
    if (store.applied_status().last_membership == m) return;
    apply_queue.push_task([this, m = std::move(m)] { store.note_membership(m); });
}

std::expected<RaftEntry, std::string> ClusterNode::Impl::entry_from_lib(const raft_entry& e, raft_index lib_index) {
    RaftEntry out;
    out.log_id = RaftLogId{{e.term, leader_of(e.term)}, lib_index - 1};
    switch (e.type) {
        case RAFT_COMMAND: {
            out.payload.kind = RaftEntryPayload::Kind::Normal;
            // An entry of the append being handed to the library was read from the message
            // already: its buffer is the one made from that reading.
            std::string_view text(static_cast<const char*>(e.buf.base), e.buf.len);
            for (size_t k = 0; k < handing.size(); ++k) {
                // In order as a rule: the search starts after the last one taken.
                size_t at = (handing_next + k) % handing.size();
                auto& [base, parsed] = handing[at];
                if (base != e.buf.base || !parsed || parsed->payload.text != text) continue;
                out.payload.request = std::move(parsed->payload.request);
                out.payload.text = std::move(parsed->payload.text);
                parsed = nullptr;
                handing_next = at + 1;
                return out;
            }
            auto req = TavriRequest::from_json_text(text);
            if (!req) return std::unexpected(req.error());
            out.payload.request = std::move(*req);
            out.payload.text = text;
            break;
        }
        case RAFT_CHANGE: {
            auto m = decode_configuration(e.buf);
            if (!m) return std::unexpected(m.error());
            out.payload.kind = RaftEntryPayload::Kind::Membership;
            out.payload.membership = std::move(*m);
            break;
        }
        default: out.payload.kind = RaftEntryPayload::Kind::Blank; break;
    }
    return out;
}

raft_entry ClusterNode::Impl::entry_to_lib(const RaftEntry& e) {
    raft_entry out{};
    out.term = e.log_id.leader_id.term;
    out.batch = nullptr;
    switch (e.payload.kind) {
        case RaftEntryPayload::Kind::Normal:
            out.type = RAFT_COMMAND;
            if (e.payload.text.empty()) out.buf = copy_buffer(e.payload.request.to_json_text());
            else out.buf = copy_buffer(e.payload.text);
            break;
        case RaftEntryPayload::Kind::Membership:
            out.type = RAFT_CHANGE;
            out.buf = encode_membership(e.payload.membership);
            break;
        case RaftEntryPayload::Kind::Blank:
            out.type = RAFT_BARRIER;
            out.buf = copy_buffer(std::string(8, '\0'));
            break;
    }
    return out;
}

void ClusterNode::Impl::install_io() {
    io = raft_io{};
    io.version = 1;
    io.impl = this;
    io.init = [](raft_io*, raft_id, const char*) { return 0; };
    io.close = [](raft_io* io, raft_io_close_cb cb) { of(io)->io_close(cb); };
    io.load = [](raft_io* io, raft_term* term, raft_id* voted_for, raft_snapshot** snapshot,
                 raft_index* start_index, raft_entry** entries, size_t* n) {
        return of(io)->io_load(term, voted_for, snapshot, start_index, entries, n);
    };
    io.start = [](raft_io* io, unsigned, raft_io_tick_cb tick, raft_io_recv_cb recv) {
        return of(io)->io_start(tick, recv);
    };
    io.bootstrap = [](raft_io* io, const raft_configuration* conf) { return of(io)->io_bootstrap(*conf); };
    io.recover = [](raft_io*, const raft_configuration*) { return RAFT_INVALID; };
    io.set_term = [](raft_io* io, raft_term t) { return of(io)->io_set_term(t); };
    io.set_vote = [](raft_io* io, raft_id id) { return of(io)->io_set_vote(id); };
    io.send = [](raft_io* io, raft_io_send* req, const raft_message* m, raft_io_send_cb cb) {
        return of(io)->io_send(req, *m, cb);
    };
    io.append = [](raft_io* io, raft_io_append* req, const raft_entry entries[], unsigned n,
                   raft_io_append_cb cb) { return of(io)->io_append(req, entries, n, cb); };
    io.truncate = [](raft_io* io, raft_index index) { return of(io)->io_truncate(index); };
    io.snapshot_put = [](raft_io* io, unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* snap,
                         raft_io_snapshot_put_cb cb) { return of(io)->io_snapshot_put(trailing, req, *snap, cb); };
    io.snapshot_get = [](raft_io* io, raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
        return of(io)->io_snapshot_get(req, cb);
    };
    io.time = [](raft_io* io) -> raft_time {
        if (of(io)->opt.clock) return of(io)->opt.clock();
        return static_cast<raft_time>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
    };
    io.random = [](raft_io* io, int min, int max) {
        return std::uniform_int_distribution<int>(min, max)(of(io)->rng);
    };
}

int ClusterNode::Impl::io_load(raft_term* t, raft_id* v, raft_snapshot** snapshot, raft_index* start_index, raft_entry** entries,
            size_t* n) {
    auto vote = store.load_vote();
    term = vote ? vote->leader_id.term : 0;
    voted_for = vote && vote->leader_id.node_id != kNoVote ? library_id(vote->leader_id.node_id) : 0;
    *t = term;
    *v = voted_for;
    *snapshot = nullptr;
    if (int rv = load_snapshot(); rv != 0) return rv;
    if (held) {
        term_leader[held->term] = held->meta.last_log_id->leader_id.node_id;
        *snapshot = lib_snapshot(*held);
    }
    // The log continues after the purge point (the start when nothing was purged) and is
    // contiguous from there; a hole (never written by us) ends it.
    auto purged = store.log_state().first;
    raft_index start = purged ? purged->index + 2 : 1;
    *start_index = start;
    auto stored = store.read_entries(start - 1, UINT64_MAX);
    size_t count = 0;
    while (count < stored.size() && stored[count].log_id.index == start - 1 + count) ++count;
    *n = count;
    *entries = count ? static_cast<raft_entry*>(raft_calloc(count, sizeof(raft_entry))) : nullptr;
    for (size_t i = 0; i < count; ++i) {
        const auto& id = stored[i].log_id;
        term_leader[id.leader_id.term] = id.leader_id.node_id;
        (*entries)[i] = entry_to_lib(stored[i]);
    }
    last_index = start - 1 + count;
    return 0;
}

int ClusterNode::Impl::io_start(raft_io_tick_cb tick, raft_io_recv_cb recv) {
    tick_cb = tick;
    recv_cb = recv;
    running = true;
    tick_timer = std::make_unique<asio::steady_timer>(loop);
    if (!opt.clock) schedule_tick(generation);
    return 0;
}

void ClusterNode::Impl::schedule_tick(uint64_t gen) {
    tick_timer->expires_after(kTick);
    tick_timer->async_wait([this, gen](std::error_code ec) {
        if (ec || !running || gen != generation) return;
        note_tick();
        tick_cb(&io);
        if (running && gen == generation) {
            propose_barrier();
            answer_ready_waits();
            note_membership();
        }
        if (running && gen == generation) watch_leader();
        if (!transfers.empty() && running && gen == generation) check_transfers();
        check_waiting();
        if (running && gen == generation) schedule_tick(gen);
    });
}

void ClusterNode::Impl::io_close(raft_io_close_cb cb) {
    running = false;
    ++generation;
    // Writes held back for requests under way are answered (or proposed after a restart).
    proposals_in_flight = 0;
    schedule_proposals();
    if (tick_timer) tick_timer->cancel();
    fail_waiting(0, lib_error(RAFT_SHUTDOWN));
    barrier_term = 0;
    answer_ready_waits();
    for (auto& p : pending) {
        p.timer->cancel();
        p.answer(RpcEnvelope{"error", base::Document("raft node is restarting")});
    }
    pending.clear();
    drop_early();
    cancel_transfers();
    if (pending_install) {
        auto p = std::move(*pending_install);
        pending_install.reset();
        p.answer(RpcEnvelope{"error", base::Document("raft node is restarting")});
    }
    // Pending log writes finish before the close is reported.
    log_queue.push_task([this, cb] { asio::post(loop, [this, cb] { cb(&io); }); });
}

int ClusterNode::Impl::io_bootstrap(const raft_configuration& conf) {
    if (term != 0 || voted_for != 0 || last_index != 0) return RAFT_CANTBOOTSTRAP;
    RaftEntry e;
    e.log_id = RaftLogId{{1, own_id()}, 0};
    e.payload.kind = RaftEntryPayload::Kind::Membership;
    e.payload.membership = membership_of(conf);
    if (!store.append({e})) return RAFT_IOERR;
    if (!store.store_vote(RaftVote{{1, kNoVote}, false})) return RAFT_IOERR;
    term_leader[1] = own_id();
    term = 1;
    last_index = 1;
    return 0;
}

int ClusterNode::Impl::io_set_term(raft_term t) {
    if (!store.store_vote(RaftVote{{t, kNoVote}, false})) return RAFT_IOERR;
    term = t;
    voted_for = 0;
    return 0;
}

int ClusterNode::Impl::io_set_vote(raft_id id) {
    if (!store.store_vote(RaftVote{{term, id ? node_id_of(id) : kNoVote}, false})) return RAFT_IOERR;
    voted_for = id;
    return 0;
}

int ClusterNode::Impl::io_append(raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb) {
    std::vector<RaftEntry> batch;
    batch.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        if (entries[i].term == r.current_term && r.state == RAFT_LEADER) term_leader[entries[i].term] = own_id();
        auto e = entry_from_lib(entries[i], last_index + 1 + i);
        if (!e) {
            std::fprintf(stderr, "raft: cannot store entry: %s\n", e.error().c_str());
            return RAFT_MALFORMED;
        }
        batch.push_back(std::move(*e));
        if (entries[i].type == RAFT_COMMAND) {
            logged_bytes += entries[i].buf.len;
            ++logged_entries;
        }
    }
    last_index += n;
    PendingAppend append{req, cb, std::move(batch)};
    // A follower writes an append at once, on the loop, when the log thread has nothing queued:
    // the leader waits for this node's answer, and the hand-offs to the log thread and back would
    // stand in its way. The library still hears of it on a later turn of the loop.
    if (r.state != RAFT_LEADER) {
        std::vector<PendingAppend> one;
        one.push_back(std::move(append));
        if (log_queue.try_run_inline([&] { write_appends(one); })) return 0;
        append = std::move(one.front());
    } else if (proposals_in_flight == 0 && proposals.empty()) {
        // A leader's lone request (nothing else under way or waiting) is written on the loop too,
        // but in the next turn: its messages to the followers leave first, within this one, and
        // its flush runs while they travel, with no thread to wake on either side of it. Under
        // many writers the log thread takes the appends, so that the loop goes on meanwhile.
        log_queue.push_quiet(std::move(append));
        asio::post(loop, [this] { log_queue.run_queued_inline(); });
        return 0;
    }
    log_queue.push(std::move(append));
    return 0;
}

void ClusterNode::Impl::write_appends(std::vector<PendingAppend>& run) {
    std::vector<RaftEntry> all;
    if (run.size() == 1) {
        all = std::move(run.front().entries);
    } else {
        size_t n = 0;
        for (const auto& a : run) n += a.entries.size();
        all.reserve(n);
        for (auto& a : run)
            for (auto& e : a.entries) all.push_back(std::move(e));
    }
    auto stored = all.empty() ? StoreResult{} : store.append(std::move(all));
    int status = stored ? 0 : RAFT_IOERR;
    std::vector<std::pair<raft_io_append*, raft_io_append_cb>> done;
    done.reserve(run.size());
    for (const auto& a : run) done.emplace_back(a.req, a.cb);
    asio::post(loop, [done = std::move(done), status] {
        for (const auto& [req, cb] : done) cb(req, status);
    });
}

int ClusterNode::Impl::io_truncate(raft_index index) {
    if (index == 0) return RAFT_INVALID;
    last_index = index - 1;
    // Writes waiting for entries that are now gone are never applied here.
    fail_waiting(index, lib_error(RAFT_LEADERSHIPLOST));
    log_queue.push_task([this, index] {
        if (auto t = store.truncate(RaftLogId{{0, 0}, index - 1}); !t)
            std::fprintf(stderr, "raft: truncate failed: %s\n", t.error().c_str());
    });
    return 0;
}

int ClusterNode::Impl::start_library() {
    install_io();
    install_fsm();
    int rv = raft_init(&r, &io, &fsm, library_id(own_id()), opt.addr.c_str());
    if (rv != 0) return rv;
    configure();
    return 0;
}

void ClusterNode::Impl::configure() {
    raft_set_election_timeout(&r, kElectionTimeoutMs);
    raft_set_heartbeat_timeout(&r, kHeartbeatMs);
    raft_set_pre_vote(&r, true);
    raft_set_snapshot_threshold(&r, spread_snapshot_threshold());
    raft_set_snapshot_trailing(&r, kSnapshotTrailing);
}

}  // namespace raft
