// How a follower finds its leader gone, and how soon it stands for election.
//
// A leader sends a heartbeat every kHeartbeatMs; the library makes a follower stand only after a
// randomised election time-out without one. Its process having died is found much sooner: a
// follower that misses three heartbeats connects to the leader's Raft port, and a refused
// connection means nothing listens there any more. The survivors then stand one after the other,
// by their rank among the voters, so that two of them never split the votes. A leader that stays
// silent while its port still accepts (hung, or cut off) is given up after kSilentLeaderMs, in the
// same order: without it the library would wait a random election time-out of up to twice as long.
// That wait, and the library's own time-outs, stretch with the delays the node saw lately
// (patience.h), and a tick that came late moves the node's timers on by its lateness: on a loaded
// host a slow leader keeps its followers, and a follower held up itself does not blame the leader.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/src/raft/config.h"
#include "server/src/raft/node_impl.h"

namespace raft {

namespace {

// Whether a connection to `addr` (a numeric "host:port") is refused within `deadline`. Anything
// else, an accepted connection, no answer in time or a name to resolve, says nothing: false.
asio::awaitable<bool> port_refused(std::string addr, std::chrono::milliseconds deadline) {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) co_return false;
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    uint16_t port = 0;
    std::string_view digits = std::string_view(addr).substr(colon + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec || err != std::errc() || end != digits.data() + digits.size() || digits.empty()) co_return false;
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<asio::ip::tcp::socket>(ex);
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    timer->async_wait([socket](std::error_code e) {
        if (e) return;
        std::error_code ignored;
        socket->close(ignored);
    });
    co_await socket->async_connect(asio::ip::tcp::endpoint(ip, port), asio::redirect_error(asio::use_awaitable, ec));
    timer->cancel();
    std::error_code ignored;
    socket->close(ignored);
    co_return ec == asio::error::connection_refused;
}

}  // namespace

raft_time ClusterNode::Impl::lib_now() { return io.time(&io); }

bool ClusterNode::Impl::watching() const {
    // Nodes on a test transport or clock are reached by no real port.
    return !opt.transport && !opt.clock;
}

void ClusterNode::Impl::heard_leader(raft_term t, uint64_t node) {
    if (t < r.current_term) return;
    raft_time now = lib_now();
    // A gap between two words of the same leader in the same term is a delay; one across a change
    // of leader is an election.
    if (last_word.term == t && last_word.node == node && now - last_word.at > kHeartbeatMs + kLateTickMs)
        patience.note(now, static_cast<unsigned>(now - last_word.at));
    last_word = {t, node, now};
    leader_heard = now;
}

void ClusterNode::Impl::heard_follower(raft_id peer) {
    if (!watching()) return;
    raft_time now = lib_now();
    auto [it, fresh] = answered_at.try_emplace(peer, now);
    if (!fresh && now - it->second > kHeartbeatMs + kLateTickMs)
        patience.note(now, static_cast<unsigned>(now - it->second));
    it->second = now;
}

unsigned ClusterNode::Impl::silent_leader_ms() { return patience.wait_ms(lib_now()); }

void ClusterNode::Impl::note_tick() {
    if (!watching()) return;
    raft_time now = lib_now();
    raft_time last = last_tick;
    last_tick = now;
    // Gaps between answers are measured within one leadership only.
    if (r.state != RAFT_LEADER) answered_at.clear();
    if (last != 0 && now - last > kTick.count() + kLateTickMs) {
        auto late = static_cast<unsigned>(now - last - kTick.count());
        // Words that arrived while this thread was held up have not been read yet: the time is
        // not the leader's silence, nor the followers', and no delay of theirs. It is not noted
        // in the patience either: a node stopped for a while (or held up once) would then keep
        // the next failover waiting for its vote.
        leader_heard = std::min<raft_time>(now, leader_heard + late);
        last_word.at = std::min<raft_time>(now, last_word.at + late);
        r.election_timer_start = std::min<raft_time>(now, r.election_timer_start + late);
        for (auto& [peer, at] : answered_at) at = std::min<raft_time>(now, at + late);
    }
    // The library's time-out: a follower's randomised one is drawn from [t, 2t) at its next reset,
    // and a leader that heard from no majority within t steps down.
    unsigned wait = silent_leader_ms();
    raft_set_election_timeout(&r, kElectionTimeoutMs + (wait - kSilentLeaderMs));
}

