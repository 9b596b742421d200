// The entry points of one SQL database: execute, parse_sql, execute_parsed, the statement cache
// and the native protocol's prepared statements.
#include <algorithm>

#include "sql/src/exec/cancel.h"
#include "sql/src/exec/memory.h"
#include "sql/src/db/describe.h"
#include "sql/src/db/dispatch.h"
#include "sql/src/exec/executor.h"
#include "sql/src/db/database.h"
#include "sql/src/plan/statement_list.h"
#include "sql/src/db/txn/transaction.h"
#include "sql/src/db/procedures.h"

namespace sql {

namespace {

// PostgreSQL's refusal of a write inside BEGIN READ ONLY, by the statement's own words.
std::string read_only_refusal(const parser::Statement& st) {
    using K = StatementDescriptor::Kind;
    // The descriptor supplies the words: for a schema statement its tag is used as it stands, so a
    // tag of CREATE TABLE gives "cannot execute CREATE TABLE in a read-only transaction".
    const StatementDescriptor d = describe_statement(st);
    // Select can stand for SELECT FOR UPDATE here because execute_parsed asks for this text only
    // after statement_is_read_only has said no, and that function accepts every other SELECT.
    std::string what = d.kind == K::Insert   ? "INSERT"
                       : d.kind == K::Update ? "UPDATE"
                       : d.kind == K::Delete ? "DELETE"
                       : d.kind == K::Call   ? "CALL"
                       : d.kind == K::Tag    ? d.tag
                       : d.kind == K::Select ? "SELECT FOR UPDATE"
                                             : "this statement";
    return "cannot execute " + what + " in a read-only transaction";
}

// The id under which the statement now running on this thread takes its row locks; 0 while none
// has set one. It is per thread because nested statements re-enter the executor on the thread that
// started them.
thread_local uint64_t t_statement_lock_owner = 0;

SqlError unsupported(std::string text) { return SqlError::make(SqlErrorKind::Unsupported, std::move(text)); }

// The statement kinds that only read: SHOW and SELECT without FOR UPDATE.
bool runs_on_committed_state(const parser::Statement& s) {
    return std::holds_alternative<parser::Show>(s) ||
           (std::holds_alternative<parser::Query>(s) && !std::get<parser::Query>(s).query.for_update);
}

// Whether preparing could change the expression: it runs subqueries into values and folds TEXT
// literals towards the type of the column they are compared with. The walk reaches the nodes
// preparing reaches.
bool needs_preparing(const parser::PlanExpr& e) {
    using P = parser::PlanExpr;
    // Answering true without need costs only a copy of the statement. Answering false wrongly
    // would run the shared translation with a subquery still unprepared, so a doubtful node kind
    // belongs on the true side.
    if (e.as<P::Subquery>() || e.as<P::InSubquery>() || e.as<P::CorrScalar>() || e.as<P::CorrIn>()) return true;
    // A number literal is left alone by preparing, so a = 5 needs none, while a = 'x' does.
    if (const auto* l = e.as<P::Literal>()) return l->value.kind() == Value::Kind::Text;
    return std::visit(
        [](const auto& n) -> bool {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, P::Binary>) {
                return needs_preparing(*n.left) || needs_preparing(*n.right);
            } else if constexpr (std::is_same_v<T, P::Unary> || std::is_same_v<T, P::IsNull> ||
                                 std::is_same_v<T, P::InSet>) {
                // The operand pointer is tested because a node may come without one; a missing
                // operand has nothing to prepare.
                return n.expr && needs_preparing(*n.expr);
            } else if constexpr (std::is_same_v<T, P::Aggregate>) {
                return n.arg && needs_preparing(*n.arg);
            } else if constexpr (std::is_same_v<T, P::Func>) {
                return std::any_of(n.args.begin(), n.args.end(), needs_preparing);
            } else if constexpr (std::is_same_v<T, P::In>) {
                return needs_preparing(*n.expr) || std::any_of(n.list.begin(), n.list.end(), needs_preparing);
            } else if constexpr (std::is_same_v<T, P::Window>) {
                // A window has three places for expressions: its partition keys, its order keys
                // and the argument of its function. One that needs preparing is enough.
                return std::any_of(n.partition_by.begin(), n.partition_by.end(), needs_preparing) ||
                       std::any_of(n.order_by.begin(), n.order_by.end(),
                                   [](const auto& o) { return needs_preparing(o.expr); }) ||
                       (n.func.arg && needs_preparing(*n.func.arg));
            } else {
                // Every node kind not named above counts as a leaf. A new kind that holds
                // expressions must get a branch of its own, or its children are never looked at.
                return false;
            }
        },
        e.node);
}

// The expressions preparing walks (the FROM list's derived tables are run by the query runner,
// not by preparing).
bool body_needs_no_preparing(const parser::QueryBody& b) {
    // For a plain SELECT each clause that can hold an expression is tried, and the first that
    // needs preparing settles the answer. SELECT a FROM t WHERE a = 5 passes, while the same query
    // with a = 'x' stops at the filter.
    if (const auto* s = std::get_if<parser::Box<parser::SelectStmt>>(&b.node)) {
        if (!*s) return true;
        const parser::SelectStmt& sel = **s;
        // Only items of kind Expr carry an expression to look into; the others are passed over.
        for (const auto& item : sel.projection)
            if (item.kind == parser::SelectItem::Kind::Expr && needs_preparing(item.expr)) return false;
        if (sel.filter && needs_preparing(*sel.filter)) return false;
        for (const auto& j : sel.joins)
            if (needs_preparing(j.on)) return false;
        for (const auto& g : sel.group_by)
            if (needs_preparing(g)) return false;
        if (sel.having && needs_preparing(*sel.having)) return false;
        for (const auto& o : sel.order_by)
            if (needs_preparing(o.expr)) return false;
        return true;
    }
    // Both sides of a set operation must pass, each by the same walk; a missing side counts as
    // passing.
    if (const auto* op = std::get_if<parser::QueryBody::SetOp>(&b.node))
        return (!op->left || body_needs_no_preparing(*op->left)) && (!op->right || body_needs_no_preparing(*op->right));
    // Only VALUES is left at this point: std::get would throw for another alternative, so a new
    // kind of query body needs its own test above.
    for (const auto& row : std::get<parser::QueryBody::Values>(b.node).rows)
        for (const auto& e : row)
            if (needs_preparing(e)) return false;
    return true;
}

// A read the executor runs as it stands, from the shared translation instead of a copy of it: no
// FOR UPDATE, no common table expressions, nothing for preparing to change.
const parser::Query* plain_query(const parser::Statement& s) {
    // The pointer returned leads into the statement passed in, so it is good only while that
    // statement lives. In execute_parsed the caller's PreparedSql keeps it alive.
    const auto* q = std::get_if<parser::Query>(&s);
    if (!q || q->query.for_update || !q->query.ctes.empty() || !body_needs_no_preparing(q->query.body)) return nullptr;
    return q;
}

}  // namespace

