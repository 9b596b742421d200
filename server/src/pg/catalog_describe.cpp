/*
 * Recognizes the queries psql sends for its \d commands by fixed pieces of their normalized text
 * and answers them from the engine's tables, views, indexes and foreign keys. The normalized text
 * picks the handler; name patterns, labels and most OIDs are then read from the raw text, where
 * case is kept. Describing one relation takes several statements: the first turns a name pattern
 * into OIDs, psql sends an OID back in the later ones, and their handlers look it up in a fresh
 * relations() list. No state is kept in between, so a relation's OID has to stay the same from one
 * statement to the next.
 */
#include "server/src/pg/catalog_describe.h"

#include <algorithm>
#include <regex>

#include "server/src/pg/catalog_reflection.h"
#include "server/src/pg/catalog_relations.h"
#include "server/src/pg/types.h"

namespace tavri::pg_catalog {

namespace {

using V = sql::Value;
using DescribedColumns = std::vector<std::pair<std::string, uint32_t>>;

bool mentions(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

// Wraps one result as a handled statement. An empty `rows` still counts as an answer: the client
// gets the column descriptions and zero rows, which differs from the empty optional that means
// "not handled here".
Answer described_rows(const DescribedColumns& cols, std::vector<sql::Row> rows) {
    return std::optional(std::vector{typed_result(cols, std::move(rows))});
}

// Changes only A to Z and keeps the byte length, so an offset found in the lowered copy is valid
// in the original text. pattern_after, relation_list and referencing_rows depend on that; a full
// Unicode mapping could shift the offsets.
std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The quoted literal after `key` + " OPERATOR(pg_catalog.~) " in the raw text: psql's name
// pattern as a regular expression (doubled quotes undone).
std::optional<std::string> pattern_after(const std::string& raw, std::string_view key) {
    // The search runs over lowered text, so `key` has to be passed in lower case.
    const std::string needle = std::string(key) + " operator(pg_catalog.~) '";
    const size_t p = ascii_lowercase(raw).find(needle);
    if (p == std::string::npos) return std::nullopt;
    // The needle ends with the opening quote, so the position passed on is that of the quote
    // itself, not of the first pattern character.
    return quoted_literal_at(raw, p + needle.size() - 1);
}

// Whether `name` matches psql's pattern (none: every name). psql writes POSIX expressions of the
// forms ^(...)$ with ., .*, [...] and |, which read the same as ECMAScript ones.
bool matches(const std::optional<std::string>& pattern, const std::string& name) {
    if (!pattern) return true;
    try {
        // A search, not a full match: the anchors come from the pattern. ^(ord.*)$ accepts
        // "orders" and refuses "my_orders", and upper and lower case differ.
        return std::regex_search(name, std::regex(*pattern));
    } catch (const std::regex_error&) {
        // A pattern that does not compile matches no name, so the client sees an empty list
        // instead of an error.
        return false;
    }
}

// Both of psql's patterns of a query: the relation name's and the schema's.
bool name_wanted(const std::string& raw, const std::string& name) {
    // Every relation is reported in the schema public, so the schema pattern is tested against
    // that one word: ^(public)$ lets the name decide, ^(sales)$ empties the list. A clause missing
    // from the query gives no pattern and so does not restrict.
    return matches(pattern_after(raw, "c.relname"), name) && matches(pattern_after(raw, "n.nspname"), "public");
}

// A relation as psql's lists show it: tables, views, and every index (a primary key's and a
// UNIQUE column's included) with its table.
struct Listed {
    std::string name;
    // 'r' for a table, 'v' for a view, 'i' for an index, the letters relkind_letters reads from
    // the query.
    char kind = 'r';
    // The table an index belongs to; empty for tables and views.
    std::string table;
};

// A UNIQUE column outside the primary key is a constraint of its own (with an index of the
// constraint's name), unless a UNIQUE INDEX made it unique: then that index is the one there is.
bool unique_constraint(const sql::Table& t, const sql::Column& c, const std::vector<sql::IndexDef>& indexes) {
    // Primary key columns are left out because the key's own _pkey index covers them.
    if (c.dropped || !c.unique || c.primary_key) return false;
    // The index must cover exactly this one column. A UNIQUE INDEX on (a) replaces the constraint
    // of a, while one on (a, b) does not, since it leaves a alone free to repeat.
    for (const auto& ix : indexes)
        if (ix.table == t.name && ix.unique && ix.columns == std::vector<std::string>{c.name}) return false;
    return true;
}

// Gathers tables, then views, then indexes, unsorted. The engine's index list is supplemented with
// names built here: table t with a primary key and a UNIQUE column c adds t_pkey and t_c_key.
// index_rows builds the same names, and the two have to agree, or \di and \d would show different
// indexes.
std::vector<Listed> listed_relations(pg::SqlBackend& db) {
    std::vector<Listed> out;
    const auto tables = db.list_tables();
    for (const auto& t : tables) out.push_back({t.name, 'r', ""});
    for (const auto& [name, _] : db.list_views()) out.push_back({name, 'v', ""});
    const auto indexes = db.list_indexes();
    for (const auto& t : tables) {
        if (!t.primary_key_positions().empty()) out.push_back({t.name + "_pkey", 'i', t.name});
        for (const auto& c : t.columns)
            if (unique_constraint(t, c, indexes)) out.push_back({t.name + "_" + c.name + "_key", 'i', t.name});
    }
    for (const auto& ix : indexes) out.push_back({ix.name, 'i', ix.table});
    return out;
}

// The relkind letters of "c.relkind in ('r','p','')" (lower-cased: 'I' reads as 'i').
std::string relkind_letters(const std::string& norm) {
    const size_t at = norm.find("c.relkind in (");
    if (at == std::string::npos) return "";
    // May find no closing parenthesis; the loop's second bound then stops it at the end of the
    // text.
    const size_t end = norm.find(')', at);
    std::string out;
    bool quoted = false;
    // 14 is the length of "c.relkind in (", so reading starts just inside the parenthesis. Each
    // quote flips `quoted` and only characters between quotes are kept: 'r','p','' yields "rp",
    // the empty literal adding nothing.
    for (size_t k = at + 14; k < end && k < norm.size(); ++k) {
        if (norm[k] == '\'') {
            quoted = !quoted;
            continue;
        }
        if (quoted) out.push_back(norm[k]);
    }
    return out;
}

// \d, \dt, \dv, \di and their verbose forms: one row per relation of the asked kinds whose name
// matches, under the labels the query gives its columns.
std::optional<Answer> relation_list(pg::PgSession& s, const std::string& norm, const std::string& raw) {
    // The labels come from the raw text because they become the result's column names and must
    // keep their capitals; they are lowered only for the comparisons below.
    std::vector<std::string> labels;
    static const std::regex kLabel(R"re(\b[aA][sS]\s+"([^"]+)")re");
    // psql starts its FROM clause on a new line, which only the raw text still shows, as
    // normalizing turns line breaks into blanks. Cutting there keeps aliases of later clauses out
    // of the labels; without such a line the whole text is scanned.
    const size_t from = ascii_lowercase(raw).find("\nfrom ");
    const std::string head = raw.substr(0, from);
    for (std::sregex_iterator it(head.begin(), head.end(), kLabel), end; it != end; ++it) labels.push_back((*it)[1]);
    const std::string kinds = relkind_letters(norm);
    // Kinds with no counterpart here, such as 'p' or 'm', match no listed relation, so asking for
    // those alone gives an empty list and not a refusal.
    std::vector<Listed> found;
    for (auto& l : listed_relations(*s.engine))
        if (kinds.find(l.kind) != std::string::npos && name_wanted(raw, l.name)) found.push_back(std::move(l));
    std::stable_sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    std::vector<sql::Row> rows;
    for (const auto& l : found) {
        sql::Row row;
        // Values are pushed in label order, one for each label, so the row lines up with the names
        // given to text_result whatever columns this form of the command asks for.
        for (const auto& label : labels) {
            const std::string key = ascii_lowercase(label);
            if (key == "schema") row.push_back(V::text("public"));
            else if (key == "name") row.push_back(V::text(l.name));
            else if (key == "type") row.push_back(V::text(l.kind == 'r' ? "table" : l.kind == 'v' ? "view" : "index"));
            else if (key == "owner") row.push_back(V::text(s.user));
            else if (key == "table") row.push_back(l.table.empty() ? V() : V::text(l.table));
            else if (key == "persistence") row.push_back(V::text("permanent"));
            else if (key == "access method") row.push_back(l.kind == 'v' ? V() : V::text(l.kind == 'r' ? "heap" : "btree"));
            // The engine keeps no sizes of this kind nor comments: nothing rather than a guess.
            else if (key == "size" || key == "description") row.push_back(V());
            else return std::nullopt;
        }
        rows.push_back(std::move(row));
    }
    // Of the two optionals, the outer one tells psql_describe_query's caller that the query was
    // recognized, the inner one that the statement is handled.
    return std::optional<Answer>(std::optional(std::vector{text_result(labels, std::move(rows))}));
}

// Finds the table or view with this OID; indexes are skipped even when the OID is theirs. The
// result points into `rels`, so callers keep that vector in a local variable for as long as they
// use the pointer. Null when no OID was read or none matches.
const Relation* described_relation(const std::vector<Relation>& rels, std::optional<uint32_t> oid) {
    if (!oid) return nullptr;
    for (const auto& r : rels)
        if (r.oid == *oid && r.kind != 'i') return &r;
    return nullptr;
}

// Doubles inner quotes so that the text reads back as one SQL literal: it's becomes 'it''s'.
std::string quoted_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    return out + "'";
}

// A column default as pg_get_expr writes it: a bare number or boolean, a negative number or any
// other value as a literal cast to the column's type. Nothing for NULL.
std::optional<std::string> default_expression(const sql::Column& c, const V& v) {
    if (v.is_null()) return std::nullopt;
    // A column with a maximum length is cast to the bare type name, without the length.
    const std::string type = c.max_len ? "character varying" : format_type(c);
    switch (v.kind()) {
        case V::Kind::Bool: return std::string(v.as_bool() ? "true" : "false");
        case V::Kind::Int:
        case V::Kind::Double:
        case V::Kind::Decimal: {
            std::string text = pg_types::encode_text(v).value_or("");
            // Only a leading minus sign forces the quoted form: 5 stays 5, while -5 in a bigint
            // column becomes '-5'::bigint.
            if (!text.starts_with('-')) return text;
            return quoted_literal(text) + "::" + type;
        }
        default: return quoted_literal(pg_types::encode_text(v).value_or("")) + "::" + type;
    }
}

// The type name of a result column of the engine's type code.
std::string code_type_name(uint8_t code) {
    // Result columns carry only a type code, with no declared length or precision, so these names
    // have no modifiers. OIDs outside the list read as text.
    switch (pg_types::oid_for_code(code, pg_types::kText)) {
        case pg_types::kInt8: return "bigint";
        case pg_types::kFloat8: return "double precision";
        case pg_types::kBool: return "boolean";
        case pg_types::kTimestamptz: return "timestamp with time zone";
        case pg_types::kBytea: return "bytea";
        case pg_types::kNumeric: return "numeric";
        default: return "text";
    }
}

// Keeps a view's name one identifier inside the SQL text built by column_rows, with its case and
// any blanks or quotes intact: a"b becomes "a""b".
std::string quoted_name(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

// \d name: the columns of a table (or of a view, as its query reads them).
Answer column_rows(pg::PgSession& s, const std::string& norm, const std::string& raw) {
    // These seven columns are always sent, and both row builders below fill them in this order;
    // the verbose ones may only follow them.
    DescribedColumns cols = {{"attname", 19}, {"format_type", 25}, {"pg_get_expr", 25}, {"attnotnull", 16},
                    {"attcollation", 19}, {"attidentity", 18}, {"attgenerated", 18}};
    // \d+ asks for the storage, compression, statistics target and comment as well.
    const bool verbose = mentions(norm, "a.attstorage");
    // attstorage takes index 7 and the optional three come after it in the order psql selects
    // them. Each is added only if the query names it, since the set differs between psql versions.
    if (verbose) {
        cols.push_back({"attstorage", 18});
        if (mentions(norm, "attcompression")) cols.push_back({"attcompression", 18});
        if (mentions(norm, "attstattarget")) cols.push_back({"attstattarget", 21});
        if (mentions(norm, "col_description")) cols.push_back({"col_description", 25});
    }
    auto rels = relations(*s.engine);
    const Relation* rel = described_relation(rels, oid_compared_with(raw, "a.attrelid"));
    std::vector<sql::Row> rows;
    // The storage PostgreSQL gives each type: plain for fixed widths, main for numeric, extended
    // for the other variable-length types.
    auto extras = [&](sql::Row& row, uint32_t oid) {
        if (!verbose) return;
        row.push_back(V::text(oid == pg_types::kNumeric ? "m" : pg_types::type_len(oid) < 0 ? "x" : "p"));
        // Starts at 8, past the seven fixed columns and attstorage, and fills what the query asked
        // for. With all three present, 8 to 10 become an empty string for the compression and NULL
        // for the statistics target and comment.
        for (size_t k = 8; k < cols.size(); ++k) row.push_back(cols[k].first == "attcompression" ? V::text("") : V());
    };
    if (rel && rel->kind == 'r') {
        if (auto t = live_table_def(*s.engine, rel->name))
            for (const auto& c : t->columns) {
                std::optional<std::string> def;
                // A default of NULL gives no expression, so the column shows none, just like one
                // without a default.
                if (c.default_value) def = default_expression(c, *c.default_value);
                // Primary key columns count as NOT NULL even if not declared so. An auto-increment
                // column reports identity "d", which psql prints as "generated by default as
                // identity".
                sql::Row row{V::text(c.name), V::text(format_type(c)), def ? V::text(*def) : V(),
                             V::boolean(!c.nullable || c.primary_key), V(), V::text(c.auto_increment ? "d" : ""),
                             V::text("")};
                extras(row, column_type_oid(c));
                rows.push_back(std::move(row));
            }
    } else if (rel && rel->kind == 'v') {
        // The columns of a view are those of a select over it, so the engine is asked to describe
        // one.
        auto shape = s.engine->describe_rows("SELECT * FROM " + quoted_name(rel->name), 0);
        // A view the engine can't describe, for instance because its query no longer resolves, is
        // reported as an error with a matching SQLSTATE rather than as a view without columns.
        if (!shape) return std::unexpected(pg::PgError{pg::sqlstate_for(shape.error()).second, shape.error().message()});
        if (*shape)
            for (size_t k = 0; k < (*shape)->columns.size(); ++k) {
                // The type list may be shorter than the column list; a column beyond its end gets
                // the no-type code instead of a read out of bounds.
                const uint8_t code = k < (*shape)->types.size() ? (*shape)->types[k] : sql::kNoTypeCode;
                sql::Row row{V::text((*shape)->columns[k]), V::text(code_type_name(code)), V(), V::boolean(false), V(),
                             V::text(""), V::text("")};
                extras(row, pg_types::oid_for_code(code, pg_types::kText));
                rows.push_back(std::move(row));
            }
    }
    return described_rows(cols, std::move(rows));
}

// Joins the names with ", " after passing each through constraint_ident, for the parentheses of
// index and constraint definitions.
std::string key_list(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + constraint_ident(n);
    return out;
}

// \d name: the indexes of a table, its primary key first, then by name.
Answer index_rows(pg::PgSession& s, const std::string& raw) {
    // `add` below pushes its twelve values in this order.
    const DescribedColumns cols = {{"relname", 19},        {"indisprimary", 16},  {"indisunique", 16}, {"indisclustered", 16},
                          {"indisvalid", 16},     {"pg_get_indexdef", 25}, {"pg_get_constraintdef", 25},
                          {"contype", 18},        {"condeferrable", 16}, {"condeferred", 16}, {"indisreplident", 16},
                          {"reltablespace", 26}};
    auto rels = relations(*s.engine);
    const Relation* rel = described_relation(rels, oid_compared_with(raw, "c.oid"));
    std::vector<sql::Row> rows;
    // An unknown OID or a view is not an error: the answer has the columns and no rows.
    if (!rel || rel->kind != 'r') return described_rows(cols, std::move(rows));
    auto t = live_table_def(*s.engine, rel->name);
    if (!t) return described_rows(cols, std::move(rows));
    const std::string on = " ON public." + constraint_ident(rel->name) + " USING btree (";
    // Adds one row and builds its definition, for example CREATE UNIQUE INDEX t_pkey ON public.t
    // USING btree (id). A null `contype` marks an index without a constraint: the constraint type
    // and both deferral columns are then NULL, not false.
    auto add = [&](const std::string& name, bool primary, bool unique, const std::vector<std::string>& keys,
                   const std::optional<std::string>& condef, const char* contype) {
        const std::string def = std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + constraint_ident(name) +
                                on + key_list(keys) + ")";
        rows.push_back({V::text(name), V::boolean(primary), V::boolean(unique), V::boolean(false), V::boolean(true),
                        V::text(def), condef ? V::text(*condef) : V(), contype ? V::text(contype) : V(),
                        contype ? V::boolean(false) : V(), contype ? V::boolean(false) : V(), V::boolean(false),
                        V::integer(0)});
    };
    std::vector<std::string> pk;
    for (size_t p : t->primary_key_positions()) pk.push_back(t->columns[p].name);
    if (!pk.empty()) add(rel->name + "_pkey", true, true, pk, "PRIMARY KEY (" + key_list(pk) + ")", "p");
    // 1 when a primary key row was added, else 0. The sort below starts here, which keeps the
    // primary key on top whatever its name.
    const size_t first = rows.size();
    const auto indexes = s.engine->list_indexes();
    for (const auto& c : t->columns)
        if (unique_constraint(*t, c, indexes))
            add(rel->name + "_" + c.name + "_key", false, true, {c.name}, "UNIQUE (" + constraint_ident(c.name) + ")", "u");
    // Indexes the engine lists carry no constraint, not even unique ones; unique_constraint has
    // already left out the columns they make unique, so no column shows up twice.
    for (const auto& ix : indexes)
        if (ix.table == rel->name) add(ix.name, false, ix.unique, ix.columns, std::nullopt, nullptr);
    std::sort(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end(),
              [](const sql::Row& a, const sql::Row& b) { return a[0].as_text() < b[0].as_text(); });
    return described_rows(cols, std::move(rows));
}

// Built from table and column, as in orders_user_id_fkey. Both foreign key lists use it, so a key
// has the same name seen from either table.
std::string foreign_key_name(const std::string& table, const sql::ForeignKey& fk) { return table + "_" + fk.column + "_fkey"; }

// \d name: the foreign keys the table declares, by name.
Answer foreign_key_rows(pg::PgSession& s, const std::string& raw) {
    auto rels = relations(*s.engine);
    const Relation* rel = described_relation(rels, oid_compared_with(raw, "r.conrelid"));
    std::vector<sql::Row> rows;
    // `sametable` is true throughout, because only keys declared by the described table itself are
    // listed.
    if (rel && rel->kind == 'r')
        if (auto t = live_table_def(*s.engine, rel->name))
            for (const auto& fk : t->foreign_keys)
                rows.push_back({V::boolean(true), V::text(foreign_key_name(rel->name, fk)),
                                V::text(foreign_key_definition(*s.engine, fk)), V::text(rel->name)});
    std::sort(rows.begin(), rows.end(), [](const sql::Row& a, const sql::Row& b) { return a[1].as_text() < b[1].as_text(); });
    return described_rows({{"sametable", 16}, {"conname", 19}, {"condef", 25}, {"ontable", 25}}, std::move(rows));
}

// \d name: the foreign keys of every table that reference it, by name.
Answer referencing_rows(pg::PgSession& s, const std::string& raw) {
    // The OID is inside a function call here, not in a comparison, so it is parsed by hand.
    std::optional<uint32_t> oid;
    const std::string low = ascii_lowercase(raw);
    const std::string needle = "pg_partition_ancestors('";
    if (size_t p = low.find(needle); p != std::string::npos) {
        uint64_t v = 0;
        size_t k = p + needle.size();
        // The bound on `v` ends the loop as soon as the number exceeds 32 bits, long before the
        // 64-bit sum could overflow, however many digits follow.
        for (; k < raw.size() && raw[k] >= '0' && raw[k] <= '9' && v <= UINT32_MAX; ++k) v = v * 10 + (raw[k] - '0');
        // Accepted only if the digits run right up to the closing quote, so '16384' is taken and
        // '16384x' is not. Otherwise `oid` stays empty and the result has no rows.
        if (k < raw.size() && raw[k] == '\'' && v <= UINT32_MAX) oid = static_cast<uint32_t>(v);
    }
    auto rels = relations(*s.engine);
    const Relation* rel = described_relation(rels, oid);
    std::vector<sql::Row> rows;
    // A table does not know who references it, so the keys of all tables are searched. A table
    // referencing itself is found as well and appears in both foreign key lists.
    if (rel && rel->kind == 'r')
        for (const auto& t : s.engine->list_tables())
            for (const auto& fk : t.foreign_keys)
                if (fk.parent_table == rel->name)
                    rows.push_back({V::text(foreign_key_name(t.name, fk)), V::text(t.name),
                                    V::text(foreign_key_definition(*s.engine, fk))});
    std::sort(rows.begin(), rows.end(), [](const sql::Row& a, const sql::Row& b) { return a[0].as_text() < b[0].as_text(); });
    return described_rows({{"conname", 19}, {"ontable", 25}, {"condef", 25}}, std::move(rows));
}

}  // namespace

// Picks the answer by the opening or a telling part of `norm`; the compared texts therefore have
// to be lower case with single blanks. Returns an empty optional for a text that is none of these
// queries, leaving it to the caller. For a recognized one, an OID that no longer exists gives an
// empty result, not an error.
std::optional<Answer> psql_describe_query(pg::PgSession& s, const std::string& norm, const std::string& raw) {
    auto starts = [&](std::string_view w) { return norm.starts_with(w); };
    // The relation lists: \d, \dt, \dv, \di (+).
    if (starts("select n.nspname as \"schema\", c.relname as \"name\", case c.relkind when 'r' then 'table'") &&
        mentions(norm, "c.relkind in ("))
        return relation_list(s, norm, raw);
    // \d name, first: the relations whose name matches the pattern.
    if (starts("select c.oid, n.nspname, c.relname from pg_catalog.pg_class c")) {
        // Indexes are left out, so \d with an index's name finds no relation. A pattern can match
        // several names; psql then describes each by its OID, in the order of this sort.
        std::vector<sql::Row> rows;
        for (const auto& r : relations(*s.engine))
            if (r.kind != 'i' && name_wanted(raw, r.name))
                rows.push_back({V::integer(r.oid), V::text("public"), V::text(r.name)});
        std::sort(rows.begin(), rows.end(), [](const sql::Row& a, const sql::Row& b) { return a[2].as_text() < b[2].as_text(); });
        return described_rows({{"oid", 26}, {"nspname", 19}, {"relname", 19}}, std::move(rows));
    }
    // Then its kind and flags.
    if (starts("select c.relchecks, c.relkind, c.relhasindex, c.relhasrules")) {
        auto rels = relations(*s.engine);
        const Relation* rel = described_relation(rels, oid_compared_with(raw, "c.oid"));
        std::vector<sql::Row> rows;
        if (rel) {
            // Includes the indexes behind primary keys and UNIQUE columns. psql asks for the index
            // list only when this flag is set, so a table having just those would otherwise show
            // none.
            bool indexed = false;
            for (const auto& l : listed_relations(*s.engine)) indexed = indexed || (l.kind == 'i' && l.table == rel->name);
            // PostgreSQL keeps foreign keys as triggers on both tables: psql looks for the keys
            // of a table, and for the keys referencing it, only when the flag says so.
            bool keyed = false;
            for (const auto& t : s.engine->list_tables())
                for (const auto& fk : t.foreign_keys) keyed = keyed || t.name == rel->name || fk.parent_table == rel->name;
            // Fifteen values in the order of the columns below. The varying ones are the kind, the
            // two flags and the access method, which a view does not have; the rest are constants
            // for features a relation here does not use.
            rows.push_back({V::integer(0), V::text(std::string(1, rel->kind)), V::boolean(indexed), V::boolean(false),
                            V::boolean(keyed), V::boolean(false), V::boolean(false), V::boolean(false),
                            V::boolean(false), V::text(""), V::integer(0), V::text(""), V::text("p"), V::text("d"),
                            rel->kind == 'r' ? V::text("heap") : V()});
        }
        return described_rows({{"relchecks", 21}, {"relkind", 18}, {"relhasindex", 16}, {"relhasrules", 16},
                            {"relhastriggers", 16}, {"relrowsecurity", 16}, {"relforcerowsecurity", 16},
                            {"relhasoids", 16}, {"relispartition", 16}, {"?column?", 25}, {"reltablespace", 26},
                            {"reloftype", 25}, {"relpersistence", 18}, {"relreplident", 18}, {"amname", 19}},
                           std::move(rows));
    }
    if (starts("select a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod),") && mentions(norm, "as attcollation"))
        return column_rows(s, norm, raw);
    if (starts("select c2.relname, i.indisprimary, i.indisunique, i.indisclustered")) return index_rows(s, raw);
    if (starts("select true as sametable, conname,")) return foreign_key_rows(s, raw);
    if (starts("select conname, conrelid::pg_catalog.regclass as ontable,")) return referencing_rows(s, raw);
    // \d+ of a view: its definition as the engine keeps it.
    if (starts("select pg_catalog.pg_get_viewdef(")) {
        auto rels = relations(*s.engine);
        std::optional<uint32_t> oid;
        // The first quoted text of this query is the view's OID. Digits are read up to the first
        // other character, with the same stop above 32 bits as in referencing_rows.
        if (size_t p = norm.find('\''); p != std::string::npos) {
            uint64_t v = 0;
            for (size_t k = p + 1; k < norm.size() && norm[k] >= '0' && norm[k] <= '9' && v <= UINT32_MAX; ++k)
                v = v * 10 + static_cast<uint64_t>(norm[k] - '0');
            if (v <= UINT32_MAX) oid = static_cast<uint32_t>(v);
        }
        const Relation* rel = described_relation(rels, oid);
        std::vector<sql::Row> rows;
        // The OID of a table gives no rows here, since only views have a definition.
        if (rel && rel->kind == 'v')
            for (const auto& [name, text] : s.engine->list_views())
                if (name == rel->name) rows.push_back({V::text(text)});
        return described_rows({{"pg_get_viewdef", 25}}, std::move(rows));
    }
    // What the engine has none of: row-level policies, extended statistics, publications,
    // triggers, inheritance and partitions.
    if (mentions(norm, "from pg_catalog.pg_policy pol"))
        return described_rows({{"polname", 19}, {"polpermissive", 16}, {"array_to_string", 25}, {"pg_get_expr", 25},
                            {"pg_get_expr", 25}, {"cmd", 25}},
                           {});
    if (mentions(norm, "from pg_catalog.pg_statistic_ext"))
        return described_rows({{"oid", 26}, {"stxrelid", 25}, {"nsp", 25}, {"stxname", 19}, {"columns", 25},
                            {"ndist_enabled", 16}, {"deps_enabled", 16}, {"mcv_enabled", 16}, {"stxstattarget", 23}},
                           {});
    if (starts("select pubname") && mentions(norm, "from pg_catalog.pg_publication p"))
        return described_rows({{"pubname", 19}, {"?column?", 25}, {"?column?", 25}}, {});
    if (starts("select t.tgname, pg_catalog.pg_get_triggerdef(t.oid, true)"))
        return described_rows({{"tgname", 19}, {"pg_get_triggerdef", 25}, {"tgenabled", 18}, {"tgisinternal", 16},
                            {"parent", 25}},
                           {});
    // Two queries share this FROM clause. The one joining on inhparent asks for a table's parents
    // and reads one column; the other asks for its children and reads four.
    if (mentions(norm, "from pg_catalog.pg_class c, pg_catalog.pg_inherits i")) {
        if (mentions(norm, "where c.oid = i.inhparent")) return described_rows({{"oid", 25}}, {});
        return described_rows({{"oid", 25}, {"relkind", 18}, {"inhdetachpending", 16}, {"pg_get_expr", 25}}, {});
    }
    return std::nullopt;
}

}  // namespace tavri::pg_catalog
