#include "server/src/raft/node.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <random>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/json.h"
#include "base/thread.h"
#include "server/src/raft/config.h"
#include "server/src/raft/log_store.h"
#include "server/src/raft/snapshot_file.h"
#include "server/src/raft/snapshot_state.h"
#include "src/engine/database_manager.h"
#include "src/engine/engine.h"

// The library's header declares a global `struct raft`, which would clash with this namespace:
// it is read inside a namespace of its own (the functions keep their C linkage).
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
namespace craft {
extern "C" {
#include <raft.h>
}
}  // namespace craft

namespace raft {

using namespace craft;

namespace {

// The library is told of time every 10 ms, so elections and heartbeats fire close to their time.
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr unsigned kElectionTimeoutMs = 1500;  // the library draws each timeout from [1500, 3000)
constexpr unsigned kHeartbeatMs = 500;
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
// A snapshot travels in chunks of 3 MiB, strictly one after another, each sent again after a
// short pause until the follower takes it. One attempt may take 200 ms plus 1 ms per 256 bytes
// of chunk: every byte is up to four characters of JSON on the wire, read into a value per byte
// on the other side, which a loaded machine does not turn around in a fixed 200 ms; a fixed
// deadline would send the same chunk again for ever.
constexpr size_t kSnapshotChunk = 3u * 1024 * 1024;
constexpr auto kSnapshotPause = std::chrono::milliseconds(1);
std::chrono::milliseconds snapshot_attempt_deadline(size_t chunk) {
    return std::chrono::milliseconds(200 + chunk / 256);
}

std::string lib_error(int rv) { return raft_strerror(rv); }

// The library's encoding of a configuration: a format byte (1), the server count (64-bit
// little-endian), then per server its id (64-bit), its address (NUL-terminated) and its role byte,
// the whole padded to 8 bytes.
std::expected<RaftMembership, std::string> decode_configuration(const raft_buffer& buf) {
    const auto* p = static_cast<const unsigned char*>(buf.base);
    size_t n = buf.len, pos = 0;
    auto u64 = [&](uint64_t& out) {
        if (pos + 8 > n) return false;
        out = 0;
        for (int i = 7; i >= 0; --i) out = out << 8 | p[pos + i];
        pos += 8;
        return true;
    };
    if (n < 9 || p[0] != 1) return std::unexpected(std::string("malformed configuration entry"));
    pos = 1;
    uint64_t count = 0;
    if (!u64(count)) return std::unexpected(std::string("malformed configuration entry"));
    RaftMembership m;
    std::set<uint64_t> voters;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t id = 0;
        if (!u64(id) || id == 0) return std::unexpected(std::string("malformed configuration entry"));
        const void* nul = std::memchr(p + pos, 0, n - pos);
        if (!nul) return std::unexpected(std::string("malformed configuration entry"));
        size_t len = static_cast<const unsigned char*>(nul) - (p + pos);
        std::string addr(reinterpret_cast<const char*>(p + pos), len);
        pos += len + 1;
        if (pos >= n) return std::unexpected(std::string("malformed configuration entry"));
        int role = p[pos++];
        m.nodes[node_id_of(id)] = RaftNode{addr};
        if (role == RAFT_VOTER) voters.insert(node_id_of(id));
    }
    m.configs.push_back(std::move(voters));
    return m;
}

// Members in a voter set vote; every other member is a stand-by (a learner).
void fill_configuration(raft_configuration& c, const RaftMembership& m) {
    raft_configuration_init(&c);
    for (const auto& [id, node] : m.nodes) {
        bool voter = false;
        for (const auto& set : m.configs) voter = voter || set.contains(id);
        raft_configuration_add(&c, library_id(id), node.addr.c_str(), voter ? RAFT_VOTER : RAFT_STANDBY);
    }
}

raft_buffer encode_membership(const RaftMembership& m) {
    raft_configuration c;
    fill_configuration(c, m);
    raft_buffer buf{nullptr, 0};
    raft_configuration_encode(&c, &buf);
    raft_configuration_close(&c);
    return buf;
}

raft_buffer copy_buffer(std::string_view text) {
    raft_buffer b;
    b.len = text.size();
    b.base = raft_malloc(text.size() == 0 ? 1 : text.size());
    if (!text.empty()) std::memcpy(b.base, text.data(), text.size());
    return b;
}

std::string membership_text(const RaftMembership& m) {
    std::string out = "voters: {";
    bool first = true;
    for (const auto& set : m.configs)
        for (uint64_t id : set) {
            if (!first) out += ", ";
            out += std::to_string(id);
            first = false;
        }
    out += "}, nodes: {";
    first = true;
    for (const auto& [id, node] : m.nodes) {
        if (!first) out += ", ";
        out += std::to_string(id) + ": " + node.addr;
        first = false;
    }
    return out + "}";
}

RaftMembership membership_of(const raft_configuration& c) {
    RaftMembership m;
    std::set<uint64_t> voters;
    for (unsigned i = 0; i < c.n; ++i) {
        const auto& s = c.servers[i];
        m.nodes[node_id_of(s.id)] = RaftNode{s.address ? s.address : ""};
        if (s.role == RAFT_VOTER) voters.insert(node_id_of(s.id));
    }
    m.configs.push_back(std::move(voters));
    return m;
}

// The outcome of one applied entry, met by the client that proposed it (if any).
struct AppliedSlot {
    std::optional<ApplyResponse> response;
    std::function<void(WriteOutcome)> done;
};

}  // namespace

