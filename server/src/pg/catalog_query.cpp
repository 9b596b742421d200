// Recognition of catalog queries and the answers built without the SQL engine: session
// functions, driver probes, JDBC metadata shapes, selects from one emulated pg_catalog relation
// and psql's listings; everything else that reads the catalogs is refused with 0A000.
#include <algorithm>
#include <cstdio>

#include "server/src/pg/catalog.h"
#include "server/src/pg/catalog_describe.h"
#include "server/src/pg/catalog_reflection.h"
#include "server/src/pg/catalog_relations.h"
#include "server/src/pg/catalog_select.h"
#include "server/src/pg/types.h"

namespace tavri::pg_catalog {

namespace {

using pg::PgOutcome;
using V = sql::Value;

V int_cell(int64_t v) { return V::integer(v); }
V bool_cell(bool v) { return V::boolean(v); }
V text_cell(std::string v) { return V::text(std::move(v)); }
V null_cell() { return V(); }

// Plain substring test with no regard for word borders, quotes or comments: contains("pg_classes",
// "pg_class") is true. Callers that need a whole name use passes_gate instead.
bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }
// substr clamps its length, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string trim(std::string_view s) {
    size_t a = 0, e = s.size();
    // Space and the codes from tab to carriage return count as blank, which takes in newline,
    // vertical tab and form feed. The test does not depend on the locale.
    auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (a < e && sp(s[a])) ++a;
    while (e > a && sp(s[e - 1])) --e;
    return std::string(s.substr(a, e - a));
}

// Takes off every leading and trailing copy of c, not one matching pair, and leaves copies inside
// the text alone. A text made only of c comes back empty.
std::string strip_char(std::string s, char c) {
    while (!s.empty() && s.front() == c) s.erase(s.begin());
    while (!s.empty() && s.back() == c) s.pop_back();
    return s;
}

// An Answer has three states: an error, a success holding outcomes, and a success holding nothing.
// This wraps one outcome as the second state.
Answer answer(PgOutcome o) { return std::optional(std::vector{std::move(o)}); }
// The third state: no error and no outcome, by which answer_catalog_query says that the statement
// is not a catalog query and belongs to the engine.
Answer no_answer() { return std::optional<std::vector<PgOutcome>>(); }

void log_catalog_line(const std::string& text) {
    // The newline is joined to the text first so that the whole line goes out in one fwrite call.
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Items of a select list: commas outside quotes and parentheses split.
std::vector<std::string> select_items(std::string_view list) {
    // For "a, f(b, c), 'x,y'" the result is three items: the comma inside f() is at depth 1 and
    // the one in the literal is seen while quote is set. Items keep their surrounding spaces;
    // split_item trims them.
    std::vector<std::string> out;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t k = 0; k < list.size(); ++k) {
        char c = list[k];
        if (quote) {
            // A doubled quote inside a literal closes it and opens it again at the next character,
            // so 'it''s, ok' still stays one item without special handling.
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(std::string(list.substr(start, k - start)));
            start = k + 1;
        }
    }
    // The last item has no comma after it, so it is added here. An empty list therefore yields one
    // empty item, never an empty vector.
    out.push_back(std::string(list.substr(start)));
    return out;
}

struct Item {
    std::string expr;
    std::optional<std::string> alias;
};

// Splits "expr as name" into its two parts and removes double quotes round the name: version() as
// "v" gives version() and v. Without " as " the alias stays unset, and the caller derives a
// heading from the expression.
Item split_item(const std::string& raw_item) {
    std::string item = trim(raw_item);
    size_t as = item.find(" as ");
    if (as == std::string::npos) return {item, std::nullopt};
    return {trim(item.substr(0, as)), strip_char(trim(item.substr(as + 4)), '"')};
}

std::string select_list(std::string_view norm) {
    std::string_view rest = norm.substr(7);
    size_t from = rest.find(" from ");
    return std::string(from == std::string_view::npos ? rest : rest.substr(0, from));
}

// Step 1: select of session functions only, without FROM or WHERE.
std::optional<PgOutcome> session_functions(const pg::PgSession& s, const std::string& norm) {
    // The comparisons here are with lower-case words and single spaces, so they need the
    // normalized text, not the raw one. The length test lets the substr(7) below drop "select ".
    if (norm.size() < 7 || !has_prefix(norm, "select ")) return std::nullopt;
    std::string_view rest = std::string_view(norm).substr(7);
    if (contains(rest, " from ") || contains(rest, " where ")) return std::nullopt;
    std::vector<std::pair<std::string, uint32_t>> cols;
    sql::Row row;
    // All or nothing: the first item that is not recognised ends the function with no result, even
    // if earlier items were, and the statement goes on to the later steps as a whole.
    for (const auto& raw_item : select_items(rest)) {
        Item it = split_item(raw_item);
        while (has_prefix(it.expr, "pg_catalog.")) it.expr = it.expr.substr(11);
        // Bound only after the loop above has removed the schema prefix (11 characters with its
        // dot), so pg_catalog.version() and version() meet the same comparisons and get the same
        // heading.
        const std::string& e = it.expr;
        V value;
        uint32_t oid = pg_types::kText;
        if (e == "user" || e == "current_user" || e == "session_user" || e == "current_role") {
            value = text_cell(s.user);
        } else if (e == "version()") {
            // Drivers read the version number after the word PostgreSQL, as the server writes it.
            value = text_cell("PostgreSQL " + std::string(kServerVersion));
        } else if (e == "current_setting('server_version')") {
            value = text_cell(std::string(kServerVersion));
        } else if (e == "current_schema" || e == "current_schema()") {
            value = text_cell("public");
        } else if (e == "current_catalog" || e == "current_database()") {
            value = text_cell(s.database);
        } else if (e == "pg_backend_pid()") {
            value = int_cell(backend_pid());
            oid = pg_types::kInt8;
        } else if (e == "pg_advisory_unlock_all()") {
            // A session takes no advisory locks, so there are none to release (pool resets ask).
            value = text_cell("");
            oid = pg_types::kVoid;
        } else {
            return std::nullopt;
        }
        // The heading is the alias if there is one, else the expression without its trailing "()":
        // version() is headed version. It is a copy, so trimming it does not touch the expression.
        std::string name = it.alias ? *it.alias : e;
        if (!it.alias)
            while (name.size() >= 2 && name.ends_with("()")) name.resize(name.size() - 2);
        // A type and heading are added to cols and a value to row in the same pass, which keeps
        // the two equally long and in the same order for typed_result.
        cols.emplace_back(std::move(name), oid);
        row.push_back(std::move(value));
    }
    return typed_result(cols, {std::move(row)});
}