bool ClusterNode::Impl::leader_known_gone() const {
    return gone.leader != 0 && gone.heard == leader_heard;
}

void ClusterNode::Impl::forget_silent_leader() {
    if (r.state != RAFT_FOLLOWER || r.follower_state.current_leader.id == 0) return;
    if (!leader_known_gone() && lib_now() - leader_heard < silent_leader_ms()) return;
    // The id alone: the library replaces (and frees) the address with the next leader's.
    r.follower_state.current_leader.id = 0;
}

bool ClusterNode::Impl::probe_before_vote(std::function<void()> vote) {
    if (!watching() || r.state != RAFT_FOLLOWER || r.follower_state.current_leader.id == 0 || leader_known_gone())
        return false;
    raft_time now = lib_now();
    raft_time quiet = now - leader_heard;
    if (quiet < kProbeAfterMs || quiet >= silent_leader_ms()) return false;
    // A probe answered since the silence began has said what it can.
    if (!probe.in_flight && probe.answered_heard == leader_heard && now - probe.answered < kProbeAfterMs) return false;
    probe.waiting.push_back(std::move(vote));
    start_probe();
    return true;
}

void ClusterNode::Impl::watch_leader() {
    if (!watching() || r.state != RAFT_FOLLOWER || r.follower_state.current_leader.id == 0 || leader_known_gone())
        return;
    raft_time now = lib_now();
    if (now - leader_heard < kProbeAfterMs) return;
    stand_in_turn(r.follower_state.current_leader.id, silent_leader_ms() + kStandMarginMs);
    if (now - probe.started < kProbeAfterMs) return;
    start_probe();
}

void ClusterNode::Impl::start_probe() {
    raft_time now = lib_now();
    // An answer dropped by a restart of the library leaves no probe in flight for ever.
    if (probe.in_flight && now - probe.started < 2 * static_cast<raft_time>(kProbeDeadline.count())) return;
    raft_id leader = r.follower_state.current_leader.id;
    std::string addr = address_of(leader);
    if (addr.empty()) {
        auto waiting = std::move(probe.waiting);
        probe.waiting.clear();
        for (auto& w : waiting) w();
        return;
    }
    probe.in_flight = true;
    probe.started = now;
    auto heard = leader_heard;
    on_runtime([addr] { return port_refused(addr, kProbeDeadline); }, [this, leader, heard](bool refused) {
        probe.in_flight = false;
        probe.answered = lib_now();
        probe.answered_heard = heard;
        if (refused && heard == leader_heard && r.state == RAFT_FOLLOWER &&
            r.follower_state.current_leader.id == leader) {
            gone = {leader, heard};
            std::fprintf(stderr, "raft: the leader's port is closed (node %llu): standing for election\n",
                         static_cast<unsigned long long>(node_id_of(leader)));
            forget_silent_leader();
            raft_time at = lib_now();
            stand_in_turn(leader, at > r.election_timer_start ? static_cast<unsigned>(at - r.election_timer_start) : 0);
        }
        auto waiting = std::move(probe.waiting);
        probe.waiting.clear();
        for (auto& w : waiting) w();
    });
}

void ClusterNode::Impl::stand_in_turn(raft_id leader, unsigned from_ms) {
    std::vector<raft_id> voters;
    bool voting = false;
    for (unsigned i = 0; i < r.configuration.n; ++i) {
        const auto& s = r.configuration.servers[i];
        if (s.role != RAFT_VOTER || s.id == leader) continue;
        voters.push_back(s.id);
        voting |= s.id == r.id;
    }
    if (!voting) return;
    std::sort(voters.begin(), voters.end());
    auto rank = static_cast<unsigned>(std::find(voters.begin(), voters.end(), r.id) - voters.begin());
    // The library stands once its timer has run for the randomised time-out: only ever shortened.
    unsigned at = from_ms + rank * kStandSpacingMs;
    r.follower_state.randomized_election_timeout = std::min(r.follower_state.randomized_election_timeout, at);
}

}  // namespace raft
