// The inside of a cluster node, shared by the files that implement it.
//
// One struct holds everything the node keeps: the library instance, its I/O state (touched only
// on the loop thread), the queues of the log and apply threads, the inbound messages waiting for
// the library's answer, the writers waiting for their entries, and the snapshot state. Its
// methods are spread by concern: node_log.cpp (the library's storage I/O and start-up),
// node_messages.cpp (messages between the library and the Raft port), node_apply.cpp (client
// proposals and the state machine), node_ready.cpp (a new leader's barrier), node_snapshot.cpp (taking, storing and restoring snapshots)
// and node_transfer.cpp (sending and receiving them). Private to those files and node.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <semaphore>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "server/src/raft/apply_run.h"
#include "server/src/raft/craft.h"
#include "server/src/raft/log_store.h"
#include "server/src/raft/node.h"
#include "server/src/raft/patience.h"
#include "server/src/raft/run_queue.h"
#include "server/src/raft/snapshot_capture.h"
#include "server/src/raft/snapshot_file.h"
#include "server/src/raft/wire.h"

namespace raft {

// The library is told of time every 10 ms, so elections and heartbeats fire close to their time.
constexpr auto kTick = std::chrono::milliseconds(10);
// The library draws each election timeout from [1000, 2000) ms after the last word from the
// leader. The followers of a leader that went silent do not wait for their random time-outs
// (leader_watch.cpp): they stand in turn, at once when its process died and once it has been
// silent for kSilentLeaderMs when it hangs. A follower that heard from a leader within
// kSilentLeaderMs refuses a (pre-)vote, so a failed first round costs at most one more timeout.
// Heartbeats every 100 ms keep nine of them inside that silence. On a loaded host both grow with
// the delays the node saw lately (patience.h), and a node whose own thread woke late does not
// count that time against its leader: a slow leader is not a silent one.
constexpr unsigned kElectionTimeoutMs = 1000;
constexpr unsigned kHeartbeatMs = 100;
constexpr unsigned kSilentLeaderMs = 900;
// A follower that misses three heartbeats asks whether the leader's Raft port still accepts
// connections; refused, the leader's process is gone, and the surviving voters stand at once, the
// lowest id first and each next one kStandSpacing later (one election takes a few round trips
// and flushes, far less), so that they never split the votes. A leader whose port still accepts
// but that stays silent (a hung process, a cut link) is given up in the same order after
// kSilentLeaderMs, kStandMarginMs after it for the first: the other voters heard its last
// heartbeat within a few milliseconds of this one, and refuse a vote until they too have
// waited kSilentLeaderMs.
constexpr unsigned kProbeAfterMs = 3 * kHeartbeatMs;
constexpr auto kProbeDeadline = std::chrono::milliseconds(200);
constexpr unsigned kStandSpacingMs = 200;
constexpr unsigned kStandMarginMs = 40;
// A tick this much later than its time means the node's own thread was held up.
constexpr unsigned kLateTickMs = 30;
// The longest an append that arrived before its predecessor waits for it.
constexpr auto kReorderWait = std::chrono::milliseconds(50);
// How long an inbound message waits for the library's answer, and an outbound one for the peer's.
constexpr auto kAnswerDeadline = std::chrono::milliseconds(2000);
constexpr auto kCallDeadline = std::chrono::milliseconds(3000);
// A vote record's node id when no vote was cast in the term (the reserved largest id).
constexpr uint64_t kNoVote = UINT64_MAX;
// A snapshot is taken after this many entries applied since the last one; the log keeps this many
// entries before the snapshot's point (the library's default), so a follower a little behind
// still catches up from the log.
constexpr unsigned kSnapshotThreshold = 5000;
constexpr unsigned kSnapshotTrailing = 128;
// A snapshot reads the whole state (on the apply thread, which the writers wait behind) and
// writes it out, so a fixed count of entries between snapshots costs more per entry as the data
// grows. Once a snapshot was taken, the next one comes after about as many log bytes as it held,
// at least kSnapshotThreshold and at most kSnapshotThresholdMax entries (which bounds the log kept
// in memory, some tens of megabytes, and the replay after a restart): writing it then costs about
// what the entries it replaces did, and a large state is not written out every few seconds.
constexpr unsigned kSnapshotThresholdMax = 100000;
// The most a snapshot holds in memory to be written after the apply thread went on; a larger
// state is written while the apply thread waits.
constexpr uint64_t kSnapshotCaptureBytes = 128ull << 20;

// The longest raft_meta.json lags behind the applied entries that the engines mark themselves.
// Each write first makes the engines' deferred writes durable (a few device flushes, on the
// snapshot thread while the applier goes on); a lagging file only makes a replay after a crash
// skip more entries by the markers, and every snapshot writes it too.
constexpr auto kAppliedWriteInterval = std::chrono::milliseconds(5000);
// How often entries held back by a failure of this node's own storage are tried again.
constexpr auto kApplyRetry = std::chrono::milliseconds(250);

// The outcome of one applied entry, met by the client that proposed it (if any): whichever of
// the two comes second (the outcome or the writer) answers the writer.
struct AppliedSlot {
    std::optional<ApplyResponse> response;
    std::function<void(WriteOutcome)> done;
    // Past the point where a writer of this node would have come (the library reports a request
    // in the same turn of the loop as it hands over its first entry): no one waits for it.
    bool settled = false;
};

// Client writes waiting on the loop for the next proposal: all that arrive while the loop is
// busy go to the library as one request of many entries, bounded so that one append message
// stays well inside the frame limit.
constexpr size_t kMaxProposalEntries = 512;
constexpr size_t kMaxProposalBytes = 2u * 1024 * 1024;
struct Proposal {
    std::string text;
    TavriRequest request;  // what `text` was written from: the leader's log keeps it unread
    std::function<void(WriteOutcome)> done;
    // Nonzero: the write was computed on this node's state while it led in this term, and is
    // refused unproposed once the node no longer does (another leader may have written since).
    uint64_t term = 0;
};

// The longest a write computed on the leader's state waits for a freshly elected leader to have
// applied every entry committed before its term (one round trip for the barrier, plus whatever
// its engines still had to apply); after that it is refused as by a node that does not lead.
constexpr unsigned kReadyWaitMs = 3000;
// At most this many library requests of client writes are on their way to commitment at once;
// the writes arriving meanwhile wait on the loop and go together as the next request once one
// commits. A lone writer never waits (nothing is under way when its write arrives); under many,
// each request carries what arrived during a round trip, so the messages, connections and log
// flushes per write fall as the writers grow instead of one of each going out per arrival.
constexpr unsigned kProposalsInFlight = 2;

// One append handed to the log thread, completed once its run of appends is on the device.
struct PendingAppend {
    raft_io_append* req = nullptr;
    raft_io_append_cb cb = nullptr;
    std::vector<RaftEntry> entries;
};

struct ClusterNode::Impl {
    Options opt;
    LogStore store;
    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> loop_work{loop.get_executor()};
    asio::io_context log_ctx;
    asio::executor_work_guard<asio::io_context::executor_type> log_work{log_ctx.get_executor()};
    asio::io_context apply_ctx;
    asio::executor_work_guard<asio::io_context::executor_type> apply_work{apply_ctx.get_executor()};
    // Writes out the snapshots read on the apply thread (snapshot_capture.h). One snapshot file is
    // written at a time: the library asks for the next only once the last is done, but a
    // restart does not wait for it, so the apply thread takes this before it starts a file and the
    // snapshot thread gives it back once the file is finished.
    std::binary_semaphore snapshot_writing{1};
    asio::io_context snapshot_ctx;
    asio::executor_work_guard<asio::io_context::executor_type> snapshot_work{snapshot_ctx.get_executor()};
    std::thread loop_thread, log_thread, apply_thread, snapshot_thread;
    // Connections to the peers, kept between messages.
    std::shared_ptr<raft_network::PeerPool> peers = std::make_shared<raft_network::PeerPool>();
    // Everything the log and apply threads do goes through these, in order: appends queued
    // together share one write and one flush, committed commands one engine batch.
    RunQueue<PendingAppend> log_queue{log_ctx, [this](std::vector<PendingAppend>& run) { write_appends(run); }};
    RunQueue<CommittedCommand> apply_queue{apply_ctx,
                                           [this](std::vector<CommittedCommand>& run) { apply_commands(run); }};
    craft::raft r {};
    struct raft_io io {};
    struct raft_fsm fsm {};
    bool running = false;   // the library is started and its I/O open
    uint64_t generation = 0;  // bumped at every restart; late answers of an older one are dropped