// The text with string literals and comments blanked out, so names are only looked for where
// they are names.
std::string without_literals(std::string_view s) {
    // Blanks are written over a copy of the same length, so words on either side of a literal or
    // comment are never joined into a new name. Double-quoted names are left in place, so
    // "pg_class" in double quotes is still found.
    std::string out(s);
    size_t k = 0;
    while (k < out.size()) {
        if (out[k] == '\'') {
            size_t e = out.find('\'', k + 1);
            // An unclosed literal is blanked to the end of the text. A doubled quote needs no
            // special case: 'it''s' is blanked as two literals standing side by side.
            size_t end = e == std::string::npos ? out.size() : e + 1;
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(k), out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
            k = end;
        } else if (out.compare(k, 2, "--") == 0) {
            size_t e = out.find('\n', k);
            // The newline that ends a line comment is kept; the scan resumes at it and passes over
            // it as an ordinary character.
            size_t end = e == std::string::npos ? out.size() : e;
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(k), out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
            k = end;
        } else if (out.compare(k, 2, "/*") == 0) {
            size_t e = out.find("*/", k + 2);
            size_t end = e == std::string::npos ? out.size() : e + 2;
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(k), out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
            k = end;
        } else {
            ++k;
        }
    }
    return out;
}

// Bytes with the high bit set count as part of a name, so a UTF-8 name is not cut in the middle
// and its tail taken for a catalog name. Upper-case letters do not count, so the text must already
// be in lower case.
bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || (c & 0x80); }

// Step 2: the statement names a catalog relation (a whole name, outside literals and comments),
// or a name in the pg_catalog or information_schema schema.
bool passes_gate(std::string_view norm) {
    // These are compared with whole words: pg_class passes, my_pg_class and pg_class_copy do not.
    // A catalog relation missing from this list passes only when written with its schema, as in
    // pg_catalog.pg_views.
    static constexpr std::string_view kNames[] = {
        "pg_class",     "pg_attribute", "pg_attrdef",   "pg_constraint",     "pg_description", "pg_enum",
        "pg_namespace", "pg_type",      "pg_range",     "pg_database",       "pg_index",       "pg_proc",
        "pg_roles",     "pg_authid",    "pg_settings",  "pg_tablespace",     "pg_extension",   "pg_trigger",
        "pg_sequence",  "pg_collation", "pg_publication", "pg_foreign_server", "pg_inherits",  "pg_am"};
    // Every name looked for below starts "pg_" or is information_schema: a text holding neither
    // (a many-row INSERT, most statements) is passed over without a word-by-word walk.
    if (norm.find("pg_") == std::string_view::npos && norm.find("information_schema") == std::string_view::npos)
        return false;
    // Blanking copies the whole text, so it is done only after the cheap search above has found a
    // reason to look closer.
    std::string text = without_literals(norm);
    size_t k = 0;
    while (k < text.size()) {
        if (!name_char(text[k])) {
            ++k;
            continue;
        }
        size_t start = k;
        while (k < text.size() && name_char(text[k])) ++k;
        std::string_view word = std::string_view(text).substr(start, k - start);
        // A schema name counts only with a dot straight after it. The word pg_catalog standing
        // alone, for example as a column name, does not make a statement a catalog query.
        bool dotted = k < text.size() && text[k] == '.';
        if (dotted && (word == "pg_catalog" || word == "information_schema")) return true;
        for (auto n : kNames)
            if (word == n) return true;
    }
    return false;
}

// ---- metadata answers ----

std::string table_pattern(const std::string& raw, std::string_view like_key) {
    // A text without a LIKE literal for the key gets "%", which matches every name, so a missing
    // filter lists everything.
    return like_literal(raw, like_key).value_or("%");
}

std::vector<sql::Table> live_tables(pg::SqlBackend& db) {
    auto tables = db.list_tables();
    // Columns dropped from a table may still be in its definition; they are removed here so that
    // column_list neither shows nor counts them.
    for (auto& tb : tables) tb = tb.without_dropped_columns();
    return tables;
}

