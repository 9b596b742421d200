// Whole nodes in one process: the consensus library over our own I/O layer, with messages carried
// by an in-process net that can cut links and a clock that moves only when the test says so.
// Crashes are played by stopping a node and leaving its files as a crash would have left them.
#include "server/src/raft/node.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <sstream>
#include <thread>

#include "server/src/raft/log_store.h"
#include "server/src/raft/wire.h"
#include "doc/collection/btree_collection.h"
#include "doc/engine/engine.h"

namespace {

using namespace raft;
using namespace std::chrono_literals;

using Answer = std::function<void(std::expected<RpcEnvelope, std::string>)>;

// Carries each message to the node registered under the peer address, through the JSON form the
// Raft port uses. A link cut in either direction loses what travels over it. The net counts the
// messages still waiting for their answer, so a test lets the cluster settle before the clock moves.
class StubNet {
  public:
    // The transport of the node at `from`; its messages travel once `attach` names the node.
    std::function<void(std::string, RpcEnvelope, Answer)> transport_for(const std::string& from, uint64_t token) {
        return [this, from, token](std::string to, RpcEnvelope env, Answer answer) {
            send(from, token, to, std::move(env), std::move(answer));
        };
    }

    void attach(const std::string& addr, uint64_t token, ClusterNode* node) {
        std::lock_guard l(mu_);
        nodes_[addr] = {node, token};
    }

    // After this returns no message reaches the node and no answer reaches it.
    void detach(const std::string& addr) {
        std::lock_guard l(mu_);
        if (auto it = nodes_.find(addr); it != nodes_.end()) {
            in_flight_.erase(it->second.token);
            nodes_.erase(it);
        }
        cv_.notify_all();
    }

    // Cuts every link between `addr` and the others.
    void isolate(const std::string& addr) {
        std::lock_guard l(mu_);
        isolated_.insert(addr);
    }
    void heal() {
        std::lock_guard l(mu_);
        isolated_.clear();
    }

    // The next append carrying entries to `to` stays in the net until the one after it has been
    // handed over: the later one overtakes it, as two messages on two connections can.
    void overtake_next_append(const std::string& to) {
        std::lock_guard l(mu_);
        overtake_to_ = to;
    }
    // Whether an append is waiting to be overtaken.
    bool overtaken_waiting() {
        std::lock_guard l(mu_);
        return parked_.has_value();
    }
    // The appends that `addr` refused as not fitting its log.
    int conflicts_from(const std::string& addr) {
        std::lock_guard l(mu_);
        return conflicts_[addr];
    }

