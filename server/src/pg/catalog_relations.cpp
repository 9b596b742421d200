/*
 * Builds the column lists of the emulated pg_catalog relations and, for some of them, the rows as
 * positional cells. One walk over the backend numbers tables, views and indexes, and the pg_class,
 * pg_attribute, pg_constraint and pg_index rows take their relation OIDs from it, which is what
 * lets a client join them. Only the column lists are kept between calls, so two sets of rows agree
 * only while the SQL catalog does not change between them. A cell carries no name: its place in
 * the row must match the place of its column in the list.
 */
#include "server/src/pg/catalog_relations.h"

#include <map>

#include "server/src/pg/types.h"

namespace tavri::pg_catalog {

namespace {

using V = sql::Value;

V i(int64_t v) { return V::integer(v); }
V b(bool v) { return V::boolean(v); }
V t(std::string v) { return V::text(std::move(v)); }
V null() { return V(); }

// "name:oid, name:oid, ..." as a column list.
ColumnList columns_of(std::string_view spec) {
    // Splits at commas, then at the colon: "oid:26, nspname:19" gives {oid, 26} and {nspname, 19}.
    // Each item needs its colon and number, since a bare name makes std::stoul throw on the first
    // use of the table.
    ColumnList out;
    while (!spec.empty()) {
        size_t comma = spec.find(',');
        std::string_view item = spec.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        size_t colon = item.find(':');
        out.emplace_back(std::string(item.substr(0, colon)), std::stoul(std::string(item.substr(colon + 1))));
        // The last item has no comma after it. Going on would remove npos + 1 characters, which is
        // 0, and read the same item for ever.
        if (comma == std::string_view::npos) break;
        spec.remove_prefix(comma + 1);
    }
    return out;
}

const std::map<std::string, ColumnList, std::less<>>& relation_table() {
    // Built on the first call and never changed, so pointers into it stay valid while the program
    // runs. std::less<> lets find take a string_view as it is. A column added in the middle of a
    // list needs its cell at the same place in that relation's rows, or every later cell lands
    // under the wrong name.
    static const std::map<std::string, ColumnList, std::less<>> kTable = {
        {"pg_namespace", columns_of("oid:26, nspname:19, nspowner:26, nspacl:25")},
        {"pg_database",
         columns_of("oid:26, datname:19, datdba:26, encoding:23, datlocprovider:18, datistemplate:16, datallowconn:16, "
                    "datconnlimit:23, datfrozenxid:28, datminmxid:28, dattablespace:26, datcollate:25, datctype:25, "
                    "daticulocale:25, daticurules:25, datcollversion:25, datacl:25")},
        {"pg_settings",
         columns_of("name:25, setting:25, unit:25, category:25, short_desc:25, extra_desc:25, context:25, vartype:25, "
                    "source:25, min_val:25, max_val:25, enumvals:25, boot_val:25, reset_val:25, sourcefile:25, "
                    "sourceline:23, pending_restart:16")},
        {"pg_description", columns_of("objoid:26, classoid:26, objsubid:23, description:25")},
        {"pg_type",
         columns_of("oid:26, typname:19, typnamespace:26, typowner:26, typlen:21, typbyval:16, typtype:18, "
                    "typcategory:18, typispreferred:16, typisdefined:16, typdelim:18, typrelid:26, typsubscript:24, "
                    "typelem:26, typarray:26, typinput:24, typoutput:24, typreceive:24, typsend:24, typmodin:24, "
                    "typmodout:24, typanalyze:24, typalign:18, typstorage:18, typnotnull:16, typbasetype:26, "
                    "typtypmod:23, typndims:23, typcollation:26, typdefaultbin:25, typdefault:25, typacl:25")},
        {"pg_attrdef", columns_of("oid:26, adrelid:26, adnum:21, adbin:25")},
        {"pg_attribute",
         columns_of("attrelid:26, attname:19, atttypid:26, attstattarget:23, attlen:21, attnum:21, attndims:23, "
                    "attcacheoff:23, atttypmod:23, attbyval:16, attalign:18, attstorage:18, attcompression:18, "
                    "attnotnull:16, atthasdef:16, atthasmissing:16, attidentity:18, attgenerated:18, "
                    "attisdropped:16, attislocal:16, attinhcount:23, attcollation:26, attacl:25, attoptions:25, "
                    "attfdwoptions:25, attmissingval:25")},
        {"pg_constraint",
         columns_of("oid:26, conname:19, connamespace:26, contype:18, condeferrable:16, condeferred:16, "
                    "convalidated:16, conrelid:26, contypid:26, conindid:26, conparentid:26, confrelid:26, "
                    "confupdtype:18, confdeltype:18, confmatchtype:18, conislocal:16, coninhcount:23, "
                    "connoinherit:16, conkey:25, confkey:25, conpfeqop:25, conppeqop:25, conffeqop:25, "
                    "confdelsetcols:25, conexclop:25, conbin:25")},
        {"pg_index",
         columns_of("indexrelid:26, indrelid:26, indnatts:21, indnkeyatts:21, indisunique:16, indnullsnotdistinct:16, "
                    "indisprimary:16, indisexclusion:16, indimmediate:16, indisclustered:16, indisvalid:16, "
                    "indcheckxmin:16, indisready:16, indislive:16, indisreplident:16, indkey:25, indcollation:25, "
                    "indclass:25, indoption:25, indexprs:25, indpred:25")},
        {"pg_proc",
         columns_of("oid:26, proname:19, pronamespace:26, proowner:26, prolang:26, procost:700, prorows:700, "
                    "provariadic:26, prosupport:24, prokind:18, prosecdef:16, proleakproof:16, proisstrict:16, "
                    "proretset:16, provolatile:18, proparallel:18, pronargs:21, pronargdefaults:21, prorettype:26, "
                    "proargtypes:25, proallargtypes:25, proargmodes:25, proargnames:25, proargdefaults:25, "
                    "protrftypes:25, prosrc:25, probin:25, prosqlbody:25, proconfig:25, proacl:25")},
        {"pg_roles",
         columns_of("oid:26, rolname:19, rolsuper:16, rolinherit:16, rolcreaterole:16, rolcreatedb:16, "
                    "rolcanlogin:16, rolreplication:16, rolconnlimit:23, rolpassword:25, rolvaliduntil:1184, "
                    "rolbypassrls:16, rolconfig:25")},
        {"pg_available_extensions", columns_of("name:19, default_version:25, installed_version:25, comment:25")},
        {"pg_extension",
         columns_of("oid:26, extname:19, extowner:26, extnamespace:26, extrelocatable:16, extversion:25, "
                    "extconfig:25, extcondition:25")},
        {"pg_trigger",
         columns_of("oid:26, tgrelid:26, tgparentid:26, tgname:19, tgfoid:26, tgtype:21, tgenabled:18, "
                    "tgisinternal:16, tgconstrrelid:26, tgconstrindid:26, tgconstraint:26, tgdeferrable:16, "
                    "tginitdeferred:16, tgnargs:21, tgattr:25, tgargs:25, tgqual:25, tgoldtable:19, tgnewtable:19")},
        {"pg_event_trigger",
         columns_of("oid:26, evtname:19, evtevent:19, evtowner:26, evtfoid:26, evtenabled:18, evttags:25")},
        {"pg_tablespace", columns_of("oid:26, spcname:19, spcowner:26, spcacl:25, spcoptions:25")},
        {"pg_sequence",
         columns_of("seqrelid:26, seqtypid:26, seqstart:20, seqincrement:20, seqmax:20, seqmin:20, seqcache:20, "
                    "seqcycle:16")},
        {"pg_collation",
         columns_of("oid:26, collname:19, collnamespace:26, collowner:26, collprovider:18, collisdeterministic:16, "
                    "collencoding:23, collcollate:25, collctype:25, colliculocale:25, collicurules:25, "
                    "collversion:25")},
        {"pg_publication",
         columns_of("oid:26, pubname:19, pubowner:26, puballtables:16, pubinsert:16, pubupdate:16, pubdelete:16, "
                    "pubtruncate:16, pubviaroot:16")},
        {"pg_foreign_server",
         columns_of("oid:26, srvname:19, srvowner:26, srvfdw:26, srvtype:25, srvversion:25, srvacl:25, "
                    "srvoptions:25")},
        {"pg_inherits", columns_of("inhrelid:26, inhparent:26, inhseqno:23, inhdetachpending:16")},
        {"pg_am", columns_of("oid:26, amname:19, amhandler:24, amtype:18")},
        {"pg_class",
         columns_of("oid:26, relname:19, relnamespace:26, reltype:26, reloftype:26, relowner:26, relam:26, "
                    "relfilenode:26, reltablespace:26, relpages:23, reltuples:700, relallvisible:23, "
                    "reltoastrelid:26, relhasindex:16, relisshared:16, relpersistence:18, relkind:18, relnatts:21, "
                    "relchecks:21, relhasrules:16, relhastriggers:16, relhassubclass:16, relrowsecurity:16, "
                    "relforcerowsecurity:16, relispopulated:16, relreplident:18, relispartition:16, relrewrite:26, "
                    "relfrozenxid:28, relminmxid:28, relacl:25, reloptions:25, relpartbound:25")},
    };
    return kTable;
}

// PostgreSQL's letters for confupdtype and confdeltype. NoAction leaves the switch for the final
// return, so a value without a case is also reported as "a".
std::string action_code(sql::ForeignKeyAction a) {
    switch (a) {
        case sql::ForeignKeyAction::Cascade: return "c";
        case sql::ForeignKeyAction::SetNull: return "n";
        case sql::ForeignKeyAction::NoAction: break;
    }
    return "a";
}

}  // namespace

// The match is exact: "pg_class" is found, "PG_CLASS" or "pg_catalog.pg_class" gives null. The
// caller does not own the result.
const ColumnList* relation_columns(std::string_view relation) {
    const auto& table = relation_table();
    auto it = table.find(relation);
    return it == table.end() ? nullptr : &it->second;
}

uint32_t column_type_oid(const sql::Column& c) {
    using namespace pg_types;
    // Tested before the type, so a column with a length limit is varchar whatever its engine type;
    // a Text column without one is text.
    if (c.max_len) return kVarchar;
    switch (c.type) {
        case sql::SqlType::Int:
            // An INT with no width is int8. PostgreSQL has no one-byte integer, so widths 1 and 2
            // both become int2; 4 is int4, and 8 or any other width is int8.
            if (!c.int_width) return kInt8;
            switch (*c.int_width) {
                case 1:
                case 2: return kInt2;
                case 4: return kInt4;
                default: return kInt8;
            }
        case sql::SqlType::Double: return kFloat8;
        case sql::SqlType::Text: return kText;
        case sql::SqlType::Bool: return kBool;
        case sql::SqlType::Timestamp: return kTimestamptz;
        case sql::SqlType::Blob: return kBytea;
        case sql::SqlType::Decimal: return kNumeric;
    }
    return kText;
}

// One counter runs through all three loops, so an OID is only a place in this walk. Two tables, a
// view and an index get 16385 to 16388; once a third table exists, the view has 16388 and the
// index 16389. Code that relates several relations must take them from one result.
std::vector<Relation> relations(pg::SqlBackend& db) {
    std::vector<Relation> out;
    uint32_t oid = kFirstRelationOid;
    auto indexes = db.list_indexes();
    for (const auto& table : db.list_tables()) {
        Relation r{oid++, table.name, 'r', 0, false, std::nullopt};
        // Dropped columns are still in the list but do not count, which keeps natts in step with
        // the numbering in pg_attribute_rows.
        for (const auto& c : table.columns)
            if (!c.dropped) ++r.natts;
        // A primary key alone sets the flag, even when no entry of list_indexes names the table.
        r.has_index = !table.primary_key_positions().empty();
        for (const auto& ix : indexes)
            if (ix.table == table.name) r.has_index = true;
        // Stays empty when table_store returns nothing, and pg_class_rows then reports -1 as the
        // row count.
        if (auto n = db.table_store(table.name)) r.row_count = *n;
        out.push_back(std::move(r));
    }
    for (const auto& [name, _] : db.list_views()) out.push_back(Relation{oid++, name, 'v', 0, false, std::nullopt});
    for (const auto& ix : indexes)
        out.push_back(Relation{oid++, ix.name, 'i', static_cast<int64_t>(ix.columns.size()), false, std::nullopt});
    return out;
}

std::vector<sql::Row> pg_class_rows(pg::SqlBackend& db) {
    std::vector<sql::Row> rows;
    for (const auto& r : relations(db)) {
        // These are the 33 cells of the pg_class list in order. The relation supplies the OID
        // (used again as relfilenode), name, row count, index flag, kind and column count; the
        // others are fixed.
        rows.push_back({i(r.oid), t(r.name), i(kNamespacePublic), i(0), i(0), i(kNamespacePublic), i(0), i(r.oid), i(0),
                        i(0), r.row_count ? V::real(static_cast<double>(*r.row_count)) : i(-1), i(0), i(0),
                        b(r.has_index), b(false), t("p"), t(std::string(1, r.kind)), i(r.natts), i(0), b(false),
                        b(false), b(false), b(false), b(false), b(true), t("d"), b(false), i(0), i(0), i(0), null(),
                        null(), null()});
    }
    return rows;
}

std::vector<sql::Row> pg_attribute_rows(pg::SqlBackend& db) {
    std::vector<sql::Row> rows;
    for (const auto& r : relations(db)) {
        // Views and indexes get no attribute rows. A table whose definition cannot be read is
        // skipped below, but the OIDs of the others do not move.
        if (r.kind != 'r') continue;
        auto table = db.table_def(r.name);
        if (!table) continue;
        int64_t attnum = 0;
        for (const auto& c : table->columns) {
            if (c.dropped) continue;
            // Raised only after the dropped test, so live columns are numbered from 1 without a
            // gap: of a, b and c with b dropped, a is 1 and c is 2.
            ++attnum;
            uint32_t oid = column_type_oid(c);
            // The same OIDs that pg_type_rows marks as passed by value. A by-value type added
            // there must be added here too, or attbyval and typbyval disagree.
            bool byval = oid == 16 || oid == 18 || oid == 20 || oid == 21 || oid == 23 || oid == 26 || oid == 700 ||
                         oid == 701 || oid == 1114 || oid == 1184;
            // atttypmod is the length limit plus 4, as PostgreSQL stores it: VARCHAR(20) gives 24,
            // and a column without a limit gives -1.
            rows.push_back({i(r.oid), t(c.name), i(oid), i(-1), i(pg_types::type_len(oid)), i(attnum), i(0), i(-1),
                            i(c.max_len ? static_cast<int64_t>(*c.max_len) + 4 : -1), b(byval), t("i"), t("p"), t(""),
                            b(!c.nullable), b(c.default_value.has_value()), b(false), null(), null(), b(false),
                            b(true), i(0), i(0), null(), null(), null(), null()});
        }
    }
    return rows;
}

std::vector<sql::Row> pg_constraint_rows(pg::SqlBackend& db) {
    std::vector<sql::Row> rows;
    auto rels = relations(db);
    // Starts above the relation OIDs, leaving 16385 to 26383 for them, which is 9999 numbers.
    // These too are given in walk order and move when an earlier constraint appears.
    uint32_t oid = kFirstConstraintOid;
    // Adds one row and takes the next OID, so the order of the calls below is the numbering: a
    // table's primary key, then its foreign keys as defined. A primary key passes 0 for the
    // referenced relation.
    auto row = [&](const Relation& r, std::string name, const char* type, int64_t confrelid, std::string upd,
                   std::string del) {
        rows.push_back({i(oid++), t(std::move(name)), i(kNamespacePublic), t(type), b(false), b(false), b(true),
                        i(r.oid), i(0), i(0), i(0), i(confrelid), t(std::move(upd)), t(std::move(del)), t("s"),
                        b(true), i(0), b(false), null(), null(), null(), null(), null(), null(), null(), null()});
    };
    for (const auto& r : rels) {
        if (r.kind != 'r') continue;
        auto table = db.table_def(r.name);
        if (!table) continue;
        // Names are put together here: a table orders gets orders_pkey, and a foreign key on its
        // column item gets orders_item_fkey. A primary key of several columns is still one row.
        if (!table->primary_key_positions().empty()) row(r, r.name + "_pkey", "p", 0, "a", "a");
        for (const auto& fk : table->foreign_keys) {
            // Stays 0 when no relation has the parent's name. Tables come first in rels, so a
            // table is found before an index of the same name.
            int64_t parent = 0;
            for (const auto& p : rels)
                if (p.name == fk.parent_table) {
                    parent = p.oid;
                    break;
                }
            row(r, r.name + "_" + fk.column + "_fkey", "f", parent, action_code(fk.on_update), action_code(fk.on_delete));
        }
    }
    return rows;
}

std::vector<sql::Row> pg_index_rows(pg::SqlBackend& db) {
    std::vector<sql::Row> rows;
    auto rels = relations(db);
    // Compares the kind as well as the name, so an index never stands in for a table. The pointer
    // is into rels, which must not change while it is used.
    auto find = [&](const std::string& name, char kind) -> const Relation* {
        for (const auto& r : rels)
            if (r.kind == kind && r.name == name) return &r;
        return nullptr;
    };
    for (const auto& ix : db.list_indexes()) {
        const Relation* ir = find(ix.name, 'i');
        const Relation* tr = find(ix.table, 'r');
        if (!ir || !tr) continue;
        auto n = static_cast<int64_t>(ix.columns.size());
        rows.push_back({i(ir->oid), i(tr->oid), i(n), i(n), b(false), b(false), b(false), b(false), b(true), b(false),
                        b(true), b(false), b(true), b(true), b(false), null(), null(), null(), null(), null(), null()});
    }
    return rows;
}

sql::Row pg_roles_row(const std::string& user, bool superuser) {
    // The role's OID is the number that relowner, typowner, nspowner and datdba also hold, so a
    // join from an owner finds this user. superuser sets rolsuper and rolbypassrls alone.
    return {i(kNamespacePublic), t(user), b(superuser), b(true), b(false), b(false), b(true),
            b(false), i(-1), null(), null(), b(superuser), null()};
}

sql::Row pg_settings_row(const std::string& name, const std::string& setting) {
    // The value is given as setting, boot_val and reset_val alike, and as a string even when it
    // holds a number.
    return {t(name), t(setting), null(), t("Tavri"), t("Reported for PostgreSQL client compatibility."), null(),
            t("internal"), t("string"), t("default"), null(), null(), null(), t(setting), t(setting), null(), null(),
            b(false)};
}

std::vector<sql::Row> pg_namespace_rows() {
    // 11 is the typnamespace of the pg_type rows and 2200 the relnamespace of the pg_class rows,
    // so joins on the namespace find these two.
    return {{i(11), t("pg_catalog"), i(kNamespacePublic), null()}, {i(kNamespacePublic), t("public"), i(kNamespacePublic), null()}};
}

std::vector<sql::Row> pg_database_rows(const std::string& database) {
    return {{i(16384), t(database), i(kNamespacePublic), i(6), t("c"), b(false), b(true), i(-1), i(0), i(0), i(0),
             t("C"), t("C"), null(), null(), null(), null()}};
}

std::vector<sql::Row> pg_type_rows() {
    struct T {
        const char* name;
        int64_t oid, len;
        bool byval;
        const char* cat;
    };
    static constexpr T kTypes[] = {
        {"bool", 16, 1, true, "B"},       {"bytea", 17, -1, false, "U"},   {"char", 18, 1, true, "S"},
        {"int8", 20, 8, true, "N"},       {"int2", 21, 2, true, "N"},      {"int4", 23, 4, true, "N"},
        {"text", 25, -1, false, "S"},     {"oid", 26, 4, true, "N"},       {"name", 19, 64, false, "S"},
        {"float4", 700, 4, true, "N"},    {"float8", 701, 8, true, "N"},   {"varchar", 1043, -1, false, "S"},
        {"timestamp", 1114, 8, true, "D"}, {"timestamptz", 1184, 8, true, "D"}, {"numeric", 1700, -1, false, "N"},
        // No column has these, but drivers look them up by name to install their codecs at
        // connect (SQLAlchemy over asyncpg): they are the wire's types, never sent.
        {"json", 114, -1, false, "U"},    {"jsonb", 3802, -1, false, "U"},
    };
    std::vector<sql::Row> rows;
    for (const auto& ty : kTypes) {
        std::string n = ty.name;
        // The function names are built from the type's name: int4 gives int4in, int4out, int4recv
        // and int4send. A negative length marks a type of varying size and selects "x" as its
        // typstorage, a fixed size "p".
        rows.push_back({i(ty.oid), t(n), i(11), i(kNamespacePublic), i(ty.len), b(ty.byval), t("b"), t(ty.cat),
                        b(false), b(true), t(","), i(0), null(), i(0), i(0), t(n + "in"), t(n + "out"), t(n + "recv"),
                        t(n + "send"), null(), null(), null(), t("i"), t(ty.len < 0 ? "x" : "p"), b(false), i(0),
                        i(-1), i(0), i(0), null(), null(), null()});
    }
    return rows;
}

}  // namespace tavri::pg_catalog
