/*
 * Carries MessagePack datagrams from a UDP port into log collections. start settles the collection
 * and its `_ts` index, binds the sockets and only then spawns detached threads: receivers decode
 * datagrams into one bounded channel, and writers take batches from it and pass them to
 * write_batch. That function splits a batch by the database each record names and stores the
 * groups one after another. The threads share the channel, one Refusals object and the set of
 * databases already prepared.
 */
#include "server/src/ingest/msgpack_ingest.h"

#include <sys/socket.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "base/thread.h"
#include "server/src/common/core_settings.h"
#include "server/src/common/server_metrics.h"
#include "server/src/ingest/ingest_common.h"
#include "server/src/common/msgpack.h"
#include "server/src/access/databases.h"

namespace tavri::msgpack_ingest {

namespace {

void log_line(const std::string& s) {
    std::string l = s + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
}

// Guards g_prepared, whose entries are "database/collection" keys such as "shop/_msgpack_logs".
// The set is never freed because detached writers may still use it while the process exits.
std::mutex g_prepared_mu;
std::set<std::string>* g_prepared = new std::set<std::string>();  // lives to the end of the process

}  // namespace

uint64_t retention_secs() {
    auto v = server::startup::env_text("TAVRI_MSGPACK_TTL_SECS");
    if (!v) return 604800;
    auto n = server::startup::parse_unsigned(*v);
    // 0 is a valid answer and means that records do not expire, so callers test for it. Text that
    // does not parse falls back to 604800, seven days.
    return n ? *n : 604800;
}

std::optional<std::string> named_database(const base::Document& value) {
    const auto* db = value.get("db");
    if (!db || !db->is_string() || db->as_string().empty()) return std::nullopt;
    return db->as_string();
}

ingest::Refusals& refusals() {
    static auto* r = new ingest::Refusals("MessagePack ingestion", server::ServerMetrics::kIngestRefusedMsgpack);
    return *r;  // lives to the end of the process, like the threads that use it
}

void write_batch(std::vector<base::Document> batch, const server::access::IngestTarget& target,
                 DatabaseManager* manager) {
    const std::string& collection = target.collection();
    std::vector<base::Document> plain;
    std::map<std::string, std::vector<base::Document>> named;
    for (auto& v : batch) {
        // named_database returns its own copy of the name, so moving `v` away leaves the key
        // intact. Without a manager each record counts as plain.
        if (auto db = named_database(v); db && manager)
            named[*db].push_back(std::move(v));
        else
            plain.push_back(std::move(v));
    }
    for (auto& [db, docs] : named) {
        // An existing database only: a sender's record must not create databases. The listener
        // is an operator's setting and opens it as such.
        server::access::Caller route = server::access::Caller::open(server::access::Door::Ingest);
        route.operator_setting = true;
        auto database = server::access::open_database(route, *manager, db);
        if (!database) {
            // Records of a database that cannot be opened join the plain group, which is why that
            // group is written after this loop. They keep their "db" member.
            for (auto& d : docs) plain.push_back(std::move(d));
            continue;
        }
        auto there = target.in(std::move(*database));
        bool fresh;
        {
            std::lock_guard l(g_prepared_mu);
            // insert reports true only for the first batch with this key in the process, so the
            // index calls below run once per database. The lock is released before them, so other
            // writers need not wait for an index.
            fresh = g_prepared->insert(db + "/" + collection).second;
        }
        if (fresh) {
            uint64_t ttl = retention_secs();
            if (ttl == 0)
                (void)there.create_index("_ts");
            else
                (void)there.ensure_ttl_index("_ts", ttl);
        }
        ingest::store_records(there, std::move(docs), refusals());
    }
    if (!plain.empty()) ingest::store_records(target, std::move(plain), refusals());
}

std::optional<Started> start(uint16_t port, std::shared_ptr<Engine> engine, std::shared_ptr<DatabaseManager> manager) {
    std::string collection = server::startup::env_text("TAVRI_MSGPACK_COLLECTION").value_or("_msgpack_logs");
    auto target = ingest::route_target(std::move(engine), collection, "_msgpack_logs", "TAVRI_MSGPACK_COLLECTION");
    uint64_t ttl = retention_secs();
    if (ttl == 0) {
        // A failed index is logged and start goes on, so records are stored even without it.
        if (auto r = target.create_index("_ts"); !r)
            log_line("[tavri] could not index '" + collection + "._ts': " + r.error().message());
    } else {
        if (auto r = target.ensure_ttl_index("_ts", ttl); !r)
            log_line("[tavri] could not set retention on '" + collection + "': " + r.error().message());
    }
    auto counts = ingest::worker_counts();
    auto sockets = ingest::open_listeners(port, counts.receivers, 64 << 20,
                                          {"failed to create MessagePack UDP socket", "failed to bind MessagePack UDP on ", true});
    if (!sockets) log_line(sockets.error());
    uint16_t bound = sockets ? sockets->port : 0;
    // With port 0 this shows the port the kernel picked.
    std::string address = "0.0.0.0:" + std::to_string(sockets ? bound : port);
    log_line("MessagePack ingestion: listening on " + address + " → collection '" + collection + "' (" +
             std::to_string(counts.receivers) + " receivers, " + std::to_string(counts.writers) +
             " writers, batch=2000, no auto-indexing)");
    // Room for four full batches per writer: 4 writers give 32,000 documents.
    auto ch = base::make_bounded_channel<base::Document>(size_t{counts.writers} * 8000);
    size_t receivers = sockets ? sockets->fds.size() : 0;
    for (size_t i = 0; i < receivers; ++i) {
        try {
            base::spawn_named("mpack-recv-" + std::to_string(i), [ch, fd = sockets->fds[i]] {
                // The UDP length field has 16 bits, so no datagram is longer than this buffer.
                std::vector<char> buf(65535);
                for (;;) {
                    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                    if (n <= 0) continue;
                    auto v = server::protocol::decode_msgpack(std::string_view(buf.data(), static_cast<size_t>(n)));
                    if (v)
                        (void)ch->send(std::move(*v));
                    else
                        refusals().add(ingest::RefusalReason::Undecodable, "a datagram that does not decode: " + v.error());
                }
            }).detach();
        } catch (const std::system_error& e) {
            server::startup::fatal("failed to spawn msgpack receiver thread", e.what());
        }
    }
    for (unsigned i = 0; i < counts.writers; ++i) {
        try {
            // The captured copies of target and manager outlast start; write_batch gets a bare
            // pointer that stays valid as long as this thread holds its copy.
            base::spawn_named("mpack-write-" + std::to_string(i), [ch, target, manager] {
                for (;;) {
                    auto batch = ingest::next_batch(*ch);
                    if (batch.empty()) return;
                    write_batch(std::move(batch), target, manager.get());
                }
            }).detach();
        } catch (const std::system_error& e) {
            server::startup::fatal("failed to spawn msgpack writer thread", e.what());
        }
    }
    return Started{address, collection, bound};
}

}  // namespace tavri::msgpack_ingest
