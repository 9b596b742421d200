#include "server/src/raft/client_server.h"

#include <openssl/ssl.h>

#include <cstdio>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "base/json.h"
#include "base/thread.h"
#include "server/src/raft/client_protocol.h"
#include "server/src/native/connection.h"
#include "server/src/common/core_settings.h"
#include "server/src/native/commands/command_table.h"
#include "server/src/native/commands/db_admin.h"
#include "server/src/common/listen.h"
#include "server/src/native/accept.h"
#include "server/src/native/prelude.h"
#include "server/src/raft/cluster_expiry.h"
#include "server/src/raft/client_reply.h"
#include "server/src/raft/cluster_key.h"
#include "server/src/raft/config.h"
#include "server/src/raft/management.h"
#include "server/src/raft/node.h"
#include "server/src/raft/sql_write.h"
#include "server/src/native/reply.h"
#include "server/src/common/server_context.h"
#include "server/src/common/tls.h"
#include "server/src/auth/user_store.h"
#include "doc/engine/database_manager.h"
#include "doc/engine/engine.h"
#include "server/src/native/connection_state.h"

namespace tavri::server::async_server {

namespace {

using asio::ip::tcp;

// A TLS handshake that has not finished by then is given up.
constexpr auto kHandshakeDeadline = std::chrono::seconds(10);

void line(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }

// The option of an update that the replicated form would drop: an upsert asked for, or array
// filters that would narrow what the update changes. Null if there is none.
const char* unreplicated_update_option(std::string_view cmd, const base::Document& request) {
    if ((cmd != "update" && cmd != "update_one") || !request.is_object()) return nullptr;
    const base::Document* upsert = request.get("upsert");
    if (upsert && upsert->is_bool() && upsert->as_bool()) return "upsert";
    for (const char* key : {"array_filters", "arrayFilters"}) {
        const base::Document* filters = request.get(key);
        if (filters && filters->is_array() && !filters->as_array().empty()) return key;
    }
    return nullptr;
}

// Waits for a node operation that answers through a callback.
template <typename T, typename Start>
T wait_for(Start&& start) {
    std::promise<T> p;
    auto f = p.get_future();
    start([&p](T v) { p.set_value(std::move(v)); });
    return f.get();
}

std::string write_reply(const raft::WriteOutcome& outcome) {
    if (!outcome) return handler::error_reply("raft error: " + outcome.error());
    if (!outcome->ok) return handler::error_reply(outcome->error);
    return handler::ok_reply(outcome->value);
}

raft::TransactionWriteOp write_op(const TransactionWrite& w) {
    raft::TransactionWriteOp op;
    if (const auto* i = std::get_if<TransactionInsert>(&w)) {
        op.kind = raft::TransactionWriteOp::Kind::Insert;
        op.collection = i->collection;
        op.document = i->document;
    } else if (const auto* u = std::get_if<TransactionUpdate>(&w)) {
        op.kind = raft::TransactionWriteOp::Kind::Update;
        op.collection = u->collection;
        op.query = u->query;
        op.update = u->update;
    } else {
        const auto& d = std::get<TransactionDelete>(w);
        op.kind = raft::TransactionWriteOp::Kind::Delete;
        op.collection = d.collection;
        op.query = d.query;
    }
    return op;
}

class RaftHooks final : public ClusterHooks {
  public:
    RaftHooks(std::shared_ptr<raft::ClusterNode> node, std::optional<std::string> own_addr)
        : node_(std::move(node)), own_addr_(std::move(own_addr)) {}

    std::optional<std::string> management(std::string_view cmd, const base::Document& request) const override {
        if (!raft::is_management_command(cmd)) return std::nullopt;
        return raft::handle_management_command(cmd, request, *node_, own_addr_);
    }

    std::string database_change(bool create, const std::string& name, bool flag) const override {
        raft::TavriRequest r;
        r.kind = create ? raft::RequestKind::CreateDatabase : raft::RequestKind::DropDatabase;
        r.name = name;
        (create ? r.if_not_exists : r.if_exists) = flag;
        auto outcome = propose(std::move(r));
        if (!outcome) return handler::error_reply("raft error: " + outcome.error());
        if (!outcome->ok) return handler::error_reply(outcome->error);
        return handler::ok_reply(base::Document("database '" + name + "' " + (create ? "created" : "dropped")));
    }

