// Messages between the library and the Raft port: outbound votes and appends become calls to the
// peer; inbound ones are handed to the library and held until it answers their sender.
#include "server/src/raft/node_impl.h"

#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "base/document.h"
#include "base/json.h"
#include "server/src/raft/config.h"
#include "server/src/raft/lib_config.h"
#include "server/src/raft/network.h"

namespace raft {

// Turns library messages into envelopes for peers and peer requests into library messages, pairing
// each request with the answer that comes later. Outbound, io_send picks a send_ method, call_peer
// carries the envelope, and the peer's answer comes back through deliver as a result message.
// Inbound, on_request checks the request, stores a Pending that owns the sender's callback and
// then delivers; the library's result returns through io_send to an answer_ method, which finds
// that Pending and finishes it. Appends that arrive ahead of the log wait in early until the gap
// closes or their time runs out. Generation checks drop answers that belong to an earlier run.
void ClusterNode::Impl::deliver(raft_message& m) {
    if (running && recv_cb) {
        recv_cb(&io, &m);
        return;
    }
    // A message that cannot be handed over still owns its entries, so they are freed here: each
    // buffer first, then the array that points to them. Nulling the pointer keeps a second pass
    // over the same message from freeing them again.
    if (m.type == RAFT_IO_APPEND_ENTRIES && m.append_entries.entries) {
        for (unsigned i = 0; i < m.append_entries.n_entries; ++i) raft_free(m.append_entries.entries[i].buf.base);
        raft_free(m.append_entries.entries);
        m.append_entries.entries = nullptr;
    }
}

// Looks the id up in the library's current configuration. An id that is not listed, or is listed
// without an address, gives an empty string.
std::string ClusterNode::Impl::address_of(raft_id id) const {
    for (unsigned i = 0; i < r.configuration.n; ++i)
        if (r.configuration.servers[i].id == id && r.configuration.servers[i].address)
            return r.configuration.servers[i].address;
    return "";
}

// on_answer may never run: an exception from the call, a stop or a change of generation drops it
// silently. Callers must not leave anything waiting that only on_answer would release.
void ClusterNode::Impl::call_peer(raft_id peer, std::string addr, RpcEnvelope env,
               std::function<void(std::expected<RpcEnvelope, std::string>)> on_answer) {
    uint64_t gen = generation;
    if (opt.transport) {
        // A transport in the process takes the value tree.
        if (!env.payload_json.empty()) {
            // Appends arrive here as ready JSON text with an empty payload, so the text is parsed
            // back into a tree. The text is then cleared, so the envelope carries only one form of
            // the body.
            if (auto v = base::parse_json(env.payload_json)) env.payload = std::move(*v);
            env.payload_json.clear();
        }
        opt.transport(addr, std::move(env), [this, gen, on_answer](std::expected<RpcEnvelope, std::string> answer) {
            // The transport may answer from another thread or before it returns. Posting to the
            // loop keeps library state on the loop, and the generation is compared there, at the
            // moment the answer is used.
            asio::post(loop, [this, gen, answer = std::move(answer), on_answer] {
                if (gen != generation || !running) return;
                on_answer(answer);
            });
        });
        return;
    }
    // The call runs on the loop itself: the message leaves from here at once, and the answer is
    // read here and handed to the library in the same turn, with no thread woken on either way.
    using Answer = std::expected<RpcEnvelope, std::string>;
    asio::co_spawn(
        loop,
        [pool = peers, addr = std::move(addr), env = std::move(env)]() -> asio::awaitable<Answer> {
            co_return co_await pool->call(addr, env, kCallDeadline);
        },
        [this, gen, on_answer = std::move(on_answer)](std::exception_ptr e, Answer answer) {
            if (e || gen != generation || !running) return;
            on_answer(std::move(answer));
        });
    (void)peer;
}

asio::any_io_executor ClusterNode::connection_executor() { return impl_->loop.get_executor(); }

// The send is reported through cb, posted so that it runs after io_send has returned. Status 0
// means the message was passed on, not that the peer received it. Since cb ends the request, the
// send_ methods must copy what they need from m before they return.
int ClusterNode::Impl::io_send(raft_io_send* req, const raft_message& m, raft_io_send_cb cb) {
    int status = 0;
    switch (m.type) {
        case RAFT_IO_REQUEST_VOTE: send_vote(m); break;
        case RAFT_IO_APPEND_ENTRIES: send_append(m); break;
        case RAFT_IO_REQUEST_VOTE_RESULT: answer_vote(m); break;
        case RAFT_IO_APPEND_ENTRIES_RESULT: answer_append(m); break;
        case RAFT_IO_INSTALL_SNAPSHOT: start_transfer(m); break;
        default: status = RAFT_NOCONNECTION; break;  // no leadership transfer
    }
    asio::post(loop, [req, cb, status] {
        if (cb) cb(req, status);
    });
    return 0;
}

void ClusterNode::Impl::send_vote(const raft_message& m) {
    const auto& rv = m.request_vote;
    VoteRequest w;
    w.vote = vote_of(rv.term, node_id_of(rv.candidate_id), false);
    w.last_log_id = log_id_of(rv.last_log_index, rv.last_log_term);
    w.pre_vote = rv.pre_vote;
    raft_id peer = m.server_id;
    std::string addr = m.server_address ? m.server_address : address_of(peer);
    // The answer arrives after m is gone, so the callback keeps its own copies of the peer,
    // address and pre-vote flag. The flag of the result is taken from this request, not from the
    // peer's answer.
    bool pre_vote = rv.pre_vote;
    call_peer(peer, addr, RpcEnvelope{"vote", to_value(w)},
              [this, peer, addr, pre_vote](std::expected<RpcEnvelope, std::string> a) {
                  if (!a || a->kind == "error") return;  // unreachable: the library tries again
                  auto resp = vote_response_from_value(a->payload);
                  if (!resp) return;
                  raft_message out{};
                  out.type = RAFT_IO_REQUEST_VOTE_RESULT;
                  out.server_id = peer;
                  out.server_address = addr.c_str();
                  out.request_vote_result.term = resp->vote.leader_id.term;
                  out.request_vote_result.vote_granted = resp->vote_granted;
                  out.request_vote_result.pre_vote = TO_RAFT_TRIBOOL(pre_vote);
                  deliver(out);
              });
}

void ClusterNode::Impl::send_append(const raft_message& m) {
    const auto& ae = m.append_entries;
    term_leader[ae.term] = own_id();
    AppendRequest w;
    w.vote = vote_of(ae.term, own_id(), true);
    w.prev_log_id = log_id_of(ae.prev_log_index, ae.prev_log_term);
    // The entries travel as their log lines read; a command's text is copied as the library
    // holds it (this node read it when it stored the entry), never read again for each follower.
    size_t bytes = 0;
    // This is only a size estimate for the reserve: three entries of 100 bytes each reserve 588. A
    // low estimate costs a reallocation, not correctness.
    for (unsigned i = 0; i < ae.n_entries; ++i) bytes += ae.entries[i].buf.len + 96;
    std::string entries;
    entries.reserve(bytes);
    for (unsigned i = 0; i < ae.n_entries; ++i) {
        const raft_entry& le = ae.entries[i];
        if (i > 0) entries += ',';
        if (le.type == RAFT_COMMAND) {
            // Library indexes start at 1 and those on the wire at 0. With prev_log_index 7, the
            // first entry is 8 to the library and 7 here, whereas entry_from_lib below is given
            // the library's number, 8.
            RaftLogId id{{le.term, leader_of(le.term)}, ae.prev_log_index + i};
            write_normal_entry_json(id, std::string_view(static_cast<const char*>(le.buf.base), le.buf.len), entries);
            continue;
        }
        auto e = entry_from_lib(le, ae.prev_log_index + 1 + i);
        // One entry that cannot be converted drops the whole append, as leaving it out would shift
        // the index of every entry after it.
        if (!e) return;
        write_entry_json(*e, entries);
    }
    if (ae.leader_commit > 0) {
        raft_term ct = 0;
        // The commit index needs its term, taken from the message itself where possible. With prev
        // 10 and three entries, a commit of 12 reads entries[1], a commit of 10 uses
        // prev_log_term, and a commit of 9 or 14 is looked up in the stored log.
        if (ae.leader_commit > ae.prev_log_index && ae.leader_commit <= ae.prev_log_index + ae.n_entries)
            ct = ae.entries[ae.leader_commit - ae.prev_log_index - 1].term;
        else if (ae.leader_commit == ae.prev_log_index)
            ct = ae.prev_log_term;
        else
            ct = stored_term_of(ae.leader_commit);
        w.leader_commit = log_id_of(ae.leader_commit, ct);
    }
    raft_id peer = m.server_id;
    std::string addr = m.server_address ? m.server_address : address_of(peer);
    raft_term req_term = ae.term;
    raft_index prev = ae.prev_log_index;
    unsigned n = ae.n_entries;
    RpcEnvelope env{"append_entries", base::Document()};
    env.payload_json = append_request_json(w, entries);
    call_peer(peer, addr, std::move(env),
              [this, peer, addr, req_term, prev, n](std::expected<RpcEnvelope, std::string> a) {
                  if (!a || a->kind == "error") return;
                  auto resp = append_response_from_value(a->payload);
                  if (!resp) return;
                  // Any readable answer counts as hearing from the follower, refusals included.
                  heard_follower(peer);
                  raft_message out{};
                  out.type = RAFT_IO_APPEND_ENTRIES_RESULT;
                  out.server_id = peer;
                  out.server_address = addr.c_str();
                  auto& res = out.append_entries_result;
                  // The result carries the term of the request unless the peer reports a higher
                  // vote, which replaces it below.
                  res.term = req_term;
                  switch (resp->kind) {
                      // With prev 10 and three entries the follower now matches up to 13. An empty
                      // append confirms just prev.
                      case AppendResponse::Kind::Success: res.last_log_index = prev + n; break;
                      case AppendResponse::Kind::PartialSuccess:
                          res.last_log_index = resp->matched ? resp->matched->index + 1 : 0;
                          break;
                      case AppendResponse::Kind::Conflict:
                          // Back to the follower's last entry when it says where its log
                          // ends, else one entry further back with each refusal.
                          res.rejected = prev;
                          // A follower whose last wire index is 4 gives 5, and one that reports an
                          // empty log gives 0. Without a report, prev 10 gives 9; the test for
                          // zero keeps the unsigned index from wrapping.
                          res.last_log_index = a->has_last_log_id
                                                   ? (a->last_log_id ? a->last_log_id->index + 1 : 0)
                                                   : (prev > 0 ? prev - 1 : 0);
                          break;
                      case AppendResponse::Kind::HigherVote:
                          res.term = resp->higher.leader_id.term;
                          res.rejected = prev;
                          res.last_log_index = prev > 0 ? prev - 1 : 0;
                          break;
                  }
                  deliver(out);
              });
}

// Returns the first match that prefer accepts, else the oldest entry of this peer and kind, else
// end(). Entries still waiting are skipped because the library has not seen them, so no result can
// be theirs.
auto ClusterNode::Impl::find_pending(raft_id peer, Pending::Kind kind,
                                          const std::function<bool(const Pending&)>& prefer) -> std::list<Pending>::iterator {
    auto first = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->peer != peer || it->kind != kind || it->waiting) continue;
        if (first == pending.end()) first = it;
        if (prefer(*it)) return it;
    }
    return first;
}