// Returns a reference, so code outside this file can set the thread's owner as well as read it.
// Whoever sets it should put the previous value back, as execute_parsed does.
uint64_t& statement_lock_owner() { return t_statement_lock_owner; }

// Transaction control changes no data: a read-only role may bracket its reads with it.
bool statement_is_read_only(const parser::Statement& s) {
    // Everything not listed counts as a write, CALL and SELECT FOR UPDATE included, so a new
    // statement kind is refused to read-only callers until it is added here.
    return runs_on_committed_state(s) || std::holds_alternative<parser::Begin>(s) ||
           std::holds_alternative<parser::Commit>(s) || std::holds_alternative<parser::Rollback>(s) ||
           std::holds_alternative<parser::Savepoint>(s) || std::holds_alternative<parser::RollbackTo>(s) ||
           std::holds_alternative<parser::Release>(s);
}

SqlDatabase::SqlDatabase() = default;
SqlDatabase::~SqlDatabase() {
    // The checkpoint thread works on this database: it ends before anything else goes.
    std::shared_ptr<CheckpointThread> t;
    {
        // The pointer is only moved out under the mutex. It is released after the lock is gone, so
        // that ending the thread does not happen while this mutex is held.
        std::lock_guard lock(checkpoint_thread_mu);
        t = std::move(checkpoint_thread);
    }
    t.reset();
}