    // I/O state, touched only on the loop.
    raft_io_tick_cb tick_cb = nullptr;
    raft_io_recv_cb recv_cb = nullptr;
    std::unique_ptr<asio::steady_timer> tick_timer;
    raft_term term = 0;
    raft_id voted_for = 0;
    raft_index last_index = 0;  // the library's index of the last entry handed to the log
    std::map<raft_term, uint64_t> term_leader;
    // When an append or snapshot chunk of a leader of the current term (or a later one) last
    // came, by the library's clock (ms).
    raft_time leader_heard = 0;
    // The delays seen lately, and what they are measured from: the last tick, the last word of
    // the leader being followed, and each follower's last answer to this node as leader.
    Patience patience{kSilentLeaderMs};
    raft_time last_tick = 0;
    struct {
        raft_term term = 0;
        uint64_t node = 0;
        raft_time at = 0;
    } last_word;
    std::map<raft_id, raft_time> answered_at;
    // The leader whose port was found closed, with leader_heard then (a later word revives it).
    struct {
        raft_id leader = 0;
        raft_time heard = 0;
    } gone;
    struct {
        bool in_flight = false;
        raft_time started = 0, answered = 0, answered_heard = 0;
        std::vector<std::function<void()>> waiting;  // votes held for its answer
    } probe;
    std::mt19937_64 rng{std::random_device{}()};

