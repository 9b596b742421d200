// The Raft node of a cluster member: the consensus library driven through our own I/O layer.
//
// The library runs on one thread (its loop); everything it asks of storage goes to the log store
// (appends and truncations in order on a log thread, each flushed before the library hears it is
// done), its messages go out through the Raft port transport, and committed entries are applied to
// the engines in log order on an apply thread, so heartbeats never wait for engine work. Client
// writes, cluster changes and metrics are posted onto the loop from any thread and answered
// through callbacks. Built once by the cluster start; the transport hands it inbound messages.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "server/src/raft/apply.h"
#include "server/src/raft/network.h"
#include "server/src/auth/user_store.h"

namespace asio {
class io_context;
}

namespace tavri {
class Engine;
class DatabaseManager;
}  // namespace tavri

namespace raft {

struct NodeMetrics {
    uint64_t id = 0;
    std::string state;
    uint64_t current_term = 0;
    std::optional<uint64_t> last_log_index;
    std::optional<std::string> last_applied;  // log id text
    std::optional<uint64_t> current_leader;
    std::string membership_config;
};

// The outcome of a membership change: the log id text of its entry and the membership it installs.
struct ChangeResult {
    std::string log_id;
    std::string membership;
};

// A client write: the state machine's response, or the consensus library's refusal text.
using WriteOutcome = std::expected<ApplyResponse, std::string>;

// "T{term}-N{node}-{index}".
std::string log_id_text(const RaftLogId& id);

class ClusterNode final : public raft_network::RpcTarget {
  public:
    struct Options {
        uint64_t node_id = 0;
        std::string addr;
        std::string data_dir;
        std::shared_ptr<tavri::Engine> engine;
        std::shared_ptr<tavri::DatabaseManager> manager;
        // The node's accounts, when authentication is on; replicated account changes land here.
        std::shared_ptr<tavri::server::LockedUserStore> users;
        // The runtime that carries outgoing messages.
        asio::io_context* runtime = nullptr;

        // Seams for deterministic runs; left empty, the node sends over the Raft port, reads the
        // steady clock, ticks itself every 10 ms and seeds its election timeouts at random.
        // `transport` takes every outbound message (peer address, request) and must call `answer`
        // at most once, from any thread; with `clock` (milliseconds) the node never ticks by
        // itself and time moves only between calls of `tick`.
        std::function<void(std::string addr, RpcEnvelope request,
                           std::function<void(std::expected<RpcEnvelope, std::string>)> answer)>
            transport;
        std::function<uint64_t()> clock;
        std::optional<uint64_t> seed;
    };

    // Opens the log store and starts the library; the error text says what failed.
    static std::expected<std::shared_ptr<ClusterNode>, std::string> create(Options options);
    ~ClusterNode() override;

    void receive(RpcEnvelope request, std::function<void(RpcEnvelope)> answer) override;
    // The node's loop: its Raft port connections are served there.
    asio::any_io_executor connection_executor() override;

    // Proposes `request`; the callback runs once the entry is applied on this node, or refused.
    // With `term` (a write computed on this node's state while it led in that term, see
    // leader_term), it is refused unproposed if the node no longer leads in that term.
    void write(TavriRequest request, std::function<void(WriteOutcome)> done, uint64_t term = 0);
    // Makes this node the single member of a new cluster, reachable at `addr`.
    void initialize(std::string addr, std::function<void(std::expected<void, std::string>)> done);
    // Adds a non-voting member and answers once it has caught up with the log.
    void add_learner(uint64_t node_id, std::string addr, std::function<void(std::expected<ChangeResult, std::string>)> done);
    // Makes `voters` the voting members (each must already be a member); voters left out leave.
    void change_membership(std::set<uint64_t> voters, std::function<void(std::expected<ChangeResult, std::string>)> done);

    NodeMetrics metrics();
    bool is_leader();
    // The term in which this node leads, once its engines hold every entry committed before that
    // term (a fresh leader is waited for a few seconds at most); 0 when it does not lead, or is
    // not there yet. Only then may a write be computed on this node's state: SQL row images and
    // row ids, values read and written back.
    uint64_t leader_term();
    // Lets the library look at the clock once (elections, heartbeats); for nodes with `clock` set.
    void tick();

    struct Impl;

  private:
    explicit ClusterNode(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace raft