// Collects tables and views whose name matches the pattern, sorts them together by name and gives
// each the ten cells of a JDBC getTables row. The relkind tests in the statement decide which of
// the two kinds are read.
PgOutcome table_list(pg::PgSession& s, const std::string& norm, const std::string& raw) {
    std::string pattern = table_pattern(raw, "relname");
    std::vector<std::pair<std::string, std::string>> found;
    // Without a type list (getTables with null types) the query filters on no relkind: every
    // kind is asked for.
    bool every_kind = !contains(norm, "relkind = ") && !contains(norm, "relkind in");
    if (every_kind || contains(norm, "relkind = 'r'"))
        for (const auto& tb : s.engine->list_tables())
            if (like_match(pattern, tb.name)) found.emplace_back(tb.name, "TABLE");
    if (every_kind || contains(norm, "relkind = 'v'"))
        for (const auto& [name, _] : s.engine->list_views())
            if (like_match(pattern, name)) found.emplace_back(name, "VIEW");
    // Only names are compared. Because the sort is stable and tables were collected first, a table
    // would come before a view of equal name.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& c) { return a.first < c.first; });
    std::vector<sql::Row> rows;
    // The cells must follow the order of the ten headings below, as the two are matched by
    // position alone. The database is given as null and the schema as public for each relation.
    for (auto& [name, type] : found)
        rows.push_back({null_cell(), text_cell("public"), text_cell(name), text_cell(type), null_cell(), text_cell(""), text_cell(""), text_cell(""), text_cell(""), text_cell("")});
    return text_result({"table_cat", "table_schem", "table_name", "table_type", "remarks", "type_cat", "type_schem",
                        "type_name", "self_referencing_col_name", "ref_generation"},
                       std::move(rows));
}

PgOutcome column_list(pg::PgSession& s, const std::string& raw) {
    // Two separate filters: relname picks the tables and attname the columns. Either one falls
    // back to "%" when the statement does not give it.
    std::string tp = table_pattern(raw, "relname"), cp = table_pattern(raw, "attname");
    std::vector<sql::Row> rows;
    for (const auto& tb : live_tables(*s.engine)) {
        if (!like_match(tp, tb.name)) continue;
        int64_t counter = 0;
        for (const auto& c : tb.columns) {
            // Counted before the column filter, so attnum is the column's place in the table and
            // not in the answer: a pattern that matches only the third column yields attnum 3.
            ++counter;
            if (!like_match(cp, c.name)) continue;
            uint32_t oid = column_type_oid(c);
            // The type modifier follows PostgreSQL's rule for varchar, the length limit plus 4 for
            // the header: a limit of 20 is sent as 24, and -1 means no limit. Drivers subtract the
            // 4 to get the length back.
            rows.push_back({text_cell("public"), text_cell(tb.name), text_cell(c.name), int_cell(oid), bool_cell(!c.nullable),
                            int_cell(c.max_len ? static_cast<int64_t>(*c.max_len) + 4 : -1), int_cell(pg_types::type_len(oid)), int_cell(-1),
                            int_cell(counter), null_cell(), null_cell(), null_cell(), null_cell(), int_cell(0), text_cell("b")});
        }
    }
    // The numbers beside the headings are PostgreSQL type oids, such as 16 bool, 18 char, 21 int2,
    // 23 int4, 25 text and 26 oid. They tell the client how to decode each cell, so they must
    // agree with the values in the rows.
    return typed_result({{"nspname", 25}, {"relname", 25}, {"attname", 25}, {"atttypid", 26}, {"attnotnull", 16},
                         {"atttypmod", 23}, {"attlen", 21}, {"typtypmod", 23}, {"attnum", 23}, {"attidentity", 18},
                         {"attgenerated", 18}, {"adsrc", 25}, {"description", 25}, {"typbasetype", 26},
                         {"typtype", 18}},
                        std::move(rows));
}

// Turns an action into the code JDBC uses for update_rule and delete_rule: 0 cascade, 2 set null,
// 3 no action. NoAction leaves the switch and shares the final return, which keeps a value on
// every path.
int64_t fk_rule(sql::ForeignKeyAction a) {
    switch (a) {
        case sql::ForeignKeyAction::Cascade: return 0;
        case sql::ForeignKeyAction::SetNull: return 2;
        case sql::ForeignKeyAction::NoAction: break;
    }
    return 3;
}

PgOutcome foreign_keys(pg::PgSession& s, const std::string& raw) {
    // An equality literal is preferred to a LIKE one. With neither, the optional stays empty and
    // that side is not filtered, so a query that names only the parent (pkt) lists the keys of
    // every table that references it.
    auto pat = [&](std::string_view key) {
        auto e = equals_literal(raw, key);
        return e ? e : like_literal(raw, key);
    };
    auto fk_pat = pat("fkt.relname"), pk_pat = pat("pkt.relname");
    std::vector<sql::Row> rows;
    for (const auto& tb : s.engine->list_tables()) {
        if (fk_pat && !like_match(*fk_pat, tb.name)) continue;
        int64_t counter = 0;
        for (const auto& fk : tb.foreign_keys) {
            ++counter;
            if (pk_pat && !like_match(*pk_pat, fk.parent_table)) continue;
            // An empty parent_column means the key was declared without naming a column. It then
            // refers to the parent's primary key, and its first column is shown. If the parent is
            // not found or has no primary key, the name stays empty.
            std::string ref = fk.parent_column;
            if (ref.empty()) {
                if (auto parent = s.engine->table_def(fk.parent_table)) {
                    auto pk = parent->primary_key_positions();
                    if (!pk.empty()) ref = parent->columns[pk[0]].name;
                }
            }
            // Constraint names are built from table and column: orders with customer_id gives
            // orders_customer_id_fkey, and the parent customers gives customers_pkey. The update
            // rule comes before the delete rule, as in the headings. The closing 7 is JDBC's code
            // for a key that is not deferrable.
            rows.push_back({null_cell(), text_cell("public"), text_cell(fk.parent_table), text_cell(ref), null_cell(), text_cell("public"), text_cell(tb.name),
                            text_cell(fk.column), int_cell(counter), int_cell(fk_rule(fk.on_update)), int_cell(fk_rule(fk.on_delete)),
                            text_cell(tb.name + "_" + fk.column + "_fkey"), text_cell(fk.parent_table + "_pkey"), int_cell(7)});
        }
    }
    return typed_result({{"pktable_cat", 25}, {"pktable_schem", 25}, {"pktable_name", 25}, {"pkcolumn_name", 25},
                         {"fktable_cat", 25}, {"fktable_schem", 25}, {"fktable_name", 25}, {"fkcolumn_name", 25},
                         {"key_seq", 21}, {"update_rule", 21}, {"delete_rule", 21}, {"fk_name", 25}, {"pk_name", 25},
                         {"deferrability", 21}},
                        std::move(rows));
}