    std::optional<std::string> replicate(std::string_view cmd, const base::Document& request,
                                         const std::string& db_name, Engine& engine, ConnectionState& state,
                                         DocTxSlot& doc_tx, bool read_only, DeferredReply* deferred) const override {
        if (cmd == "commit_tx") {
            if (!doc_tx) return handler::error_reply("no active transaction");
            // Only the leader can commit: a follower keeps the transaction open rather than hand
            // its writes over to a proposal that cannot succeed.
            if (!node_->is_leader()) return handler::error_reply("raft error: server is not the leader");
            uint64_t tx = *doc_tx;
            doc_tx.reset();
            std::string bound = state.tx_db.value_or(db_name);
            state.tx_db.reset();
            auto writes = engine.take_transaction_writes(tx);
            if (!writes) return handler::error_reply("transaction error: " + writes.error().message());
            raft::TavriRequest r;
            r.kind = raft::RequestKind::CommitTransaction;
            for (const auto& w : *writes) r.write_ops.push_back(write_op(w));
            return write_reply(propose(raft::TavriRequest::scoped(std::move(r), bound)));
        }
        if (raft::sql_write::is_sql_command(cmd, request)) {
            raft::sql_write::Cluster cluster{
                [this] { return node_->leader_term(); },
                [this](raft::TavriRequest r, uint64_t term) { return propose(std::move(r), term); }};
            return raft::sql_write::handle(cmd, request, db_name, state, doc_tx, read_only, cluster);
        }
        if (doc_tx || state.sql_tx) return std::nullopt;
        if (!handler::command_table::is_replicated(cmd)) return std::nullopt;
        // A read-only caller's write runs here, where the dispatcher refuses it.
        if (read_only) return std::nullopt;
        // A replicated update carries its query and update only: an upsert or array filters would
        // be dropped on the way, so they are refused rather than applied as a plain update.
        if (const char* lost = unreplicated_update_option(cmd, request))
            return handler::error_reply(std::string(lost) + " is not available on a cluster's update");
        auto r = raft::TavriRequest::from_command(cmd, request);
        if (!r) return std::nullopt;
        auto scoped = raft::TavriRequest::scoped(std::move(*r), db_name);
        if (!deferred) return write_reply(propose(std::move(scoped)));
        deferred->started = true;
        node_->write(std::move(scoped),
                     [finish = deferred->finish](raft::WriteOutcome outcome) { finish(write_reply(outcome)); });
        return std::string();
    }

    uint64_t settled_term() const override { return node_->leader_term(); }

    std::optional<std::pair<std::string, std::string>> account_change(std::string_view cmd,
                                                                     const base::Document& request,
                                                                     LockedUserStore& users, std::optional<Role> role,
                                                                     bool auth_enabled) const override {
        if (cmd == "list_users") return std::nullopt;
        // A change is computed from the records this node holds: on the leader only once they
        // include every committed change (a read answers here on any node).
        uint64_t term = node_->leader_term();
        // The command runs on a detached copy of the store: its checks and replies stay those of
        // a single node, and the records it produces (hashed on this node) are what every node
        // stores once the change commits. Reads (SHOW USERS) change nothing and answer here.
        LockedUserStore scratch;
        std::unordered_map<std::string, UserRecord> before;
        {
            std::lock_guard lock(users.mutex);
            before = users.store->records();
            scratch.store = std::make_unique<UserStore>(users.store->detached());
        }
        std::optional<std::pair<std::string, std::string>> done =
            db_admin::handle_user_admin(cmd, request, &scratch, role, auth_enabled);
        if (!done) {
            auto reply = handler::handle_user_command(cmd, request, scratch);
            if (!reply) return std::nullopt;
            done = std::pair(std::string(cmd), std::move(*reply));
        }
        std::vector<raft::TavriRequest> changes;
        for (const auto& [name, record] : scratch.store->records()) {
            auto it = before.find(name);
            if (it != before.end() && it->second == record) continue;
            raft::TavriRequest r;
            r.kind = raft::RequestKind::PutUser;
            r.name = name;
            r.account = UserStore::record_value(record);
            changes.push_back(std::move(r));
        }
        for (const auto& [name, record] : before) {
            if (scratch.store->records().contains(name)) continue;
            raft::TavriRequest r;
            r.kind = raft::RequestKind::DropUser;
            r.name = name;
            changes.push_back(std::move(r));
        }
        if (!changes.empty() && term == 0)
            return std::pair(done->first, handler::error_reply("raft error: server is not the leader"));
        for (auto& r : changes) {
            auto outcome = propose(std::move(r), term);
            if (!outcome) return std::pair(done->first, handler::error_reply("raft error: " + outcome.error()));
            if (!outcome->ok) return std::pair(done->first, handler::error_reply(outcome->error));
        }
        return done;
    }