    // Waits until every delivered message has been answered.
    bool settle(std::chrono::milliseconds timeout) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, timeout, [this] {
            for (const auto& [token, n] : in_flight_)
                if (n > 0) return false;
            return true;
        });
    }

  private:
    struct Endpoint {
        ClusterNode* node = nullptr;
        uint64_t token = 0;
    };

    bool linked(const std::string& a, const std::string& b) const {
        return !isolated_.contains(a) && !isolated_.contains(b);
    }

    void send(const std::string& from, uint64_t from_token, const std::string& to, RpcEnvelope env, Answer answer) {
        auto wire = envelope_from_json(envelope_to_json(env));
        if (!wire) {
            answer(std::unexpected("unreadable request: " + wire.error()));
            return;
        }
        std::unique_lock l(mu_);
        auto it = nodes_.find(to);
        auto self = nodes_.find(from);
        if (it == nodes_.end() || self == nodes_.end() || self->second.token != from_token || !linked(from, to)) {
            l.unlock();
            answer(std::unexpected(std::string("connection refused: ") + to));
            return;
        }
        if (to == overtake_to_ && wire->kind == "append_entries") {
            auto req = append_request_from_value(wire->payload);
            if (req && !req->entries.empty()) {
                if (!parked_) {
                    parked_ = Parked{from, from_token, std::move(*wire), std::move(answer)};
                    return;
                }
                Parked first = std::move(*parked_);
                parked_.reset();
                overtake_to_.clear();
                hand_over(from, from_token, to, it->second, std::move(*wire), std::move(answer));
                hand_over(first.from, first.from_token, to, it->second, std::move(first.wire), std::move(first.answer));
                return;
            }
        }
        hand_over(from, from_token, to, it->second, std::move(*wire), std::move(answer));
    }

    // Under the lock: delivers `wire` to the node at `to`.
    void hand_over(const std::string& from, uint64_t from_token, const std::string& to, const Endpoint& target,
                   RpcEnvelope wire, Answer answer) {
        uint64_t to_token = target.token;
        ++in_flight_[to_token];
        // Called under the lock: once the sender is detached its answers are dropped here, and the
        // calls only post onto the nodes' loops.
        target.node->receive(std::move(wire), [this, from, from_token, to, to_token, answer](RpcEnvelope reply) {
            auto back = envelope_from_json(envelope_to_json(reply));
            std::lock_guard l(mu_);
            if (back && back->kind == "append_entries")
                if (auto resp = append_response_from_value(back->payload);
                    resp && resp->kind == AppendResponse::Kind::Conflict)
                    ++conflicts_[to];
            auto sender = nodes_.find(from);
            if (sender != nodes_.end() && sender->second.token == from_token && linked(from, to))
                answer(back ? std::expected<RpcEnvelope, std::string>(*back) : std::unexpected(back.error()));
            if (auto c = in_flight_.find(to_token); c != in_flight_.end()) --c->second;
            cv_.notify_all();
        });
    }

    struct Parked {
        std::string from;
        uint64_t from_token = 0;
        RpcEnvelope wire;
        Answer answer;
    };

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Endpoint> nodes_;
    std::string overtake_to_;
    std::optional<Parked> parked_;
    std::map<std::string, int> conflicts_;
    std::set<std::string> isolated_;
    std::map<uint64_t, int> in_flight_;
};

TavriRequest insert_of(int n) {
    auto r = TavriRequest::from_json_text(R"({"Insert":{"collection":"c","document":{"n":)" + std::to_string(n) +
                                          "}}}");
    EXPECT_TRUE(r.has_value());
    return *r;
}

struct Member {
    uint64_t id = 0;
    std::string addr;
    std::string dir;
    std::shared_ptr<tavri::Engine> engine;
    std::shared_ptr<ClusterNode> node;
    uint64_t token = 0;
};

class ClusterNodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/raft_node_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }

    void TearDown() override {
        for (auto& [id, m] : members_) stop(id);
        std::filesystem::remove_all(root_);
    }

    Member& start(uint64_t id) {
        Member& m = members_[id];
        m.id = id;
        m.addr = "node" + std::to_string(id) + ":7000";
        m.dir = root_ + "/node" + std::to_string(id);
        m.token = ++tokens_;
        auto engine = tavri::Engine::open(m.dir + "/db");
        EXPECT_TRUE(engine.has_value());
        m.engine = *engine;
        ClusterNode::Options opt;
        opt.node_id = id;
        opt.addr = m.addr;
        opt.data_dir = m.dir;
        opt.engine = m.engine;
        opt.transport = net_.transport_for(m.addr, m.token);
        opt.clock = [this] { return now_.load(); };
        opt.seed = id * 7919 + m.token;
        auto node = ClusterNode::create(std::move(opt));
        EXPECT_TRUE(node.has_value()) << (node ? "" : node.error());
        m.node = *node;
        net_.attach(m.addr, m.token, m.node.get());
        return m;
    }

    // What a crash leaves is played by the files; the node itself goes away whole.
    void stop(uint64_t id) {
        Member& m = members_[id];
        if (!m.node) return;
        net_.detach(m.addr);
        m.node.reset();
        m.engine.reset();
    }

    std::vector<Member*> running() {
        std::vector<Member*> out;
        for (auto& [id, m] : members_)
            if (m.node) out.push_back(&m);
        return out;
    }

    // One step of 50 ms: every node looks at the clock, then the messages it started settle.
    void step() {
        now_ += 50;
        for (auto* m : running()) m->node->tick();
        for (int round = 0; round < 2; ++round) {
            for (auto* m : running()) (void)m->node->metrics();  // the loop has run what was posted
            ASSERT_TRUE(net_.settle(30s)) << "messages left unanswered";
        }
    }

    // Steps the clock until `cond` holds, for at most a minute. `wait` waits for the state itself
    // between steps (a write's answer), so that a slow disk does not make the clock race ahead.
    template <class F>
    bool run_until(F cond, const std::function<void()>& wait = {}) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (cond()) return true;
            if (wait) wait();
            if (cond()) return true;
            step();
            if (HasFatalFailure()) return false;
        }
        return cond();
    }

    // The node every running node names as leader, and which says it leads.
    uint64_t leader() {
        uint64_t found = 0;
        bool agreed = run_until([&] {
            std::set<std::optional<uint64_t>> views;
            for (auto* m : running()) views.insert(m->node->metrics().current_leader);
            if (views.size() != 1 || !*views.begin()) return false;
            found = **views.begin();
            return members_[found].node && members_[found].node->is_leader();
        });
        EXPECT_TRUE(agreed) << "no agreed leader";
        return agreed ? found : 0;
    }

    template <class T>
    T await(std::future<T>& f, const char* what) {
        bool ready = run_until([&] { return f.wait_for(0s) == std::future_status::ready; },
                               [&] { f.wait_for(20ms); });
        if (!ready) {
            for (auto* m : running()) {
                auto x = m->node->metrics();
                ADD_FAILURE() << "node " << m->id << ": " << x.state << " term " << x.current_term << " last log "
                              << x.last_log_index.value_or(0) << " applied " << x.last_applied.value_or("none")
                              << " leader " << x.current_leader.value_or(0);
            }
        }
        EXPECT_TRUE(ready) << "no answer to " << what;
        if (!ready) std::abort();  // the callbacks still hold the promise
        return f.get();
    }

    WriteOutcome write(uint64_t id, TavriRequest req, uint64_t term = 0) {
        auto p = std::make_shared<std::promise<WriteOutcome>>();
        auto f = p->get_future();
        members_[id].node->write(std::move(req), [p](WriteOutcome o) { p->set_value(std::move(o)); }, term);
        return await(f, "a write");
    }

    // The node's leader_term(), which may wait for the node: the clock moves meanwhile.
    uint64_t leader_term(uint64_t id) {
        auto f = std::async(std::launch::async, [node = members_[id].node] { return node->leader_term(); });
        return await(f, "leader_term");
    }

    // Node 1 bootstraps alone, the others join as learners and then vote.
    void form(std::initializer_list<uint64_t> ids) {
        for (uint64_t id : ids) start(id);
        auto p = std::make_shared<std::promise<std::expected<void, std::string>>>();
        auto f = p->get_future();
        members_[1].node->initialize(members_[1].addr, [p](auto r) { p->set_value(r); });
        ASSERT_TRUE(await(f, "raft_init").has_value());
        ASSERT_TRUE(run_until([&] { return members_[1].node->is_leader(); })) << "node 1 does not lead";
        std::set<uint64_t> voters;
        for (uint64_t id : ids) {
            voters.insert(id);
            if (id == 1) continue;
            auto q = std::make_shared<std::promise<std::expected<ChangeResult, std::string>>>();
            auto g = q->get_future();
            members_[1].node->add_learner(id, members_[id].addr, [q](auto r) { q->set_value(r); });
            auto added = await(g, "add_learner");
            ASSERT_TRUE(added.has_value()) << added.error();
        }
        auto q = std::make_shared<std::promise<std::expected<ChangeResult, std::string>>>();
        auto g = q->get_future();
        members_[1].node->change_membership(voters, [q](auto r) { q->set_value(r); });
        auto changed = await(g, "change_membership");
        ASSERT_TRUE(changed.has_value()) << changed.error();
    }

    // The numbers n of the documents of collection c on a node, in order, repeats kept.
    std::vector<int64_t> numbers(uint64_t id) {
        std::vector<int64_t> out;
        auto docs = members_[id].engine->find_json("c", base::Document::object(), {});
        if (!docs) return out;
        for (const auto& d : *docs)
            if (const auto* n = d.get("n"); n && n->as_i64()) out.push_back(*n->as_i64());
        std::sort(out.begin(), out.end());
        return out;
    }

    bool holds(uint64_t id, int count) {
        std::vector<int64_t> want;
        for (int i = 0; i < count; ++i) want.push_back(i);
        return numbers(id) == want;
    }

    void write_all(uint64_t leader_id, int from, int to) {
        for (int n = from; n < to; ++n) {
            auto w = write(leader_id, insert_of(n));
            ASSERT_TRUE(w.has_value()) << w.error();
            ASSERT_TRUE(w->ok) << w->error;
        }
    }

    std::string root_;
    StubNet net_;
    std::atomic<uint64_t> now_{1'000'000};
    uint64_t tokens_ = 0;
    std::map<uint64_t, Member> members_;
};

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The text of a Raft log file, without the zero bytes written ahead of its appends.
std::string read_log(const std::string& path) {
    std::string bytes = read_file(path);
    return bytes.substr(0, log_text_length(bytes));
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

TEST_F(ClusterNodeTest, ThreeNodesApplyEveryWriteOnceInTheSameOrder) {
    form({1, 2, 3});
    write_all(1, 0, 20);
    for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(run_until([&] { return holds(id, 20); })) << "node " << id;
    // A write proposed to a follower is refused by the library, not lost or run locally.
    auto refused = write(2, insert_of(99));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "server is not the leader");
    EXPECT_TRUE(holds(2, 20));
}