    // Inbound messages waiting for the library's answer to their sender.
    struct Pending {
        enum class Kind { Vote, Append } kind = Kind::Vote;
        raft_id peer = 0;
        raft_term request_term = 0;
        raft_index prev = 0;
        unsigned n = 0;
        uint64_t candidate = 0;
        std::function<void(RpcEnvelope)> answer;
        std::shared_ptr<asio::steady_timer> timer;
        bool waiting = false;  // an append not yet handed to the library (see `early`)
    };
    std::list<Pending> pending;
    // Appends that overtook the one before them: messages under way at once travel on
    // connections of their own, so of a leader's stream of appends a later one can arrive first, and the library would
    // refuse it (no entry at its previous index) and send the leader back to probing one message
    // per heartbeat. Such an append of the term being streamed waits until the log reaches its
    // previous index, or for kReorderWait, and then goes to the library in order.
    struct EarlyAppend {
        raft_message m{};
        std::string addr;  // m.server_address points into it once handed over
        std::list<Pending>::iterator held;
        std::chrono::steady_clock::time_point until;
    };
    std::list<EarlyAppend> early;
    // While an inbound append or a proposal is handed to the library: its entries as read from
    // the message or as proposed, by the buffer made for each, so that storing them reads none of
    // them again (entry_from_lib).
    std::vector<std::pair<const void*, RaftEntry*>> handing;
    size_t handing_next = 0;
    std::unique_ptr<asio::steady_timer> early_timer;
    raft_term streamed_term = 0;  // the term of the last append handed to the library
    // The writers waiting for their entries' outcomes. The apply thread answers them itself, as
    // soon as an entry is applied (no hop through the loop), so the slots are shared with it.
    std::mutex slots_mutex;
    std::map<raft_index, AppliedSlot> applied_slots;  // under slots_mutex
    raft_index answered_through = 0;  // the highest entry applied so far; under slots_mutex
    bool settling = false;  // a settle_slots is posted (loop only)
    // On the loop: the slots of entries up to `through` that no writer took are dropped, or
    // marked so that the apply thread drops them.
    void settle_slots(raft_index through);
    std::vector<Proposal> proposals;
    bool proposing = false;  // a flush of `proposals` is posted
    unsigned proposals_in_flight = 0;  // library requests of this generation not yet answered