std::string key_pattern(const std::string& raw) {
    // LIKE is tried before equality, and equality only under the alias ct. primary_keys and
    // index_info both choose their tables through this function, so a change here affects both.
    if (auto l = like_literal(raw, "relname")) return *l;
    if (auto e = equals_literal(raw, "ct.relname")) return *e;
    return "%";
}

PgOutcome primary_keys(pg::PgSession& s, const std::string& raw) {
    std::string pattern = key_pattern(raw);
    std::vector<sql::Row> rows;
    for (const auto& tb : s.engine->list_tables()) {
        if (!like_match(pattern, tb.name)) continue;
        int64_t seq = 0;
        // The positions index the columns of this same table definition, so names must be taken
        // from tb and not from a copy with columns removed. A key of two columns gives two rows
        // with key_seq 1 and 2; a table without a primary key gives none.
        for (size_t pos : tb.primary_key_positions())
            rows.push_back({null_cell(), text_cell("public"), text_cell(tb.name), text_cell(tb.columns[pos].name), int_cell(++seq), text_cell(tb.name + "_pkey")});
    }
    return typed_result({{"table_cat", 25}, {"table_schem", 25}, {"table_name", 25}, {"column_name", 25},
                         {"key_seq", 21}, {"pk_name", 25}},
                        std::move(rows));
}

PgOutcome index_info(pg::PgSession& s, const std::string& raw) {
    std::string pattern = key_pattern(raw);
    // Fetched once for the whole answer and matched to each table by name in the loop below,
    // instead of being asked for again per table.
    auto indexes = s.engine->list_indexes();
    std::vector<sql::Row> rows;
    // Writes one row per indexed column. The 3 is JDBC's code for an index that is neither
    // clustered nor hashed, and "A" stands for ascending order.
    auto row = [&](const std::string& table, bool non_unique, const std::string& index, int64_t ord,
                   const std::string& col) {
        rows.push_back({null_cell(), text_cell("public"), text_cell(table), bool_cell(non_unique), null_cell(), text_cell(index), int_cell(3), int_cell(ord), text_cell(col), text_cell("A"),
                        null_cell(), null_cell(), null_cell()});
    };
    for (const auto& tb : s.engine->list_tables()) {
        if (!like_match(pattern, tb.name)) continue;
        int64_t ord = 0;
        // The primary key is shown as a unique index named after its table (orders_pkey) and comes
        // before the table's other indexes. A table without one adds no row here.
        for (size_t pos : tb.primary_key_positions()) row(tb.name, false, tb.name + "_pkey", ++ord, tb.columns[pos].name);
        for (const auto& ix : indexes) {
            if (ix.table != tb.name) continue;
            // The ordinal starts again at 1 for each index, since it is the column's place within
            // that index.
            int64_t k = 0;
            for (const auto& c : ix.columns) row(tb.name, true, ix.name, ++k, c);
        }
    }
    return typed_result({{"table_cat", 25}, {"table_schem", 25}, {"table_name", 25}, {"non_unique", 16},
                         {"index_qualifier", 25}, {"index_name", 25}, {"type", 21}, {"ordinal_position", 21},
                         {"column_name", 25}, {"asc_or_desc", 25}, {"cardinality", 20}, {"pages", 20},
                         {"filter_condition", 25}},
                        std::move(rows));
}

struct BuiltinType {
    int64_t oid;
    const char* name;
};
// The oids are PostgreSQL's own fixed numbers for these types, which clients know by heart. Three
// of the type answers in answer_catalog_query read this table, so an entry added here shows up in
// each of them.
constexpr BuiltinType kBuiltinTypes[] = {{16, "bool"},       {17, "bytea"},      {18, "char"},     {20, "int8"},
                                         {21, "int2"},       {23, "int4"},       {25, "text"},     {26, "oid"},
                                         {700, "float4"},    {701, "float8"},    {1043, "varchar"}, {1114, "timestamp"},
                                         {1184, "timestamptz"}, {1700, "numeric"}};

