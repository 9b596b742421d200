#include "server/src/access/pg_sql.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "server/src/engines/sql_engines.h"
#include "server/src/engines/sql_session.h"
#include "sql/src/db/database.h"
#include "sql/src/db/describe.h"
#include "sql/src/db/statements.h"

namespace tavri::server::access {

namespace {

namespace psql = sql::parser;

// The translations of the texts this thread asked about last. One request asks about the same
// text several times in a row (a simple query is described, then run; an extended one is
// parsed, typed, bound and executed), and a connection's thread usually runs the same few texts
// over and over, in turn (a transaction of several prepared statements). The memo holds each
// translation, so repeated requests take the engine's statement cache latch once; a translation
// found shared with others (another connection runs the same text) becomes the thread's own
// copy at its next use, so the texts run over and over touch no reference count that every
// connection running them shares, while a text used once (a simple query with its values in
// line) is never copied. It keeps the last kMemoTexts short texts, and of the long ones (many-row
// INSERTs, which the engine's cache does not keep at all) only the last. A translation depends on
// the text alone, so it serves every database.
// A text that ends comparing with an integer written in line (`... WHERE aid = 12345`): the text
// before the digits and their value. Only a text with no quote, comment, parameter, escape or
// second statement in it, whose digits follow a plain `=`, so the digits are the text's last token
// and a number literal of the comparison; at most 18 digits and no leading zero, so the value is
// an INT one.
struct TrailingInteger {
    std::string_view head;  // up to and with the `=` and the spaces after it
    std::string_view tail;  // the spaces and `;` after the digits
    int64_t value = 0;
};
std::optional<TrailingInteger> trailing_integer(std::string_view whole) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::string_view text = whole;
    while (!text.empty() && (space(text.back()) || text.back() == ';')) text.remove_suffix(1);
    size_t digits = 0;
    while (digits < text.size() && text[text.size() - 1 - digits] >= '0' && text[text.size() - 1 - digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 18 || (digits > 1 && text[text.size() - digits] == '0')) return std::nullopt;
    std::string_view head = text.substr(0, text.size() - digits);
    size_t eq = head.size();
    while (eq > 0 && space(head[eq - 1])) --eq;
    if (eq < 2 || head[eq - 1] != '=') return std::nullopt;
    const char before = head[eq - 2];
    if (before == '<' || before == '>' || before == '!' || before == '=' || before == ':') return std::nullopt;
    if (head.find_first_of("'\"$?;-/\\#`[{") != std::string_view::npos) return std::nullopt;
    int64_t value = 0;
    for (char c : text.substr(text.size() - digits)) value = value * 10 + (c - '0');
    return TrailingInteger{head, whole.substr(text.size()), value};
}

// The translation of `shape` (a text ending in `= $1`, its only parameter) with the value in the
// parameter's place, when the parameter is the right side of the WHERE equality of a plain
// query: what the parser makes of the same text with the digits in line.
sql::PreparedSql with_value_in_line(const sql::PreparedSql& shape, int64_t value) {
    if (!shape || shape->statements.size() != 1) return nullptr;
    const auto* q = std::get_if<psql::Query>(&shape->statements.front());
    if (!q) return nullptr;
    const auto* body = std::get_if<psql::Box<psql::SelectStmt>>(&q->query.body.node);
    if (!body || !*body || !(*body)->filter) return nullptr;
    const auto* eq = (*body)->filter->as<psql::PlanExpr::Binary>();
    if (!eq || eq->op != psql::BinOp::Eq || !eq->right) return nullptr;
    const auto* param = eq->right->as<psql::PlanExpr::Param>();
    if (!param || param->index != 0) return nullptr;
    auto out = std::make_shared<sql::StatementList>(*shape);
    auto& copy = std::get<psql::Query>(out->statements.front());
    auto& select = *std::get<psql::Box<psql::SelectStmt>>(copy.query.body.node);
    *select.filter->as<psql::PlanExpr::Binary>()->right = psql::PlanExpr::literal(sql::Value::integer(value));
    return out;
}

// The translation of a text through its shape: a simple query that reads one row by an integer
// written in line (pgbench -S's) differs from the last ones only in its digits, and parsing it
// anew each time costs more than the read. Its shape (the text with `$1` for the digits) is
// parsed once; the first text of each shape is parsed as well and the two translations compared,
// and the shape serves the texts after it only when they were equal. Nothing for any other text.
sql::PreparedSql pg_translated_by_shape(sql::SqlDatabase& db, std::string_view text) {
    struct Shape {
        std::string head, tail;
        sql::PreparedSql translation;  // with the parameter
        bool serves = false;
    };
    constexpr size_t kShapes = 8;
    thread_local std::vector<Shape> shapes;
    thread_local size_t next_slot = 0;
    auto lifted = trailing_integer(text);
    if (!lifted) return nullptr;
    for (const Shape& s : shapes)
        if (s.head == lifted->head && s.tail == lifted->tail) return s.serves ? with_value_in_line(s.translation, lifted->value) : nullptr;
    Shape s{std::string(lifted->head), std::string(lifted->tail), nullptr, false};
    if (auto parsed = db.prepare_cached(s.head + "$1" + s.tail); parsed && *parsed) s.translation = std::move(*parsed);
    sql::PreparedSql made = with_value_in_line(s.translation, lifted->value);
    if (made) {
        auto direct = db.prepare_cached(text);
        s.serves = direct && *direct && (*direct)->statements == made->statements;
    }
    if (shapes.size() < kShapes) {
        shapes.push_back(std::move(s));
    } else {
        shapes[next_slot] = std::move(s);
        next_slot = (next_slot + 1) % kShapes;
    }
    // The first text of a shape takes the road every other text takes.
    return nullptr;
}

sql::SqlResult<sql::PreparedSql> pg_translated(sql::SqlDatabase& db, std::string_view text) {
    struct Memo {
        std::string text;
        sql::PreparedSql handle;
    };
    constexpr size_t kMemoTexts = 16;
    thread_local std::vector<Memo> memos;
    thread_local size_t next_slot = 0;
    thread_local Memo long_memo;
    const bool shared = text.size() <= sql::SqlDatabase::kCacheMaxText;
    if (!shared) {
        if (long_memo.handle && long_memo.text == text) return long_memo.handle;
    } else {
        for (Memo& m : memos)
            if (m.text == text) {
                // Held by the engine's cache and this memo, or by more: then shared.
                if (m.handle.use_count() > 2) m.handle = std::make_shared<const sql::StatementList>(*m.handle);
                return m.handle;
            }
    }
    sql::SqlResult<sql::PreparedSql> prepared = shared ? pg_translated_by_shape(db, text) : nullptr;
    if (!*prepared) prepared = db.prepare_cached(text);
    if (!prepared || !*prepared) return prepared;
    if (!shared) {
        // A long text's translation is already this thread's alone.
        long_memo = Memo{std::string(text), *prepared};
        return long_memo.handle;
    }
    Memo m{std::string(text), std::move(*prepared)};
    if (memos.size() < kMemoTexts) {
        memos.push_back(std::move(m));
        return memos.back().handle;
    }
    Memo& slot = memos[next_slot];
    next_slot = (next_slot + 1) % kMemoTexts;
    slot = std::move(m);
    return slot.handle;
}

// A text the session runs with the engine's words alone (BEGIN, COMMIT), outside the decisions.
sql::SqlResult<void> pg_run_control(sql::SqlDatabase& db, std::string_view text, std::optional<uint64_t>& tx) {
    auto prepared = pg_translated(db, text);
    auto r = server::sql_bridge::run_statements(db, text, prepared ? *prepared : nullptr, {}, tx);
    if (!r) return std::unexpected(r.error());
    return {};
}

// A read that answers the statement's columns and no rows, or nothing when the statement returns
// none: a query or SHOW under LIMIT 0 (its own LIMIT or OFFSET may be a parameter, which has no
// value before the Bind), and for a write with RETURNING the RETURNING list as a query of its
// table, so nothing is written and no row is visited.
std::optional<psql::Statement> pg_describing_query(const psql::Statement& st) {
    const psql::LimitValue none{psql::LimitValue::Kind::Count, 0};
    if (const auto* q = std::get_if<psql::Query>(&st)) {
        psql::Query copy = *q;
        // A lone SELECT keeps its LIMIT where it stands: one at the query's level would turn it
        // into a compound query, whose columns the engine does not type.
        auto* body = std::get_if<psql::Box<psql::SelectStmt>>(&copy.query.body.node);
        if (body && *body) {
            (*body)->limit = none;
            (*body)->offset.reset();
        }
        if (!body || !*body || copy.query.limit || copy.query.offset) {
            copy.query.limit = none;
            copy.query.offset.reset();
        }
        return psql::Statement(std::move(copy));
    }
    if (std::holds_alternative<psql::Show>(st)) return st;
    auto returning = [&](const std::string& table, const std::optional<std::string>& alias,
                         const std::vector<psql::SelectItem>& items) {
        psql::SelectStmt sel;
        sel.from = psql::TableRef{};
        sel.from->name = table;
        sel.from->alias = alias;
        sel.projection = items;
        sel.limit = none;
        psql::Query q;
        q.query.body.node = psql::Box<psql::SelectStmt>(std::move(sel));
        return psql::Statement(std::move(q));
    };
    if (const auto* i = std::get_if<psql::Insert>(&st); i && i->returning)
        return returning(i->table, std::nullopt, *i->returning);
    if (const auto* u = std::get_if<psql::Update>(&st); u && u->returning) return returning(u->table, u->alias, *u->returning);
    if (const auto* d = std::get_if<psql::Delete>(&st); d && d->returning) return returning(d->table, d->alias, *d->returning);
    return std::nullopt;
}

// Describing must not run the statement's work: every stored table the query reads (FROM and
// joins, inside derived tables and common table expressions too) is read through a derived table
// of none of its rows under the table's own name, so an aggregate, a sort or a join over a large
// table costs nothing and the columns keep their types. A name a common table expression of the
// query binds is left alone (its body is emptied instead).
class PgEmptySources {
  public:
    explicit PgEmptySources(std::function<bool(const std::string&)> stored) : stored_(std::move(stored)) {}