// Answers whether the text only reads, without running it: true when every statement in it passes
// statement_is_read_only. The translation is thrown away and the statement cache is not used.
SqlResult<bool> SqlDatabase::parse_sql(std::string_view sql) {
    // Sequence statements change the sequences, NEXT VALUE FOR included.
    if (sequence_statement_text(sql)) return false;
    auto parsed = parser::parse_sql(sql);
    if (!parsed) return std::unexpected(parsed.error());
    // A text that parses to no statements gives true, since all_of holds for an empty range.
    return std::all_of(parsed->begin(), parsed->end(), statement_is_read_only);
}

SqlResult<PreparedSql> SqlDatabase::prepare_cached(std::string_view sql) {
    {
        // The lock covers the lookup only, so a long parse does not hold up other callers of the
        // cache.
        std::lock_guard lock(statement_cache.mu);
        // Spares building the key string when there is nothing to find.
        if (!statement_cache.map.empty()) {
            auto it = statement_cache.map.find(std::string(sql));
            if (it != statement_cache.map.end()) return it->second;
        }
    }
    // Two threads that miss on the same text both parse it, and the later one replaces the entry.
    // Both handles stay good, because each shares ownership of its own list. A parse error is
    // returned and not cached.
    auto parsed = parser::parse_sql(sql);
    if (!parsed) return std::unexpected(parsed.error());
    auto list = std::make_shared<StatementList>();
    list->statements = std::move(*parsed);
    // Fills constant_inserts in step with statements: flag i belongs to statement i, and
    // execute_parsed relies on that order. It is decided once here, so repeated runs of a cached
    // text do not walk the rows again.
    for (const parser::Statement& st : list->statements) {
        const auto* ins = std::get_if<parser::Insert>(&st);
        list->constant_inserts.push_back(ins && executor::insert_needs_no_preparing(*ins));
    }
    PreparedSql handle = std::move(list);
    // A text longer than the limit still gets its handle, but each later call with it parses
    // again.
    if (sql.size() > kCacheMaxText) return handle;
    std::lock_guard lock(statement_cache.mu);
    // A full cache is emptied as a whole instead of dropping single entries. Callers that still
    // run a cleared statement are not disturbed, as their handles own it.
    if (statement_cache.map.size() >= kCacheMaxEntries) statement_cache.map.clear();
    statement_cache.map.insert_or_assign(std::string(sql), handle);
    return handle;
}

SqlResult<std::vector<QueryOutcome>> SqlDatabase::execute(std::string_view sql, std::span<const Value> params,
                                                          std::optional<uint64_t>& slot) {
    return execute_prepared(sql, nullptr, params, slot);
}