constexpr std::string_view kKeywords[] = {
    "all",     "alter",   "and",     "as",       "asc",      "begin",   "between", "by",
    "case",    "cast",    "check",   "column",   "commit",   "constraint", "create", "cross",
    "current_date", "current_timestamp", "default", "delete", "desc", "distinct", "drop", "else",
    "end",     "except",  "exists",  "false",    "for",      "foreign", "from",    "full",
    "group",   "having",  "in",      "index",    "inner",    "insert",  "intersect", "into",
    "is",      "join",    "key",     "lateral",  "left",     "like",    "limit",   "not",
    "null",    "offset",  "on",      "or",       "order",    "outer",   "primary", "procedure",
    "references", "right", "rollback", "select", "set",      "table",   "then",    "true",
    "union",   "unique",  "update",  "using",    "values",   "view",    "when",    "where",
    "with"};

// "SHOW TABLES" through the engine, outside any transaction of the session, decided as any
// statement of the session is.
pg::PgResult<std::vector<sql::StatementResult>> show_tables(pg::PgSession& s) {
    static const std::string kShow = "SHOW TABLES";
    // The decision comes before execution: a refused statement returns its error at once and never
    // reaches the engine's execute.
    if (auto refused = s.engine->decide(kShow)) return std::unexpected(std::move(*refused));
    // Starts empty so that the statement does not join a transaction the session has open.
    std::optional<uint64_t> tx;
    auto r = s.engine->execute(kShow, {}, tx);
    // Ended before the result is looked at, so a transaction left in tx is closed when the
    // statement failed as well as when it succeeded. The result is held in r and is still returned
    // afterwards.
    if (tx) s.engine->abort_transaction(*tx);
    if (!r) {
        auto [message, code] = pg::sqlstate_for(r.error());
        return std::unexpected(pg::PgError{std::move(code), std::move(message)});
    }
    return std::move(*r);
}

// ---- selects from one emulated relation ----

// The emulated relation a name selects (by the rules of the relation select) and its rows.
std::optional<std::pair<std::string, std::vector<sql::Row>>> relation_rows(pg::PgSession& s, const std::string& r,
                                                                            const std::string& norm,
                                                                            const std::string& raw) {
    // The name and the rows carry different news. A name with no rows means a known relation that
    // is empty, which is a valid answer; an empty name means the relation is not emulated, and the
    // caller goes on to other answers.
    std::string chosen;
    std::vector<sql::Row> rows;
    auto is = [&](std::string_view w) { return contains(r, w); };
    if (is("pg_namespace")) {
        chosen = "pg_namespace";
        rows = pg_namespace_rows();
    } else if (is("pg_database")) {
        chosen = "pg_database";
        rows = pg_database_rows(s.database);
    } else if (is("pg_settings")) {
        chosen = "pg_settings";
        auto name = like_literal(raw, "name");
        if (!name) name = equals_literal(raw, "name");
        // Settings are not listed: a row is made only for the name the statement gives by LIKE or
        // equality. A name that lookup_setting does not find still gets a row, with an empty
        // value, and a statement without a name gets no rows.
        if (name) rows.push_back(pg_settings_row(*name, lookup_setting(s, *name).value_or("")));
    } else if (is("pg_description") && !contains(norm, "pg_type")) {
        chosen = "pg_description";
    } else if (is("pg_type")) {
        chosen = "pg_type";
        rows = pg_type_rows();
    } else if (is("pg_attrdef")) {
        chosen = "pg_attrdef";
    } else if (is("pg_attribute")) {
        chosen = "pg_attribute";
        rows = pg_attribute_rows(*s.engine);
    } else if (is("pg_constraint")) {
        chosen = "pg_constraint";
        rows = pg_constraint_rows(*s.engine);
    } else if (is("pg_index") && !contains(norm, "pg_indexes")) {
        chosen = "pg_index";
        rows = pg_index_rows(*s.engine);
    } else if (is("pg_proc")) {
        chosen = "pg_proc";
    } else if (is("pg_roles") || contains(norm, "pg_authid")) {
        chosen = "pg_roles";
        // The only role shown is the session's own user, with a flag saying whether its role is
        // Admin. pg_authid is answered with the same row and the columns of pg_roles.
        rows.push_back(pg_roles_row(s.user, s.role == server::Role::Admin));
    } else {
        // Relations that are recognised but hold nothing here. Listing one gives the client an
        // empty result with proper columns, where leaving it out would lead to a refusal.
        static constexpr std::string_view kEmpty[] = {"pg_available_extensions", "pg_extension", "pg_trigger",
                                                      "pg_event_trigger", "pg_tablespace", "pg_sequence",
                                                      "pg_collation", "pg_publication", "pg_foreign_server",
                                                      "pg_inherits", "pg_am"};
        for (auto e : kEmpty) {
            if (!is(e)) continue;
            if (e == "pg_trigger" && contains(norm, "pg_event_trigger")) continue;
            chosen = std::string(e);
            break;
        }
        if (chosen.empty() && is("pg_class")) {
            chosen = "pg_class";
            rows = pg_class_rows(*s.engine);
        }
    }
    if (chosen.empty()) return std::nullopt;
    return std::pair{std::move(chosen), std::move(rows)};
}

