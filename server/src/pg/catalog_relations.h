// The emulated pg_catalog relations: their fixed column lists, and their rows built from the SQL
// catalog (pg_class, pg_attribute, pg_constraint, pg_index with OIDs recomputed on every call),
// the session (pg_roles, pg_settings, pg_database) or fixed tables (pg_namespace, pg_type).
// Internal to the catalog answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/src/pg/backend.h"
#include "sql/src/db/values.h"

namespace tavri::pg_catalog {

inline constexpr uint32_t kNamespacePublic = 2200;
inline constexpr uint32_t kFirstRelationOid = 16385;
inline constexpr uint32_t kFirstConstraintOid = 26384;

struct Relation {
    uint32_t oid = 0;
    std::string name;
    char kind = 'r';  // r table, v view, i index
    int64_t natts = 0;
    bool has_index = false;
    std::optional<uint64_t> row_count;
};

// Tables by name, then views, then indexes, numbered from 16385.
std::vector<Relation> relations(pg::SqlBackend& db);

// The PostgreSQL type of an engine column: VARCHAR(n) 1043, INT by its width, else by type.
uint32_t column_type_oid(const sql::Column& c);

std::vector<sql::Row> pg_class_rows(pg::SqlBackend& db);
std::vector<sql::Row> pg_attribute_rows(pg::SqlBackend& db);
std::vector<sql::Row> pg_constraint_rows(pg::SqlBackend& db);
std::vector<sql::Row> pg_index_rows(pg::SqlBackend& db);
sql::Row pg_roles_row(const std::string& user, bool superuser);
sql::Row pg_settings_row(const std::string& name, const std::string& setting);

using ColumnList = std::vector<std::pair<std::string, uint32_t>>;
// The column list of an emulated relation by its name ("pg_class", ...); nothing for others.
const ColumnList* relation_columns(std::string_view relation);

// The fixed rows of pg_namespace, pg_database (for `database`) and pg_type.
std::vector<sql::Row> pg_namespace_rows();
std::vector<sql::Row> pg_database_rows(const std::string& database);
std::vector<sql::Row> pg_type_rows();

}  // namespace tavri::pg_catalog