    // --- a new leader's first entry (node_ready.cpp) ---
    // A leader computes writes on its own state (SQL row images and ids, counters read and added
    // to, account records) only once that state holds every entry committed before its term,
    // which Raft commits together with the first entry of the term: each new leader proposes an
    // empty (barrier) entry at once, and the term is ready once the library applied it and the
    // apply thread ran everything handed to it before.
    raft_term barrier_term = 0;  // the term whose barrier this node proposed (loop only)
    std::atomic<uint64_t> ready_term{0};  // the last term whose barrier the engines passed
    struct ReadyWait {
        raft_time until = 0;
        std::function<void(uint64_t)> done;
    };
    std::vector<ReadyWait> ready_waits;  // loop only
    // On the loop, each tick and at each ask: a leader without a barrier in its term proposes one.
    void propose_barrier();
    // The term in which this node leads once ready; 0 when it does not lead or is not ready yet.
    uint64_t ready_leader_term();
    // Answers `done` with ready_leader_term() once it is nonzero, or with 0 once the node does
    // not lead or `wait_ms` passed.
    void when_ready(unsigned wait_ms, std::function<void(uint64_t)> done);
    void answer_ready_waits();
    // The work handed to the apply thread (committed commands, snapshot restores) that it has not
    // finished: while there is any, the engines are behind the library's applied index.
    std::atomic<uint64_t> apply_backlog{0};

    // --- snapshots (loop only, unless said otherwise) ---
    std::string snapshot_path;
    // The snapshot this node holds (taken here or received), as the library knows it.
    struct HeldSnapshot {
        RaftSnapshotMeta meta;
        raft_index index = 0;  // the library's index of its last entry
        raft_term term = 0;
        raft_index conf_index = 0;
        std::string manifest;  // the buffer the library holds: the compact meta
    };
    std::optional<HeldSnapshot> held;
    // The entries between snapshots (see kSnapshotThresholdMax), and the sizes it is drawn from:
    // the last snapshot file's bytes and the command bytes handed to the log since the start.
    unsigned snapshot_threshold = kSnapshotThreshold;
    uint64_t logged_bytes = 0, logged_entries = 0;
    void size_snapshot_threshold(uint64_t snapshot_bytes);
    // snapshot_threshold spread by the node's id (node 1 none, node 2 an eighth more, node 3 two,
    // node 4 three, node 5 none again...), so that the members, which apply the same entries, do
    // not all write their snapshots and rewrite their logs at once: where they share a device, the
    // leader's log flushes would wait behind all of them.
    unsigned spread_snapshot_threshold() const {
        return static_cast<unsigned>(snapshot_threshold + uint64_t{snapshot_threshold} * ((own_id() - 1) % 4) / 8);
    }
    std::unique_ptr<SnapshotReceiver> receiver;
    std::optional<RaftSnapshotMeta> last_installed;
    // Outgoing transfers by peer; each runs until done, cancelled or superseded.
    struct Transfer {
        raft_index index = 0;
        std::shared_ptr<std::atomic<bool>> cancel;
    };
    std::map<raft_id, Transfer> transfers;
    // The last chunk of a received snapshot, answered once the library has stored it.
    struct PendingInstall {
        raft_index index = 0;
        RaftSnapshotMeta meta;
        RaftVote vote;
        std::function<void(RpcEnvelope)> answer;
    };
    std::optional<PendingInstall> pending_install;
    // Set on the apply thread when the engines could not be brought to a snapshot: no entry is
    // applied after it until a restart repeats the restore.
    std::atomic<bool> restore_failed{false};
    // Apply thread only: the entries this node could not apply on its own account (an SQL engine
    // that does not open, a failed write of its storage; see apply_run), the first of them
    // first, with every entry committed after them. Nothing newer is applied before them: they
    // are tried again every kApplyRetry until they go through, and meanwhile the applied index,
    // the metrics and the snapshots stay before the first of them. `held_why` is the reason last
    // printed; `ready_after_held` the term a leader was ready in (ready_term) when it began to
    // hold, or whose barrier passed the apply thread while it held: it is ready again once the
    // held entries are applied.
    std::vector<CommittedCommand> held_back;
    std::string held_why;
    uint64_t ready_after_held = 0;
    asio::steady_timer apply_retry{loop};  // touched only by whoever runs the apply work
    bool apply_stopping = false;
    // When the apply thread last had the applied index of a run's tail written to raft_meta.json,
    // and whether that write is still under way on the snapshot thread.
    std::chrono::steady_clock::time_point last_tail_write{};
    std::atomic<bool> tail_writing{false};