// A select from one emulated relation, answered for its select list and its WHERE clause; an
// unknown column is refused as PostgreSQL refuses it. Nothing when the relation is not one of
// the emulated ones.
std::optional<pg::PgResult<PgOutcome>> relation_select(pg::PgSession& s, const CatalogSelect& q, const std::string& norm,
                                                       const std::string& raw) {
    // The three results differ: nothing lets the caller try its other answers, an error is final,
    // and an outcome is the finished answer.
    if (!has_prefix(q.relation, "pg_")) return std::nullopt;
    auto found = relation_rows(s, q.relation, norm, raw);
    if (!found) return std::nullopt;
    // The pointer is followed without a test, so every name relation_rows can choose must have a
    // column list in relation_columns. A relation added there needs its columns added too.
    const ColumnList& cols = *relation_columns(found->first);
    auto known = [&](const std::string& name) {
        return std::any_of(cols.begin(), cols.end(), [&](const auto& c) { return c.first == name; });
    };
    // Checked before a row is read, so an unknown column is an error even when the relation is
    // empty. A condition with no column name is passed over by this check.
    for (const auto& c : q.conditions)
        if (!c.column.empty() && !known(c.column))
            return pg::PgResult<PgOutcome>(std::unexpected(pg::PgError{"42703", "column \"" + c.column + "\" does not exist"}));
    std::vector<std::pair<std::string, uint32_t>> out_cols;
    // sources[i] is the relation column that fills cell i of an output row. It grows together with
    // out_cols while the select list is read, so a star simply adds each column in its order.
    std::vector<size_t> sources;
    for (const auto& item : q.items) {
        if (item.star) {
            for (size_t k = 0; k < cols.size(); ++k) {
                out_cols.push_back(cols[k]);
                sources.push_back(k);
            }
            continue;
        }
        size_t k = 0;
        while (k < cols.size() && cols[k].first != item.column) ++k;
        if (k == cols.size())
            return pg::PgResult<PgOutcome>(std::unexpected(pg::PgError{"42703", "column \"" + item.column + "\" does not exist"}));
        // The heading and the source are separate: "oid as id" is found in the relation by oid but
        // shown as id, with the type of oid.
        out_cols.emplace_back(item.name, cols[k].second);
        sources.push_back(k);
    }
    // ORDER BY keys as output positions (a relation column not selected is sorted by too).
    std::vector<std::pair<size_t, bool>> keys;
    for (const auto& o : q.order) {
        // A nonzero position is an ORDER BY number counted from 1, so ORDER BY 2 sorts on cell
        // index 1. Zero means that the key was given by name.
        if (o.position) {
            keys.emplace_back(o.position - 1, o.desc);
            continue;
        }
        // Output headings are searched before the relation's columns, so an alias wins over a
        // relation column of the same name, as in PostgreSQL.
        size_t k = 0;
        while (k < out_cols.size() && out_cols[k].first != o.column) ++k;
        if (k == out_cols.size()) {
            size_t c = 0;
            while (c < cols.size() && cols[c].first != o.column) ++c;
            if (c == cols.size())
                return pg::PgResult<PgOutcome>(
                    std::unexpected(pg::PgError{"42703", "column \"" + o.column + "\" does not exist"}));
            sources.push_back(c);  // a hidden key, dropped after the sort
        }
        keys.emplace_back(k, o.desc);
    }
    std::vector<sql::Row> out_rows;
    for (const auto& r : found->second) {
        // The filter sees the full relation row, before the select list is applied, so a condition
        // may use a column that is not selected.
        if (!passes(q, cols, r)) continue;
        sql::Row o;
        // A relation row may be shorter than its column list; the cells it lacks are sent as null.
        for (size_t src : sources) o.push_back(src < r.size() ? r[src] : V());
        out_rows.push_back(std::move(o));
    }
    if (!keys.empty())
        std::stable_sort(out_rows.begin(), out_rows.end(), [&](const sql::Row& a, const sql::Row& b) {
            // The first key that differs decides and later keys are read only on a tie. Rows equal
            // in every key keep the relation's own order, because the sort is stable.
            for (auto [k, desc] : keys) {
                auto c = a[k].cmp(b[k]);
                if (c != 0) return desc ? c > 0 : c < 0;
            }
            return false;
        });
    for (auto& r : out_rows) r.resize(out_cols.size());
    return pg::PgResult<PgOutcome>(typed_result(out_cols, std::move(out_rows)));
}

// Builds the error and logs the statement; the caller has to wrap the result in std::unexpected.
// The statement appears only in the log, while the client gets fixed text. per_table changes the
// wording, not the code, which is 0A000 (feature not supported) both ways.
pg::PgError refuse(bool per_table, const std::string& raw) {
    std::string trimmed = trim(raw);
    if (per_table) {
        log_catalog_line("[pg] refused per-table introspection: " + trimmed);
        return {"0A000",
                "per-table introspection reads the PostgreSQL system catalogs, which Tavri does not implement \u2014 "
                "use DESCRIBE <table>, SHOW TABLES or SHOW INDEXES (this is what psql's \\d and JDBC's "
                "DatabaseMetaData need)"};
    }
    log_catalog_line("[pg] refused catalog query: " + trimmed);
    return {"0A000",
            "this query reads the PostgreSQL system catalogs, which Tavri does not implement \u2014 use SHOW TABLES, "
            "SHOW INDEXES or DESCRIBE <table> instead"};
}

}  // namespace

bool names_catalog(std::string_view norm) { return passes_gate(norm); }

