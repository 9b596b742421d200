#include "server/src/raft/sql_write.h"

#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "server/src/raft/sql_run.h"
#include "server/src/native/reply.h"
#include "server/src/common/request_fields.h"
#include "server/src/engines/sql_engines.h"
#include "server/src/engines/sql_session.h"
#include "sql/src/db/json_values.h"
#include "sql/src/db/json_bridge.h"
#include "sql/src/db/database.h"
#include "sql/src/db/statements.h"
#include "sql/src/db/txn/transaction.h"

namespace raft::sql_write {

namespace {

using base::Document;
using sql::parser::Statement;
using tavri::server::handler::error_reply;
using tavri::server::handler::ok_reply;

std::string sql_error(const sql::SqlError& e) { return "sql error: " + e.message(); }

template <class T>
bool is(const Statement& s) {
    return std::holds_alternative<T>(s);
}

template <class T>
bool lone(const std::vector<Statement>& st) {
    return st.size() == 1 && is<T>(st.front());
}

// Whether the last BEGIN, COMMIT or ROLLBACK is a BEGIN.
bool leaves_open(const std::vector<Statement>& st) {
    bool open = false;
    for (const Statement& s : st) {
        if (is<sql::parser::Begin>(s)) open = true;
        if (is<sql::parser::Commit>(s) || is<sql::parser::Rollback>(s)) open = false;
    }
    return open;
}

bool has_commit(const std::vector<Statement>& st) {
    for (const Statement& s : st)
        if (is<sql::parser::Commit>(s)) return true;
    return false;
}

const Document* params_of(const Document& request) { return request.is_object() ? request.get("params") : nullptr; }

std::optional<uint64_t> stmt_of(const Document& request) {
    const Document* v = request.is_object() ? request.get("stmt") : nullptr;
    return tavri::server::fields::non_negative_integer(v);
}

Document transaction_reply() {
    base::Object o;
    o.push_back_unchecked("transaction", Document(true));
    base::Array a;
    a.push_back(Document(std::move(o)));
    return Document(std::move(a));
}

uint64_t leading_term(const Cluster& cluster) { return cluster.leader_term ? cluster.leader_term() : 0; }

// Proposes `request` for database `db_name` and answers with the state machine's value.
std::string propose_reply(const Cluster& cluster, TavriRequest request, const std::string& db_name) {
    auto outcome = cluster.propose(TavriRequest::scoped(std::move(request), db_name), 0);
    if (!outcome) return error_reply("raft error: " + outcome.error());
    if (!outcome->ok) return error_reply(outcome->error);
    return ok_reply(outcome->value);
}

// Runs `statements` on the leader (in leader term `term`, whose engines hold every entry committed
// before it) in a transaction of their own and replicates what they wrote.
std::string run_on_leader(sql::SqlDatabase& db, const std::string& db_name, const std::vector<Statement>& statements,
                          const Document* params, const Cluster& cluster, uint64_t term) {
    auto values = sql::json::params_from_json(params);
    if (!values) return error_reply(values.error());
    db.sweep_expired_transactions();
    sql::CurrentTransaction tx = db.begin_transaction();
    auto run = sql_run::run_in_transaction(*tx, statements, *values);
    std::vector<sql::WalRecord> writes = std::move(tx->writes);
    if (writes.empty()) {
        db.roll_back(std::move(tx));
        if (run.error) return error_reply(sql_error(*run.error));
        return ok_reply(sql::json::results_to_json(std::move(run.results)));
    }
    auto ops = sql::sql_wal::wal_record_to_json(writes);
    if (!ops) {
        db.roll_back(std::move(tx));
        return error_reply("sql error: serialization error: " + ops.error());
    }
    TavriRequest r;
    r.kind = RequestKind::SqlTxnCommit;
    r.ops = std::move(*ops);
    auto outcome = cluster.propose(TavriRequest::scoped(std::move(r), db_name), term);
    // The rows are applied here now (or never will be from this proposal): others may take them.
    db.roll_back(std::move(tx));
    if (!outcome) return error_reply("raft error: " + outcome.error());
    if (!outcome->ok) return error_reply(outcome->error);
    if (run.error) return error_reply(sql_error(*run.error));
    return ok_reply(sql::json::results_to_json(std::move(run.results)));
}

// The term each open interactive transaction met first (0: this node did not lead then), by
// database and transaction slot. Bounded: the oldest go first, and a transaction whose entry is
// gone can no longer commit writes.
class TransactionTerms {
  public:
    // The term the transaction met first, noting `now` when it met none yet.
    uint64_t first(const std::string& db, uint64_t slot, uint64_t now) {
        std::lock_guard lock(mutex_);
        auto [it, added] = terms_.try_emplace({db, slot}, now);
        if (added && terms_.size() > kKept) terms_.erase(terms_.begin() == it ? std::next(it) : terms_.begin());
        return it->second;
    }
    // Forgets the transaction; the term it met first, if it met one.
    std::optional<uint64_t> take(const std::string& db, uint64_t slot) {
        std::lock_guard lock(mutex_);
        auto it = terms_.find({db, slot});
        if (it == terms_.end()) return std::nullopt;
        uint64_t t = it->second;
        terms_.erase(it);
        return t;
    }

