#include "server/src/pg/sql_backend.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <variant>

#include "server/src/access/pg_sql.h"
#include "server/src/pg/catalog_relations.h"
#include "server/src/pg/param_types.h"
#include "sql/src/db/catalog.h"
#include "sql/src/db/describe.h"
#include "sql/src/db/statements.h"

namespace tavri::pg {

namespace {

namespace p = sql::parser;

// The engine's descriptor in the front end's terms: SHOW answers rows like a SELECT, and
// ROLLBACK TO SAVEPOINT is tagged ROLLBACK as PostgreSQL tags it.
StatementDescriptor describe(const p::Statement& st) {
    using K = StatementDescriptor::Kind;
    using E = sql::StatementDescriptor::Kind;
    if (std::holds_alternative<p::RollbackTo>(st)) return {K::Rollback, ""};
    sql::StatementDescriptor d = sql::describe_statement(st);
    switch (d.kind) {
        case E::Select: case E::Other: return {K::Select, ""};
        case E::Insert: return {K::Insert, ""};
        case E::Update: return {K::Update, ""};
        case E::Delete: return {K::Delete, ""};
        case E::Begin: return {K::Begin, ""};
        case E::Commit: return {K::Commit, ""};
        case E::Rollback: return {K::Rollback, ""};
        case E::Savepoint: return {K::Savepoint, ""};
        case E::Release: return {K::Release, ""};
        case E::Call: return {K::Call, ""};
        case E::Tag: return {K::Ddl, std::move(d.tag)};
    }
    return {K::Select, ""};
}

bool transaction_control(const p::Statement& st) {
    return std::holds_alternative<p::Begin>(st) || std::holds_alternative<p::Commit>(st) ||
           std::holds_alternative<p::Rollback>(st) || std::holds_alternative<p::RollbackTo>(st) ||
           std::holds_alternative<p::Savepoint>(st) || std::holds_alternative<p::Release>(st);
}

// The descriptor of a sequence statement, which the engine runs from its text without
// translating it; nothing for any other text.
std::optional<StatementDescriptor> sequence_statement_text_kind(const std::string& text) {
    auto seq = server::access::PgSqlRoad::sequence_text(text);
    if (!seq) return std::nullopt;
    std::string head = seq->substr(0, 6);
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    using K = StatementDescriptor::Kind;
    if (head == "CREATE") return StatementDescriptor{K::Ddl, "CREATE SEQUENCE"};
    if (head == "DROP S") return StatementDescriptor{K::Ddl, "DROP SEQUENCE"};
    return StatementDescriptor{K::Select, ""};
}

// The access layer's refusal in PostgreSQL's terms: the account gone, a text the layer could not
// read, or the rights missing.
PgError refusal_error(server::access::Decision d) {
    std::string code = d.status == 401 ? "28000" : d.status == 400 ? "42601" : "42501";
    return PgError{std::move(code), std::move(d.text)};
}

// One session's backend: every call goes through the session's road, which holds the engine.
class DatabaseBackend : public SqlBackend {
  public:
    explicit DatabaseBackend(std::unique_ptr<server::access::PgSqlRoad> road) : road_(std::move(road)) {}