// Gives one type oid per placeholder, with 0 for a type that is not known. Types the client
// declared are kept; the gaps are filled from the columns the placeholders are compared with.
std::vector<uint32_t> catalog_parameter_types(const std::string& raw, std::vector<uint32_t> declared) {
    // Every placeholder outside quotes counts, typed or not.
    char quote = 0;
    for (size_t k = 0; k < raw.size(); ++k) {
        char c = raw[k];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '$' && k + 1 < raw.size() && raw[k + 1] >= '1' && raw[k + 1] <= '9') {
            // The loop stops once n reaches 65536, so a long run of digits cannot overflow it, and
            // numbers above 65535 are ignored. A lone $3 makes the list three long, with 0 for $1
            // and $2, because the list is indexed by number less one.
            size_t n = 0, d = k + 1;
            while (d < raw.size() && raw[d] >= '0' && raw[d] <= '9' && n < 65536) n = n * 10 + static_cast<size_t>(raw[d++] - '0');
            if (n <= 65535 && declared.size() < n) declared.resize(n, 0);
        }
    }
    // No values are bound yet, so the statement is read only for its relation and conditions. If
    // it cannot be read as a select from one relation, the list is returned with its length set
    // and its gaps left at 0.
    auto q = read_catalog_select(raw, {}, SessionValues{});
    if (!q) return declared;
    const ColumnList* cols = nullptr;
    static constexpr std::string_view kRelations[] = {"pg_namespace", "pg_database", "pg_settings", "pg_type",
                                                      "pg_attribute", "pg_constraint", "pg_index", "pg_roles",
                                                      "pg_class", "pg_proc", "pg_description", "pg_attrdef"};
    // Here the relation must equal a listed name exactly, while relation_rows looks for the name
    // inside the text. Placeholders for other relations keep the types they came with.
    for (auto r : kRelations)
        if (q->relation == r) cols = relation_columns(r);
    if (!cols) return declared;
    for (const auto& c : q->conditions)
        for (size_t pos : c.params) {
            // pos counts from 0. Growing the list first keeps the reads and writes below within
            // bounds, whatever the scan above has counted.
            if (declared.size() <= pos) declared.resize(pos + 1, 0);
            // A type already set is not replaced, whether the client declared it or an earlier
            // condition supplied it: for a placeholder used twice, the first condition whose
            // column is known decides.
            if (declared[pos] != 0) continue;
            for (const auto& [name, oid] : *cols)
                if (name == c.column) {
                    // Names and one-letter codes are text to a client; an oid is sent as a bigint.
                    declared[pos] = oid == pg_types::kOid ? pg_types::kInt8
                                    : (oid == pg_types::kName || oid == pg_types::kChar) ? pg_types::kText
                                                                                          : oid;
                }
        }
    return declared;
}