// The entry is erased before the callback runs, so code reached from the callback cannot find and
// answer it twice. The iterator is invalid afterwards. Cancelling the timer makes its handler
// leave with an error code.
void ClusterNode::Impl::finish(std::list<Pending>::iterator it, RpcEnvelope env) {
    it->timer->cancel();
    auto answer = std::move(it->answer);
    pending.erase(it);
    answer(std::move(env));
}

void ClusterNode::Impl::answer_vote(const raft_message& m) {
    auto it = find_pending(m.server_id, Pending::Kind::Vote, [](const Pending&) { return true; });
    if (it == pending.end()) return;
    const auto& res = m.request_vote_result;
    VoteResponse w;
    // A granted vote names the candidate, a refusal names this node.
    w.vote = vote_of(res.term, res.vote_granted ? it->candidate : own_id(), false);
    w.vote_granted = res.vote_granted;
    finish(it, RpcEnvelope{"vote", to_value(w)});
}

void ClusterNode::Impl::answer_append(const raft_message& m) {
    const auto& res = m.append_entries_result;
    // Several appends from one leader can be pending at once. A refusal is matched by the prev
    // index it rejects, an acceptance by the first append it covers fully: with prev 5 and two
    // entries pending, a last index of 7 or more fits.
    auto it = find_pending(m.server_id, Pending::Kind::Append, [&](const Pending& p) {
        return res.rejected ? p.prev == res.rejected : p.prev + p.n <= res.last_log_index;
    });
    if (it == pending.end()) return;
    AppendResponse w;
    // The higher term is tested first, since a result of that kind may also have rejected set and
    // must not be reported as a log conflict.
    if (res.term > it->request_term) {
        w.kind = AppendResponse::Kind::HigherVote;
        w.higher = vote_of(res.term, leader_of(res.term), false);
    } else if (res.rejected) {
        w.kind = AppendResponse::Kind::Conflict;
        RpcEnvelope env{"append_entries", to_value(w)};
        env.has_last_log_id = true;
        // Telling the leader where this log ends lets it jump straight back there instead of
        // stepping back one entry with each refusal.
        env.last_log_id = log_id_of(res.last_log_index, stored_term_of(res.last_log_index));
        finish(it, std::move(env));
        return;
    } else if (res.last_log_index >= it->prev + it->n) {
        w.kind = AppendResponse::Kind::Success;
    } else {
        w.kind = AppendResponse::Kind::PartialSuccess;
        w.matched = log_id_of(res.last_log_index, stored_term_of(res.last_log_index));
    }
    finish(it, RpcEnvelope{"append_entries", to_value(w)});
}