    explicit Impl(Options o, LogStore s) : opt(std::move(o)), store(std::move(s)) {
        snapshot_path = opt.data_dir.empty() ? std::string(kSnapshotFileName)
                                             : opt.data_dir + (opt.data_dir.back() == '/' ? "" : "/") + kSnapshotFileName;
        if (opt.seed) rng.seed(*opt.seed);
    }

    uint64_t own_id() const { return opt.node_id; }

    uint64_t leader_of(raft_term t) const {
        auto it = term_leader.find(t);
        return it == term_leader.end() ? 0 : it->second;
    }

    std::optional<RaftLogId> log_id_of(raft_index lib_index, raft_term t) const {
        if (lib_index == 0) return std::nullopt;
        return RaftLogId{{t, leader_of(t)}, lib_index - 1};
    }

    raft_term stored_term_of(raft_index lib_index) const;
    // The log id of the membership entry at `lib_index`: from the log, or once the log was purged
    // past it, from the snapshot or the membership the store last recorded, which name it with the
    // term and leader it was written in.
    RaftLogId membership_log_id(raft_index lib_index) const;
    // Each tick: a membership that committed since the last tick is recorded in the store (as the
    // last membership of raft_meta.json), in order with the entries on the apply thread.
    raft_index noted_membership = 0;
    void note_membership();

    // --- entries between the library and the store -------------------------------------------

    std::expected<RaftEntry, std::string> entry_from_lib(const raft_entry& e, raft_index lib_index);

    // The library's form of a stored entry; the buffer is the library's to free.
    raft_entry entry_to_lib(const RaftEntry& e);

    // --- the library's I/O ----------------------------------------------------------------------

    // The library keeps its own pointer in `data`; ours goes in `impl`.
    static Impl* of(raft_io* io) { return static_cast<Impl*>(io->impl); }

    void install_io();
    int io_load(raft_term* t, raft_id* v, raft_snapshot** snapshot, raft_index* start_index, raft_entry** entries,
                size_t* n);

    // --- snapshots ----------------------------------------------------------------------------------

    static std::string now_ms();
    static std::optional<HeldSnapshot> held_of(const RaftSnapshotMeta& meta);

    // The library's copy of a held snapshot; the library frees it.
    static raft_snapshot* lib_snapshot(const HeldSnapshot& h);

    // At start: the snapshot file, checked whole. A log that was purged needs it; a log that does
    // not reach the snapshot's last entry, or disagrees with it there (a crash during an install
    // from the leader), gives way to it.
    int load_snapshot();
    RaftSnapshotMeta meta_of(const raft_snapshot& snap) const;

    // On the apply thread, once every entry up to the snapshot's point has been applied.
    std::expected<SnapshotCapture, std::string> capture_snapshot(const RaftSnapshotMeta& meta);
    std::expected<uint64_t, std::string> finish_snapshot(SnapshotCapture& capture, const RaftSnapshotMeta& meta);
    int io_snapshot_put(unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot& snap,
                        raft_io_snapshot_put_cb cb);
    int io_snapshot_get(raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb);

    // The library stores a snapshot received from the leader (the whole log gives way to it).
    int install_received(raft_io_snapshot_put* req, const raft_snapshot& snap, raft_io_snapshot_put_cb cb);
    void answer_install(int status);