// A frame that claims the leader's own term for another node is one no member can send (one
// leader per term): handed to the library it would take the leader for a follower and crash it.
TEST_F(ClusterNodeTest, AnAppendClaimingTheLeadersOwnTermIsRefusedAndTheLeaderGoesOn) {
    form({1, 2, 3});
    write_all(1, 0, 2);
    uint64_t term = members_[1].node->metrics().current_term;
    for (uint64_t sender : {2, 1}) {
        AppendRequest forged;
        forged.vote = RaftVote{{term, sender}, true};
        std::promise<RpcEnvelope> answered;
        auto f = answered.get_future();
        members_[1].node->receive(RpcEnvelope{"append_entries", to_value(forged)},
                                  [&answered](RpcEnvelope a) { answered.set_value(std::move(a)); });
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        RpcEnvelope a = f.get();
        EXPECT_EQ(a.kind, "error");
        EXPECT_TRUE(a.payload.is_string() && a.payload.as_string().starts_with("refused: ")) << a.payload.to_json();
    }
    for (int i = 0; i < 10; ++i) step();
    EXPECT_TRUE(members_[1].node->is_leader());
    EXPECT_EQ(members_[1].node->metrics().current_term, term);
    write_all(1, 2, 4);
    for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(run_until([&] { return holds(id, 4); })) << "node " << id;
}

// Each message travels on a connection of its own, so of two appends sent one after the other
// the second can arrive first. The follower must take both in log order, not refuse the second
// (which sends the leader back to probing, one message per heartbeat, and resending).
TEST_F(ClusterNodeTest, AnAppendThatOvertakesThePreviousOneIsTakenInLogOrder) {
    form({1, 2, 3});
    write_all(1, 0, 3);
    ASSERT_TRUE(run_until([&] { return holds(2, 3); }));
    int refused_before = net_.conflicts_from(members_[2].addr);
    net_.overtake_next_append(members_[2].addr);
    auto propose = [&](int n) {
        auto p = std::make_shared<std::promise<WriteOutcome>>();
        auto f = p->get_future();
        members_[1].node->write(insert_of(n), [p](WriteOutcome o) { p->set_value(std::move(o)); });
        return f;
    };
    auto first = propose(3);
    // The second is proposed once the first's append to node 2 is held back, so that it travels
    // as an append of its own; no clock step comes between them.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!net_.overtaken_waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(net_.overtaken_waiting()) << "the first append never left the leader";
    auto second = propose(4);
    for (auto* f : {&first, &second}) {
        auto w = await(*f, "a write");
        ASSERT_TRUE(w.has_value()) << w.error();
        ASSERT_TRUE(w->ok) << w->error;
    }
    ASSERT_TRUE(run_until([&] { return holds(2, 5) && holds(3, 5); })) << ::testing::PrintToString(numbers(2));
    EXPECT_EQ(net_.conflicts_from(members_[2].addr), refused_before) << "node 2 refused an append that came early";
}