  private:
    static constexpr size_t kKept = 65536;
    std::mutex mutex_;
    std::map<std::pair<std::string, uint64_t>, uint64_t> terms_;
};

TransactionTerms& transaction_terms() {
    static TransactionTerms terms;
    return terms;
}

// The lone COMMIT of the connection's interactive transaction.
std::string commit_session(const std::string& db_name, std::optional<uint64_t>& slot, const Cluster& cluster) {
    auto db = tavri::server::sql_bridge::engine_for(db_name);
    if (!db) {
        slot.reset();
        return error_reply(db.error());
    }
    uint64_t key = *slot;
    auto tx = (*db)->checkout_transaction(key);
    if (!tx) {
        (void)transaction_terms().take(db_name, key);
        slot.reset();
        return error_reply(sql_error(tx.error()));
    }
    if ((*tx)->aborted) {
        // A statement failed in it: nothing of it may reach the cluster.
        (void)transaction_terms().take(db_name, key);
        (*db)->roll_back(std::move(*tx));
        slot.reset();
        return error_reply("sql error: unsupported sql: " + std::string(tavri::server::sql_bridge::kAbortedCommit));
    }
    if ((*tx)->writes.empty()) {
        (void)transaction_terms().take(db_name, key);
        (*db)->roll_back(std::move(*tx));
        slot.reset();
        return ok_reply(transaction_reply());
    }
    uint64_t now = leading_term(cluster);
    if (now == 0) {
        // Its writes could only be lost here: the transaction stays open for a ROLLBACK.
        slot = (*db)->park_transaction(std::move(*tx), key);
        return error_reply(std::string(kNotLeader) + " (the transaction is still open: roll it back)");
    }
    auto began = transaction_terms().take(db_name, key);
    slot.reset();
    if (!began || *began == 0 || *began != now) {
        // Another leader may have written what this one read or locked: nothing of it commits.
        (*db)->roll_back(std::move(*tx));
        return error_reply(kLeaderChanged);
    }
    auto ops = sql::sql_wal::wal_record_to_json((*tx)->writes);
    if (!ops) {
        (*db)->roll_back(std::move(*tx));
        return error_reply("sql error: serialization error: " + ops.error());
    }
    TavriRequest r;
    r.kind = RequestKind::SqlTxnCommit;
    r.ops = std::move(*ops);
    auto outcome = cluster.propose(TavriRequest::scoped(std::move(r), db_name), now);
    (*db)->roll_back(std::move(*tx));
    if (!outcome) return error_reply("raft error: " + outcome.error());
    if (!outcome->ok) return error_reply(outcome->error);
    return ok_reply(transaction_reply());
}

// A write outside any transaction, already parsed.
std::optional<std::string> write(const std::string& db_name, sql::SqlDatabase& db, const std::vector<Statement>& st,
                                 const std::string* text, const Document& request, bool read_only,
                                 const Cluster& cluster) {
    auto form = sql_run::classify_statements(st);
    if (form == sql_run::TextForm::Read) return std::nullopt;
    if (read_only) return error_reply(sql::sql_json::kReadOnlyRefusal);
    if (form == sql_run::TextForm::Mixed) return error_reply(sql_run::kMixedRefusal);
    uint64_t term = leading_term(cluster);
    if (term == 0) return error_reply(kNotLeader);
    if (form == sql_run::TextForm::Text) {
        if (!text) return error_reply(kPreparedSchemaRefusal);
        TavriRequest r;
        r.kind = RequestKind::Sql;
        r.sql = *text;
        if (const Document* p = params_of(request)) r.params = *p;
        return propose_reply(cluster, std::move(r), db_name);
    }
    return run_on_leader(db, db_name, st, params_of(request), cluster, term);
}

}  // namespace

bool is_sql_command(std::string_view cmd, const Document& request) {
    if (cmd == "sql") return true;
    return cmd == "exec" && tavri::server::fields::string_member(request, "engine") == std::optional<std::string>("sql");
}

std::optional<std::string> handle(std::string_view cmd, const Document& request, const std::string& db_name,
                                  tavri::server::ConnectionState& state, const tavri::server::DocTxSlot& doc_tx,
                                  bool read_only, const Cluster& cluster) {
    if (!is_sql_command(cmd, request)) return std::nullopt;
    auto db = tavri::server::sql_bridge::engine_for(db_name);
    if (!db) return std::nullopt;  // the dispatcher answers with the same failure

    // The statements and, for "sql", the text they came from.
    std::optional<std::string> text;
    sql::PreparedSql prepared;
    if (cmd == "sql") {
        text = tavri::server::fields::string_member(request, "sql");
        if (!text) return std::nullopt;
        if (sql::sequence_statement_text(*text)) {
            // Sequence statements are recognised on the text alone and always change the sequences.
            if (state.sql_tx || doc_tx) return error_reply("in cluster mode, sequence statements run outside transactions");
            if (read_only) return error_reply(sql::sql_json::kReadOnlyRefusal);
            if (leading_term(cluster) == 0) return error_reply(kNotLeader);
            TavriRequest r;
            r.kind = RequestKind::Sql;
            r.sql = *text;
            if (const Document* p = params_of(request)) r.params = *p;
            return propose_reply(cluster, std::move(r), db_name);
        }
        auto parsed = (*db)->prepare_cached(*text);
        if (!parsed) return std::nullopt;  // reported by the local run
        prepared = std::move(*parsed);
    } else {
        auto id = stmt_of(request);
        if (!id) return std::nullopt;
        auto w = (*db)->wire_statement(*id, state.session_id);
        if (!w) return std::nullopt;
        prepared = w->statements;
    }
    const std::vector<Statement>& st = prepared->statements;
    const bool writes = sql_run::classify_statements(st) != sql_run::TextForm::Read;

    if (doc_tx) return writes ? std::optional<std::string>(error_reply(kDocTxRefusal)) : std::nullopt;

    if (state.sql_tx) {
        if (cmd == "sql" && lone<sql::parser::Commit>(st)) return commit_session(db_name, state.sql_tx, cluster);
        if (lone<sql::parser::Rollback>(st)) {
            (void)transaction_terms().take(db_name, *state.sql_tx);
            return std::nullopt;
        }
        // A COMMIT among other statements would commit on this node alone.
        if (has_commit(st)) return error_reply(kEndRefusal);
        if (writes && read_only) return error_reply(sql::sql_json::kReadOnlyRefusal);
        uint64_t now = leading_term(cluster);
        // Writes go into the open transaction only where its COMMIT can reach the cluster.
        if (writes && now == 0)
            return error_reply(std::string(kNotLeader) + " (the transaction is still open: roll it back)");
        uint64_t began = transaction_terms().first(db_name, *state.sql_tx, now);
        if (writes && began != now) return error_reply(kLeaderChangedOpen);
        return std::nullopt;
    }

    if (lone<sql::parser::Begin>(st)) return std::nullopt;
    if (leaves_open(st)) return error_reply(kOpenRefusal);
    return write(db_name, **db, st, text ? &*text : nullptr, request, read_only, cluster);
}

}  // namespace raft::sql_write