    // The engines brought to a snapshot (on the apply thread, in order with the entries). At a
    // start the engines usually hold it already (and more): then nothing is done.
    int fsm_restore(raft_buffer* buf);

    // Leader: streams the snapshot file to `peer` in chunks. A second send of the same snapshot
    // while one is under way lets it go on; a newer snapshot replaces it.
    void start_transfer(const raft_message& m);


    // Transfers end when this node is no longer the leader, the peer left, or its log already
    // reaches the snapshot.
    void check_transfers();
    void cancel_transfers();

    // Follower: one chunk from the leader.
    void receive_chunk(const RpcEnvelope& req, std::function<void(RpcEnvelope)> answer);
    int io_start(raft_io_tick_cb tick, raft_io_recv_cb recv);
    void schedule_tick(uint64_t gen);
    void io_close(raft_io_close_cb cb);
    int io_bootstrap(const raft_configuration& conf);
    int io_set_term(raft_term t);
    int io_set_vote(raft_id id);
    int io_append(raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb);

    // On the log thread: the appends queued together, written with one write and one flush;
    // each is reported done only once all of them are on the device.
    void write_appends(std::vector<PendingAppend>& run);
    int io_truncate(raft_index index);

    // --- messages ---------------------------------------------------------------------------------

    RaftVote vote_of(raft_term t, uint64_t node, bool committed) const { return RaftVote{{t, node}, committed}; }

    // A message the library takes; one arriving after the close is dropped, and the entries of an
    // append it would have owned are freed here instead.
    void deliver(raft_message& m);
    std::string address_of(raft_id id) const;
    void call_peer(raft_id peer, std::string addr, RpcEnvelope env,
                   std::function<void(std::expected<RpcEnvelope, std::string>)> on_answer);
    int io_send(raft_io_send* req, const raft_message& m, raft_io_send_cb cb);
    void send_vote(const raft_message& m);
    void send_append(const raft_message& m);
    std::list<Pending>::iterator find_pending(raft_id peer, Pending::Kind kind,
                                              const std::function<bool(const Pending&)>& prefer);
    void finish(std::list<Pending>::iterator it, RpcEnvelope env);
    void answer_vote(const raft_message& m);
    void answer_append(const raft_message& m);
    std::list<Pending>::iterator hold(Pending p);

    // Checks of an inbound message against the node's state (node_inbound.cpp): the reason to
    // refuse it, or nothing. A refused message never reaches the library.
    std::optional<std::string> check_sender(uint64_t node, raft_term t) const;
    std::optional<std::string> check_leader_claim(uint64_t node, raft_term t) const;
    std::optional<std::string> check_append(const AppendRequest& w) const;
    std::optional<std::string> check_committed(const AppendRequest& w) const;
    std::optional<std::string> check_vote(const VoteRequest& w) const;
    std::optional<std::string> check_snapshot(const SnapshotRequest& w) const;
    static void note_refused(std::string_view kind, uint64_t node, const std::string& why);
    // The leader watch (leader_watch.cpp). A vote is refused while the leader may still be
    // alive: within an election time-out of its last word, unless its Raft port was found
    // closed. The library refuses one as long as it names a leader, which it forgets only at its
    // own, randomised time-out, so the first follower to time out would wait for the other's
    // too: forget_silent_leader, run before a vote request reaches the library, forgets it.
    void forget_silent_leader();
    void heard_leader(raft_term t, uint64_t node);
    // Each tick, before the library's: a tick that came late holds the node's timers (and the
    // points gaps are measured from) back by as much, and the election time-out follows the
    // patience.
    void note_tick();
    // Leader: an append answered by `peer`.
    void heard_follower(raft_id peer);
    // How long a leader may stay silent before its followers stand.
    unsigned silent_leader_ms();
    bool leader_known_gone() const;
    raft_time lib_now();
    bool watching() const;
    // Each tick: a follower that missed three heartbeats probes the leader's port.
    void watch_leader();
    // True when `vote` waits for a probe of the leader's port first (a vote arriving after the
    // missed heartbeats and before this node's own probe answered).
    bool probe_before_vote(std::function<void()> vote);
    void start_probe();
    // Shortens the library's election timer to this node's turn among the voters other than
    // `leader`: `from_ms` after the timer's start, plus kStandSpacingMs for each voter before it.
    void stand_in_turn(raft_id leader, unsigned from_ms);