// Writes beyond the requests under way wait on the leader's loop for one of them to commit. A
// leader cut off commits nothing: once it stops, every write it holds, proposed or still waiting,
// hears that it failed.
TEST_F(ClusterNodeTest, WritesHeldBehindRequestsUnderWayAreAnsweredWhenTheLeaderStops) {
    form({1, 2, 3});
    write_all(1, 0, 2);
    net_.isolate(members_[1].addr);
    std::vector<std::future<WriteOutcome>> answers;
    for (int n = 0; n < 6; ++n) {
        auto p = std::make_shared<std::promise<WriteOutcome>>();
        answers.push_back(p->get_future());
        members_[1].node->write(insert_of(100 + n), [p](WriteOutcome o) { p->set_value(std::move(o)); });
        (void)members_[1].node->metrics();  // each write reaches the loop on its own
    }
    stop(1);
    for (auto& f : answers) {
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "a write was never answered";
        auto w = f.get();
        EXPECT_TRUE(!w.has_value() || !w->ok);
    }
}

TavriRequest request_of(const std::string& json) {
    auto r = TavriRequest::from_json_text(json);
    EXPECT_TRUE(r.has_value()) << json;
    return r ? *r : TavriRequest{};
}

// Writes that arrive together are proposed as one library request and applied as one engine
// batch: every writer must still hear its own entry's answer (its own id, its own refusal), a
// schema change in the middle must take effect exactly between its neighbours, and every node
// must end with the same documents under the same ids.
TEST_F(ClusterNodeTest, WritesArrivingTogetherEachGetTheirOwnAnswerAndTheSameIdsEverywhere) {
    form({1, 2, 3});
    struct Write {
        std::string json;
        bool ok;
    };
    std::vector<Write> writes;
    auto c_insert = [](int n) { return R"({"Insert":{"collection":"c","document":{"n":)" + std::to_string(n) + "}}}"; };
    for (int n = 0; n < 15; ++n) writes.push_back({c_insert(n), true});
    writes.push_back({R"({"InsertMany":{"collection":"c","documents":[{"n":15},{"n":16}]}})", true});
    writes.push_back({R"({"Insert":{"collection":"u","document":{"k":1}}})", true});
    writes.push_back({R"({"CreateUniqueIndex":{"collection":"u","field":"k"}})", true});
    writes.push_back({R"({"Insert":{"collection":"u","document":{"k":2}}})", true});
    writes.push_back({R"({"Insert":{"collection":"u","document":{"k":1}}})", false});
    writes.push_back({R"({"Insert":{"collection":"u","document":{"k":3}}})", true});
    for (int n = 17; n < 30; ++n) writes.push_back({c_insert(n), true});

    std::vector<std::future<WriteOutcome>> answers;
    for (const auto& w : writes) {
        auto p = std::make_shared<std::promise<WriteOutcome>>();
        answers.push_back(p->get_future());
        members_[1].node->write(request_of(w.json), [p](WriteOutcome o) { p->set_value(std::move(o)); });
    }
    std::set<uint64_t> c_ids;
    for (size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(writes[i].json);
        auto w = await(answers[i], "a write sent with others");
        ASSERT_TRUE(w.has_value()) << w.error();
        EXPECT_EQ(w->ok, writes[i].ok) << w->error;
        if (!w->ok || writes[i].json.find(R"("collection":"c")") == std::string::npos) continue;
        if (const auto* id = w->value.get("id")) c_ids.insert(*id->as_u64());
        else
            for (const auto& one : w->value.as_array()) c_ids.insert(*one.as_u64());
    }
    EXPECT_EQ(c_ids.size(), 30u) << "each writer hears its own ids";

    auto contents = [&](uint64_t id) {
        std::string out;
        for (const char* coll : {"c", "u"}) {
            auto docs = members_[id].engine->find_json(coll, base::Document::object(), {});
            if (!docs) continue;
            for (const auto& d : *docs) out += d.to_json() + "\n";
        }
        return out;
    };
    for (uint64_t id : {1, 2, 3}) ASSERT_TRUE(run_until([&] { return holds(id, 30); })) << "node " << id;
    ASSERT_TRUE(run_until([&] { return contents(2) == contents(1) && contents(3) == contents(1); }))
        << contents(1) << "--\n" << contents(2) << "--\n" << contents(3);
    std::string all = contents(1);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 33) << all;
}