// Runs one text for a client whose open transaction is named by slot. The transaction is checked
// out, used by execute_parsed, and then parked again or rolled back; on return slot holds the key
// of the transaction still open, or nothing. A null given means the text is looked up through
// prepare_cached.
SqlResult<std::vector<QueryOutcome>> SqlDatabase::execute_prepared(std::string_view sql, const PreparedSql& given,
                                                                   std::span<const Value> params,
                                                                   std::optional<uint64_t>& slot) {
    // Expired transactions go first, before the caller's own key is looked up.
    sweep_expired_transactions();
    // Kept apart from slot, which is written on the way out, because parking needs the key the
    // caller came with.
    const std::optional<uint64_t> key_in = slot;
    CurrentTransaction current;
    if (key_in) {
        auto tx = checkout_transaction(*key_in);
        // The key leads to no usable transaction, so slot is cleared and the caller does not come
        // back with it.
        if (!tx) {
            slot.reset();
            return std::unexpected(tx.error());
        }
        current = std::move(*tx);
    }
    SqlResult<std::vector<QueryOutcome>> results;
    // The text is tested for a sequence statement even when a prepared handle was given. Such a
    // statement is run without the open transaction, which is still parked again afterwards, or
    // rolled back if the statement fails.
    if (auto seq = sequence_statement_text(sql)) {
        auto r = run_sequence_statement(*seq);
        if (r) results = std::vector<QueryOutcome>{std::move(*r)};
        else results = std::unexpected(r.error());
    } else {
        auto prepared = given ? SqlResult<PreparedSql>(given) : prepare_cached(sql);
        if (!prepared) results = std::unexpected(prepared.error());
        else results = execute_parsed(*prepared, params, current);
    }
    // An error in any statement ends the whole transaction: it is rolled back and slot is emptied,
    // so the client must send BEGIN again. Transactions that are still open get no state of
    // "failed but waiting for ROLLBACK".
    if (!results) {
        if (current) roll_back(std::move(current));
        slot.reset();
        return results;
    }
    // The text decides whether a transaction is left. After a lone BEGIN key_in is empty and slot
    // receives the key from parking; after COMMIT or ROLLBACK current is empty and slot is
    // cleared.
    if (current) slot = park_transaction(std::move(current), key_in);
    else slot.reset();
    auto_checkpoint();
    return results;
}