  private:
    // `term`: see ClusterNode::write.
    raft::WriteOutcome propose(raft::TavriRequest r, uint64_t term = 0) const {
        return wait_for<raft::WriteOutcome>(
            [&](auto done) { node_->write(std::move(r), std::move(done), term); });
    }

    std::shared_ptr<raft::ClusterNode> node_;
    std::optional<std::string> own_addr_;
};

struct Shared {
    std::shared_ptr<ServerContext> ctx;
    asio::thread_pool* blocking = nullptr;
    std::chrono::seconds idle_timeout{0};
};

std::string peer_text_of(const tcp::socket& s) {
    std::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (ec) return "unknown";
    auto a = ep.address();
    std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return host + ":" + std::to_string(ep.port());
}

// Runs the prelude for one request on the blocking pool and resumes the task with its reply.
asio::awaitable<std::string> run_request(const Shared& shared, base::Document request, ConnectionState& state,
                                         DocTxSlot& doc_tx) {
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    auto reply = std::make_shared<std::optional<std::string>>();
    asio::post(*shared.blocking, [&shared, &state, &doc_tx, request = std::move(request), wake, reply, ex]() mutable {
        std::string r;
        try {
            r = handle_request(std::move(request), *shared.ctx, state, doc_tx);
        } catch (const std::exception& e) {
            r = handler::error_reply(std::string("internal error: ") + e.what());
        }
        asio::post(ex, [wake, reply, r = std::move(r)]() mutable {
            *reply = std::move(r);
            wake->cancel();
        });
    });
    while (!*reply) {
        std::error_code ec;
        co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::move(**reply);
}

// Whether the prelude of `request` may run on the connection's own task: a plain replicated write
// outside a transaction by an administrator or with authentication off, which the cluster answers
// through a DeferredReply, so nothing in the prelude waits. It saves the hops to the blocking pool
// and back that a write would otherwise take on its way to the node and again on its way back.
// Everything else (management commands that wait for the node, SQL, transactions, account and
// database changes, the audit log's writes, an account's writes decided under rules) runs on the
// blocking pool.
bool runs_on_task(const Shared& shared, const base::Document& request, const ConnectionState& state,
                  const DocTxSlot& doc_tx) {
    if (doc_tx || state.sql_tx || shared.ctx->audit) return false;
    if (shared.ctx->auth_enabled && !state.authenticated) return false;
    // An account's write under rules is decided on the documents it touches, which are read first.
    if (shared.ctx->auth_enabled && state.role != Role::Admin) return false;
    const base::Document* cmd = request.is_object() ? request.get("cmd") : nullptr;
    if (!cmd || !cmd->is_string()) return false;
    const std::string& name = cmd->as_string();
    return handler::command_table::is_replicated(name) && !raft::sql_write::is_sql_command(name, request) &&
           !raft::is_management_command(name);
}

// Runs the prelude of a plain replicated write on the connection's task; the reply comes from
// wherever the write's outcome is learnt, straight to this task.
asio::awaitable<std::string> run_write(const Shared& shared, base::Document request, ConnectionState& state,
                                       DocTxSlot& doc_tx) {
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    auto reply = std::make_shared<std::optional<std::string>>();
    DeferredReply deferred;
    deferred.finish = [ex, wake, reply](std::string r) {
        asio::post(ex, [wake, reply, r = std::move(r)]() mutable {
            *reply = std::move(r);
            wake->cancel();
        });
    };
    std::string direct;
    try {
        direct = handle_request(std::move(request), *shared.ctx, state, doc_tx, &deferred);
    } catch (const std::exception& e) {
        direct = handler::error_reply(std::string("internal error: ") + e.what());
    }
    if (!deferred.started) co_return direct;
    while (!*reply) {
        std::error_code ec;
        co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::move(**reply);
}

// The same two roads for a plain TCP connection, whose reply leaves from the thread that produces
// it (client_reply.h): each hands the request on and returns at once, and the task reads the next
// request meanwhile. `state` and `doc_tx` stay the request's until the channel has settled.
void start_request(const Shared& shared, base::Document request, ConnectionState& state, DocTxSlot& doc_tx,
                   const std::shared_ptr<ReplyChannel>& channel) {
    channel->expect();
    asio::post(*shared.blocking, [&shared, &state, &doc_tx, request = std::move(request), channel]() mutable {
        std::string r;
        try {
            r = handle_request(std::move(request), *shared.ctx, state, doc_tx);
        } catch (const std::exception& e) {
            r = handler::error_reply(std::string("internal error: ") + e.what());
        }
        channel->deliver(r);
    });
}

void start_write(const Shared& shared, base::Document request, ConnectionState& state, DocTxSlot& doc_tx,
                 const std::shared_ptr<ReplyChannel>& channel) {
    channel->expect();
    DeferredReply deferred;
    deferred.finish = [channel](std::string r) { channel->deliver(r); };
    std::string direct;
    try {
        direct = handle_request(std::move(request), *shared.ctx, state, doc_tx, &deferred);
    } catch (const std::exception& e) {
        direct = handler::error_reply(std::string("internal error: ") + e.what());
    }
    if (!deferred.started) channel->deliver(direct);
}

// Reads one frame, bounded by the idle time-out when there is one. A connection whose reply is
// still owed (`channel` busy) is not idle: its time-out starts again.
template <typename Stream>
asio::awaitable<std::optional<async_protocol::FrameResult>> read_with_deadline(
    Stream& stream, tcp::socket& raw, std::chrono::seconds idle, std::shared_ptr<ReplyChannel> channel = nullptr) {
    if (idle.count() == 0) co_return co_await async_protocol::read_frame(stream);
    auto ex = co_await asio::this_coro::executor;
    struct Watch {
        explicit Watch(asio::any_io_executor e) : timer(e) {}
        asio::steady_timer timer;
        bool expired = false;
        bool done = false;
    };
    auto watch = std::make_shared<Watch>(ex);
    struct Arm {
        static void at(std::shared_ptr<Watch> w, tcp::socket& raw, std::chrono::seconds idle,
                       std::shared_ptr<ReplyChannel> channel) {
            w->timer.expires_after(idle);
            w->timer.async_wait([w, &raw, idle, channel](std::error_code ec) {
                if (ec || w->done) return;
                if (channel && channel->busy()) return at(w, raw, idle, channel);
                w->expired = true;
                std::error_code ignored;
                raw.cancel(ignored);
            });
        }
    };
    Arm::at(watch, raw, idle, std::move(channel));
    auto r = co_await async_protocol::read_frame(stream);
    watch->done = true;
    watch->timer.cancel();
    if (watch->expired) co_return std::nullopt;
    co_return r;
}

std::string invalid_json_reply(const base::JsonError& error) {
    base::Object o;
    o.push_back_unchecked("ok", base::Document(false));
    o.push_back_unchecked("error", base::Document("invalid JSON: " + error.text()));
    return base::to_json(base::Document(std::move(o)));
}

// Whether a read ends the connection: an idle time-out, the peer's end or a read error; the
// time-out and the error are logged.
bool read_ends_connection(const std::optional<async_protocol::FrameResult>& frame, const std::string& peer) {
    if (!frame) {
        line("idle timeout for " + peer + ", disconnecting");
        return true;
    }
    if (frame->error) {
        if (!frame->error->eof()) line("read error from " + peer + ": " + frame->error->text);
        return true;
    }
    return false;
}

// A plain TCP connection: each request is handed on as soon as the reply before it is out.
asio::awaitable<void> plain_frame_loop(tcp::socket& socket, const std::string& peer, std::shared_ptr<Shared> shared) {
    ConnectionState state = ConnectionState::initial(shared->ctx->auth_enabled);
    state.peer = peer;
    DocTxSlot doc_tx;
    auto channel = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, socket);
    for (;;) {
        auto frame = co_await read_with_deadline(socket, socket, shared->idle_timeout, channel);
        // The reply before goes out before this request is handled, or before the connection ends.
        if (auto ec = co_await channel->settle()) {
            line("write error to " + peer + ": " + ec.message());
            break;
        }
        if (read_ends_connection(frame, peer)) break;
        auto request = base::parse_json(frame->body);
        if (!request) {
            channel->expect();
            channel->deliver(invalid_json_reply(request.error()));
        } else if (runs_on_task(*shared, *request, state, doc_tx)) {
            start_write(*shared, std::move(*request), state, doc_tx, channel);
        } else {
            start_request(*shared, std::move(*request), state, doc_tx, channel);
        }
    }
    co_await channel->settle();
    channel->close();
    // Whatever the connection left open is rolled back.
    cleanup(*shared->ctx, state, doc_tx);
    line("client disconnected: " + peer);
}

// A TLS connection: the stream is not safe to read and write from two threads, so each request's
// reply comes back to the task, which writes it before it reads the next request.
template <typename Stream>
asio::awaitable<void> frame_loop(Stream& stream, tcp::socket& raw, const std::string& peer,
                                 std::shared_ptr<Shared> shared) {
    ConnectionState state = ConnectionState::initial(shared->ctx->auth_enabled);
    state.peer = peer;
    DocTxSlot doc_tx;
    for (;;) {
        auto frame = co_await read_with_deadline(stream, raw, shared->idle_timeout);
        if (read_ends_connection(frame, peer)) break;
        auto request = base::parse_json(frame->body);
        std::string reply;
        if (!request) {
            reply = invalid_json_reply(request.error());
        } else {
            bool on_task = runs_on_task(*shared, *request, state, doc_tx);
            if (on_task) reply = co_await run_write(*shared, std::move(*request), state, doc_tx);
            else reply = co_await run_request(*shared, std::move(*request), state, doc_tx);
        }
        auto ec = co_await async_protocol::write_frame(stream, reply);
        if (ec) {
            if (request) {
                line("write error to " + peer + ": " + ec.message());
                break;
            }
        }
    }
    // Whatever the connection left open is rolled back.
    cleanup(*shared->ctx, state, doc_tx);
    line("client disconnected: " + peer);
}

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<Shared> shared,
                                      std::shared_ptr<asio::ssl::context> tls) {
    std::string peer = peer_text_of(socket);
    std::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (!tls) {
        line("client connected: " + peer);
        co_await plain_frame_loop(socket, peer, shared);
        co_return;
    }
    line("client connected (TLS): " + peer);
    asio::ssl::stream<tcp::socket&> stream(socket, *tls);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex, kHandshakeDeadline);
    bool expired = false;
    deadline.async_wait([&](std::error_code e) {
        if (e) return;
        expired = true;
        std::error_code ignored;
        socket.cancel(ignored);
    });
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    if (ec || expired) {
        std::string text = expired ? "handshake timed out" : ec == asio::error::eof ? "tls handshake eof" : ec.message();
        line("TLS handshake error for " + peer + ": " + text);
        co_return;
    }
    co_await frame_loop(stream, socket, peer, shared);
}

std::expected<tcp::acceptor, std::string> bind(asio::io_context& io, const std::string& addr) {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return std::unexpected("invalid socket address syntax");
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code ec;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, addr.substr(colon + 1), ec);
    if (ec) return std::unexpected(ec.message());
    std::string last = "could not resolve to any address";
    for (const auto& r : results) {
        tcp::acceptor a(io);
        a.open(r.endpoint().protocol(), ec);
        if (ec) { last = ec.message(); continue; }
        a.set_option(tcp::acceptor::reuse_address(true), ec);
        a.bind(r.endpoint(), ec);
        if (ec) { last = ec.message(); continue; }
        a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) { last = ec.message(); continue; }
        return a;
    }
    return std::unexpected(last);
}