// A node stopped after an entry reached its engine but before raft_meta.json recorded it: the
// library replays the log at start, and the engine's applied marker must keep the replay from
// running any such entry again.
TEST_F(ClusterNodeTest, ReplayAfterAStopBetweenApplyAndMetaWriteAppliesNothingTwice) {
    struct Case {
        const char* name;
        uint64_t rolled_back;  // how many applied entries raft_meta.json forgets
    };
    for (const Case& c : {Case{"the last entry", 1}, Case{"several entries", 5}}) {
        SCOPED_TRACE(c.name);
        form({1});
        write_all(1, 0, 8);
        ASSERT_TRUE(holds(1, 8));
        std::string dir = members_[1].dir;
        stop(1);
        {
            auto store = LogStore::open(dir);
            auto applied = store.applied_status().last_applied_log;
            ASSERT_TRUE(applied.has_value());
            auto entries = store.read_entries(applied->index - c.rolled_back, applied->index - c.rolled_back + 1);
            ASSERT_EQ(entries.size(), 1u);
            ASSERT_TRUE(store.set_applied(entries[0].log_id, std::nullopt).has_value());
        }
        start(1);
        ASSERT_EQ(leader(), 1u);
        write_all(1, 8, 10);
        EXPECT_TRUE(holds(1, 10)) << ::testing::PrintToString(numbers(1));
        stop(1);
        members_.clear();
        std::filesystem::remove_all(dir);
    }
}

// A crash in the middle of an append leaves half a line at the end of raft_log.jsonl. The node
// must start with the entries before it, take new entries on lines of their own, and (on a
// follower) get the lost entry back from the leader, applied once.
TEST_F(ClusterNodeTest, TornLastLogLineOfAFollowerIsReplacedFromTheLeader) {
    form({1, 2, 3});
    write_all(1, 0, 6);
    ASSERT_TRUE(run_until([&] { return holds(3, 6); }));
    std::string log = members_[3].dir + "/raft_log.jsonl";
    stop(3);
    std::string text = read_log(log);
    ASSERT_GT(text.size(), 2u);
    size_t last = text.rfind('\n', text.size() - 2);
    ASSERT_NE(last, std::string::npos);
    // The last line loses its second half and its newline.
    size_t line = text.size() - (last + 1);
    write_file(log, text.substr(0, last + 1 + line / 2));
    write_all(1, 6, 9);
    start(3);
    write_all(1, 9, 12);
    ASSERT_TRUE(run_until([&] { return holds(3, 12); })) << ::testing::PrintToString(numbers(3));
    // Restarted once more, the rewritten log reads back whole: every line an entry.
    stop(3);
    {
        auto store = LogStore::open(members_[3].dir);
        auto last_id = store.log_state().second;
        ASSERT_TRUE(last_id.has_value());
        EXPECT_EQ(store.read_entries(0, last_id->index + 1).size(), last_id->index + 1);
        std::string after = read_log(log);
        auto lines = static_cast<uint64_t>(std::count(after.begin(), after.end(), '\n'));
        EXPECT_EQ(lines, last_id->index + 1);
        EXPECT_EQ(after.back(), '\n');
    }
    start(3);
    EXPECT_TRUE(run_until([&] { return holds(3, 12); })) << ::testing::PrintToString(numbers(3));
}

