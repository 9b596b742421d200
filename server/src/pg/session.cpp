#include "server/src/pg/session.h"

#include <algorithm>

#include "server/src/pg/catalog.h"
#include "server/src/pg/settings.h"
#include "server/src/pg/statement_timeout.h"
#include "server/src/pg/types.h"

namespace tavri::pg {

namespace {

PgError from_sql(const sql::SqlError& e) {
    auto [message, code] = sqlstate_for(e);
    return PgError{std::move(code), std::move(message)};
}

bool binary_capable(uint32_t oid) { return pg_types::has_binary_form(oid); }

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

bool is_dml(StatementDescriptor::Kind k) {
    using K = StatementDescriptor::Kind;
    return k == K::Select || k == K::Insert || k == K::Update || k == K::Delete;
}

// Result columns that carry a stored INT column get its own width's OID (int2, int4), as
// PostgreSQL describes them; every other integer stays int8.
void narrow_int_columns(PgSession& session, const std::string& sql, std::vector<ColumnDesc>& cols) {
    if (std::none_of(cols.begin(), cols.end(), [](const ColumnDesc& c) { return c.type_oid == pg_types::kInt8; }))
        return;
    // A backend without a change count (0) is asked every time.
    const uint64_t changes = session.engine->catalog_changes();
    auto& memo = session.int_columns;
    if (changes == 0 || memo.changes != changes || memo.sql != sql) {
        memo.known = session.engine->stored_int_columns(sql);
        memo.sql = sql;
        memo.changes = changes;
    }
    const auto& known = memo.known;
    if (known.empty()) return;
    for (auto& c : cols) {
        if (c.type_oid != pg_types::kInt8) continue;
        std::optional<uint32_t> oid;
        bool clash = false;
        for (const auto& [name, o] : known)
            if (name == c.name) {
                clash = clash || (oid && *oid != o);
                oid = o;
            }
        if (oid && !clash) {
            c.type_oid = *oid;
            c.type_len = pg_types::type_len(*oid);
        }
    }
}

// One call into the engine under a token of its own: the session's statement_timeout as its
// deadline, installed on this thread for the engine's polls and in the slot a CancelRequest
// reaches, both undone before the token goes; and the session's lock_timeout, if set, as the
// longest wait for a row lock.
class RunningStatement {
  public:
    explicit RunningStatement(const PgSession& session)
        : token_(statement_deadline(session)),
          slot_(*session.cancel_slot),
          scope_(&token_),
          lock_wait_(session_lock_timeout(session)) {
        slot_.set(&token_);
    }
    ~RunningStatement() { slot_.clear(); }
    RunningStatement(const RunningStatement&) = delete;
    RunningStatement& operator=(const RunningStatement&) = delete;