// Client connections are spread over contexts of one thread each: a connection's request, the
// hand-off of its write and the read of the next request all run on one thread, and no event
// wakes a second thread to take over the wait for the next one, as a context shared by several
// threads does.
class ClientThreads {
  public:
    explicit ClientThreads(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            work_.push_back(asio::make_work_guard(*contexts_.back()));
        }
        for (size_t i = 0; i < n; ++i) {
            auto* c = contexts_[i].get();
            threads_.push_back(base::spawn_named("tavri-client-" + std::to_string(i + 1), [c] { c->run(); }));
        }
    }
    ClientThreads(const ClientThreads&) = delete;
    ClientThreads& operator=(const ClientThreads&) = delete;
    ~ClientThreads() {
        for (auto& w : work_) w.reset();
        for (auto& c : contexts_) c->stop();
        for (auto& t : threads_) t.join();
    }
    // The context of the next connection, in turn.
    asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }

  private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    size_t next_ = 0;  // touched only by the accepting task
};

asio::awaitable<void> accept_clients(tcp::acceptor& acceptor, std::shared_ptr<Shared> shared,
                                     std::shared_ptr<asio::ssl::context> tls, ClientThreads& threads) {
    for (;;) {
        std::error_code ec;
        tcp::socket socket(threads.next());
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            line("accept error: " + ec.message());
            continue;
        }
        if (!shared->ctx->auth_enabled && !peer_is_loopback(socket.native_handle(), shared->ctx.get())) continue;
        // The socket's context has one thread: the task needs no strand.
        auto ex = socket.get_executor();
        asio::co_spawn(ex, connection_task(std::move(socket), shared, tls), asio::detached);
    }
}

}  // namespace