TEST_F(ClusterNodeTest, TornLastLogLineOfALoneNodeLosesOnlyTheUnfinishedAppend) {
    form({1});
    write_all(1, 0, 4);
    std::string log = members_[1].dir + "/raft_log.jsonl";
    stop(1);
    // Half of a further entry, as an append cut short by a crash.
    std::string text = read_log(log);
    size_t last = text.rfind('\n', text.size() - 2);
    std::string tail = text.substr(last + 1);
    write_file(log, text + tail.substr(0, tail.size() / 2));
    start(1);
    ASSERT_EQ(leader(), 1u);
    write_all(1, 4, 6);
    stop(1);
    start(1);
    ASSERT_EQ(leader(), 1u);
    EXPECT_TRUE(holds(1, 6)) << ::testing::PrintToString(numbers(1));
    write_all(1, 6, 7);
    EXPECT_TRUE(holds(1, 7)) << ::testing::PrintToString(numbers(1));
}

// The leader goes away: the other two elect one of themselves and go on; the old leader, started
// again on its files, catches up by log and every node ends with the same documents, each once.
TEST_F(ClusterNodeTest, StoppedLeaderIsReplacedAndCatchesUpAfterItsRestart) {
    form({1, 2, 3});
    write_all(1, 0, 5);
    stop(1);
    uint64_t next = leader();
    ASSERT_NE(next, 0u);
    ASSERT_NE(next, 1u);
    write_all(next, 5, 10);
    start(1);
    for (uint64_t id : {1, 2, 3})
        EXPECT_TRUE(run_until([&] { return holds(id, 10); })) << "node " << id << ::testing::PrintToString(numbers(id));
    EXPECT_EQ(leader(), next);
}

// Writes computed on the leader's state (SQL row images) wait until its engine holds every entry
// committed before its term. The old leader stops right after its last write was acknowledged,
// before the followers heard that it committed: the new leader's engine holds it once the new
// leader admits to its term. A write computed in the old term is refused unproposed.
TEST_F(ClusterNodeTest, WritesComputedOnTheLeaderWaitForItsTermAndEndWithIt) {
    form({1, 2, 3});
    write_all(1, 0, 5);
    uint64_t first = leader_term(1);
    ASSERT_NE(first, 0u);
    write_all(1, 5, 6);
    stop(1);
    uint64_t next = leader();
    ASSERT_NE(next, 0u);
    uint64_t other = next == 2 ? 3 : 2;
    uint64_t second = leader_term(next);
    EXPECT_GT(second, first);
    EXPECT_TRUE(holds(next, 6)) << ::testing::PrintToString(numbers(next));
    EXPECT_EQ(leader_term(other), 0u);

    auto stale = write(next, insert_of(100), first);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error(), "server is not the leader");
    auto fresh = write(next, insert_of(6), second);
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_TRUE(fresh->ok) << fresh->error;
    EXPECT_TRUE(run_until([&] { return holds(other, 7); })) << ::testing::PrintToString(numbers(other));
    EXPECT_TRUE(holds(next, 7)) << ::testing::PrintToString(numbers(next));
}

// A leader cut off from both followers cannot commit: its write fails once it notices it has lost
// the majority, the majority elects a leader and goes on, and after the heal the old leader drops
// the entry it could not commit and takes the majority's log.
TEST_F(ClusterNodeTest, CutOffLeaderRefusesWhileTheMajorityGoesOnAndCatchesUpAfterTheHeal) {
    form({1, 2, 3});
    write_all(1, 0, 3);
    net_.isolate(members_[1].addr);
    auto lost = write(1, insert_of(100));
    ASSERT_FALSE(lost.has_value());
    uint64_t next = 0;
    ASSERT_TRUE(run_until([&] {
        for (uint64_t id : {2, 3})
            if (members_[id].node->is_leader()) next = id;
        return next != 0;
    }));
    write_all(next, 3, 6);
    auto minority = write(1, insert_of(101));
    ASSERT_FALSE(minority.has_value());
    net_.heal();
    for (uint64_t id : {1, 2, 3})
        EXPECT_TRUE(run_until([&] { return holds(id, 6); })) << "node " << id << ::testing::PrintToString(numbers(id));
}

}  // namespace