    void query(psql::SelectQuery& q) {
        const size_t bound = ctes_.size();
        for (auto& cte : q.ctes) ctes_.push_back(cte.name);
        for (auto& cte : q.ctes) {
            body(cte.anchor);
            body(cte.step);
        }
        body(q.body);
        ctes_.resize(bound);
    }

  private:
    void body(psql::QueryBody& b) {
        if (auto* s = std::get_if<psql::Box<psql::SelectStmt>>(&b.node)) {
            if (!*s) return;
            if ((*s)->from) ref(*(*s)->from);
            for (auto& j : (*s)->joins) ref(j.table);
        } else if (auto* so = std::get_if<psql::QueryBody::SetOp>(&b.node)) {
            if (so->left) body(*so->left);
            if (so->right) body(*so->right);
        }
    }

    void ref(psql::TableRef& r) {
        if (r.subquery) {
            query(*r.subquery);
            return;
        }
        if (r.name.empty() || std::find(ctes_.begin(), ctes_.end(), r.name) != ctes_.end() || !stored_(r.name)) return;
        psql::SelectStmt inner;
        inner.from.emplace();
        inner.from->name = r.name;
        psql::SelectItem all;
        all.kind = psql::SelectItem::Kind::Wildcard;
        inner.projection.push_back(std::move(all));
        inner.limit = psql::LimitValue{psql::LimitValue::Kind::Count, 0};
        psql::SelectQuery q;
        q.body.node = psql::Box<psql::SelectStmt>(std::move(inner));
        if (!r.alias) r.alias = r.name;
        r.subquery = psql::Box<psql::SelectQuery>(std::move(q));
    }