void cluster_main(const raft::RaftNodeConfig& config, const CoreSettings& settings, std::shared_ptr<ServerContext> ctx,
                  std::shared_ptr<const TlsConfig> tls) {
    if (settings.pool_size == 0) startup::fatal("Worker threads cannot be set to 0", "");
    asio::io_context runtime(static_cast<int>(settings.pool_size));
    auto work = asio::make_work_guard(runtime);

    // The shared secret of the cluster's nodes, from a file so that it never shows in the
    // environment or a process listing. Without it the Raft port cannot tell a member from any
    // other process on the host, which may then write as the leader: with accounts on, a node
    // does not start without one.
    if (auto path = startup::env_text("TAVRI_RAFT_KEY_FILE"); path && !path->empty()) {
        auto key = raft::read_cluster_key(*path);
        if (!key) startup::fatal("failed to read TAVRI_RAFT_KEY_FILE", key.error());
        raft_network::set_cluster_key(std::move(*key));
        line("raft RPC: peers authenticated by the cluster key");
    } else if (ctx->auth_enabled) {
        startup::fatal("TAVRI_AUTH=1 in cluster mode requires TAVRI_RAFT_KEY_FILE",
                       "without a cluster key any local process could write to the Raft port as the leader");
    }

    raft::ClusterNode::Options opt;
    opt.node_id = config.node_id;
    opt.addr = config.raft_addr;
    opt.data_dir = settings.data_dir;
    opt.engine = ctx->default_engine;
    opt.manager = ctx->manager;
    opt.users = ctx->users;
    opt.runtime = &runtime;
    auto node = raft::ClusterNode::create(std::move(opt));
    if (!node) startup::fatal("failed to create Raft node", node.error());
    raft::cluster_expiry()->attach(*node, ctx->default_engine, ctx->manager);

    auto raft_listener = bind(runtime, config.raft_addr);
    if (!raft_listener) startup::fatal("failed to bind Raft RPC listener", raft_listener.error());
    line("raft RPC listening on " + config.raft_addr + " (node_id=" + std::to_string(config.node_id) + ")");
    // Who may reach the Raft port is the access layer's decision (a key's signature, or this host).
    asio::co_spawn(runtime, raft_network::serve_rpc(*raft_listener, *node, ctx->auth_enabled), asio::detached);

    ctx->cluster = std::make_shared<RaftHooks>(*node, config.raft_addr);
    asio::thread_pool blocking(std::max<size_t>(64, settings.pool_size * 8));
    auto shared = std::make_shared<Shared>();
    shared->ctx = ctx;
    shared->blocking = &blocking;
    shared->idle_timeout = std::chrono::seconds(settings.idle_timeout_secs);

    std::shared_ptr<asio::ssl::context> ssl;
    if (tls) {
        SSL_CTX_up_ref(tls->context());
        ssl = std::make_shared<asio::ssl::context>(tls->context());
    }

    auto client_listener = bind(runtime, settings.listen_addr);
    if (!client_listener) startup::fatal("failed to bind client listener", client_listener.error());
    std::error_code ec;
    auto local = client_listener->local_endpoint(ec);
    std::string shown = settings.listen_addr;
    if (!ec) {
        auto a = local.address();
        shown = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(local.port());
    }
    line("tavri-server (cluster) listening on " + shown + " (node_id=" + std::to_string(config.node_id) +
         ", pool_size=" + std::to_string(settings.pool_size) + ", data_dir=" + settings.data_dir +
         ", idle_timeout=" + std::to_string(settings.idle_timeout_secs) + "s)");
    std::fflush(stderr);
    ClientThreads client_threads(settings.pool_size);
    asio::co_spawn(runtime, accept_clients(*client_listener, shared, ssl, client_threads), asio::detached);

    std::vector<std::thread> workers;
    for (uint64_t i = 1; i < settings.pool_size; ++i)
        workers.push_back(base::spawn_named("tavri-async-" + std::to_string(i), [&runtime] { runtime.run(); }));
    runtime.run();
    for (auto& w : workers) w.join();
    std::exit(0);
}

}  // namespace tavri::server::async_server
