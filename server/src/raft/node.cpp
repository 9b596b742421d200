// The public face of a cluster node: creation and close, client writes, bootstrap, membership
// changes and metrics, each posted onto the node's loop (node_impl.h holds the rest).
#include "server/src/raft/node.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <map>

#include <asio/dispatch.hpp>

#include "base/document.h"
#include "base/thread.h"
#include "server/src/raft/config.h"
#include "server/src/raft/leader_clock.h"
#include "server/src/raft/lib_config.h"
#include "server/src/raft/node_impl.h"

namespace raft {

// Renders term, node and index in one fixed form: term 3, node 1, index 7 gives "T3-N1-7". The
// index is printed as it stands, so a caller holding a library index, which counts from 1, must
// subtract one first, as metrics() does.
std::string log_id_text(const RaftLogId& id) {
    return "T" + std::to_string(id.leader_id.term) + "-N" + std::to_string(id.leader_id.node_id) + "-" +
           std::to_string(id.index);
}

ClusterNode::ClusterNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ClusterNode::~ClusterNode() {
    // The threads end in a fixed order: loop, snapshot, log, and apply last, because the closing
    // task below still has to run on the apply thread. Queued lambdas hold a raw Impl pointer, so
    // every thread must be joined before impl_ is released.
    auto& s = *impl_;
    // The library is closed on its loop so that it releases what it holds and answers the writes
    // still waiting (with "shutdown"); the loop stops only once the close is done.
    std::promise<void> closed;
    auto done = closed.get_future();
    s.with_loop([&s, &closed] {
        if (!s.running) {
            closed.set_value();
            return;
        }
        // The close callback captures nothing, so that it can be a plain function pointer; the
        // promise reaches it through the library's data field.
        s.r.data = &closed;
        raft_close(&s.r, [](craft::raft* r) { static_cast<std::promise<void>*>(r->data)->set_value(); });
    });
    // The wait is bounded and its result is not looked at: after 30 seconds the teardown goes on
    // whether or not the close has reported.
    done.wait_for(std::chrono::seconds(30));
    s.loop_work.reset();
    s.loop.stop();
    if (s.loop_thread.joinable()) s.loop_thread.join();
    s.snapshot_work.reset();
    if (s.snapshot_thread.joinable()) s.snapshot_thread.join();
    s.log_work.reset();
    if (s.log_thread.joinable()) s.log_thread.join();
    // A clean stop leaves the engines holding every applied entry durably and raft_meta.json
    // naming them, so the next start replays nothing it need not.
    s.apply_queue.push_task([&s] {
        s.apply_stopping = true;
        s.apply_retry.cancel();
        // The applied position is written only after the engines are durable; the other order
        // could record entries that a crash still takes from them. If the engines fail here, the
        // earlier note stands and the next start replays from there.
        if (auto d = make_engines_durable(*s.opt.engine, s.opt.manager.get()); !d)
            std::fprintf(stderr, "raft: %s\n", d.error().c_str());
        else
            (void)s.store.persist_applied();
    });
    s.apply_work.reset();
    if (s.apply_thread.joinable()) s.apply_thread.join();
}

std::expected<std::shared_ptr<ClusterNode>, std::string> ClusterNode::create(Options options) {
    LogStore store = LogStore::open(options.data_dir);
    auto impl = std::make_unique<Impl>(std::move(options), std::move(store));
    Impl* s = impl.get();
    s->loop_thread = base::spawn_named("raft-loop", [s] { s->loop.run(); });
    s->log_thread = base::spawn_named("raft-log", [s] { s->log_ctx.run(); });
    s->apply_thread = base::spawn_named("raft-apply", [s] { s->apply_ctx.run(); });
    s->snapshot_thread = base::spawn_named("raft-snapshot", [s] { s->snapshot_ctx.run(); });
    // The node takes ownership before the library starts, so on a failed start the early return
    // below drops the last reference and the destructor stops and joins the four threads.
    std::shared_ptr<ClusterNode> node(new ClusterNode(std::move(impl)));
    std::promise<std::string> started;
    s->with_loop([s, &started] {
        int rv = s->start_library();
        if (rv == 0) rv = raft_start(&s->r);
        started.set_value(rv == 0 ? std::string() : lib_error(rv) + ": " + raft_errmsg(&s->r));
    });
    // Blocks until the loop thread has tried the start, which also keeps the captured promise
    // alive. An empty string means success.
    std::string err = started.get_future().get();
    if (!err.empty()) return std::unexpected(err);
    return node;
}

void ClusterNode::receive(RpcEnvelope request, std::function<void(RpcEnvelope)> answer) {
    // From any other thread the request is queued on the loop, so on_request runs there in both
    // cases.
    Impl* s = impl_.get();
    // On the loop already (a connection served there) the request is taken at once.
    asio::dispatch(s->loop, [s, request = std::move(request), answer = std::move(answer)]() mutable {
        s->on_request(std::move(request), std::move(answer));
    });
}

void ClusterNode::write(TavriRequest request, std::function<void(WriteOutcome)> done, uint64_t term) {
    // A request refused here is answered on the caller's thread, before anything reaches the loop,
    // and as an ApplyResponse failure. A node that is not running answers with an unexpected error
    // instead, so the two cases stay distinguishable.
    if (auto w = check_writable(request); !w) {
        done(ApplyResponse::failure(w.error()));
        return;
    }
    // What the apply would read from each node's clock is read here, once.
    TavriRequest stamped = with_leader_clock(std::move(request), std::chrono::system_clock::now());
    // Serialised after the stamping, so that the text carries the leader's clock values, and on
    // the caller's thread, which keeps this work off the loop.
    std::string text = stamped.to_json_text();
    Impl* s = impl_.get();
    s->with_loop([s, text = std::move(text), stamped = std::move(stamped), done = std::move(done), term]() mutable {
        if (!s->running) {
            done(std::unexpected(lib_error(RAFT_SHUTDOWN)));
            return;
        }
        s->propose(Proposal{std::move(text), std::move(stamped), std::move(done), term});
    });
}

void ClusterNode::initialize(std::string addr, std::function<void(std::expected<void, std::string>)> done) {
    Impl* s = impl_.get();
    s->with_loop([s, addr = std::move(addr), done = std::move(done)]() mutable {
        // Only an untouched node may be bootstrapped: any term, vote or log entry means it already
        // has a history, and a fresh one-node configuration would conflict with it.
        if (s->term != 0 || s->voted_for != 0 || s->last_index != 0) {
            done(std::unexpected(lib_error(RAFT_CANTBOOTSTRAP)));
            return;
        }
        // The library takes a bootstrap only before it starts: close the empty instance, bootstrap
        // it and start it again.
        struct Ctx {
            Impl* s;
            std::string addr;
            std::function<void(std::expected<void, std::string>)> done;
        };
        // The context lives on the heap because the close may complete after this lambda has
        // returned. The callback takes it over at once, and the posted task frees it when it ends.
        s->r.data = new Ctx{s, std::move(addr), std::move(done)};
        raft_close(&s->r, [](craft::raft* r) {
            auto* c = static_cast<Ctx*>(r->data);
            Impl* s = c->s;
            std::unique_ptr<Ctx> owned(c);
            // Posted rather than run inside the callback, so the library has finished its close
            // before the same instance is set up again.
            asio::post(s->loop, [s, c = std::move(owned)]() mutable {
                int rv = s->start_library();
                std::string err;
                if (rv == 0) {
                    raft_configuration conf;
                    raft_configuration_init(&conf);
                    // The first configuration holds this node alone as a voter, a majority of one,
                    // so it can elect itself; others join later through add_learner and
                    // change_membership.
                    raft_configuration_add(&conf, library_id(s->own_id()), c->addr.c_str(), RAFT_VOTER);
                    rv = raft_bootstrap(&s->r, &conf);
                    raft_configuration_close(&conf);
                    if (rv != 0) err = lib_error(rv);
                    // Started even when the bootstrap was refused, so that the node runs again
                    // after the close above. The bootstrap error, being the first, is the one
                    // reported.
                    int started = raft_start(&s->r);
                    if (started != 0 && err.empty()) err = lib_error(started);
                } else {
                    err = lib_error(rv);
                }
                if (err.empty()) c->done({});
                else c->done(std::unexpected(err));
            });
        });
    });
}

namespace {

// One membership change in flight. The library keeps the address of req until it calls back, so
// the object must stay put on the heap until then.
struct ChangeCtx {
    struct raft_change req {};
    ClusterNode::Impl* s = nullptr;
    std::function<void(int)> next;
};

// Starts one change and calls next exactly once: from the callback with its status, or directly
// with the error code when op refuses the request, in which case the callback never fires.
void start_change(ClusterNode::Impl* s, const std::function<int(struct raft_change*, raft_change_cb)>& op,
                  std::function<void(int)> next) {
    auto* c = new ChangeCtx;
    c->s = s;
    c->next = std::move(next);
    c->req.data = c;
    int rv = op(&c->req, [](struct raft_change* req, int status) {
        auto* c = static_cast<ChangeCtx*>(req->data);
        // Moved out before the delete, because next lives inside the context and may itself start
        // another change.
        auto next = std::move(c->next);
        delete c;
        next(status);
    });
    if (rv != 0) {
        auto next = std::move(c->next);
        delete c;
        next(rv);
    }
}

}  // namespace

void ClusterNode::add_learner(uint64_t node_id, std::string addr,
                           std::function<void(std::expected<ChangeResult, std::string>)> done) {
    // The path depends on the node's present role. An unknown node is added, assigned standby,
    // then polled; a spare skips the add; a standby or voter goes straight to the polling, so
    // repeating the call for an existing learner is harmless.
    Impl* s = impl_.get();
    s->with_loop([s, node_id, addr = std::move(addr), done = std::move(done)]() mutable {
        raft_id id = library_id(node_id);
        // Reads the configuration when called, not when created, so the answer describes the
        // membership at the moment the learner has caught up.
        auto result = [s]() {
            raft_index ci = s->r.configuration_index;
            return ChangeResult{log_id_text(s->membership_log_id(ci)), membership_text(membership_of(s->r.configuration))};
        };
        // Wait until the learner's log matches the leader's, polling the library's progress.
        auto caught_up = std::make_shared<std::function<void()>>();
        auto timer = std::make_shared<asio::steady_timer>(s->loop);
        *caught_up = [s, id, done, result, caught_up, timer]() {
            // Checked on every round, since the progress table exists only while this node leads.
            if (raft_state(&s->r) != RAFT_LEADER) {
                done(std::unexpected(lib_error(RAFT_LEADERSHIPLOST)));
                *caught_up = nullptr;
                return;
            }
            for (unsigned i = 0; i < s->r.configuration.n; ++i) {
                if (s->r.configuration.servers[i].id != id) continue;
                // The progress entries run parallel to the configuration's servers, hence the
                // shared index. The target moves with new writes: with a last index of 120 and a
                // match of 118 the poll goes round again, and if 5 more entries arrive meanwhile
                // it needs 125.
                if (s->r.leader_state.progress[i].match_index >= raft_last_index(&s->r)) {
                    done(result());
                    *caught_up = nullptr;
                    return;
                }
            }
            timer->expires_after(std::chrono::milliseconds(20));
            // A cancelled timer arrives with an error code and ends the polling.
            timer->async_wait([caught_up](std::error_code ec) {
                if (!ec && *caught_up) (*caught_up)();
            });
        };
        auto fail = [done](int rv) { done(std::unexpected(lib_error(rv))); };
        bool member = false;
        for (unsigned i = 0; i < s->r.configuration.n; ++i) member = member || s->r.configuration.servers[i].id == id;
        auto assign = [s, id, caught_up, fail]() {
            start_change(s, [s, id](struct raft_change* req, raft_change_cb cb) {
                // A standby receives the log but has no vote, so a learner that is far behind does
                // not affect the quorum.
                return raft_assign(&s->r, req, id, RAFT_STANDBY, cb);
            }, [caught_up, fail](int status) {
                if (status != 0) return fail(status);
                (*caught_up)();
            });
        };
        if (member) {
            int role = RAFT_SPARE;
            for (unsigned i = 0; i < s->r.configuration.n; ++i)
                if (s->r.configuration.servers[i].id == id) role = s->r.configuration.servers[i].role;
            if (role == RAFT_SPARE) assign();
            else (*caught_up)();
            return;
        }
        // The library adds a new server as a spare, which is sent no log entries; without the
        // assignment that follows, the learner would never catch up.
        start_change(s, [s, id, addr](struct raft_change* req, raft_change_cb cb) {
            return raft_add(&s->r, req, id, addr.c_str(), cb);
        }, [assign, fail](int status) {
            if (status != 0) return fail(status);
            assign();
        });
    });
}

void ClusterNode::change_membership(std::set<uint64_t> voters,
                                 std::function<void(std::expected<ChangeResult, std::string>)> done) {
    Impl* s = impl_.get();
    s->with_loop([s, voters = std::move(voters), done = std::move(done)]() mutable {
        // Refused up front, since the steps below would otherwise remove every voter.
        if (voters.empty()) {
            done(std::unexpected(std::string("the new voter set is empty")));
            return;
        }
        std::map<raft_id, int> roles;
        for (unsigned i = 0; i < s->r.configuration.n; ++i)
            roles[s->r.configuration.servers[i].id] = s->r.configuration.servers[i].role;
        // Single changes in sequence: promote the new voters, then remove the old ones (this node
        // last, since a leader that leaves steps down).
        std::vector<std::pair<raft_id, bool>> steps;  // (id, promote) or remove
        // With voters 1, 2, 3, learner 4, this node being 1 and a wanted set of 2, 3, 4, the steps
        // become: promote 4, remove 1. Voters that stay produce no step.
        for (uint64_t v : voters) {
            auto it = roles.find(library_id(v));
            // The whole set is checked before the first step starts, so an unknown node leaves the
            // membership as it was.
            if (it == roles.end()) {
                done(std::unexpected("node " + std::to_string(v) + " is not a learner"));
                return;
            }
            if (it->second != RAFT_VOTER) steps.emplace_back(it->first, true);
        }
        raft_id self = library_id(s->own_id());
        bool remove_self = false;
        for (const auto& [id, role] : roles) {
            // Members without a vote are passed over, so learners absent from the wanted set
            // remain in the cluster.
            if (role != RAFT_VOTER || voters.contains(node_id_of(id))) continue;
            if (id == self) remove_self = true;
            else steps.emplace_back(id, false);
        }
        if (remove_self) steps.emplace_back(self, false);
        auto run = std::make_shared<std::function<void(size_t)>>();
        *run = [s, steps, done, run](size_t i) {
            // Also reached at once when the wanted set equals the present one; the answer is then
            // the current configuration.
            if (i == steps.size()) {
                raft_index ci = s->r.configuration_index;
                done(ChangeResult{log_id_text(s->membership_log_id(ci)), membership_text(membership_of(s->r.configuration))});
                *run = nullptr;
                return;
            }
            auto [id, promote] = steps[i];
            // The next step starts only from the callback of this one, because the library accepts
            // one configuration change at a time.
            start_change(s, [s, id, promote](struct raft_change* req, raft_change_cb cb) {
                return promote ? raft_assign(&s->r, req, id, RAFT_VOTER, cb) : raft_remove(&s->r, req, id, cb);
            }, [done, run, i](int status) {
                // A failure ends the sequence but undoes nothing: steps already completed stay in
                // force.
                if (status != 0) {
                    done(std::unexpected(lib_error(status)));
                    *run = nullptr;
                    return;
                }
                (*run)(i + 1);
            });
        };
        (*run)(0);
    });
}

NodeMetrics ClusterNode::metrics() {
    Impl* s = impl_.get();
    std::promise<NodeMetrics> p;
    // The caller blocks until the loop has filled the promise, so all values come from one moment
    // on the loop and the captured reference stays valid.
    s->with_loop([s, &p] {
        NodeMetrics m;
        m.id = s->own_id();
        int st = s->running ? raft_state(&s->r) : RAFT_UNAVAILABLE;
        bool voter = false;
        // The library's configuration is released while it restarts; read it only when running.
        raft_configuration none{nullptr, 0};
        const raft_configuration& conf = s->running ? s->r.configuration : none;
        for (unsigned i = 0; i < conf.n; ++i)
            if (conf.servers[i].id == library_id(s->own_id())) voter = conf.servers[i].role == RAFT_VOTER;
        switch (st) {
            case RAFT_LEADER: m.state = "Leader"; break;
            case RAFT_CANDIDATE: m.state = "Candidate"; break;
            // The library calls a node without a vote a follower too, so the role in the
            // configuration tells the two apart.
            case RAFT_FOLLOWER: m.state = voter ? "Follower" : "Learner"; break;
            default: m.state = "Shutdown"; break;
        }
        if (!s->running) {
            m.membership_config = "log_id: none, voters: {}, nodes: {}";
            p.set_value(std::move(m));
            return;
        }
        m.current_term = s->r.current_term;
        raft_index last = raft_last_index(&s->r);
        // Library indexes start at 1 and reported ones at 0, so 8 is shown as 7, and an empty log
        // leaves the field unset.
        if (last > 0) m.last_log_index = last - 1;
        // The library counts an entry applied once it is handed to the apply thread; while that
        // still has work, the engines stand where the store last noted them.
        raft_index applied = raft_last_applied(&s->r);
        std::optional<RaftLogId> engines;
        if (s->apply_backlog.load() > 0) engines = s->store.applied_status().last_applied_log;
        // The engines' index counts from 0, the library's from 1. With engines at 40 and applied
        // at 45, 41 < 45 and the engines' position is reported; at 44 both agree and the other
        // branch reports 44. With work pending and no position noted yet, last_applied stays
        // unset.
        if (s->apply_backlog.load() > 0 && (!engines || engines->index + 1 < applied)) {
            if (engines) m.last_applied = log_id_text(*engines);
        } else if (applied > 0) {
            raft_term t = s->stored_term_of(applied);
            m.last_applied = log_id_text(RaftLogId{{t, s->leader_of(t)}, applied - 1});
        }
        raft_id leader = 0;
        const char* addr = nullptr;
        raft_leader(&s->r, &leader, &addr);
        // A leader id of 0 means none is known, and the field is left unset.
        if (leader != 0) m.current_leader = node_id_of(leader);
        raft_index ci = s->r.configuration_index;
        std::string log_id = "none";
        if (ci > 0) log_id = log_id_text(s->membership_log_id(ci));
        m.membership_config = "log_id: " + log_id + ", " + membership_text(membership_of(s->r.configuration));
        p.set_value(std::move(m));
    });
    return p.get_future().get();
}

void ClusterNode::tick() {
    Impl* s = impl_.get();
    s->with_loop([s] {
        // The library's timer callback needs a running instance; the three steps after it are
        // called on every tick regardless.
        if (s->running && s->tick_cb) s->tick_cb(&s->io);
        s->propose_barrier();
        s->answer_ready_waits();
        s->check_waiting();
    });
}

bool ClusterNode::is_leader() {
    Impl* s = impl_.get();
    std::promise<bool> p;
    // The running check comes first so that raft_state is not asked during a restart. True is this
    // node's own view: a leader cut off from its peers may not know yet that another was elected.
    s->with_loop([s, &p] { p.set_value(s->running && raft_state(&s->r) == RAFT_LEADER); });
    return p.get_future().get();
}

uint64_t ClusterNode::leader_term() {
    Impl* s = impl_.get();
    std::promise<uint64_t> p;
    // The answer may come after this lambda has returned, when the node becomes ready or the wait
    // runs out; the promise outlives it because the caller stays blocked in get().
    s->with_loop([s, &p] { s->when_ready(kReadyWaitMs, [&p](uint64_t t) { p.set_value(t); }); });
    return p.get_future().get();
}

}  // namespace raft