// Tries its answers in a fixed order: session functions, the catalog gate, psql's describing
// queries, reflection, the metadata shapes, the one-relation select, the last client shapes, then
// refusal. The first match wins, and many tests look only for a few words, so moving one can
// change which answer a statement gets.
Answer answer_catalog_query(pg::PgSession& s, const std::string& norm, const std::string& raw,
                            std::span<const sql::Value> params) {
    // Has to come before the gate: select pg_catalog.version() names the catalog schema and would
    // pass it, though it reads no relation.
    if (auto fns = session_functions(s, norm)) return answer(std::move(*fns));
    if (!passes_gate(norm)) {
        // Whether a select is one of session functions or names a catalog depends on its words
        // alone: the same text again (a prepared query run over and over) goes to the engine
        // without being normalized and looked through once more.
        s.engine_text = raw;
        return no_answer();
    }
    // Both are asked before the word tests below, which could match parts of the same texts.
    // Whatever they return, an error included, is the final answer.
    if (auto described = psql_describe_query(s, norm, raw)) return std::move(*described);
    if (auto reflected = reflection_query(s, norm, raw, params)) return std::move(*reflected);

    // Matches anywhere in the normalized statement, inside literals too, so the tests below are
    // told apart by rare words and by their order.
    auto has = [&](std::string_view w) { return contains(norm, w); };
    // The engine's types include no enums as far as clients are told: the answer has its columns
    // but no rows, which a driver loading types accepts where it would stop at an error.
    if (has("pg_enum")) return answer(typed_result({{"oid", 26}, {"enumlabel", 25}}, {}));
    if (has("pg_attribute") && has("typtype = 'c'"))
        return answer(typed_result({{"oid", 26}, {"attname", 25}, {"atttypid", 26}}, {}));
    // Describes each built-in type as a base type ("b") in pg_catalog that allows nulls and has no
    // element type, hence the null in the last cell.
    if (has("elemtypoid")) {
        std::vector<sql::Row> rows;
        for (const auto& ty : kBuiltinTypes)
            rows.push_back({text_cell("pg_catalog"), int_cell(ty.oid), text_cell(ty.name), text_cell("b"), bool_cell(false), null_cell()});
        return answer(typed_result(
            {{"nspname", 25}, {"oid", 26}, {"typname", 25}, {"typtype", 18}, {"typnotnull", 16}, {"elemtypoid", 26}},
            std::move(rows)));
    }

    // From here on a client query is recognised by a column name of its own result, and its
    // filters are then read from the raw text by the function called.
    if (has("self_referencing_col_name")) return answer(table_list(s, norm, raw));
    if (has("attidentity") || has("partition by a.attrelid")) return answer(column_list(s, raw));
    // Must stay ahead of the primary key test: the foreign key result also has key_seq and
    // pk_name, so its query would match that one too.
    if (has("fkcolumn_name") || has("fk_name")) return answer(foreign_keys(s, raw));
    if (has("key_seq") && has("pk_name")) return answer(primary_keys(s, raw));
    if (has("is_array") && has("typname")) {
        std::vector<sql::Row> rows;
        for (const auto& ty : kBuiltinTypes) rows.push_back({bool_cell(false), text_cell("b"), text_cell(ty.name), int_cell(ty.oid)});
        return answer(typed_result({{"is_array", 16}, {"typtype", 18}, {"typname", 25}, {"oid", 26}}, std::move(rows)));
    }
    if (has("typrelid = 0")) {
        std::vector<sql::Row> rows;
        for (const auto& ty : kBuiltinTypes) rows.push_back({text_cell(ty.name), int_cell(ty.oid)});
        return answer(typed_result({{"typname", 25}, {"oid", 26}}, std::move(rows)));
    }
    if (has("index_qualifier")) return answer(index_info(s, raw));
    // The schema list has a single entry, public, with a null catalog.
    if (has("table_catalog") && has("pg_namespace"))
        return answer(typed_result({{"table_schem", 25}, {"table_catalog", 25}}, {{text_cell("public"), null_cell()}}));
    if (has("pg_get_keywords")) {
        // Two forms of the same query: with string_agg the words come as one text joined by commas
        // without spaces ("all,alter,and" and so on), otherwise as one row per word.
        if (has("string_agg")) {
            std::string joined;
            for (auto w : kKeywords) joined += (joined.empty() ? "" : ",") + std::string(w);
            return answer(typed_result({{"string_agg", 25}}, {{text_cell(joined)}}));
        }
        std::vector<sql::Row> rows;
        for (auto w : kKeywords) rows.push_back({text_cell(std::string(w)), text_cell("R"), text_cell("reserved")});
        return answer(typed_result({{"word", 25}, {"catcode", 18}, {"catdesc", 25}}, std::move(rows)));
    }
    // Stands before the one-relation select, which would otherwise take this pg_settings query and
    // answer it through lookup_setting. The value is fixed at 32, PostgreSQL's usual limit of
    // columns in an index.
    if (has("pg_settings") && has("max_index_keys")) return answer(typed_result({{"setting", 25}}, {{text_cell("32")}}));

    // A select from one relation is answered for its columns and its filter; a text the reading
    // does not follow (joins, functions, other operators) is answered by the client shapes below
    // only when it is the client query they were made for, and refused otherwise.
    if (auto q = read_catalog_select(raw, params, SessionValues{s.database, s.user}))
        if (auto r = relation_select(s, *q, norm, raw)) {
            // An error such as an unknown column goes to the client at once and does not fall
            // through to the shapes below.
            if (!*r) return std::unexpected(r->error());
            return answer(std::move(**r));
        }

    // psql's \l.
    if (has("pg_database") && has("pg_catalog.pg_get_userbyid(d.datdba)"))
        return answer(text_result({"Name", "Owner", "Encoding", "Collate", "Ctype", "Access privileges"},
                                  {{text_cell(s.database), text_cell(s.user), text_cell("UTF8"), text_cell("C"), text_cell("C"), text_cell("")}}));
    // The schema-qualified ~ is the regular expression match psql uses to look a relation up by
    // name. One that got this far was not taken by psql_describe_query, so it is refused with the
    // wording for a single table.
    if (has("pg_class") && has("pg_catalog.~")) return std::unexpected(refuse(true, raw));
    if (has("pg_class") && has("case when count(*)")) {
        // Whether the table the check names exists; a check that names none is not read.
        auto name = equals_literal(raw, "relname");
        if (!name) return std::unexpected(refuse(false, raw));
        // table_def gives a value only when the table exists, so a missing table is answered with
        // one row holding false, not with an empty result.
        return answer(typed_result({{"case", 16}}, {{bool_cell(s.engine->table_def(*name).has_value())}}));
    }
    // psql's \dt listing and its like, by their column names.
    if (has("pg_class") && has("relkind") && has("as \"schema\"") && has("as \"name\"")) {
        // Words that mark a query which has the same headings but also wants index, column or
        // constraint details or a count. Four plain columns would not fit it, so any one of these
        // words sends it on to the refusal below.
        static constexpr std::string_view kNot[] = {"pg_index", "pg_attribute", "pg_constraint", "pg_settings",
                                                    "pg_proc", "pg_get_indexdef", "indisprimary",
                                                    "information_schema.", "count("};
        bool excluded = false;
        for (auto w : kNot) excluded = excluded || has(w);
        if (!excluded) {
            // Uses SHOW TABLES and not list_tables, so the listing is subject to the same decision
            // as a statement the user types, and a refusal is passed on as the error.
            auto r = show_tables(s);
            if (!r) return std::unexpected(r.error());
            std::vector<sql::Row> rows;
            // The result is read only if there is one and it is of the Rows kind; otherwise the
            // listing is empty. The first cell of each row is the table name, and the owner shown
            // is the session's user.
            if (!r->empty() && (*r)[0].kind == sql::StatementResult::Kind::Rows)
                for (const auto& row : (*r)[0].rows)
                    rows.push_back({text_cell("public"), row.empty() ? null_cell() : row[0], text_cell("table"), text_cell(s.user)});
            return answer(text_result({"Schema", "Name", "Type", "Owner"}, std::move(rows)));
        }
    }
    // Whatever passed the gate and matched nothing ends here. It is not handed to the engine, so
    // the client gets an error that names the commands to use.
    return std::unexpected(refuse(false, raw));
}

}  // namespace tavri::pg_catalog