// Must run before the message is delivered, because the library may answer from inside that call.
// The returned list iterator stays valid while other entries come and go, which EarlyAppend relies
// on.
auto ClusterNode::Impl::hold(Pending p) -> std::list<Pending>::iterator {
    p.timer = std::make_shared<asio::steady_timer>(loop, kAnswerDeadline);
    pending.push_back(std::move(p));
    auto it = std::prev(pending.end());
    auto timer = it->timer;
    timer->async_wait([this, timer](std::error_code ec) {
        if (ec) return;
        // The entry is looked up again by its timer, as it may have been finished after the timer
        // fired but before this handler ran. The handler's own reference keeps the timer alive, so
        // its address cannot be reused by another entry meanwhile.
        for (auto i = pending.begin(); i != pending.end(); ++i)
            if (i->timer == timer) {
                // An early append still waiting is given up with its sender.
                for (auto e = early.begin(); e != early.end(); ++e)
                    if (e->held == i) {
                        for (unsigned k = 0; k < e->m.append_entries.n_entries; ++k)
                            raft_free(e->m.append_entries.entries[k].buf.base);
                        raft_free(e->m.append_entries.entries);
                        early.erase(e);
                        break;
                    }
                finish(i, RpcEnvelope{"error", base::Document("no answer from the raft node in time")});
                return;
            }
    });
    return it;
}