    std::function<bool(const std::string&)> stored_;
    std::vector<std::string> ctes_;
};

}  // namespace

std::expected<std::unique_ptr<PgSqlRoad>, std::string> PgSqlRoad::open(const std::string& database,
                                                                       std::optional<PgAccount> account) {
    auto db = server::sql_bridge::engine_for(database);
    if (!db) return std::unexpected(db.error());
    return std::make_unique<PgSqlRoad>(std::move(*db), std::move(account));
}

PgSqlRoad::PgSqlRoad(std::shared_ptr<sql::SqlDatabase> db, std::optional<PgAccount> account) : db_(std::move(db)) {
    if (account) gate_.emplace(std::move(*account));
}

PgSqlRoad::~PgSqlRoad() = default;

std::expected<PgLeave, Decision> PgSqlRoad::decide(std::string_view text) {
    if (gate_) {
        // A text the gate decides anew is read in the engine's translation, which this thread's
        // memo holds from the statement's description a moment before, instead of parsed once
        // more; a text it remembers needs none, and none is looked up.
        Decision d = gate_->decide(text, [&]() -> sql::PreparedSql {
            auto t = pg_translated(*db_, text);
            return t ? std::move(*t) : nullptr;
        });
        if (d.refused()) return std::unexpected(std::move(d));
    }
    spare_text_.assign(text);
    return PgLeave(this, std::move(spare_text_));
}

sql::SqlResult<std::vector<sql::StatementResult>> PgSqlRoad::run(PgLeave leave, const std::vector<sql::Value>& params,
                                                                 std::optional<uint64_t>& tx) {
    if (leave.road_ != this)
        return std::unexpected(
            sql::SqlError::make(sql::SqlErrorKind::Unsupported, "the statement was not decided for this session"));
    auto prepared = pg_translated(*db_, leave.text());
    auto r = server::sql_bridge::run_statements(*db_, leave.text(), prepared ? *prepared : nullptr, params, tx);
    spare_text_ = std::move(leave.text_);
    return r;
}

sql::SqlResult<void> PgSqlRoad::begin(std::optional<uint64_t>& tx) { return pg_run_control(*db_, "BEGIN", tx); }

sql::SqlResult<void> PgSqlRoad::commit(std::optional<uint64_t>& tx) { return pg_run_control(*db_, "COMMIT", tx); }

void PgSqlRoad::abort(uint64_t tx) { db_->abort_transaction(tx); }

sql::SqlResult<PgSqlRoad::Translation> PgSqlRoad::translate(const std::string& text) {
    return pg_translated(*db_, text);
}

std::optional<std::string> PgSqlRoad::sequence_text(std::string_view text) { return sql::sequence_statement_text(text); }

sql::SqlResult<std::optional<sql::StatementResult>> PgSqlRoad::describe_rows(const std::string& text, size_t nparams) {
    auto prepared = pg_translated(*db_, text);
    if (!prepared) return std::unexpected(prepared.error());
    if ((*prepared)->statements.size() != 1) return std::optional<sql::StatementResult>();
    auto probe = pg_describing_query((*prepared)->statements[0]);
    if (!probe) return std::optional<sql::StatementResult>();
    if (auto* q = std::get_if<psql::Query>(&*probe)) {
        const auto views = db_->list_views();
        PgEmptySources empty([&](const std::string& name) {
            for (const auto& [v, _] : views)
                if (v == name) return false;
            return db_->table_def(name).has_value();
        });
        empty.query(q->query);
    }
    auto list = std::make_shared<sql::StatementList>();
    list->statements.push_back(std::move(*probe));
    list->constant_inserts.push_back(false);
    std::vector<sql::Value> nulls(nparams);
    std::optional<uint64_t> tx;
    sql::DescribeScope describing;
    auto r = db_->execute_prepared(text, list, nulls, tx);
    if (tx) db_->abort_transaction(*tx);
    if (!r) return std::unexpected(r.error());
    for (auto& o : *r) {
        const sql::StatementResult* cur = &o;
        while (cur->kind == sql::StatementResult::Kind::WithNotices && cur->inner) cur = cur->inner.get();
        if (cur->kind == sql::StatementResult::Kind::Rows) return std::optional<sql::StatementResult>(*cur);
    }
    return std::optional<sql::StatementResult>();
}

std::string PgSqlRoad::schema_stamp(const std::string& text) {
    auto prepared = pg_translated(*db_, text);
    if (!prepared) return "!" + prepared.error().message();
    return sql::schema_stamp(*db_, *prepared);
}

std::vector<sql::Table> PgSqlRoad::list_tables() { return db_->list_tables(); }

std::vector<std::pair<std::string, std::string>> PgSqlRoad::list_views() { return db_->list_views(); }

std::vector<sql::IndexDef> PgSqlRoad::list_indexes() { return db_->list_indexes(); }

std::optional<sql::Table> PgSqlRoad::table_def(const std::string& name) { return db_->table_def(name); }

sql::SqlResult<uint64_t> PgSqlRoad::row_count(const std::string& table) { return db_->row_count(table); }

void PgSqlRoad::read_tables(const std::function<void(const std::map<std::string, sql::Table>&)>& reader) {
    std::shared_lock lock(db_->mu);
    reader(db_->state.catalog.tables);
}

}  // namespace tavri::server::access