  private:
    sql::CancelToken token_;
    CancelSlot& slot_;
    sql::CancelScope scope_;
    sql::LockWaitScope lock_wait_;
};

}  // namespace

std::string quote_name(std::string_view name) {
    std::string out = "\"";
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

std::vector<std::string> split_statements(std::string_view t) {
    std::vector<std::string> pieces;
    size_t start = 0, i = 0;
    auto is_tag_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    while (i < t.size()) {
        char c = t[i];
        if (c == '\'' || c == '"') {
            size_t j = i + 1;
            for (;;) {
                if (j >= t.size()) break;
                if (t[j] == c) {
                    if (j + 1 < t.size() && t[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            i = j >= t.size() ? t.size() : j + 1;
            continue;
        }
        if (c == '$') {
            size_t j = i + 1;
            while (j < t.size() && is_tag_char(t[j])) ++j;
            if (j < t.size() && t[j] == '$') {
                std::string_view tag = t.substr(i, j - i + 1);
                size_t end = t.find(tag, j + 1);
                i = end == std::string_view::npos ? t.size() : end + tag.size();
                continue;
            }
            ++i;
            continue;
        }
        if (c == '-' && i + 1 < t.size() && t[i + 1] == '-') {
            size_t end = t.find('\n', i + 2);
            i = end == std::string_view::npos ? t.size() : end;
            continue;
        }
        if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
            size_t end = t.find("*/", i + 2);
            i = end == std::string_view::npos ? t.size() : end + 2;
            continue;
        }
        if (c == ';') {
            auto piece = trim(t.substr(start, i - start));
            if (!piece.empty()) pieces.push_back(std::move(piece));
            start = i + 1;
        }
        ++i;
    }
    auto piece = trim(t.substr(std::min(start, t.size())));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

PgSession::PgSession(std::string user_name, std::string db, server::Role r, std::shared_ptr<SqlBackend> e)
    : user(std::move(user_name)),
      database(std::move(db)),
      engine(std::move(e)),
      // As on the native protocol, the authenticated role reads SQL but does not change it.
      read_only(r == server::Role::Read || r == server::Role::Authenticated),
      role(r) {}

char PgSession::transaction_status() const {
    if (failed) return 'E';
    return tx_id ? 'T' : 'I';
}

// The result's rows (and, with announced columns, its column names) move into the outcome.
void PgSession::convert_outcome(const std::string& sql, sql::StatementResult& r, const StatementDescriptor& d,
                                std::span<const int16_t> formats, const std::vector<ColumnDesc>* announced,
                                std::vector<PgOutcome>& out) {
    using K = sql::StatementResult::Kind;
    switch (r.kind) {
        case K::Rows: {
            std::vector<ColumnDesc> cols = std::move(columns_room_);
            columns_room_.clear();
            if (announced && announced->size() == r.columns.size()) {
                // The types the statement's Describe announced, which the portal's rows keep
                // (run_portal), with each column's own name and its asked format where the type has
                // a binary form (text otherwise).
                cols.clear();
                cols.reserve(announced->size());
                for (size_t i = 0; i < announced->size(); ++i) {
                    const ColumnDesc& a = (*announced)[i];
                    const int16_t format = pg_types::format_for(formats, i);
                    // The result's names are not read again: each moves into its column.
                    cols.push_back(ColumnDesc{std::move(r.columns[i]), a.type_oid, a.type_len,
                                              binary_capable(a.type_oid) ? format : int16_t{0}});
                }
            } else {
                pg_types::describe_columns_into(cols, r.columns, r.types, r.rows, formats);
                narrow_int_columns(*this, sql, cols);
            }
            std::string tag = command_tag(d, r.rows.size());
            out.push_back(PgOutcome::make_rows(std::move(cols), std::move(r.rows), std::move(tag)));
            break;
        }
        case K::Affected: out.push_back(PgOutcome::command(command_tag(d, r.count))); break;
        case K::Ddl:
        case K::Transaction: out.push_back(PgOutcome::command(command_tag(d, 0))); break;
        case K::WithNotices:
            if (session_wants_notices(*this))
                for (const auto& n : r.notices) out.push_back(PgOutcome::make_notice(n));
            if (r.inner) convert_outcome(sql, *r.inner, d, formats, announced, out);
            break;
    }
}

std::optional<PgError> PgSession::refused_by_access(const std::string& sql,
                                                   const std::vector<StatementDescriptor>& described) {
    if (described.empty()) return std::nullopt;
    // The layer reads the text's statements itself, each under what it does.
    return engine->decide(sql);
}

PgResult<std::vector<PgOutcome>> PgSession::run_sql(const std::string& sql, const std::vector<sql::Value>& params,
                                                    std::span<const int16_t> result_formats) {
    std::vector<PgOutcome> out;
    if (auto r = run_sql_into(sql, params, result_formats, nullptr, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

PgResult<void> PgSession::run_sql_into(const std::string& sql, const std::vector<sql::Value>& params,
                                       std::span<const int16_t> result_formats,
                                       const std::vector<ColumnDesc>* announced, std::vector<PgOutcome>& out) {
    auto local = pg_catalog::session_command(*this, sql, params);
    if (!local) return std::unexpected(local.error());
    if (*local) {
        for (auto& o : **local) {
            if (o.kind == PgOutcome::Kind::Rows)
                for (size_t i = 0; i < o.columns.size(); ++i)
                    if (pg_types::format_for(result_formats, i) == 1 && binary_capable(o.columns[i].type_oid))
                        o.columns[i].format = 1;
            out.push_back(std::move(o));
        }
        return {};
    }
    if (failed)
        return std::unexpected(PgError{"25P02", "current transaction is aborted, commands ignored until end of transaction block"});
    if (read_only) {
        auto ro = engine->parse_read_only(sql);
        if (!ro) return std::unexpected(from_sql(ro.error()));
        if (!*ro)
            return std::unexpected(PgError{"42501", "permission denied: role '" + std::string(server::role::as_str(role)) +
                                                        "' may only execute SELECT/SHOW statements"});
    }
    auto described_or = engine->prepare_described(sql);
    if (!described_or) return std::unexpected(from_sql(described_or.error()));
    const std::vector<StatementDescriptor>* described = described_or->get();
    if (auto refused = refused_by_access(sql, *described)) {
        // A refusal inside a block fails it, as any other failing statement does.
        if (tx_id) failed = true;
        return std::unexpected(std::move(*refused));
    }
    bool had_tx = tx_id.has_value();
    // BEGIN READ ONLY (or START TRANSACTION READ ONLY) opens a block whose writes are refused,
    // also those that follow the BEGIN in the same text (CALL is let through: its writes are not
    // known here).
    using K = StatementDescriptor::Kind;
    bool begins_read_only =
        std::any_of(described->begin(), described->end(), [](const StatementDescriptor& d) { return d.kind == K::Begin; }) &&
        pg_catalog::normalize(sql).find(" read only") != std::string::npos;
    if ((had_tx && read_only_tx == tx_id) || begins_read_only) {
        auto write = std::find_if(described->begin(), described->end(), [](const StatementDescriptor& d) {
            return d.kind == K::Insert || d.kind == K::Update || d.kind == K::Delete || d.kind == K::Ddl;
        });
        if (write != described->end()) {
            std::string what = write->kind == K::Insert   ? "INSERT"
                               : write->kind == K::Update ? "UPDATE"
                               : write->kind == K::Delete ? "DELETE"
                                                          : write->ddl_tag;
            // The block stays open and failed, as when its BEGIN had run before the write.
            if (!had_tx) {
                auto begun = engine->begin(tx_id);
                if (begun && tx_id) read_only_tx = tx_id;
            }
            if (tx_id) failed = true;
            return std::unexpected(PgError{"25006", "cannot execute " + what + " in a read-only transaction"});
        }
    }
    sql::SqlResult<std::vector<sql::StatementResult>> results;
    {
        RunningStatement running(*this);
        results = engine->execute(sql, params, tx_id);
    }
    if (!results) {
        // A failed COMMIT ended the transaction (PostgreSQL rolls it back); any other failure in a
        // block, one the same text began included, leaves it failed until ROLLBACK or ROLLBACK TO
        // SAVEPOINT.
        if (tx_id) failed = true;
        return std::unexpected(from_sql(results.error()));
    }
    if (!had_tx && tx_id && begins_read_only) read_only_tx = tx_id;
    static const StatementDescriptor kSelect{};
    for (size_t i = 0; i < results->size(); ++i)
        convert_outcome(sql, (*results)[i], i < described->size() ? (*described)[i] : kSelect, result_formats,
                        announced, out);
    return {};
}

PgResult<std::optional<std::vector<ColumnDesc>>> PgSession::describe_text(const std::string& sql, size_t nparams) {
    using Columns = std::optional<std::vector<ColumnDesc>>;
    Columns cols;
    std::string norm = pg_catalog::normalize(sql);
    auto starts = [&](std::string_view w) { return norm.compare(0, w.size(), w) == 0; };
    if (norm.empty() || starts("set ") || starts("reset ") || starts("discard ") || starts("deallocate ")) {
        // Session commands answer no rows.
    } else {
        // Catalog answers and SHOW are computed here and change nothing; their columns are those
        // of the answer. In a failed block they are not looked at (only the ending words are).
        std::optional<std::vector<PgOutcome>> local;
        if (!failed) {
            auto answered = pg_catalog::session_command(*this, sql);
            if (!answered) return std::unexpected(answered.error());
            local = std::move(*answered);
        }
        if (local) {
            for (const auto& o : *local)
                if (o.kind == PgOutcome::Kind::Rows) {
                    cols = o.columns;
                    break;
                }
        } else {
            // Describing may run a read (under LIMIT 0): it is a statement like any other.
            sql::SqlResult<std::optional<sql::StatementResult>> shape;
            {
                RunningStatement running(*this);
                shape = engine->describe_rows(sql, nparams);
            }
            if (!shape) return std::unexpected(from_sql(shape.error()));
            if (*shape) {
                cols = pg_types::describe_columns((*shape)->columns, (*shape)->types, (*shape)->rows, {});
                narrow_int_columns(*this, sql, *cols);
            }
        }
    }
    if (cols)
        for (auto& c : *cols) c.format = 0;
    return cols;
}

PgResult<std::optional<std::vector<ColumnDesc>>> PgSession::describe_statement(const std::string& name) {
    PreparedStatement* st = statements.find(name);
    if (st == nullptr)
        return std::unexpected(PgError{"26000", "prepared statement " + quote_name(name) + " does not exist"});
    if (st->row_description) {
        if (auto valid = revalidate_statement(*st); !valid) return std::unexpected(valid.error());
        return *st->row_description;
    }
    const std::string sql = st->sql;
    // Taken before the description, so a change made while it is learned is seen at the next use.
    const uint64_t changes = engine->catalog_changes();
    std::string schema = engine->schema_stamp(sql);
    auto cols = describe_text(sql, st->param_types.size());
    if (!cols) return std::unexpected(cols.error());
    // session_command may have dropped the statements (never for a describe, but look again).
    if ((st = statements.find(name)) != nullptr) {
        st->row_description = *cols;
        st->schema = std::move(schema);
        st->schema_changes = changes;
    }
    return *cols;
}

PgResult<void> PgSession::revalidate_statement(PreparedStatement& statement) {
    // Not described yet, or described as returning no rows (a write without RETURNING, which a
    // schema change cannot give columns): nothing announced can go stale.
    if (!statement.row_description || !*statement.row_description) return {};
    // No definition changed since the stamp was taken: one compare instead of a stamp.
    const uint64_t changes = engine->catalog_changes();
    if (changes == statement.schema_changes) return {};
    std::string schema = engine->schema_stamp(statement.sql);
    if (schema == statement.schema) {
        statement.schema_changes = changes;
        return {};
    }
    const std::string sql = statement.sql;
    const size_t nparams = statement.param_types.size();
    const auto announced = *statement.row_description;
    auto now = describe_text(sql, nparams);
    // A statement that no longer plans answers its own error, as it would when run.
    if (!now) return std::unexpected(now.error());
    auto same = [](const std::optional<std::vector<ColumnDesc>>& a, const std::optional<std::vector<ColumnDesc>>& b) {
        if (a.has_value() != b.has_value()) return false;
        if (!a) return true;
        if (a->size() != b->size()) return false;
        for (size_t i = 0; i < a->size(); ++i)
            if ((*a)[i].name != (*b)[i].name || (*a)[i].type_oid != (*b)[i].type_oid) return false;
        return true;
    };
    if (!same(announced, *now)) return std::unexpected(PgError{"0A000", "cached plan must not change result type", "RevalidateCachedQuery"});
    // The change does not reach what the statement answers: it goes on under the new stamp
    // (looked up again: describing ran a session command, which may change the map).
    for (auto& [_, st] : statements)
        if (&st == &statement) {
            st.schema = std::move(schema);
            st.schema_changes = changes;
        }
    return {};
}

PgResult<void> PgSession::materialize_portal(std::string_view name) {
    auto p = run_portal(name);
    if (!p) return std::unexpected(std::move(p.error()));
    return {};
}

PgResult<Portal*> PgSession::run_portal(std::string_view name) {
    Portal* p = portals.find(name);
    if (p == nullptr) return std::unexpected(PgError{"08P01", "portal " + quote_name(name) + " does not exist"});
    if (p->ran) return p;
    // The portal runs once. run_sql may clear the portals (DISCARD ALL), so nothing of the portal
    // is lent to it: its text, parameters and columns move into the run and come back once it is
    // over, and so do the outcomes an earlier run left, whose room this one fills.
    std::string sql;
    std::vector<sql::Value> params;
    std::vector<int16_t> formats;
    std::optional<std::vector<ColumnDesc>> announced;
    std::vector<PgOutcome> out;
    sql.swap(p->sql);
    params.swap(p->params);
    formats.swap(p->result_formats);
    announced.swap(p->statement_columns);
    out.swap(p->results);
    for (auto& o : out)
        if (o.kind == PgOutcome::Kind::Rows && o.columns.capacity() > columns_room_.capacity()) {
            columns_room_ = std::move(o.columns);
            break;
        }
    out.clear();
    PgResult<void> r;
    auto answered = enter_implicit_transaction(sql);
    if (!answered)
        r = std::unexpected(answered.error());
    else if (*answered)
        out.push_back(PgOutcome::command("BEGIN"));
    else
        r = run_sql_into(sql, params, formats, announced ? &*announced : nullptr, out);
    if (!r) drop_implicit_transaction();
    // A COMMIT or ROLLBACK among the messages ended the implicit transaction.
    if (implicit_tx && !tx_id) implicit_tx = false;
    p = portals.find(name);
    if (p != nullptr) {
        p->sql.swap(sql);
        p->params.swap(params);
        p->result_formats.swap(formats);
        p->statement_columns.swap(announced);
    }
    if (!r) return std::unexpected(std::move(r.error()));
    if (p == nullptr) return p;
    // The rows keep the types the statement's Describe announced (those the engine answered are
    // converted so already; a session command's are set here).
    if (const auto& cols = p->statement_columns)
        for (auto& o : out)
            if (o.kind == PgOutcome::Kind::Rows && o.columns.size() == cols->size())
                for (size_t i = 0; i < o.columns.size(); ++i) {
                    o.columns[i].type_oid = (*cols)[i].type_oid;
                    o.columns[i].type_len = (*cols)[i].type_len;
                    if (!binary_capable(o.columns[i].type_oid)) o.columns[i].format = 0;
                }
    p->rows_left = std::any_of(out.begin(), out.end(), [](const PgOutcome& o) { return !o.rows.empty(); });
    p->results.swap(out);
    p->ran = true;
    p->position = 0;
    p->row_offset = 0;
    return p;
}

PgResult<const std::vector<ColumnDesc>*> PgSession::describe_portal(std::string_view name) {
    auto ran = run_portal(name);
    if (!ran) return std::unexpected(std::move(ran.error()));
    const Portal* p = *ran;
    const std::vector<ColumnDesc>* cols = nullptr;
    if (p == nullptr) return cols;
    for (const auto& o : p->results) {
        if (o.kind == PgOutcome::Kind::Rows) {
            cols = &o.columns;
            break;
        }
    }
    // The statement is now described to the client, which may bind it again and read the rows
    // by these columns without asking.
    PreparedStatement* st = statements.find(p->statement);
    if (st != nullptr && !st->row_description) {
        std::optional<std::vector<ColumnDesc>> announced;
        if (cols) {
            announced = *cols;
            for (auto& c : *announced) c.format = 0;
        }
        st->row_description = std::move(announced);
        st->schema = p->schema;
        st->schema_changes = p->schema_changes;
    }
    return cols;
}

PgResult<void> PgSession::execute_portal(std::string_view name, uint64_t limit, const PortalPiece& write) {
    auto ran = run_portal(name);
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (*ran == nullptr) return {};
    Portal& p = **ran;
    auto& results = p.results;
    while (p.position < results.size()) {
        PgOutcome& o = results[p.position];
        if (o.kind != PgOutcome::Kind::Rows) {
            write(o, {}, false);
            ++p.position;
            continue;
        }
        size_t r = o.rows.size();
        size_t end = (limit != 0 && r >= p.row_offset + limit) ? p.row_offset + limit : r;
        std::span<const sql::Row> rows(o.rows.data() + p.row_offset, end - p.row_offset);
        if (end < r) {
            write(o, rows, true);
            p.row_offset = end;
            return {};
        }
        write(o, rows, false);
        // Rows sent are never read from the portal again (a Describe reads the columns).
        o.rows = {};
        ++p.position;
        p.row_offset = 0;
    }
    p.rows_left = false;
    return {};
}

PgResult<bool> PgSession::enter_implicit_transaction(const std::string& sql) {
    if (failed || read_only || (!implicit_tx && (tx_id || last_before_sync))) return false;
    auto described_or = engine->prepare_described(sql);
    // A text the engine cannot read is answered by run_sql; nothing to open for it.
    if (!described_or) return false;
    const std::vector<StatementDescriptor>* described = described_or->get();
    using K = StatementDescriptor::Kind;
    const bool one = described->size() == 1;
    const K kind = one ? described->front().kind : K::Ddl;
    if (!implicit_tx) {
        // A read alone changes nothing to undo: only a write opens the transaction, which the
        // reads after it then join (they see its writes).
        if (!one || !(kind == K::Insert || kind == K::Update || kind == K::Delete)) return false;
        auto begun = engine->begin(tx_id);
        if (!begun) return std::unexpected(from_sql(begun.error()));
        implicit_tx = tx_id.has_value();
        return false;
    }
    if (one && (is_dml(kind) || kind == K::Commit || kind == K::Rollback)) return false;
    if (one && kind == K::Begin) {
        const std::string norm = pg_catalog::normalize(sql);
        if (norm == "begin" || norm == "begin work" || norm == "begin transaction" || norm == "start transaction") {
            implicit_tx = false;
            return true;
        }
    }
    // Anything else (DDL, which the engine runs outside transactions, a BEGIN with options)
    // runs after what came before it is committed.
    if (auto done = end_implicit_transaction(); !done) return std::unexpected(done.error());
    return false;
}

PgResult<void> PgSession::end_implicit_transaction() {
    if (!implicit_tx) return {};
    implicit_tx = false;
    if (!tx_id) return {};
    auto committed = engine->commit(tx_id);
    if (tx_id) {
        engine->abort_transaction(*tx_id);
        tx_id.reset();
    }
    failed = false;
    if (!committed) return std::unexpected(from_sql(committed.error()));
    return {};
}

void PgSession::drop_implicit_transaction() {
    if (!implicit_tx) return;
    implicit_tx = false;
    failed = false;  // the client opened no block: nothing stays failed
    if (tx_id) {
        engine->abort_transaction(*tx_id);
        tx_id.reset();
    }
}

PgResult<void> PgSession::run_batch(std::vector<std::string>& pending, std::vector<PgOutcome>& outcomes) {
    if (pending.empty()) return {};
    std::string text;
    for (size_t i = 0; i < pending.size(); ++i) {
        if (i) text += "; ";
        text += pending[i];
    }
    bool several = pending.size() > 1;
    pending.clear();
    // Several reads and writes outside a transaction run as one implicit transaction, so a
    // failing statement leaves nothing of the ones before it, as PostgreSQL does.
    bool implicit = false;
    if (several && !tx_id && !failed && !read_only) {
        auto described = engine->prepare_described(text);
        if (described && std::all_of((*described)->begin(), (*described)->end(),
                                     [](const StatementDescriptor& d) { return is_dml(d.kind); })) {
            auto begun = engine->begin(tx_id);
            implicit = begun.has_value() && tx_id.has_value();
        }
    }
    auto r = run_sql(text, {}, {});
    if (implicit) {
        if (!r) {
            failed = false;  // the client opened no block: nothing stays failed
            if (tx_id) {
                engine->abort_transaction(*tx_id);
                tx_id.reset();
            }
            // An engine that cannot run these statements inside a transaction runs them one by
            // one; the refused attempt left nothing behind.
            if (r.error().code != "0A000") return std::unexpected(r.error());
            r = run_sql(text, {}, {});
            if (!r) return std::unexpected(r.error());
            for (auto& o : *r) outcomes.push_back(std::move(o));
            return {};
        }
        if (tx_id) {
            auto committed = engine->commit(tx_id);
            if (!committed) return std::unexpected(from_sql(committed.error()));
        }
    }
    if (!r) return std::unexpected(r.error());
    for (auto& o : *r) outcomes.push_back(std::move(o));
    return {};
}

PgResult<std::vector<PgOutcome>> PgSession::simple_query(const std::string& text) {
    auto pieces = split_statements(text);
    if (pieces.size() < 2) return run_sql(text, {}, {});
    std::vector<std::string> pending;
    std::vector<PgOutcome> outcomes;
    for (auto& piece : pieces) {
        auto local = pg_catalog::session_command(*this, piece);
        if (!local) return std::unexpected(local.error());
        if (*local) {
            if (auto b = run_batch(pending, outcomes); !b) return std::unexpected(b.error());
            for (auto& o : **local) outcomes.push_back(std::move(o));
        } else {
            pending.push_back(std::move(piece));
        }
    }
    if (auto b = run_batch(pending, outcomes); !b) return std::unexpected(b.error());
    return outcomes;
}

}  // namespace tavri::pg