// Runs the statements in order and stops at the first error. current is both input and output:
// BEGIN fills it, COMMIT and ROLLBACK empty it, and what is left in it belongs to the caller. Each
// statement tries the cheap routes first, which work from the shared translation, and is copied
// only when none of them fits.
SqlResult<std::vector<QueryOutcome>> SqlDatabase::execute_parsed(const PreparedSql& statements,
                                                                 std::span<const Value> params,
                                                                 CurrentTransaction& current) {
    std::vector<QueryOutcome> out;
    // A null handle is treated as a text without statements and gives an empty list of outcomes.
    if (!statements) return out;
    out.reserve(statements->statements.size());
    const std::vector<parser::Statement>& list = statements->statements;
    for (size_t i = 0; i < list.size(); ++i) {
        // Every statement of a text gets the whole statement time-out of its own.
        if (i > 0) restart_statement_clock();
        // A read of one row by its integer key outside a transaction builds no plan.
        if (!current)
            if (auto point = point_read_prepared(statements, i, params)) {
                // There are two layers here: an empty optional means the statement is no such read
                // and goes on below, while a filled one holds either the row result or the error
                // of the read.
                if (!*point) return std::unexpected(point->error());
                out.push_back(std::move(**point));
                continue;
            }
        // And the whole memory bound of its own, for all its holders together.
        executor::StatementMemoryScope memory_scope(std::make_shared<executor::StatementMemory>());
        // A reference into the translation that other callers may be running at the same time, so
        // it must not be changed.
        const parser::Statement& cached = list[i];
        // An INSERT of constants outside a transaction runs from the shared translation itself:
        // copying a many-row VALUES list (and freeing the copy) costs more than the rows' own
        // checks and encoding.
        const auto* ins = std::get_if<parser::Insert>(&cached);
        // ON CONFLICT is kept out because the dispatcher runs it in a transaction with retries,
        // and an open transaction because its writes must go through current. The index test
        // covers a list that carries fewer flags than statements.
        if (ins && !ins->on_conflict && !current && i < statements->constant_inserts.size() &&
            statements->constant_inserts[i]) {
            // Adding 1 keeps 0 free to mean "no owner": a counter at 41 gives owner 42, and one at
            // 0 gives 1.
            const uint64_t owner = next_transaction_id.fetch_add(1) + 1;
            // This statement may itself be nested in another on the same thread, so the outer
            // owner is remembered and put back afterwards. Otherwise later locks of the outer
            // statement would be taken under an id already released.
            const uint64_t outer = t_statement_lock_owner;
            t_statement_lock_owner = owner;
            auto r = executor::run_insert(*this, *ins, params);
            t_statement_lock_owner = outer;
            // Locks are released before the result is looked at, so a failed statement does not
            // leave its row locks behind.
            row_locks.release_all(owner);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
            continue;
        }
        const parser::Query* plain = plain_query(cached);
        // Inside a transaction even a plain read goes through current and not straight to the
        // executor, which works on the committed state.
        if (plain && current) {
            auto r = current->run_plain_query(plain->query, params);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
            continue;
        }
        if (const parser::Query* q = plain) {
            const uint64_t owner = next_transaction_id.fetch_add(1) + 1;
            const uint64_t outer = t_statement_lock_owner;
            t_statement_lock_owner = owner;
            auto r = executor::run_query(*this, q->query, params);
            t_statement_lock_owner = outer;
            row_locks.release_all(owner);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
            continue;
        }
        // From here on a private copy is used: the executor consumes and rewrites its statement,
        // and the cached one must stay as parsed for the next run.
        parser::Statement st = cached;
        SqlResult<QueryOutcome> r;
        if (const auto* b = std::get_if<parser::Begin>(&st)) {
            if (current) return std::unexpected(unsupported("nested transaction"));
            current = begin_transaction();
            // Kept on the transaction, so the restriction also holds for later texts that check it
            // out again.
            current->read_only = b->read_only;
            r = QueryOutcome::transaction();
        } else if (std::holds_alternative<parser::Commit>(st)) {
            if (!current) return std::unexpected(unsupported("COMMIT without BEGIN"));
            // A refused commit is the statement's error; the transaction has been given away by
            // then and cannot be continued.
            if (auto done = transaction::commit(std::move(current)); !done) return std::unexpected(done.error());
            r = QueryOutcome::transaction();
        } else if (std::holds_alternative<parser::Rollback>(st)) {
            if (!current) return std::unexpected(unsupported("ROLLBACK without BEGIN"));
            roll_back(std::move(current));
            r = QueryOutcome::transaction();
        } else if (std::holds_alternative<parser::Savepoint>(st)) {
            if (!current) return std::unexpected(unsupported("SAVEPOINT outside a transaction"));
            transaction::savepoint(*current, std::get<parser::Savepoint>(st).name);
            r = QueryOutcome::transaction();
        } else if (const auto* to = std::get_if<parser::RollbackTo>(&st)) {
            if (!current) return std::unexpected(unsupported("ROLLBACK TO SAVEPOINT outside a transaction"));
            if (auto done = transaction::rollback_to_savepoint(*current, to->name); !done)
                return std::unexpected(done.error());
            r = QueryOutcome::transaction();
        } else if (const auto* rel = std::get_if<parser::Release>(&st)) {
            if (!current) return std::unexpected(unsupported("RELEASE SAVEPOINT outside a transaction"));
            if (auto done = transaction::release_savepoint(*current, rel->name); !done) return std::unexpected(done.error());
            r = QueryOutcome::transaction();
        } else if (current && current->read_only && !statement_is_read_only(st)) {
            // Tested after the transaction control branches and before anything runs, so a refused
            // write has changed nothing. As an error it also makes execute_prepared end the
            // transaction.
            return std::unexpected(SqlError::make(SqlErrorKind::Unsupported, read_only_refusal(st)));
        } else if (current) {
            r = current->execute_statement(std::move(st), params);
        } else if (std::holds_alternative<parser::Call>(st)) {
            // A CALL outside a transaction runs in one of its own: everything it does, nested
            // calls included, commits or vanishes together.
            CurrentTransaction implicit = begin_transaction();
            // The statement runs against the implicit transaction, and r turns into the commit's
            // error if the commit is refused, so success is reported only for work that was kept.
            r = implicit->execute_statement(std::move(st), params);
            if (!r) roll_back(std::move(implicit));
            else if (auto done = transaction::commit(std::move(implicit)); !done) r = std::unexpected(done.error());
        } else {
            // The remaining kinds, outside a transaction: schema statements, UPDATE, DELETE, SHOW,
            // and the INSERTs and SELECTs that missed the routes above. They take row locks under
            // an owner of their own, as above.
            const uint64_t owner = next_transaction_id.fetch_add(1) + 1;
            const uint64_t outer = t_statement_lock_owner;
            t_statement_lock_owner = owner;
            r = executor::execute_statement(*this, std::move(st), params);
            t_statement_lock_owner = outer;
            row_locks.release_all(owner);
        }
        // Returning here drops the outcomes gathered so far: if the third statement of a text
        // fails, the caller sees only its error and not the first two results.
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// ---- native prepared statements ----

SqlResult<uint64_t> SqlDatabase::prepare_statement(std::string_view sql, uint64_t owner) {
    auto prepared = prepare_cached(sql);
    if (!prepared) return std::unexpected(prepared.error());
    const auto& list = (*prepared)->statements;
    // Worked out once for the whole text, so a single writing statement makes it a writer.
    // wire_schema_changed uses the flag to choose when a changed result is refused.
    bool read_only = std::all_of(list.begin(), list.end(), statement_is_read_only);
    std::lock_guard lock(wire_statements.mu);
    // Counted by a walk over the statements of all connections, under the same lock as the
    // insertion, so two calls for one owner cannot both take the last place.
    size_t held = 0;
    for (const auto& [id, w] : wire_statements.map)
        if (w.owner == owner) ++held;
    if (held >= kMaxWireStatements) {
        return std::unexpected(unsupported("more than " + std::to_string(kMaxWireStatements) +
                                           " prepared statements on one connection (close some with close_stmt)"));
    }
    uint64_t id = next_wire_statement_id.fetch_add(1);
    // Read before the stamp is taken. If a definition changes in between, the stored count is
    // already old and the first check computes the stamp again; read afterwards, it could hide
    // that change.
    const uint64_t changes = Catalog::change_count();
    std::string schema = schema_stamp(*this, *prepared);
    // The empty braces leave the result shape unset: settle_wire_statement fills it from the first
    // run.
    wire_statements.map.emplace(id, WireStatement{std::move(*prepared), read_only, owner, std::move(schema), {}, changes});
    return id;
}

bool SqlDatabase::close_statement(uint64_t id, uint64_t owner) {
    std::lock_guard lock(wire_statements.mu);
    auto it = wire_statements.map.find(id);
    // A statement of another owner gets the same answer as an unknown id, so one connection can
    // neither close it nor learn that it exists.
    if (it == wire_statements.map.end() || it->second.owner != owner) return false;
    wire_statements.map.erase(it);
    return true;
}

std::optional<WireStatement> SqlDatabase::wire_statement(uint64_t id, uint64_t owner) {
    std::lock_guard lock(wire_statements.mu);
    auto it = wire_statements.map.find(id);
    if (it == wire_statements.map.end() || it->second.owner != owner) return std::nullopt;
    // Returns a copy, so the caller can work without the lock, even if the statement is closed
    // meanwhile.
    return it->second;
}

namespace {

SqlError changed_result_type() {
    return SqlError::make(SqlErrorKind::Unsupported, "cached plan must not change result type");
}

// Each result's kind, and for rows the column names and type codes.
std::string result_shape(const std::vector<QueryOutcome>& results) {
    std::string out;
    for (const auto& r : results) {
        // Notices wrapped round a result are peeled off, layer by layer, so a run that adds a
        // notice does not look like a change of shape.
        const StatementResult* cur = &r;
        while (cur->kind == StatementResult::Kind::WithNotices && cur->inner) cur = cur->inner.get();
        out += std::to_string(static_cast<int>(cur->kind));
        if (cur->kind == StatementResult::Kind::Rows)
            for (size_t i = 0; i < cur->columns.size(); ++i)
                out += "," + cur->columns[i] + ":" + std::to_string(i < cur->types.size() ? cur->types[i] : 255);
        out += ';';
    }
    return out;
}

}  // namespace

// Tells, before a run, whether the definitions under a prepared statement have changed. False
// means it can run as announced, or that the id is not this owner's; true means the results must
// be compared by settle_wire_statement; an error means the statement must not run.
SqlResult<bool> SqlDatabase::wire_schema_changed(uint64_t id, uint64_t owner) {
    // Read before the stamp: a definition changed while it is taken is seen at the next run.
    const uint64_t changes = Catalog::change_count();
    std::optional<WireStatement> w;
    {
        std::lock_guard lock(wire_statements.mu);
        auto it = wire_statements.map.find(id);
        if (it == wire_statements.map.end() || it->second.owner != owner) return false;
        // No definition of any database changed since the stamp was last found current.
        if (it->second.schema_changes == changes) return false;
        // The copy is what the stamp is compared with once the lock has been given up.
        w = it->second;
    }
    // Computed outside the statements' lock: the stamp reads the catalog.
    if (schema_stamp(*this, w->statements) == w->schema) {
        // The entry is looked up again, because it may have been closed or given a new stamp while
        // the lock was free. Only if it still has the stamp just confirmed is the count moved
        // forward, which makes the next check end early.
        std::lock_guard lock(wire_statements.mu);
        auto it = wire_statements.map.find(id);
        if (it != wire_statements.map.end() && it->second.owner == owner && it->second.schema == w->schema)
            it->second.schema_changes = changes;
        return false;
    }
    // A writing statement that returned columns is refused before it runs, because a mismatch
    // found afterwards would come too late to stop its writes. The comma is the sign of columns:
    // result_shape writes one only in front of a column.
    if (!w->read_only && w->shape && w->shape->find(',') != std::string::npos)
        return std::unexpected(changed_result_type());
    // The stored stamp is left old here; settle_wire_statement replaces it once the new results
    // have been found to fit.
    return true;
}

// Records what a run returned. The first run sets the shape; after a change of definitions, later
// results must match it before the new stamp is accepted.
SqlResult<void> SqlDatabase::settle_wire_statement(uint64_t id, uint64_t owner, const std::vector<QueryOutcome>& results,
                                                   bool changed) {
    if (!changed) {
        // The first run's shape is kept: a later run under the same definitions settles nothing.
        std::lock_guard lock(wire_statements.mu);
        auto it = wire_statements.map.find(id);
        // Nothing to do for a closed statement, another owner's, or one that already has its
        // shape. This spares building the shape text on ordinary repeated runs.
        if (it == wire_statements.map.end() || it->second.owner != owner || it->second.shape) return {};
    }
    std::string shape = result_shape(results);
    std::optional<std::string> schema;
    // Taken ahead of the stamp, as in prepare_statement, so a change made during the stamping is
    // noticed at the next check.
    const uint64_t changes = Catalog::change_count();
    if (changed) {
        // Works on a copy, so that the stamp, which reads the catalog, is taken without holding
        // the statements' lock.
        auto w = wire_statement(id, owner);
        if (!w) return {};
        schema = schema_stamp(*this, w->statements);
    }
    std::lock_guard lock(wire_statements.mu);
    // Found anew, since the lock was not held while shape and stamp were computed and the
    // statement may have been closed.
    auto it = wire_statements.map.find(id);
    if (it == wire_statements.map.end() || it->second.owner != owner) return {};
    if (!it->second.shape) {
        it->second.shape = std::move(shape);
    } else if (changed && *it->second.shape != shape) {
        // Leaves the old stamp and shape in place, so the next run finds the definitions changed
        // again instead of passing as current.
        return std::unexpected(changed_result_type());
    }
    if (schema) {
        // Stamp and count are stored together: the count is only meaningful as the moment at which
        // this stamp was known to hold.
        it->second.schema = std::move(*schema);
        it->second.schema_changes = changes;
    }
    return {};
}

// Drops all prepared statements of one owner in a single pass. Copies handed out by wire_statement
// stay usable, as they share ownership of the parsed list.
void SqlDatabase::close_statements_of(uint64_t owner) {
    std::lock_guard lock(wire_statements.mu);
    std::erase_if(wire_statements.map, [&](const auto& e) { return e.second.owner == owner; });
}

}  // namespace sql