void ClusterNode::Impl::on_request(RpcEnvelope req, std::function<void(RpcEnvelope)> answer) {
    if (!running) {
        answer(RpcEnvelope{"error", base::Document("raft node is not running")});
        return;
    }
    if (req.kind == "vote") {
        // When the probe takes over, the request starts again from the top through this callback,
        // so running is checked afresh. The captures are copies because req and answer are still
        // needed below when it does not.
        if (probe_before_vote([this, req, answer]() mutable { on_request(std::move(req), std::move(answer)); }))
            return;
        auto w = vote_request_from_value(req.payload);
        if (!w) return answer(RpcEnvelope{"error", base::Document(w.error())});
        if (auto why = check_vote(*w)) {
            note_refused("a vote request", w->vote.leader_id.node_id, *why);
            return answer(RpcEnvelope{"error", base::Document("refused: " + *why)});
        }
        raft_id peer = library_id(w->vote.leader_id.node_id);
        std::string addr = address_of(peer);
        raft_message m{};
        m.type = RAFT_IO_REQUEST_VOTE;
        m.server_id = peer;
        m.server_address = addr.c_str();
        auto& rv = m.request_vote;
        rv.term = w->vote.leader_id.term;
        rv.candidate_id = peer;
        // Zero means no entry to the library, so wire index 0 becomes 1 and a missing id becomes
        // 0.
        rv.last_log_index = w->last_log_id ? w->last_log_id->index + 1 : 0;
        rv.last_log_term = w->last_log_id ? w->last_log_id->leader_id.term : 0;
        rv.pre_vote = w->pre_vote;
        forget_silent_leader();
        Pending p;
        p.kind = Pending::Kind::Vote;
        p.peer = peer;
        p.request_term = rv.term;
        p.candidate = w->vote.leader_id.node_id;
        p.answer = std::move(answer);
        hold(std::move(p));
        deliver(m);
        return;
    }
    if (req.kind == "append_entries") {
        auto w = append_request_from_value(req.payload);
        if (!w) return answer(RpcEnvelope{"error", base::Document(w.error())});
        if (auto why = check_append(*w)) {
            note_refused("an append", w->vote.leader_id.node_id, *why);
            return answer(RpcEnvelope{"error", base::Document("refused: " + *why)});
        }
        raft_id peer = library_id(w->vote.leader_id.node_id);
        heard_leader(w->vote.leader_id.term, w->vote.leader_id.node_id);
        // Who led a term is learnt from appends the library takes; one of an older term it refuses.
        if (w->vote.leader_id.term >= r.current_term) {
            term_leader[w->vote.leader_id.term] = w->vote.leader_id.node_id;
            for (const auto& e : w->entries) term_leader[e.log_id.leader_id.term] = e.log_id.leader_id.node_id;
        }
        std::string addr = address_of(peer);
        raft_message m{};
        m.type = RAFT_IO_APPEND_ENTRIES;
        m.server_id = peer;
        m.server_address = addr.c_str();
        auto& ae = m.append_entries;
        ae.term = w->vote.leader_id.term;
        ae.prev_log_index = w->prev_log_id ? w->prev_log_id->index + 1 : 0;
        ae.prev_log_term = w->prev_log_id ? w->prev_log_id->leader_id.term : 0;
        ae.leader_commit = w->leader_commit ? w->leader_commit->index + 1 : 0;
        ae.n_entries = static_cast<unsigned>(w->entries.size());
        ae.entries = nullptr;
        if (ae.n_entries) {
            // The library takes the entries and their buffers.
            ae.entries = static_cast<raft_entry*>(raft_calloc(ae.n_entries, sizeof(raft_entry)));
            for (unsigned i = 0; i < ae.n_entries; ++i) ae.entries[i] = entry_to_lib(w->entries[i]);
        }
        Pending p;
        p.kind = Pending::Kind::Append;
        p.peer = peer;
        p.request_term = ae.term;
        p.prev = ae.prev_log_index;
        p.n = ae.n_entries;
        p.answer = std::move(answer);
        auto held = hold(std::move(p));
        // Pairs each normal entry's buffer with its decoded form while the message is being
        // delivered. The pointers lead into w, which ends with this call, so the list is emptied
        // again right after.
        handing.clear();
        handing_next = 0;
        for (unsigned i = 0; i < ae.n_entries; ++i)
            if (w->entries[i].payload.kind == RaftEntryPayload::Kind::Normal)
                handing.emplace_back(ae.entries[i].buf.base, &w->entries[i]);
        deliver_append(m, std::move(addr), held);
        handing.clear();
        return;
    }
    if (req.kind == "install_snapshot") return receive_chunk(req, std::move(answer));
    answer(RpcEnvelope{"error", base::Document("unknown rpc kind")});
}