    // On the loop: one inbound request.
    void on_request(RpcEnvelope req, std::function<void(RpcEnvelope)> answer);
    // Hands an inbound append to the library, or keeps it in `early` while it is ahead of the log.
    void deliver_append(raft_message& m, std::string addr, std::list<Pending>::iterator held);
    // Hands over, in log order, every early append that now fits the log or waited long enough.
    void release_early();
    void arm_early_timer();
    // At a close: the early appends are dropped (their senders were answered with the rest).
    void drop_early();

    // --- the state machine ------------------------------------------------------------------------

    void install_fsm();

    // Engine work runs on the apply thread in log order; the responses return to the loop.
    void fsm_apply(raft_index lib_index, std::string text);

    // On the apply thread: the commands committed since the last run, applied as one batch (or
    // queued behind the entries held back).
    void apply_commands(std::vector<CommittedCommand>& run);
    // Applies `run` (whose entries count in apply_backlog until they are applied); holds back
    // the entries from the first one this node cannot apply, and arms the retry.
    void run_commands(std::vector<CommittedCommand>& run);
    // The writers waiting for the entries of `run` get `out`, in order.
    void answer_applied(const std::vector<CommittedCommand>& run, std::vector<ApplyResponse>& out);
    void retry_held();
    // Called on the apply thread after a run; on the snapshot thread, the engines make what they
    // applied so far durable, then raft_meta.json names the last entry of that run. A failure is
    // printed: the entries stay in the log for a replay.
    void persist_applied_tail();
    // Off the apply thread: the engines make every commit so far durable, then raft_meta.json names
    // `id` (or the later entry it names already). The applier goes on meanwhile.
    StoreResult record_durable_through(const RaftLogId& id);

    // The writer of the entry at `index` hears its response once the entry is applied here.
    void await_applied(raft_index index, std::function<void(WriteOutcome)> done);

    // Answers with `why` every write still waiting for an entry at or after `from`.
    void fail_waiting(raft_index from, const std::string& why);

    // A node that no longer leads cannot promise its waiting writers an outcome for entries it
    // has not seen committed, as the library does for its own requests.
    void check_waiting();

    // On the loop: client writes arriving while the loop is busy are proposed together.
    void propose(Proposal p);
    // Posts a flush of the waiting writes unless one is posted or enough requests are under way.
    void schedule_proposals();
    void flush_proposals();

    struct ApplyBatchRequest {
        struct raft_apply req {};
        std::vector<std::function<void(WriteOutcome)>> dones;
        uint64_t generation = 0;
    };

    // One library request of many entries. Its callback comes once the first entry is applied
    // (or the request failed); every writer then waits for its own entry.
    void propose_batch(std::span<Proposal> batch);

    // Runs the coroutine `work` returns on the network runtime and hands its result to `then` on
    // the loop, unless the library was restarted or closed meanwhile (then the result is dropped).
    template <class Work, class Then>
    void on_runtime(Work work, Then then) {
        uint64_t gen = generation;
        asio::co_spawn(
            *opt.runtime,
            [this, gen, work = std::move(work), then = std::move(then)]() mutable -> asio::awaitable<void> {
                auto result = co_await work();
                asio::post(loop, [this, gen, result = std::move(result), then = std::move(then)]() mutable {
                    if (gen != generation || !running) return;
                    then(std::move(result));
                });
            },
            asio::detached);
    }

    // --- start, restart ---------------------------------------------------------------------------

    int start_library();
    void configure();
    void with_loop(std::function<void()> fn) { asio::post(loop, std::move(fn)); }
};

}  // namespace raft
