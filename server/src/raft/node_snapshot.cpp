// Snapshots as the library sees them: taking one (the engines read on the apply thread, written
// out on the snapshot thread), loading the held one at start, storing one received from the
// leader, restoring the engines.
#include "server/src/raft/node_impl.h"

#include <algorithm>
#include <cstdio>

#include "base/file.h"
#include "base/json.h"
#include "server/src/raft/config.h"
#include "server/src/raft/lib_config.h"
#include "server/src/raft/snapshot_state.h"

namespace raft {

std::string ClusterNode::Impl::now_ms() {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

auto ClusterNode::Impl::held_of(const RaftSnapshotMeta& meta) -> std::optional<HeldSnapshot> {
    if (!meta.last_log_id) return std::nullopt;
    HeldSnapshot h;
    h.meta = meta;
    h.index = meta.last_log_id->index + 1;
    h.term = meta.last_log_id->leader_id.term;
    h.conf_index = meta.last_membership.log_id ? meta.last_membership.log_id->index + 1 : 0;
    h.manifest = base::to_json(to_value(meta));
    return h;
}

raft_snapshot* ClusterNode::Impl::lib_snapshot(const HeldSnapshot& h) {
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

int ClusterNode::Impl::load_snapshot() {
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

RaftSnapshotMeta ClusterNode::Impl::meta_of(const raft_snapshot& snap) const {
    RaftSnapshotMeta m;
    m.last_log_id = log_id_of(snap.index, snap.term);
    if (snap.configuration_index > 0)
        m.last_membership.log_id = membership_log_id(snap.configuration_index);
    m.last_membership.membership = membership_of(snap.configuration);
    m.snapshot_id = std::to_string(snap.index - 1) + "-" + now_ms();
    return m;
}

std::expected<SnapshotCapture, std::string> ClusterNode::Impl::capture_snapshot(const RaftSnapshotMeta& meta) {
    // The engines do not hold the entries held back, which the snapshot's point covers.
    if (!held_back.empty())
        return std::unexpected("the engines are behind the log from entry " + std::to_string(held_back.front().index) +
                               ": " + held_why);
    auto w = SnapshotWriter::create(snapshot_path, meta);
    if (!w) return std::unexpected(w.error());
    SnapshotCapture capture(std::move(*w), kSnapshotCaptureBytes);
    if (auto d = dump_state(*opt.engine, opt.manager.get(), opt.users.get(), capture); !d)
        return std::unexpected(d.error());
    return capture;
}

std::expected<uint64_t, std::string> ClusterNode::Impl::finish_snapshot(SnapshotCapture& capture,
                                                                        const RaftSnapshotMeta& meta) {
    // The engines' deferred writes reach the device, then the snapshot's point goes to
    // raft_meta.json: a start after this snapshot knows the engines hold it and does not restore
    // them from it, and the log before the point may go. The applier goes on meanwhile: a flush
    // takes every commit made so far, those of the entries up to the point among them.
    if (auto d = record_durable_through(*meta.last_log_id); !d) return std::unexpected(d.error());
    return capture.finish();
}

int ClusterNode::Impl::io_snapshot_put(unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot& snap,
                    raft_io_snapshot_put_cb cb) {
    if (trailing == 0) return install_received(req, snap, cb);
    auto taken = held_of(meta_of(snap));
    uint64_t gen = generation;
    // The engines are read on the apply thread, after the entries before the point, and made
    // durable and written out on the snapshot thread; the log prefix goes only once the file is on
    // the device.
    apply_queue.push_task([this, h = std::move(*taken), trailing, req, cb, gen]() mutable {
        snapshot_writing.acquire();
        auto captured = capture_snapshot(h.meta);
        asio::post(snapshot_ctx, [this, h = std::move(h), trailing, req, cb, gen,
                                  captured = std::move(captured)]() mutable {
            auto written = captured ? finish_snapshot(*captured, h.meta)
                                    : std::expected<uint64_t, std::string>(std::unexpected(std::move(captured.error())));
            captured = std::unexpected(std::string());  // the file closed or removed
            snapshot_writing.release();
            // The log prefix goes here too, not on the log thread: the appends that the writers
            // wait for go on while most of the log is rewritten (LogStore::rewrite_log).
            int status = 0;
            if (!written) {
                std::fprintf(stderr, "raft: cannot take a snapshot: %s\n", written.error().c_str());
                status = RAFT_IOERR;
            } else if (h.index > trailing) {
                raft_index last_gone = h.index - trailing;
                auto id = store.log_id_at(last_gone - 1).value_or(RaftLogId{{0, 0}, last_gone - 1});
                if (auto p = store.purge(id); !p) status = RAFT_IOERR;
            }
            uint64_t bytes = written ? *written : 0;
            asio::post(loop, [this, h = std::move(h), req, cb, status, gen, bytes]() mutable {
                if (gen != generation) return;
                if (status == 0) {
                    store.set_current_snapshot(RaftSnapshot{h.meta, h.manifest});
                    held = std::move(h);
                    size_snapshot_threshold(bytes);
                }
                cb(req, status);
            });
        });
    });
    return 0;
}

void ClusterNode::Impl::size_snapshot_threshold(uint64_t snapshot_bytes) {
    if (snapshot_bytes == 0 || logged_entries == 0) return;
    uint64_t per_entry = std::max<uint64_t>(1, logged_bytes / logged_entries);
    uint64_t n = std::clamp<uint64_t>(snapshot_bytes / per_entry, kSnapshotThreshold, kSnapshotThresholdMax);
    snapshot_threshold = static_cast<unsigned>(n);
    if (running) raft_set_snapshot_threshold(&r, spread_snapshot_threshold());
}

int ClusterNode::Impl::io_snapshot_get(raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
    raft_snapshot* snap = held ? lib_snapshot(*held) : nullptr;
    uint64_t gen = generation;
    asio::post(loop, [this, req, cb, snap, gen] {
        if (gen != generation) return;
        cb(req, snap, snap ? 0 : RAFT_NOTFOUND);
    });
    return 0;
}

int ClusterNode::Impl::install_received(raft_io_snapshot_put* req, const raft_snapshot& snap, raft_io_snapshot_put_cb cb) {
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
    log_queue.push_task([this, id, req, cb, gen, h = std::move(*received)]() mutable {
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

void ClusterNode::Impl::answer_install(int status) {
    if (!pending_install) return;
    auto p = std::move(*pending_install);
    pending_install.reset();
    if (status == 0) p.answer(RpcEnvelope{"install_snapshot", to_value(SnapshotResponse{p.vote})});
    else p.answer(RpcEnvelope{"error", base::Document("snapshot not installed: " + lib_error(status))});
}

int ClusterNode::Impl::fsm_restore(raft_buffer* buf) {
    auto v = base::parse_json(std::string_view(static_cast<const char*>(buf->base), buf->len));
    if (!v) return RAFT_MALFORMED;
    auto meta = snapshot_meta_from_value(*v);
    if (!meta || !meta->last_log_id) return RAFT_MALFORMED;
    std::string manifest(static_cast<const char*>(buf->base), buf->len);
    raft_free(buf->base);
    ++apply_backlog;
    apply_queue.push_task([this, meta = std::move(*meta), manifest = std::move(manifest)] {
        struct Done {
            std::atomic<uint64_t>& backlog;
            ~Done() { --backlog; }
        } done{apply_backlog};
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

}  // namespace raft