// Takes over the entries of m in either case. With last_index 10, an append of the current stream
// with prev 12 is set aside; one with prev 10 is delivered at once, and if that moves last_index
// to 12, release_early lets the first one through.
void ClusterNode::Impl::deliver_append(raft_message& m, std::string addr, std::list<Pending>::iterator held) {
    const auto& ae = m.append_entries;
    // Only a gap inside the stream of the current term is waited for: a new leader's first
    // message, or one after a refusal, is the library's to judge at once.
    bool ahead = ae.prev_log_index > last_index && ae.term == streamed_term && ae.term == r.current_term;
    if (ahead) {
        held->waiting = true;
        EarlyAppend e;
        e.m = m;
        e.addr = std::move(addr);
        e.held = held;
        e.until = std::chrono::steady_clock::now() + kReorderWait;
        early.push_back(std::move(e));
        arm_early_timer();
        return;
    }
    m.server_address = addr.c_str();
    streamed_term = ae.term;
    deliver(m);
    if (!early.empty()) release_early();
}

// Delivers one append per round, the lowest prev first, and scans again because each delivery can
// move last_index and close the next gap. An append whose wait is over goes out even with its gap
// open, and the library then judges it.
void ClusterNode::Impl::release_early() {
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        auto next = early.end();
        for (auto it = early.begin(); it != early.end(); ++it) {
            const auto& ae = it->m.append_entries;
            if (ae.prev_log_index > last_index && it->until > now) continue;
            if (next == early.end() || ae.prev_log_index < next->m.append_entries.prev_log_index) next = it;
        }
        if (next == early.end()) break;
        EarlyAppend e = std::move(*next);
        early.erase(next);
        // Cleared before delivery, or find_pending would skip this entry when the library answers
        // at once.
        e.held->waiting = false;
        // Moving the string may have moved its characters, so the pointer is set again from the
        // copy that lives through the delivery.
        e.m.server_address = e.addr.c_str();
        streamed_term = e.m.append_entries.term;
        deliver(e.m);
        if (!running) break;
    }
    arm_early_timer();
}

void ClusterNode::Impl::arm_early_timer() {
    if (early.empty() || !running) return;
    auto first = early.front().until;
    for (const auto& e : early) first = std::min(first, e.until);
    if (!early_timer) early_timer = std::make_unique<asio::steady_timer>(loop);
    // Setting a new expiry cancels the wait armed before, whose handler then returns on its error
    // code, so one wait for the earliest deadline is enough.
    early_timer->expires_at(first);
    uint64_t gen = generation;
    early_timer->async_wait([this, gen](std::error_code ec) {
        if (ec || gen != generation || !running) return;
        release_early();
    });
}

// Call only once running is false. Otherwise deliver would hand these messages to the library with
// server_address not yet set again from the stored string.
void ClusterNode::Impl::drop_early() {
    if (early_timer) early_timer->cancel();
    for (auto& e : early) deliver(e.m);  // not running: frees the entries
    early.clear();
}

}  // namespace raft
