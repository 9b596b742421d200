#include "server/src/pg/catalog_reflection.h"

#include <algorithm>

#include "server/src/pg/catalog_relations.h"
#include "server/src/pg/types.h"

namespace tavri::pg_catalog {

namespace {

using V = sql::Value;

bool text_has(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

bool is_blank_char(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string lowered_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Answer rows_answer(const std::vector<std::pair<std::string, uint32_t>>& cols, std::vector<sql::Row> rows) {
    return std::optional(std::vector{typed_result(cols, std::move(rows))});
}

}  // namespace

std::optional<std::string> quoted_literal_at(const std::string& raw, size_t open) {
    std::string out;
    for (size_t k = open + 1; k < raw.size(); ++k) {
        if (raw[k] == '\'') {
            if (k + 1 < raw.size() && raw[k + 1] == '\'') {
                out.push_back('\'');
                ++k;
                continue;
            }
            return out;
        }
        out.push_back(raw[k]);
    }
    return std::nullopt;
}

namespace {

// The literal compared with `key` by "=" in the raw text: a quoted string (doubled quotes
// undone) or a number, wherever `key` is followed by "=" (not by any other operator). The key
// must start at a word boundary so "relname" does not match "c.relname" unless asked.
// The constant `key` is compared with by "=": a quoted literal, digits, or a bound parameter
// ($n, as a driver that binds on the server sends it).
std::optional<std::string> compared_literal(const std::string& raw, std::string_view key,
                                            std::span<const sql::Value> params = {}) {
    const std::string low = lowered_ascii(raw);
    for (size_t p = low.find(key); p != std::string::npos; p = low.find(key, p + 1)) {
        if (p > 0) {
            char b = low[p - 1];
            if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '.') continue;
        }
        size_t k = p + key.size();
        while (k < raw.size() && is_blank_char(raw[k])) ++k;
        if (k >= raw.size() || raw[k] != '=') continue;
        ++k;
        while (k < raw.size() && is_blank_char(raw[k])) ++k;
        if (k < raw.size() && raw[k] == '\'') return quoted_literal_at(raw, k);
        if (k < raw.size() && raw[k] == '$') {
            size_t n = 0, d = k + 1;
            while (d < raw.size() && raw[d] >= '0' && raw[d] <= '9' && n < 100000) n = n * 10 + static_cast<size_t>(raw[d++] - '0');
            if (d == k + 1 || n == 0) return std::nullopt;
            // Not bound yet (the statement is being described): a value no name or OID has.
            if (n > params.size()) return std::string();
            const sql::Value& v = params[n - 1];
            if (v.kind() == sql::Value::Kind::Text) return v.as_text();
            if (v.kind() == sql::Value::Kind::Int) return std::to_string(v.as_int());
            return std::nullopt;
        }
        size_t start = k;
        while (k < raw.size() && raw[k] >= '0' && raw[k] <= '9') ++k;
        if (k > start) return raw.substr(start, k - start);
    }
    return std::nullopt;
}

std::optional<uint32_t> compared_oid(const std::string& raw, std::string_view key,
                                     std::span<const sql::Value> params = {}) {
    auto lit = compared_literal(raw, key, params);
    if (lit && lit->empty()) return 0u;
    if (!lit || lit->size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : *lit) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v > UINT32_MAX ? std::nullopt : std::optional(static_cast<uint32_t>(v));
}

// The select list of a normalized select, trimmed.
std::string select_list_of(const std::string& norm) {
    if (norm.compare(0, 7, "select ") != 0) return "";
    size_t from = norm.find(" from ", 7);
    std::string list = norm.substr(7, from == std::string::npos ? std::string::npos : from - 7);
    while (!list.empty() && is_blank_char(list.back())) list.pop_back();
    return list;
}

const Relation* relation_by_oid(const std::vector<Relation>& rels, uint32_t oid) {
    for (const auto& r : rels)
        if (r.oid == oid) return &r;
    return nullptr;
}

// The relkind letters listed after "relkind in (" or "relkind =" in a normalized text.
std::string relkinds(const std::string& norm) {
    size_t at = norm.find("relkind");
    if (at == std::string::npos) return "";
    size_t end = norm.find(')', at);
    std::string seg = norm.substr(at, end == std::string::npos ? 40 : end - at);
    std::string out;
    for (size_t q = seg.find('\''); q != std::string::npos && q + 2 < seg.size(); q = seg.find('\'', q + 3)) {
        out.push_back(seg[q + 1]);
        if (seg[q + 2] != '\'') break;
    }
    return out;
}

// The SQL text of a column default as pg_get_expr gives it.
std::string default_text(const V& v) {
    switch (v.kind()) {
        case V::Kind::Null: return "NULL";
        case V::Kind::Text: {
            std::string out = "'";
            for (char c : v.as_text()) {
                if (c == '\'') out.push_back('\'');
                out.push_back(c);
            }
            return out + "'::text";
        }
        case V::Kind::Bool: return v.as_bool() ? "true" : "false";
        default: return pg_types::encode_text(v).value_or("NULL");
    }
}

std::optional<sql::Table> live_table(pg::SqlBackend& db, const std::string& name) {
    auto t = db.table_def(name);
    if (!t) return std::nullopt;
    return t->has_dropped_columns() ? t->without_dropped_columns() : std::move(*t);
}

// A name as pg_get_constraintdef writes it: bare when it is a plain lower-case identifier, else
// in double quotes with quotes doubled.
std::string quoted_ident(const std::string& name) {
    bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
    for (char c : name) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (plain) return name;
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

// "FOREIGN KEY (c) REFERENCES parent(id) ON DELETE CASCADE", as pg_get_constraintdef gives it;
// a key without a named parent column references the parent's primary key.
std::string foreign_key_text(pg::SqlBackend& db, const sql::ForeignKey& fk) {
    std::string ref = fk.parent_column;
    if (ref.empty())
        if (auto parent = live_table(db, fk.parent_table)) {
            auto pk = parent->primary_key_positions();
            if (!pk.empty()) ref = parent->columns[pk[0]].name;
        }
    auto action = [](sql::ForeignKeyAction a) -> std::string {
        switch (a) {
            case sql::ForeignKeyAction::Cascade: return "CASCADE";
            case sql::ForeignKeyAction::SetNull: return "SET NULL";
            case sql::ForeignKeyAction::NoAction: break;
        }
        return "";
    };
    std::string out = "FOREIGN KEY (" + quoted_ident(fk.column) + ") REFERENCES " + quoted_ident(fk.parent_table) +
                      "(" + quoted_ident(ref) + ")";
    if (auto u = action(fk.on_update); !u.empty()) out += " ON UPDATE " + u;
    if (auto d = action(fk.on_delete); !d.empty()) out += " ON DELETE " + d;
    return out;
}

}  // namespace

std::optional<uint32_t> oid_compared_with(const std::string& raw, std::string_view key) { return compared_oid(raw, key); }
std::string constraint_ident(const std::string& name) { return quoted_ident(name); }
std::string foreign_key_definition(pg::SqlBackend& db, const sql::ForeignKey& fk) { return foreign_key_text(db, fk); }
std::optional<sql::Table> live_table_def(pg::SqlBackend& db, const std::string& name) { return live_table(db, name); }

std::string format_type(const sql::Column& c) {
    if (c.max_len) return "character varying(" + std::to_string(*c.max_len) + ")";
    switch (c.type) {
        case sql::SqlType::Int:
            switch (column_type_oid(c)) {
                case pg_types::kInt2: return "smallint";
                case pg_types::kInt4: return "integer";
                default: return "bigint";
            }
        case sql::SqlType::Double: return "double precision";
        case sql::SqlType::Text: return "text";
        case sql::SqlType::Bool: return "boolean";
        case sql::SqlType::Timestamp: return "timestamp with time zone";
        case sql::SqlType::Blob: return "bytea";
        case sql::SqlType::Decimal: return "numeric";
    }
    return "text";
}

std::optional<Answer> reflection_query(pg::PgSession& s, const std::string& norm, const std::string& raw,
                                       std::span<const sql::Value> params) {
    auto has = [&](std::string_view w) { return text_has(norm, w); };
    const std::string list = select_list_of(norm);

    // Extension and user-type lookups: the engine has no hstore, domains or enums.
    if (has("pg_type") && has("typname = 'hstore'")) return rows_answer({{"oid", 26}, {"typarray", 26}}, {});
    // node `postgres` fetches the array types of the element types at connect: there are none.
    if (has("pg_type") && has("typcategory = 'a'") && has("typarray"))
        return rows_answer({{"oid", 26}, {"typarray", 26}}, {});
    if (has("pg_type") && has("where t.typtype = 'd'") && has("format_type(t.typbasetype"))
        return rows_answer({{"name", 25}, {"attype", 25}, {"nullable", 16}, {"default", 25}, {"visible", 16},
                            {"schema", 25}},
                           {});

    // The schemas: the emulated pg_namespace, without pg_ names when the query leaves them out.
    if (list == "nspname" && has("from pg_namespace") &&
        (!has(" where ") || has("where nspname not like 'pg_%' order by nspname"))) {
        std::vector<sql::Row> rows;
        for (auto& r : pg_namespace_rows()) {
            const std::string& name = r[1].as_text();
            if (has("nspname not like 'pg_%") && name.starts_with("pg_")) continue;
            rows.push_back({V::text(name)});
        }
        return rows_answer({{"nspname", 19}}, std::move(rows));
    }
    // A table's comment: the engine keeps none.
    if (has("pg_description") && has("as table_comment")) return rows_answer({{"table_comment", 25}}, {});
    // Check constraints: the engine has none.
    if (has("pg_constraint") && has("contype = 'c'") && has("pg_get_constraintdef"))
        return rows_answer({{"name", 19}, {"src", 25}}, {});

    if (!has("pg_class") && !has("pg_attribute") && !has("pg_constraint") && !has("pg_index")) return std::nullopt;
    pg::SqlBackend& db = *s.engine;

    // Sequences by name or all of them (relkind 'S'): the catalog lists none, and a table of the
    // same name is not one.
    if (list == "relname" && has("pg_class") && (has("relkind='s'") || has("relkind = 's'")))
        return rows_answer({{"relname", 19}}, {});

    // has_table: "select relname from pg_class c join pg_namespace n ... relname=:name".
    if (list == "relname" && has("pg_class")) {
        auto name = compared_literal(raw, "relname", params);
        if (!name) return std::nullopt;
        std::vector<sql::Row> rows;
        for (const auto& r : relations(db))
            if (r.name == *name && r.kind != 'i') rows.push_back({V::text(r.name)});
        return rows_answer({{"relname", 19}}, std::move(rows));
    }
    // A table's OID by its name, or the names of the tables (or views) of the schema.
    if ((list == "c.oid" || list == "c.relname") && has("pg_class") && has("relkind")) {
        std::string kinds = relkinds(norm);
        auto name = compared_literal(raw, "c.relname", params);
        std::vector<sql::Row> rows;
        for (const auto& r : relations(db)) {
            if (kinds.find(r.kind) == std::string::npos) continue;
            if (name && r.name != *name) continue;
            rows.push_back({list == "c.oid" ? V::integer(r.oid) : V::text(r.name)});
        }
        return list == "c.oid" ? rows_answer({{"oid", 26}}, std::move(rows))
                               : rows_answer({{"relname", 19}}, std::move(rows));
    }

    auto rels = relations(db);
    // Columns: name, type, default, not null, table OID, comment, generated, identity.
    if (has("format_type(a.atttypid, a.atttypmod)") && has("a.attrelid")) {
        auto oid = compared_oid(raw, "a.attrelid", params);
        const Relation* rel = oid ? relation_by_oid(rels, *oid) : nullptr;
        std::vector<sql::Row> rows;
        if (rel && rel->kind == 'r')
            if (auto t = live_table(db, rel->name))
                for (const auto& c : t->columns)
                    rows.push_back({V::text(c.name), V::text(format_type(c)),
                                    c.default_value ? V::text(default_text(*c.default_value)) : V(),
                                    V::boolean(!c.nullable || c.primary_key), V::integer(rel->oid), V(), V::text(""),
                                    V()});
        return rows_answer({{"attname", 19}, {"format_type", 25}, {"default", 25}, {"attnotnull", 16},
                            {"table_oid", 26}, {"comment", 25}, {"generated", 18}, {"identity_options", 25}},
                           std::move(rows));
    }
    // The primary key's columns in key order.
    if (has("ix.indisprimary") && has("unnest(ix.indkey)")) {
        auto oid = compared_oid(raw, "ix.indrelid", params);
        const Relation* rel = oid ? relation_by_oid(rels, *oid) : nullptr;
        std::vector<sql::Row> rows;
        if (rel && rel->kind == 'r')
            if (auto t = live_table(db, rel->name))
                for (size_t pos : t->primary_key_positions()) rows.push_back({V::text(t->columns[pos].name)});
        return rows_answer({{"attname", 19}}, std::move(rows));
    }
    // Foreign keys of a table with their definitions.
    if (has("pg_get_constraintdef(r.oid, true) as condef") && has("r.contype = 'f'")) {
        auto oid = compared_oid(raw, "r.conrelid", params);
        const Relation* rel = oid ? relation_by_oid(rels, *oid) : nullptr;
        std::vector<sql::Row> rows;
        if (rel && rel->kind == 'r')
            if (auto t = live_table(db, rel->name))
                for (const auto& fk : t->foreign_keys)
                    rows.push_back({V::text(rel->name + "_" + fk.column + "_fkey"), V::text(foreign_key_text(db, fk)),
                                    V::text("public")});
        std::sort(rows.begin(), rows.end(),
                  [](const sql::Row& a, const sql::Row& b) { return a[0].as_text() < b[0].as_text(); });
        return rows_answer({{"conname", 19}, {"condef", 25}, {"conschema", 19}}, std::move(rows));
    }
    // UNIQUE constraints of a table (one column each in this engine): name, key, column.
    if (has("cons.contype = 'u'") && has("cons.conkey")) {
        auto oid = compared_oid(raw, "cons.conrelid", params);
        const Relation* rel = oid ? relation_by_oid(rels, *oid) : nullptr;
        std::vector<sql::Row> rows;
        if (rel && rel->kind == 'r')
            if (auto t = live_table(db, rel->name))
                for (size_t k = 0; k < t->columns.size(); ++k) {
                    const sql::Column& c = t->columns[k];
                    if (!c.unique || c.primary_key) continue;
                    auto num = static_cast<int64_t>(k) + 1;
                    rows.push_back({V::text(rel->name + "_" + c.name + "_key"), V::text("{" + std::to_string(num) + "}"),
                                    V::integer(num), V::text(c.name)});
                }
        return rows_answer({{"name", 19}, {"key", 1005}, {"col_num", 21}, {"col_name", 19}}, std::move(rows));
    }
    // Constraint names of one kind of a table.
    if (list == "conname" && has("pg_constraint") && has("r.conrelid")) {
        auto oid = compared_oid(raw, "r.conrelid", params);
        const Relation* rel = oid ? relation_by_oid(rels, *oid) : nullptr;
        std::vector<sql::Row> rows;
        if (rel && rel->kind == 'r' && has("r.contype = 'p'"))
            if (auto t = live_table(db, rel->name); t && !t->primary_key_positions().empty())
                rows.push_back({V::text(rel->name + "_pkey")});
        return rows_answer({{"conname", 19}}, std::move(rows));
    }
    // The indexes of a table besides its primary key: one row per indexed column.
    if (has("ix.indisprimary = 'f'") && has("t.oid")) {
        auto oid = compared_oid(raw, "t.oid", params);
        const Relation* rel = oid ? relation_by_oid(rels, *oid) : nullptr;
        std::vector<sql::Row> rows;
        if (rel && rel->kind == 'r')
            if (auto t = live_table(db, rel->name)) {
                auto indexes = db.list_indexes();
                std::sort(indexes.begin(), indexes.end(),
                          [](const sql::IndexDef& a, const sql::IndexDef& b) { return a.name < b.name; });
                for (const auto& ix : indexes) {
                    if (ix.table != rel->name) continue;
                    std::vector<int64_t> nums;
                    for (const auto& col : ix.columns)
                        for (size_t k = 0; k < t->columns.size(); ++k)
                            if (t->columns[k].name == col) nums.push_back(static_cast<int64_t>(k) + 1);
                    std::string keys, options;
                    for (int64_t n : nums) {
                        keys += (keys.empty() ? "" : " ") + std::to_string(n);
                        options += options.empty() ? "0" : " 0";
                    }
                    for (int64_t n : nums)
                        rows.push_back({V::text(ix.name), V::boolean(ix.unique), V(),
                                        V::text(t->columns[static_cast<size_t>(n - 1)].name), V::integer(n), V(),
                                        V::text(keys), V::text(options), V(), V::text("btree"), V(),
                                        V::integer(static_cast<int64_t>(nums.size()))});
                }
            }
        return rows_answer({{"relname", 19}, {"indisunique", 16}, {"indexprs", 25}, {"attname", 19}, {"attnum", 21},
                            {"conrelid", 26}, {"indkey", 1043}, {"indoption", 1043}, {"reloptions", 25},
                            {"amname", 19}, {"pg_get_expr", 25}, {"indnkeyatts", 21}},
                           std::move(rows));
    }
    return std::nullopt;
}

}  // namespace tavri::pg_catalog