std::string log_id_text(const RaftLogId& id) {
    return "T" + std::to_string(id.leader_id.term) + "-N" + std::to_string(id.leader_id.node_id) + "-" +
           std::to_string(id.index);
}

struct ClusterNode::Impl {
    Options opt;
    LogStore store;

    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> loop_work{loop.get_executor()};
    asio::io_context log_ctx;
    asio::executor_work_guard<asio::io_context::executor_type> log_work{log_ctx.get_executor()};
    asio::io_context apply_ctx;
    asio::executor_work_guard<asio::io_context::executor_type> apply_work{apply_ctx.get_executor()};
    std::thread loop_thread, log_thread, apply_thread;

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
    };
    std::list<Pending> pending;

    std::map<raft_index, AppliedSlot> applied_slots;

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

    raft_term stored_term_of(raft_index lib_index) const {
        if (lib_index == 0) return 0;
        auto e = store.read_entries(lib_index - 1, lib_index);
        if (!e.empty()) return e.front().log_id.leader_id.term;
        return held && held->index == lib_index ? held->term : 0;
    }

    // --- entries between the library and the store -------------------------------------------

    std::expected<RaftEntry, std::string> entry_from_lib(const raft_entry& e, raft_index lib_index) {
        RaftEntry out;
        out.log_id = RaftLogId{{e.term, leader_of(e.term)}, lib_index - 1};
        switch (e.type) {
            case RAFT_COMMAND: {
                auto req = TavriRequest::from_json_text(
                    std::string_view(static_cast<const char*>(e.buf.base), e.buf.len));
                if (!req) return std::unexpected(req.error());
                out.payload.kind = RaftEntryPayload::Kind::Normal;
                out.payload.request = std::move(*req);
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

    // The library's form of a stored entry; the buffer is the library's to free.
    raft_entry entry_to_lib(const RaftEntry& e) {
        raft_entry out{};
        out.term = e.log_id.leader_id.term;
        out.batch = nullptr;
        switch (e.payload.kind) {
            case RaftEntryPayload::Kind::Normal:
                out.type = RAFT_COMMAND;
                out.buf = copy_buffer(e.payload.request.to_json_text());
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

    // --- the library's I/O ----------------------------------------------------------------------

    // The library keeps its own pointer in `data`; ours goes in `impl`.
    static Impl* of(raft_io* io) { return static_cast<Impl*>(io->impl); }

    void install_io() {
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

    int io_load(raft_term* t, raft_id* v, raft_snapshot** snapshot, raft_index* start_index, raft_entry** entries,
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

    // --- snapshots ----------------------------------------------------------------------------------

    static std::string now_ms() {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    }

    static std::optional<HeldSnapshot> held_of(const RaftSnapshotMeta& meta) {
        if (!meta.last_log_id) return std::nullopt;
        HeldSnapshot h;
        h.meta = meta;
        h.index = meta.last_log_id->index + 1;
        h.term = meta.last_log_id->leader_id.term;
        h.conf_index = meta.last_membership.log_id ? meta.last_membership.log_id->index + 1 : 0;
        h.manifest = base::to_json(to_value(meta));
        return h;
    }

    // The library's copy of a held snapshot; the library frees it.
    static raft_snapshot* lib_snapshot(const HeldSnapshot& h) {
        auto* s = static_cast<raft_snapshot*>(raft_calloc(1, sizeof(raft_snapshot)));
        s->index = h.index;
        s->term = h.term;
        fill_configuration(s->configuration, h.meta.last_membership.membership);
        s->configuration_index = h.conf_index;
        s->bufs = static_cast<raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
        s->bufs[0] = copy_buffer(h.manifest);
        s->n_bufs = 1;
        return s;
    }

    // At start: the snapshot file, checked whole. A log that was purged needs it; a log that does
    // not reach the snapshot's last entry, or disagrees with it there (a crash during an install
    // from the leader), gives way to it.
    int load_snapshot() {
        held.reset();
        auto purged = store.log_state().first;
        if (!base::file_exists(snapshot_path)) {
            if (!purged) return 0;
            std::fprintf(stderr, "raft: the log was purged up to index %llu but %s is missing\n",
                         static_cast<unsigned long long>(purged->index), snapshot_path.c_str());
            return RAFT_CORRUPT;
        }
        auto file = read_snapshot_file(snapshot_path);
        if (!file || !file->meta.last_log_id) {
            std::fprintf(stderr, "raft: %s\n", file ? "the snapshot names no log entry" : file.error().c_str());
            return purged ? RAFT_CORRUPT : 0;
        }
        held = held_of(file->meta);
        const RaftLogId& id = *held->meta.last_log_id;
        auto at = store.read_entries(id.index, id.index + 1);
        // The log fits the snapshot when it holds the snapshot's last entry, or starts right
        // after it (the purge of an install).
        bool agrees = !at.empty() && at.front().log_id.leader_id.term == id.leader_id.term;
        bool follows = purged && purged->index == id.index && purged->leader_id.term == id.leader_id.term;
        if (!agrees && !follows) {
            std::fprintf(stderr, "raft: the log gives way to the snapshot at index %llu\n",
                         static_cast<unsigned long long>(id.index));
            if (auto r = store.reset_log(id); !r) return RAFT_IOERR;
        }
        store.set_current_snapshot(RaftSnapshot{held->meta, held->manifest});
        return 0;
    }

    RaftSnapshotMeta meta_of(const raft_snapshot& snap) const {
        RaftSnapshotMeta m;
        m.last_log_id = log_id_of(snap.index, snap.term);
        if (snap.configuration_index > 0)
            m.last_membership.log_id = log_id_of(snap.configuration_index, stored_term_of(snap.configuration_index));
        m.last_membership.membership = membership_of(snap.configuration);
        m.snapshot_id = std::to_string(snap.index - 1) + "-" + now_ms();
        return m;
    }

    // On the apply thread, once every entry up to the snapshot's point has been applied.
    std::expected<void, std::string> write_snapshot(const RaftSnapshotMeta& meta) {
        auto w = SnapshotWriter::create(snapshot_path, meta);
        if (!w) return std::unexpected(w.error());
        if (auto d = dump_state(*opt.engine, opt.manager.get(), opt.users.get(), *w); !d) return d;
        auto f = w->finish();
        if (!f) return std::unexpected(f.error());
        return {};
    }

    int io_snapshot_put(unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot& snap,
                        raft_io_snapshot_put_cb cb) {
        if (trailing == 0) return install_received(req, snap, cb);
        auto taken = held_of(meta_of(snap));
        uint64_t gen = generation;
        // The engines are written out on the apply thread, after the entries before the point;
        // the log prefix goes only once the file is on the device.
        asio::post(apply_ctx, [this, h = std::move(*taken), trailing, req, cb, gen]() mutable {
            auto written = write_snapshot(h.meta);
            asio::post(log_ctx, [this, h = std::move(h), trailing, req, cb, gen, written]() mutable {
                int status = 0;
                if (!written) {
                    std::fprintf(stderr, "raft: cannot take a snapshot: %s\n", written.error().c_str());
                    status = RAFT_IOERR;
                } else if (h.index > trailing) {
                    raft_index last_gone = h.index - trailing;
                    auto e = store.read_entries(last_gone - 1, last_gone);
                    RaftLogId id = e.empty() ? RaftLogId{{0, 0}, last_gone - 1} : e.front().log_id;
                    if (auto p = store.purge(id); !p) status = RAFT_IOERR;
                }
                asio::post(loop, [this, h = std::move(h), req, cb, status, gen]() mutable {
                    if (gen != generation) return;
                    if (status == 0) {
                        store.set_current_snapshot(RaftSnapshot{h.meta, h.manifest});
                        held = std::move(h);
                    }
                    cb(req, status);
                });
            });
        });
        return 0;
    }

    int io_snapshot_get(raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
        raft_snapshot* snap = held ? lib_snapshot(*held) : nullptr;
        uint64_t gen = generation;
        asio::post(loop, [this, req, cb, snap, gen] {
            if (gen != generation) return;
            cb(req, snap, snap ? 0 : RAFT_NOTFOUND);
        });
        return 0;
    }

    // The library stores a snapshot received from the leader (the whole log gives way to it).
    int install_received(raft_io_snapshot_put* req, const raft_snapshot& snap, raft_io_snapshot_put_cb cb) {
        uint64_t gen = generation;
        auto fail = [&](const std::string& why) {
            std::fprintf(stderr, "raft: cannot store the received snapshot: %s\n", why.c_str());
            asio::post(loop, [this, req, cb, gen] {
                if (gen != generation) return;
                cb(req, RAFT_IOERR);
                answer_install(RAFT_IOERR);
            });
            return 0;
        };
        auto complete = receiver ? receiver->complete() : std::nullopt;
        if (!complete || !complete->last_log_id || complete->last_log_id->index + 1 != snap.index)
            return fail("no complete snapshot at that index was received");
        if (auto r = receiver->install_as(snapshot_path); !r) return fail(r.error());
        auto received = held_of(*complete);
        last_index = snap.index;
        RaftLogId id = *complete->last_log_id;
        asio::post(log_ctx, [this, id, req, cb, gen, h = std::move(*received)]() mutable {
            auto r = store.reset_log(id);
            int status = r ? 0 : RAFT_IOERR;
            asio::post(loop, [this, req, cb, gen, status, h = std::move(h)]() mutable {
                if (gen != generation) return;
                held = std::move(h);
                if (status == 0) last_installed = held->meta;
                cb(req, status);  // the library restores the state machine from it now
                answer_install(status);
            });
        });
        return 0;
    }

    void answer_install(int status) {
        if (!pending_install) return;
        auto p = std::move(*pending_install);
        pending_install.reset();
        if (status == 0) p.answer(RpcEnvelope{"install_snapshot", to_value(SnapshotResponse{p.vote})});
        else p.answer(RpcEnvelope{"error", base::Document("snapshot not installed: " + lib_error(status))});
    }

    // The engines brought to a snapshot (on the apply thread, in order with the entries). At a
    // start the engines usually hold it already (and more): then nothing is done.
    int fsm_restore(raft_buffer* buf) {
        auto v = base::parse_json(std::string_view(static_cast<const char*>(buf->base), buf->len));
        if (!v) return RAFT_MALFORMED;
        auto meta = snapshot_meta_from_value(*v);
        if (!meta || !meta->last_log_id) return RAFT_MALFORMED;
        std::string manifest(static_cast<const char*>(buf->base), buf->len);
        raft_free(buf->base);
        asio::post(apply_ctx, [this, meta = std::move(*meta), manifest = std::move(manifest)] {
            auto applied = store.applied_status().last_applied_log;
            if (applied && applied->index >= meta.last_log_id->index) return;
            auto file = read_snapshot_file(snapshot_path);
            std::expected<void, std::string> r;
            if (!file) r = std::unexpected(file.error());
            else if (file->meta != meta) r = std::unexpected(std::string("the snapshot file holds another snapshot"));
            else r = restore_state(*file, *opt.engine, opt.manager.get(), opt.users.get());
            if (r) r = store.install_snapshot(meta, manifest);
            if (!r) {
                std::fprintf(stderr, "raft: cannot restore snapshot %s: %s\n", meta.snapshot_id.c_str(),
                             r.error().c_str());
                restore_failed = true;
                return;
            }
            restore_failed = false;
            std::fprintf(stderr, "raft: installed snapshot %s\n", meta.snapshot_id.c_str());
        });
        return 0;
    }

    // Leader: streams the snapshot file to `peer` in chunks. A second send of the same snapshot
    // while one is under way lets it go on; a newer snapshot replaces it.
    void start_transfer(const raft_message& m) {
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
        auto head = base::pread_exact(fd, 0, std::min<uint64_t>(64 * 1024, base::file_size(snapshot_path).value_or(0)));
        std::optional<RaftSnapshotMeta> meta;
        if (head) {
            auto v = base::parse_json(std::string_view(*head).substr(0, head->find('\n')));
            const base::Document* mv = v && v->is_object() ? v->get("meta") : nullptr;
            if (mv)
                if (auto mm = snapshot_meta_from_value(*mv); mm && mm->last_log_id) meta = std::move(*mm);
        }
        if (!meta) {
            ::close(fd);
            std::fprintf(stderr, "raft: cannot send the snapshot: %s has no readable header\n", snapshot_path.c_str());
            return;
        }
        index = meta->last_log_id->index + 1;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        transfers[peer] = Transfer{index, cancel};
        RaftVote vote{{m.install_snapshot.term, own_id()}, true};
        uint64_t gen = generation;
        asio::co_spawn(
            *opt.runtime,
            [this, gen, fd, addr, vote, meta = std::move(*meta), cancel, peer, index]() -> asio::awaitable<void> {
                auto outcome = co_await send_snapshot(fd, addr, vote, meta, cancel);
                ::close(fd);
                asio::post(loop, [this, gen, peer, index, cancel, outcome, vote, addr] {
                    if (gen != generation || !running) return;
                    if (auto it = transfers.find(peer); it != transfers.end() && it->second.cancel == cancel)
                        transfers.erase(it);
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
            },
            asio::detached);
    }

    // The chunks one after another, each sent again until the peer takes it. Ends with the peer's
    // vote (after the last chunk, or at once when it is higher than ours), or with nothing when
    // cancelled or when the file cannot be read.
    static asio::awaitable<std::optional<RaftVote>> send_snapshot(int fd, std::string addr, RaftVote vote,
                                                                  RaftSnapshotMeta meta,
                                                                  std::shared_ptr<std::atomic<bool>> cancel) {
        auto ex = co_await asio::this_coro::executor;
        off_t end = ::lseek(fd, 0, SEEK_END);
        if (end < 0) co_return std::nullopt;
        uint64_t offset = 0;
        asio::steady_timer pause(ex);
        for (;;) {
            if (cancel->load()) co_return std::nullopt;
            pause.expires_after(kSnapshotPause);
            std::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            size_t len = static_cast<size_t>(std::min<uint64_t>(kSnapshotChunk, static_cast<uint64_t>(end) - offset));
            SnapshotRequest req;
            if (len > 0) {
                auto chunk = base::pread_exact(fd, offset, len);
                if (!chunk) co_return std::nullopt;
                req.data = std::move(*chunk);
            }
            req.vote = vote;
            req.meta = meta;
            req.offset = offset;
            req.done = offset + len == static_cast<uint64_t>(end);
            auto answer = co_await raft_network::call(addr, RpcEnvelope{"install_snapshot", to_value(req)},
                                                      snapshot_attempt_deadline(len));
            if (!answer || answer->kind == "error") continue;
            auto resp = snapshot_response_from_value(answer->payload);
            if (!resp) continue;
            if (vote_greater(resp->vote, vote) || req.done) co_return resp->vote;
            offset += len;
        }
    }

    // Transfers end when this node is no longer the leader, the peer left, or its log already
    // reaches the snapshot.
    void check_transfers() {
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

    void cancel_transfers() {
        for (auto& [peer, t] : transfers) t.cancel->store(true);
        transfers.clear();
    }

    // Follower: one chunk from the leader.
    void receive_chunk(const RpcEnvelope& req, std::function<void(RpcEnvelope)> answer) {
        auto error = [&](std::string text) { answer(RpcEnvelope{"error", base::Document(std::move(text))}); };
        auto w = snapshot_request_from_value(req.payload);
        if (!w) return error(w.error());
        if (!w->meta.last_log_id) return error("the snapshot names no log entry");
        auto ok = [&](const RaftVote& v) { answer(RpcEnvelope{"install_snapshot", to_value(SnapshotResponse{v})}); };
        if (w->vote.leader_id.term < r.current_term) {
            // A leader of an older term: our term ends its transfer.
            return ok(RaftVote{{r.current_term, voted_for ? node_id_of(voted_for) : own_id()}, false});
        }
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

    int io_start(raft_io_tick_cb tick, raft_io_recv_cb recv) {
        tick_cb = tick;
        recv_cb = recv;
        running = true;
        tick_timer = std::make_unique<asio::steady_timer>(loop);
        if (!opt.clock) schedule_tick(generation);
        return 0;
    }

    void schedule_tick(uint64_t gen) {
        tick_timer->expires_after(kTick);
        tick_timer->async_wait([this, gen](std::error_code ec) {
            if (ec || !running || gen != generation) return;
            tick_cb(&io);
            if (!transfers.empty() && running && gen == generation) check_transfers();
            if (running && gen == generation) schedule_tick(gen);
        });
    }

    void io_close(raft_io_close_cb cb) {
        running = false;
        ++generation;
        if (tick_timer) tick_timer->cancel();
        for (auto& p : pending) {
            p.timer->cancel();
            p.answer(RpcEnvelope{"error", base::Document("raft node is restarting")});
        }
        pending.clear();
        cancel_transfers();
        if (pending_install) {
            auto p = std::move(*pending_install);
            pending_install.reset();
            p.answer(RpcEnvelope{"error", base::Document("raft node is restarting")});
        }
        // Pending log writes finish before the close is reported.
        asio::post(log_ctx, [this, cb] { asio::post(loop, [this, cb] { cb(&io); }); });
    }

    int io_bootstrap(const raft_configuration& conf) {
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

    int io_set_term(raft_term t) {
        if (!store.store_vote(RaftVote{{t, kNoVote}, false})) return RAFT_IOERR;
        term = t;
        voted_for = 0;
        return 0;
    }

    int io_set_vote(raft_id id) {
        if (!store.store_vote(RaftVote{{term, id ? node_id_of(id) : kNoVote}, false})) return RAFT_IOERR;
        voted_for = id;
        return 0;
    }

    int io_append(raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb) {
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
        }
        last_index += n;
        uint64_t gen = generation;
        asio::post(log_ctx, [this, req, cb, gen, batch = std::move(batch)] {
            auto stored = batch.empty() ? StoreResult{} : store.append(batch);
            int status = stored ? 0 : RAFT_IOERR;
            asio::post(loop, [req, cb, status, gen, this] {
                (void)gen;
                cb(req, status);
            });
        });
        return 0;
    }

    int io_truncate(raft_index index) {
        if (index == 0) return RAFT_INVALID;
        last_index = index - 1;
        asio::post(log_ctx, [this, index] {
            if (auto t = store.truncate(RaftLogId{{0, 0}, index - 1}); !t)
                std::fprintf(stderr, "raft: truncate failed: %s\n", t.error().c_str());
        });
        return 0;
    }

    // --- messages ---------------------------------------------------------------------------------

    RaftVote vote_of(raft_term t, uint64_t node, bool committed) const { return RaftVote{{t, node}, committed}; }

    // A message the library takes; one arriving after the close is dropped, and the entries of an
    // append it would have owned are freed here instead.
    void deliver(raft_message& m) {
        if (running && recv_cb) {
            recv_cb(&io, &m);
            return;
        }
        if (m.type == RAFT_IO_APPEND_ENTRIES && m.append_entries.entries) {
            for (unsigned i = 0; i < m.append_entries.n_entries; ++i) raft_free(m.append_entries.entries[i].buf.base);
            raft_free(m.append_entries.entries);
            m.append_entries.entries = nullptr;
        }
    }

    std::string address_of(raft_id id) const {
        for (unsigned i = 0; i < r.configuration.n; ++i)
            if (r.configuration.servers[i].id == id && r.configuration.servers[i].address)
                return r.configuration.servers[i].address;
        return "";
    }

    void call_peer(raft_id peer, std::string addr, RpcEnvelope env,
                   std::function<void(std::expected<RpcEnvelope, std::string>)> on_answer) {
        uint64_t gen = generation;
        if (opt.transport) {
            opt.transport(addr, std::move(env), [this, gen, on_answer](std::expected<RpcEnvelope, std::string> answer) {
                asio::post(loop, [this, gen, answer = std::move(answer), on_answer] {
                    if (gen != generation || !running) return;
                    on_answer(answer);
                });
            });
            return;
        }
        asio::co_spawn(
            *opt.runtime,
            [this, gen, addr = std::move(addr), env = std::move(env), on_answer = std::move(on_answer)]()
                -> asio::awaitable<void> {
                auto answer = co_await raft_network::call(addr, env, kCallDeadline);
                asio::post(loop, [this, gen, answer = std::move(answer), on_answer] {
                    if (gen != generation || !running) return;
                    on_answer(answer);
                });
            },
            asio::detached);
        (void)peer;
    }

    int io_send(raft_io_send* req, const raft_message& m, raft_io_send_cb cb) {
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

    void send_vote(const raft_message& m) {
        const auto& rv = m.request_vote;
        VoteRequest w;
        w.vote = vote_of(rv.term, node_id_of(rv.candidate_id), false);
        w.last_log_id = log_id_of(rv.last_log_index, rv.last_log_term);
        w.pre_vote = rv.pre_vote;
        raft_id peer = m.server_id;
        std::string addr = m.server_address ? m.server_address : address_of(peer);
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

    void send_append(const raft_message& m) {
        const auto& ae = m.append_entries;
        term_leader[ae.term] = own_id();
        AppendRequest w;
        w.vote = vote_of(ae.term, own_id(), true);
        w.prev_log_id = log_id_of(ae.prev_log_index, ae.prev_log_term);
        for (unsigned i = 0; i < ae.n_entries; ++i) {
            auto e = entry_from_lib(ae.entries[i], ae.prev_log_index + 1 + i);
            if (!e) return;
            w.entries.push_back(std::move(*e));
        }
        if (ae.leader_commit > 0) {
            raft_term ct = 0;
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
        call_peer(peer, addr, RpcEnvelope{"append_entries", to_value(w)},
                  [this, peer, addr, req_term, prev, n](std::expected<RpcEnvelope, std::string> a) {
                      if (!a || a->kind == "error") return;
                      auto resp = append_response_from_value(a->payload);
                      if (!resp) return;
                      raft_message out{};
                      out.type = RAFT_IO_APPEND_ENTRIES_RESULT;
                      out.server_id = peer;
                      out.server_address = addr.c_str();
                      auto& res = out.append_entries_result;
                      res.term = req_term;
                      switch (resp->kind) {
                          case AppendResponse::Kind::Success: res.last_log_index = prev + n; break;
                          case AppendResponse::Kind::PartialSuccess:
                              res.last_log_index = resp->matched ? resp->matched->index + 1 : 0;
                              break;
                          case AppendResponse::Kind::Conflict:
                              // Back to the follower's last entry when it says where its log
                              // ends, else one entry further back with each refusal.
                              res.rejected = prev;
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

    std::list<Pending>::iterator find_pending(raft_id peer, Pending::Kind kind,
                                              const std::function<bool(const Pending&)>& prefer) {
        auto first = pending.end();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->peer != peer || it->kind != kind) continue;
            if (first == pending.end()) first = it;
            if (prefer(*it)) return it;
        }
        return first;
    }

    void finish(std::list<Pending>::iterator it, RpcEnvelope env) {
        it->timer->cancel();
        auto answer = std::move(it->answer);
        pending.erase(it);
        answer(std::move(env));
    }

    void answer_vote(const raft_message& m) {
        auto it = find_pending(m.server_id, Pending::Kind::Vote, [](const Pending&) { return true; });
        if (it == pending.end()) return;
        const auto& res = m.request_vote_result;
        VoteResponse w;
        w.vote = vote_of(res.term, res.vote_granted ? it->candidate : own_id(), false);
        w.vote_granted = res.vote_granted;
        finish(it, RpcEnvelope{"vote", to_value(w)});
    }

    void answer_append(const raft_message& m) {
        const auto& res = m.append_entries_result;
        auto it = find_pending(m.server_id, Pending::Kind::Append, [&](const Pending& p) {
            return res.rejected ? p.prev == res.rejected : p.prev + p.n <= res.last_log_index;
        });
        if (it == pending.end()) return;
        AppendResponse w;
        if (res.term > it->request_term) {
            w.kind = AppendResponse::Kind::HigherVote;
            w.higher = vote_of(res.term, leader_of(res.term), false);
        } else if (res.rejected) {
            w.kind = AppendResponse::Kind::Conflict;
            RpcEnvelope env{"append_entries", to_value(w)};
            env.has_last_log_id = true;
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

    std::list<Pending>::iterator hold(Pending p) {
        p.timer = std::make_shared<asio::steady_timer>(loop, kAnswerDeadline);
        pending.push_back(std::move(p));
        auto it = std::prev(pending.end());
        auto timer = it->timer;
        timer->async_wait([this, timer](std::error_code ec) {
            if (ec) return;
            for (auto i = pending.begin(); i != pending.end(); ++i)
                if (i->timer == timer) {
                    finish(i, RpcEnvelope{"error", base::Document("no answer from the raft node in time")});
                    return;
                }
        });
        return it;
    }

    // On the loop: one inbound request.
    void on_request(RpcEnvelope req, std::function<void(RpcEnvelope)> answer) {
        if (!running) {
            answer(RpcEnvelope{"error", base::Document("raft node is not running")});
            return;
        }
        if (req.kind == "vote") {
            auto w = vote_request_from_value(req.payload);
            if (!w) return answer(RpcEnvelope{"error", base::Document(w.error())});
            raft_id peer = library_id(w->vote.leader_id.node_id);
            std::string addr = address_of(peer);
            raft_message m{};
            m.type = RAFT_IO_REQUEST_VOTE;
            m.server_id = peer;
            m.server_address = addr.c_str();
            auto& rv = m.request_vote;
            rv.term = w->vote.leader_id.term;
            rv.candidate_id = peer;
            rv.last_log_index = w->last_log_id ? w->last_log_id->index + 1 : 0;
            rv.last_log_term = w->last_log_id ? w->last_log_id->leader_id.term : 0;
            rv.pre_vote = w->pre_vote;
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
            raft_id peer = library_id(w->vote.leader_id.node_id);
            term_leader[w->vote.leader_id.term] = w->vote.leader_id.node_id;
            for (const auto& e : w->entries) term_leader[e.log_id.leader_id.term] = e.log_id.leader_id.node_id;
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
            hold(std::move(p));
            deliver(m);
            return;
        }
        if (req.kind == "install_snapshot") return receive_chunk(req, std::move(answer));
        answer(RpcEnvelope{"error", base::Document("unknown rpc kind")});
    }

    // --- the state machine ------------------------------------------------------------------------

    void install_fsm() {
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

    // Engine work runs on the apply thread in log order; the response returns to the loop.
    void fsm_apply(raft_index lib_index, std::string text) {
        applied_slots[lib_index];
        asio::post(apply_ctx, [this, lib_index, text = std::move(text)] {
            ApplyResponse resp = apply_one(lib_index - 1, text);
            asio::post(loop, [this, lib_index, resp = std::move(resp)]() mutable {
                auto it = applied_slots.find(lib_index);
                if (it == applied_slots.end()) return;
                auto done = std::move(it->second.done);
                applied_slots.erase(it);
                if (done) done(std::move(resp));
            });
        });
    }

    ApplyResponse apply_one(uint64_t index, const std::string& text) {
        if (restore_failed) return ApplyResponse::failure("this node's state could not be brought to its snapshot");
        auto status = store.applied_status().last_applied_log;
        // Entries at or below the saved applied index are not run again. The one after it may
        // have reached the engines just before a crash: apply_entry asks the engine's own marker.
        if (status && status->index >= index) return ApplyResponse::success(base::Document());
        auto req = TavriRequest::from_json_text(text);
        ApplyResponse resp = req ? apply_entry(*opt.engine, opt.manager.get(), index, *req, opt.users.get())
                                 : ApplyResponse::failure(req.error());
        auto entry = store.read_entries(index, index + 1);
        RaftLogId id = entry.empty() ? RaftLogId{{0, 0}, index} : entry.front().log_id;
        if (auto s = store.set_applied(id, std::nullopt); !s) return ApplyResponse::failure(s.error());
        return resp;
    }

    // --- start, restart ---------------------------------------------------------------------------

    int start_library() {
        install_io();
        install_fsm();
        int rv = raft_init(&r, &io, &fsm, library_id(own_id()), opt.addr.c_str());
        if (rv != 0) return rv;
        configure();
        return 0;
    }

    void configure() {
        raft_set_election_timeout(&r, kElectionTimeoutMs);
        raft_set_heartbeat_timeout(&r, kHeartbeatMs);
        raft_set_pre_vote(&r, true);
        raft_set_snapshot_threshold(&r, kSnapshotThreshold);
        raft_set_snapshot_trailing(&r, kSnapshotTrailing);
    }

    void with_loop(std::function<void()> fn) { asio::post(loop, std::move(fn)); }
};

ClusterNode::ClusterNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ClusterNode::~ClusterNode() {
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
        s.r.data = &closed;
        raft_close(&s.r, [](craft::raft* r) { static_cast<std::promise<void>*>(r->data)->set_value(); });
    });
    done.wait_for(std::chrono::seconds(30));
    s.loop_work.reset();
    s.loop.stop();
    if (s.loop_thread.joinable()) s.loop_thread.join();
    s.log_work.reset();
    if (s.log_thread.joinable()) s.log_thread.join();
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
    std::shared_ptr<ClusterNode> node(new ClusterNode(std::move(impl)));
    std::promise<std::string> started;
    s->with_loop([s, &started] {
        int rv = s->start_library();
        if (rv == 0) rv = raft_start(&s->r);
        started.set_value(rv == 0 ? std::string() : lib_error(rv) + ": " + raft_errmsg(&s->r));
    });
    std::string err = started.get_future().get();
    if (!err.empty()) return std::unexpected(err);
    return node;
}

void ClusterNode::receive(RpcEnvelope request, std::function<void(RpcEnvelope)> answer) {
    Impl* s = impl_.get();
    s->with_loop([s, request = std::move(request), answer = std::move(answer)]() mutable {
        s->on_request(std::move(request), std::move(answer));
    });
}

namespace {

struct ApplyRequest {
    struct raft_apply req {};
    std::function<void(WriteOutcome)> done;
};

}  // namespace

void ClusterNode::write(TavriRequest request, std::function<void(WriteOutcome)> done) {
    if (auto w = check_writable(request); !w) {
        done(ApplyResponse::failure(w.error()));
        return;
    }
    Impl* s = impl_.get();
    s->with_loop([s, text = request.to_json_text(), done = std::move(done)]() mutable {
        if (!s->running) {
            done(std::unexpected(lib_error(RAFT_SHUTDOWN)));
            return;
        }
        auto* a = new ApplyRequest;
        a->done = std::move(done);
        a->req.data = s;
        raft_buffer buf = copy_buffer(text);
        int rv = raft_apply(&s->r, &a->req, &buf, 1, [](struct raft_apply* req, int status, void*) {
            auto* a = reinterpret_cast<ApplyRequest*>(req);
            auto* s = static_cast<Impl*>(req->data);
            auto done = std::move(a->done);
            raft_index index = req->index;
            delete a;
            if (status != 0) {
                done(std::unexpected(lib_error(status)));
                return;
            }
            auto it = s->applied_slots.find(index);
            if (it == s->applied_slots.end()) {
                done(ApplyResponse::success(base::Document()));
                return;
            }
            it->second.done = std::move(done);
        });
        if (rv != 0) {
            if (rv == RAFT_NOTLEADER) raft_free(buf.base);
            auto d = std::move(a->done);
            delete a;
            d(std::unexpected(lib_error(rv)));
        }
    });
}

void ClusterNode::initialize(std::string addr, std::function<void(std::expected<void, std::string>)> done) {
    Impl* s = impl_.get();
    s->with_loop([s, addr = std::move(addr), done = std::move(done)]() mutable {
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
        s->r.data = new Ctx{s, std::move(addr), std::move(done)};
        raft_close(&s->r, [](craft::raft* r) {
            auto* c = static_cast<Ctx*>(r->data);
            Impl* s = c->s;
            std::unique_ptr<Ctx> owned(c);
            asio::post(s->loop, [s, c = std::move(owned)]() mutable {
                int rv = s->start_library();
                std::string err;
                if (rv == 0) {
                    raft_configuration conf;
                    raft_configuration_init(&conf);
                    raft_configuration_add(&conf, library_id(s->own_id()), c->addr.c_str(), RAFT_VOTER);
                    rv = raft_bootstrap(&s->r, &conf);
                    raft_configuration_close(&conf);
                    if (rv != 0) err = lib_error(rv);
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

struct ChangeCtx {
    struct raft_change req {};
    ClusterNode::Impl* s = nullptr;
    std::function<void(int)> next;
};

void start_change(ClusterNode::Impl* s, const std::function<int(struct raft_change*, raft_change_cb)>& op,
                  std::function<void(int)> next) {
    auto* c = new ChangeCtx;
    c->s = s;
    c->next = std::move(next);
    c->req.data = c;
    int rv = op(&c->req, [](struct raft_change* req, int status) {
        auto* c = static_cast<ChangeCtx*>(req->data);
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
    Impl* s = impl_.get();
    s->with_loop([s, node_id, addr = std::move(addr), done = std::move(done)]() mutable {
        raft_id id = library_id(node_id);
        auto result = [s]() {
            raft_index ci = s->r.configuration_index;
            RaftLogId lid{{s->stored_term_of(ci), s->leader_of(s->stored_term_of(ci))}, ci ? ci - 1 : 0};
            return ChangeResult{log_id_text(lid), membership_text(membership_of(s->r.configuration))};
        };
        // Wait until the learner's log matches the leader's, polling the library's progress.
        auto caught_up = std::make_shared<std::function<void()>>();
        auto timer = std::make_shared<asio::steady_timer>(s->loop);
        *caught_up = [s, id, done, result, caught_up, timer]() {
            if (raft_state(&s->r) != RAFT_LEADER) {
                done(std::unexpected(lib_error(RAFT_LEADERSHIPLOST)));
                *caught_up = nullptr;
                return;
            }
            for (unsigned i = 0; i < s->r.configuration.n; ++i) {
                if (s->r.configuration.servers[i].id != id) continue;
                if (s->r.leader_state.progress[i].match_index >= raft_last_index(&s->r)) {
                    done(result());
                    *caught_up = nullptr;
                    return;
                }
            }
            timer->expires_after(std::chrono::milliseconds(20));
            timer->async_wait([caught_up](std::error_code ec) {
                if (!ec && *caught_up) (*caught_up)();
            });
        };
        auto fail = [done](int rv) { done(std::unexpected(lib_error(rv))); };
        bool member = false;
        for (unsigned i = 0; i < s->r.configuration.n; ++i) member = member || s->r.configuration.servers[i].id == id;
        auto assign = [s, id, caught_up, fail]() {
            start_change(s, [s, id](struct raft_change* req, raft_change_cb cb) {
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
        for (uint64_t v : voters) {
            auto it = roles.find(library_id(v));
            if (it == roles.end()) {
                done(std::unexpected("node " + std::to_string(v) + " is not a learner"));
                return;
            }
            if (it->second != RAFT_VOTER) steps.emplace_back(it->first, true);
        }
        raft_id self = library_id(s->own_id());
        bool remove_self = false;
        for (const auto& [id, role] : roles) {
            if (role != RAFT_VOTER || voters.contains(node_id_of(id))) continue;
            if (id == self) remove_self = true;
            else steps.emplace_back(id, false);
        }
        if (remove_self) steps.emplace_back(self, false);
        auto run = std::make_shared<std::function<void(size_t)>>();
        *run = [s, steps, done, run](size_t i) {
            if (i == steps.size()) {
                raft_index ci = s->r.configuration_index;
                raft_term t = s->stored_term_of(ci);
                RaftLogId lid{{t, s->leader_of(t)}, ci ? ci - 1 : 0};
                done(ChangeResult{log_id_text(lid), membership_text(membership_of(s->r.configuration))});
                *run = nullptr;
                return;
            }
            auto [id, promote] = steps[i];
            start_change(s, [s, id, promote](struct raft_change* req, raft_change_cb cb) {
                return promote ? raft_assign(&s->r, req, id, RAFT_VOTER, cb) : raft_remove(&s->r, req, id, cb);
            }, [done, run, i](int status) {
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
        if (last > 0) m.last_log_index = last - 1;
        raft_index applied = raft_last_applied(&s->r);
        if (applied > 0) {
            raft_term t = s->stored_term_of(applied);
            m.last_applied = log_id_text(RaftLogId{{t, s->leader_of(t)}, applied - 1});
        }
        raft_id leader = 0;
        const char* addr = nullptr;
        raft_leader(&s->r, &leader, &addr);
        if (leader != 0) m.current_leader = node_id_of(leader);
        raft_index ci = s->r.configuration_index;
        std::string log_id = "none";
        if (ci > 0) {
            raft_term t = s->stored_term_of(ci);
            log_id = log_id_text(RaftLogId{{t, s->leader_of(t)}, ci - 1});
        }
        m.membership_config = "log_id: " + log_id + ", " + membership_text(membership_of(s->r.configuration));
        p.set_value(std::move(m));
    });
    return p.get_future().get();
}

void ClusterNode::tick() {
    Impl* s = impl_.get();
    s->with_loop([s] {
        if (s->running && s->tick_cb) s->tick_cb(&s->io);
    });
}

bool ClusterNode::is_leader() {
    Impl* s = impl_.get();
    std::promise<bool> p;
    s->with_loop([s, &p] { p.set_value(s->running && raft_state(&s->r) == RAFT_LEADER); });
    return p.get_future().get();
}

}  // namespace raft
