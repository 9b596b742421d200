/*
 * Answers time-series requests by opening the database's series store for the caller and turning
 * each store result into a native reply. handle_command first splits off backup and restore by
 * command name; what remains is the tsdb command, whose "op" string selects the operation. For
 * that path the order is fixed: open the store, require an op, refuse writing operations to a
 * caller without write access, then run_op. Store calls report failure as a string, which becomes
 * the error reply unchanged. Backup and restore paths first pass through confined, which ties them
 * to one folder under the data root.
 */
#include "server/src/native/commands/tsdb.h"

#include <filesystem>

#include "base/file.h"
#include "server/src/access/native_records.h"
#include "server/src/access/series_native.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/commands/families.h"
#include "server/src/native/reply.h"

namespace tavri::server::tsdb_bridge {

namespace {

using handler::error_reply;
using handler::ok_reply;

// Sent when "op" is absent, empty or not a string; a non-empty op that matches nothing gets the
// "unknown tsdb op" reply from run_op instead.
constexpr const char* kMissingOp =
    "missing 'op' (write | write_lp | query | stats | retention | checkpoint | rollup_add | rollup_refresh | rollups)";

// Pairs an operation with the complete refusal text. handle_command compares the op with these
// rows before run_op, so a new writing operation in run_op needs a row here to be refused at that
// point.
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

// Members are appended in the order given. They are copied, because the elements of an
// initializer_list are const and cannot be moved from.
base::Document object_of(std::initializer_list<std::pair<const char*, base::Document>> members) {
    base::Object o;
    for (const auto& [k, v] : members) o.push_back_unchecked(k, v);
    return base::Document(std::move(o));
}

std::string reply_of(std::expected<base::Document, std::string> r) {
    return r ? ok_reply(std::move(*r)) : error_reply(r.error());
}

// Also serves rollup_refresh, so the count that operation returns appears under "written" as well.
std::string written_reply(std::expected<uint64_t, std::string> r) {
    if (!r) return error_reply(r.error());
    return ok_reply(object_of({{"written", base::Document::unsigned_integer(*r)}}));
}

const base::Document* member(const base::Document& request, std::string_view key) { return request.get(key); }

// A request path resolved under "{data}/_backups" (created 0700 when missing).
std::expected<std::string, std::string> confined(const std::string& data_root, const std::string& requested) {
    // The folder is created before the request path is resolved, so the first backup on a new data
    // directory already has a root to resolve against.
    std::string root = (std::filesystem::path(data_root) / handler::kBackupDir).string();
    if (auto r = base::make_dirs(root); !r) return std::unexpected(r.error().text());
    auto c = access::confine_request_path(root, requested);
    if (!c) return std::unexpected(c.error().message());
    return *c;
}

// Expects a non-empty op that has passed the kWriteOps test in handle_command; it makes no role
// decision of its own. An op that matches no branch reaches the error at the end.
std::string run_op(const std::string& op, const access::SeriesStore& s, const base::Document& request) {
    if (op == "write") return written_reply(s.write_points(request));
    if (op == "write_lp") {
        const auto* lp = member(request, "lp");
        if (lp == nullptr || !lp->is_string()) return error_reply("write_lp requires an 'lp' string");
        return written_reply(s.write_line_protocol(lp->as_string()));
    }
    if (op == "query") return reply_of(s.query(request));
    // Track and distance share one store call and differ just in the flag passed with the request.
    if (op == "track") return reply_of(s.distance(request, true));
    if (op == "distance") return reply_of(s.distance(request, false));
    if (op == "stats") {
        auto st = s.stats();
        return ok_reply(object_of({{"series", base::Document::unsigned_integer(st.series)},
                                   {"points", base::Document::unsigned_integer(st.points)},
                                   {"bytes", base::Document::unsigned_integer(st.bytes)}}));
    }
    if (op == "rollups") return ok_reply(s.rollups());
    if (op == "retention") {
        // A missing cutoff and one that is not an integer give the same error, so retention does
        // not run with a guessed value.
        auto cutoff = access::SeriesStore::integer_member(request, "cutoff");
        if (!cutoff) return error_reply("retention requires an integer 'cutoff' (epoch ms)");
        auto removed = s.enforce_retention(*cutoff);
        if (!removed) return error_reply(removed.error());
        return ok_reply(object_of({{"removed", base::Document::unsigned_integer(*removed)}}));
    }
    if (op == "checkpoint") {
        auto r = s.checkpoint();
        if (!r) return error_reply(r.error());
        return ok_reply(object_of({{"ok", base::Document(true)}}));
    }
    if (op == "rollup_add") return reply_of(s.rollup_add(request));
    // "now" is handed over as an optional, so leaving it out is not an error here, in contrast to
    // the cutoff of retention.
    if (op == "rollup_refresh") return written_reply(s.rollup_refresh(access::SeriesStore::integer_member(request, "now")));
    return error_reply("unknown tsdb op: " + op);
}

// The store is opened before the path is resolved, so a caller whom open refuses gets that error
// and no backup folder is created for the request.
std::string backup(const access::Caller& caller, const base::Document& request, const std::string& database,
                   const std::string& data_root) {
    const auto* p = member(request, "path");
    if (p == nullptr || !p->is_string()) return error_reply("missing 'path'");
    auto store = access::SeriesStore::open(caller, database);
    if (!store) return error_reply(store.error());
    auto target = confined(data_root, p->as_string());
    if (!target) return error_reply(target.error());
    auto size = store->back_up(*target);
    if (!size) return error_reply(size.error());
    // The reply repeats the path as the client wrote it, not the resolved location on the server.
    return ok_reply(object_of({{"path", base::Document(p->as_string())},
                               {"size_bytes", base::Document::unsigned_integer(*size)}}));
}

// Works on two paths without opening the database's store. Archive and target are both confined to
// the backup folder, so the restored data lands beneath it and the running store is not replaced;
// the closing message tells the client to open an engine on that directory.
std::string restore(const access::Caller& caller, const base::Document& request, const std::string& data_root) {
    const auto* a = member(request, "archive");
    if (a == nullptr || !a->is_string()) return error_reply("missing 'archive'");
    const auto* t = member(request, "target");
    if (t == nullptr || !t->is_string()) return error_reply("missing 'target'");
    auto from = confined(data_root, a->as_string());
    if (!from) return error_reply(from.error());
    auto to = confined(data_root, t->as_string());
    if (!to) return error_reply(to.error());
    auto r = access::SeriesStore::restore(caller, *from, *to);
    if (!r) return error_reply(r.error());
    return ok_reply(object_of({{"path", base::Document(t->as_string())},
                               {"message", base::Document("TSDB restore complete; open a fresh TSDB engine on this "
                                                          "directory to use")}}));
}

}  // namespace

// The command name is resolved through the same command table that connection.cpp uses. A command
// that is neither backup, restore nor tsdb is answered with a hint and touches no store.
std::string handle_command(const std::string& cmd, const base::Document& request, const access::Caller& caller,
                           const std::string& database, const std::string& data_root, Engine* rules) {
    switch (handler::command_table::op_of(cmd)) {
        case handler::Op::Backup: return backup(caller, request, database, data_root);
        case handler::Op::Restore: return restore(caller, request, data_root);
        case handler::Op::Tsdb: break;
        default: return error_reply("TSDB engine requests must use cmd \"tsdb\"");
    }
    const auto* o = member(request, "op");
    // An op of the wrong type is folded into the empty string, so one test below covers it
    // together with the absent and empty cases.
    std::string op = o != nullptr && o->is_string() ? o->as_string() : std::string();
    // The store is opened before the op is looked at, so a caller refused by open sees that
    // refusal even if the op is missing too.
    auto store = access::SeriesStore::open(caller, database, rules);
    if (!store) return error_reply(store.error());
    if (op.empty()) return error_reply(kMissingOp);
    if (!store->may_write())
        for (const auto& w : kWriteOps)
            if (op == w.op) return error_reply(w.refusal);
    return run_op(op, *store, request);
}

}  // namespace tavri::server::tsdb_bridge
