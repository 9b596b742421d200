#include "server/src/native/commands/tsdb.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <mutex>

#include "base/file.h"
#include "server/src/engines/tsdb_stores.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/commands/families.h"
#include "server/src/native/reply.h"
#include "src/storage/archive.h"
#include "tsdb/src/line_protocol.h"
#include "tsdb/src/persist.h"

namespace tavri::server::tsdb_bridge {

namespace {

using handler::error_reply;
using handler::ok_reply;

constexpr const char* kMissingOp =
    "missing 'op' (write | write_lp | query | stats | retention | checkpoint | rollup_add | rollup_refresh | rollups)";

struct WriteOp {
    const char* op;
    const char* refusal;
};

// The operations a read-only caller may not run, with their refusals.
constexpr WriteOp kWriteOps[] = {
    {"write", "permission denied: read-only role cannot write time-series"},
    {"write_lp", "permission denied: read-only role cannot write time-series"},
    {"retention", "permission denied: read-only role cannot enforce retention"},
    {"checkpoint", "permission denied: read-only role cannot checkpoint"},
    {"rollup_add", "permission denied: read-only role cannot define rollups"},
    {"rollup_refresh", "permission denied: read-only role cannot refresh rollups"},
};

base::Document object_of(std::initializer_list<std::pair<const char*, base::Document>> members) {
    base::Object o;
    for (const auto& [k, v] : members) o.push_back_unchecked(k, v);
    return base::Document(std::move(o));
}

std::string reply_of(std::expected<base::Document, std::string> r) {
    return r ? ok_reply(std::move(*r)) : error_reply(r.error());
}

std::string written_reply(std::expected<uint64_t, std::string> r) {
    if (!r) return error_reply(r.error());
    return ok_reply(object_of({{"written", base::Document::unsigned_integer(*r)}}));
}

const base::Document* member(const base::Document& request, std::string_view key) { return request.get(key); }

// A request path resolved under "{data}/_backups" (created 0700 when missing).
std::expected<std::string, std::string> confined(const std::string& data_root, const std::string& requested) {
    std::string root = (std::filesystem::path(data_root) / handler::kBackupDir).string();
    if (auto r = base::make_dirs(root); !r) return std::unexpected(r.error().text());
    auto c = archive::confine_path(root, requested);
    if (!c) return std::unexpected(c.error().message());
    return *c;
}

std::string run_op(const std::string& op, tsdb::SharedStore& s, const base::Document& request) {
    if (op == "write") return written_reply(tsdb_bridge::write_points(s, request));
    if (op == "write_lp") {
        const auto* lp = member(request, "lp");
        if (lp == nullptr || !lp->is_string()) return error_reply("write_lp requires an 'lp' string");
        auto points = tsdb::line_protocol::parse(lp->as_string(), tsdb::now_millis());
        if (!points) return error_reply("line protocol: " + points.error());
        return written_reply(tsdb::append_points(s, *points));
    }
    if (op == "query") return reply_of(tsdb::handle_query(s, request));
    if (op == "track") return reply_of(tsdb::handle_distance_track(s, request, true));
    if (op == "distance") return reply_of(tsdb::handle_distance_track(s, request, false));
    if (op == "stats") {
        std::shared_lock lock(s.lock);
        return ok_reply(object_of({{"series", base::Document::unsigned_integer(s.store.numeric.size())},
                                   {"points", base::Document::unsigned_integer(s.store.point_count())},
                                   {"bytes", base::Document::unsigned_integer(s.store.byte_size())}}));
    }
    if (op == "rollups") {
        std::shared_lock lock(s.lock);
        return ok_reply(tsdb::rollups_to_json(s.store.rollups));
    }
    if (op == "retention") {
        auto cutoff = tsdb::integer_member(request, "cutoff");
        if (!cutoff) return error_reply("retention requires an integer 'cutoff' (epoch ms)");
        uint64_t removed = 0;
        {
            std::unique_lock lock(s.lock);
            removed = s.store.enforce_retention(*cutoff);
        }
        // The removal is made durable before it is reported: without the checkpoint a restart
        // would bring the removed points back from the block file and the log.
        // The log state is set when the store opens and never changes, so it is read unlocked.
        if (removed > 0 && s.store.log) {
            // A checkpoint already running redoes itself as a full rewrite when it commits; this
            // one waits for it to finish and then makes sure the removal is on disk.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (;;) {
                auto r = tsdb::checkpoint(s);
                if (!r) return error_reply("checkpoint failed: " + r.error().text());
                if (*r || std::chrono::steady_clock::now() > deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return ok_reply(object_of({{"removed", base::Document::unsigned_integer(removed)}}));
    }
    if (op == "checkpoint") {
        auto r = tsdb::checkpoint(s);
        if (!r) return error_reply("checkpoint failed: " + r.error().text());
        return ok_reply(object_of({{"ok", base::Document(true)}}));
    }
    if (op == "rollup_add") return reply_of(tsdb::rollup_add(s, request));
    if (op == "rollup_refresh") {
        int64_t now = tsdb::integer_member(request, "now").value_or(tsdb::now_millis());
        std::expected<uint64_t, std::string> r;
        {
            std::unique_lock lock(s.lock);
            r = tsdb::refresh_rollups(s.store, now);
        }
        return written_reply(std::move(r));
    }
    return error_reply("unknown tsdb op: " + op);
}

std::string backup(const base::Document& request, const std::string& database, const std::string& data_root) {
    const auto* p = member(request, "path");
    if (p == nullptr || !p->is_string()) return error_reply("missing 'path'");
    auto store = store_for_database(database);
    if (!store) return error_reply(store.error());
    auto target = confined(data_root, p->as_string());
    if (!target) return error_reply(target.error());
    tsdb::SharedStore& s = **store;
    std::expected<tsdb::BackupSnapshot, std::string> snap;
    {
        std::unique_lock lock(s.lock);
        snap = s.store.begin_backup();
    }
    if (!snap) return error_reply(snap.error());
    auto size = tsdb::persist::write_backup_archive(*snap, *target);
    {
        std::unique_lock lock(s.lock);
        s.store.end_backup(snap->generation, snap->wal_seq);
    }
    if (!size) return error_reply(size.error());
    return ok_reply(object_of({{"path", base::Document(p->as_string())},
                               {"size_bytes", base::Document::unsigned_integer(*size)}}));
}

std::string restore(const base::Document& request, const std::string& data_root) {
    const auto* a = member(request, "archive");
    if (a == nullptr || !a->is_string()) return error_reply("missing 'archive'");
    const auto* t = member(request, "target");
    if (t == nullptr || !t->is_string()) return error_reply("missing 'target'");
    auto from = confined(data_root, a->as_string());
    if (!from) return error_reply(from.error());
    auto to = confined(data_root, t->as_string());
    if (!to) return error_reply(to.error());
    auto r = tsdb::persist::restore_backup(*from, *to);
    if (!r) return error_reply(r.error());
    return ok_reply(object_of({{"path", base::Document(t->as_string())},
                               {"message", base::Document("TSDB restore complete; open a fresh TSDB engine on this "
                                                          "directory to use")}}));
}

}  // namespace

std::string handle_command(const std::string& cmd, const base::Document& request, bool read_only,
                           const std::string& database, const std::string& data_root) {
    switch (handler::command_table::op_of(cmd)) {
        case handler::Op::Backup: return backup(request, database, data_root);
        case handler::Op::Restore: return restore(request, data_root);
        case handler::Op::Tsdb: break;
        default: return error_reply("TSDB engine requests must use cmd \"tsdb\"");
    }
    const auto* o = member(request, "op");
    std::string op = o != nullptr && o->is_string() ? o->as_string() : std::string();
    auto store = store_for_database(database);
    if (!store) return error_reply(store.error());
    if (op.empty()) return error_reply(kMissingOp);
    if (read_only)
        for (const auto& w : kWriteOps)
            if (op == w.op) return error_reply(w.refusal);
    return run_op(op, **store, request);
}

}  // namespace tavri::server::tsdb_bridge