    std::optional<PgError> decide(const std::string& text) override {
        leave_.reset();
        auto leave = road_->decide(text);
        if (!leave) return refusal_error(std::move(leave.error()));
        leave_.emplace(std::move(*leave));
        return std::nullopt;
    }
    sql::SqlResult<std::vector<sql::StatementResult>> execute(const std::string& text,
                                                              const std::vector<sql::Value>& params,
                                                              std::optional<uint64_t>& tx) override {
        // The rule of a failed transaction block is the one every road into the engine keeps:
        // a failing statement inside a block leaves it open and failed for the session to roll
        // back, wholly or to a savepoint; a COMMIT consumes the transaction, failing or not.
        if (!leave_ || leave_->text() != text)
            return std::unexpected(sql::SqlError::make(sql::SqlErrorKind::Unsupported,
                                                       "the statement was not decided for this session"));
        auto leave = std::move(*leave_);
        leave_.reset();
        return road_->run(std::move(leave), params, tx);
    }
    sql::SqlResult<void> begin(std::optional<uint64_t>& tx) override { return road_->begin(tx); }
    sql::SqlResult<void> commit(std::optional<uint64_t>& tx) override { return road_->commit(tx); }
    void abort_transaction(uint64_t id) override { road_->abort(id); }
    // Reads, and the statements that only open or close a transaction: a reader may BEGIN.
    sql::SqlResult<bool> parse_read_only(const std::string& text) override {
        // Sequence statements change the sequences, NEXT VALUE FOR included.
        if (server::access::PgSqlRoad::sequence_text(text)) return false;
        auto prepared = road_->translate(text);
        if (!prepared) return std::unexpected(prepared.error());
        for (const auto& st : (*prepared)->statements)
            if (!sql::statement_is_read_only(st) && !transaction_control(st)) return false;
        return true;
    }
    // A text's descriptors follow from its words alone (as its translation does): the text asked
    // about last, which a session asks about again at every run, answers what it answered then.
    sql::SqlResult<StatementDescriptors> prepare_described(const std::string& text) override {
        if (described_.descriptors && described_.text == text) return described_.descriptors;
        std::vector<StatementDescriptor> out;
        if (auto seq = sequence_statement_text_kind(text)) {
            out.push_back(std::move(*seq));
        } else {
            auto prepared = road_->translate(text);
            if (!prepared) return std::unexpected(prepared.error());
            for (const auto& st : (*prepared)->statements) out.push_back(describe(st));
        }
        auto made = std::make_shared<const std::vector<StatementDescriptor>>(std::move(out));
        described_.descriptors.reset();
        if (text.size() <= kDescribedText) {
            // The text copied into the room the last one left.
            described_.text.assign(text);
            described_.descriptors = made;
        }
        return made;
    }
    std::vector<uint32_t> infer_parameter_types(const std::string& text, std::vector<uint32_t> declared) override {
        auto prepared = road_->translate(text);
        if (!prepared) return declared;
        // The definitions are copied once, under the catalog lock, before the walk.
        std::vector<std::string> names;
        for (const auto& st : (*prepared)->statements) sql::referenced_tables(st, names);
        std::vector<sql::Table> snapshot;
        for (const auto& n : names)
            if (auto t = road_->table_def(n)) snapshot.push_back(std::move(*t));
        auto lookup = [&](const std::string& name) -> std::optional<sql::Table> {
            for (const auto& t : snapshot)
                if (t.name == name) return t;
            return std::nullopt;
        };
        return pg::infer_parameter_types((*prepared)->statements, lookup, std::move(declared));
    }
    sql::SqlResult<std::optional<sql::StatementResult>> describe_rows(const std::string& text, size_t nparams) override {
        if (server::access::PgSqlRoad::sequence_text(text)) {
            // NEXT VALUE FOR answers one BIGINT; running it would use up a value.
            if (sequence_statement_text_kind(text)->kind != StatementDescriptor::Kind::Select)
                return std::optional<sql::StatementResult>();
            return std::optional(sql::StatementResult::make_rows({""}, {static_cast<uint8_t>(sql::SqlType::Int)}, {}));
        }
        return road_->describe_rows(text, nparams);
    }
    std::string schema_stamp(const std::string& text) override {
        if (server::access::PgSqlRoad::sequence_text(text)) return {};
        return road_->schema_stamp(text);
    }
    uint64_t catalog_changes() override { return sql::Catalog::change_count(); }
    std::vector<std::pair<std::string, uint32_t>> stored_int_columns(const std::string& text) override {
        std::vector<std::pair<std::string, uint32_t>> out;
        auto prepared = road_->translate(text);
        if (!prepared || (*prepared)->statements.size() != 1) return out;
        const auto* q = std::get_if<p::Query>(&(*prepared)->statements[0]);
        if (!q || !q->query.ctes.empty()) return out;
        const auto* body = std::get_if<p::Box<p::SelectStmt>>(&q->query.body.node);
        if (!body || !*body || !(*body)->from) return out;
        const p::SelectStmt& sel = **body;
        // The stored tables of FROM and the joins, by the name the query calls them, read in place
        // under the catalog lock (a copy of each definition cost more than the walk itself).
        road_->read_tables([&](const std::map<std::string, sql::Table>& tables) {
            std::vector<std::pair<const std::string*, const sql::Table*>> sources;
            auto add = [&](const p::TableRef& ref) {
                if (ref.subquery || !ref.alias_columns.empty()) return;
                if (auto it = tables.find(ref.name); it != tables.end())
                    sources.emplace_back(ref.alias ? &*ref.alias : &ref.name, &it->second);
            };
            add(*sel.from);
            for (const auto& j : sel.joins) add(j.table);
            auto put = [&](const std::string& name, const sql::Column& c) {
                if (c.type == sql::SqlType::Int) out.emplace_back(name, pg_catalog::column_type_oid(c));
            };
            for (const auto& item : sel.projection) {
                using SK = p::SelectItem::Kind;
                if (item.kind == SK::Wildcard || item.kind == SK::QualifiedWildcard) {
                    for (const auto& [binding, t] : sources)
                        if (item.kind == SK::Wildcard || *binding == item.qualifier)
                            for (const auto& c : t->columns)
                                if (!c.dropped) put(c.name, c);
                    continue;
                }
                const auto* col = std::get_if<p::PlanExpr::Column>(&item.expr.node);
                if (!col) continue;
                for (const auto& [binding, t] : sources) {
                    if (col->table && *col->table != *binding) continue;
                    for (const auto& c : t->columns)
                        if (!c.dropped && c.name == col->name) put(item.alias ? *item.alias : c.name, c);
                }
            }
        });
        return out;
    }
    std::vector<sql::Table> list_tables() override { return road_->list_tables(); }
    std::vector<std::pair<std::string, std::string>> list_views() override { return road_->list_views(); }
    std::vector<sql::IndexDef> list_indexes() override { return road_->list_indexes(); }
    std::optional<sql::Table> table_def(const std::string& name) override { return road_->table_def(name); }
    sql::SqlResult<uint64_t> table_store(const std::string& name) override { return road_->row_count(name); }

  private:
    std::unique_ptr<server::access::PgSqlRoad> road_;
    // What decide() allowed last, spent by the execute of the same text.
    std::optional<server::access::PgLeave> leave_;
    // The last text prepare_described answered, when short (a many-row INSERT is not kept), and
    // its descriptors.
    static constexpr size_t kDescribedText = 1024;
    struct Described {
        std::string text;
        StatementDescriptors descriptors;  // null: none kept
    };
    Described described_;
};

}  // namespace

std::expected<std::shared_ptr<SqlBackend>, std::string> open_backend(const std::string& database,
                                                                      std::optional<server::access::PgAccount> account) {
    auto road = server::access::PgSqlRoad::open(database, std::move(account));
    if (!road) return std::unexpected(road.error());
    return std::make_shared<DatabaseBackend>(std::move(*road));
}

}  // namespace tavri::pg
