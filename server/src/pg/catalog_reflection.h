// Answers to the reflection queries of SQLAlchemy's PostgreSQL dialect (and the probes drivers
// send at connect time), built from the SQL catalog: table existence, table OIDs and names,
// columns with their types, primary keys, indexes, and the empty domain, enum and hstore
// lookups. Recognised by the words of each query; called by answer_catalog_query first.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "server/src/pg/catalog.h"

namespace tavri::pg_catalog {

// Nothing when the query is none of these; else its answer (rows of the catalog, possibly none).
std::optional<Answer> reflection_query(pg::PgSession& s, const std::string& norm, const std::string& raw,
                                       std::span<const sql::Value> params = {});

// PostgreSQL's own name of a column's type as format_type writes it ("integer",
// "character varying(20)", "timestamp with time zone", ...).
std::string format_type(const sql::Column& c);

// Shared with the psql answers (catalog_describe):
// The SQL string literal whose opening quote is at raw[open] (doubled quotes undone); nothing
// when it is not closed.
std::optional<std::string> quoted_literal_at(const std::string& raw, size_t open);
// The OID compared with `key` by "=" in the raw text ("c.oid = '16385'"), `key` at a word start.
std::optional<uint32_t> oid_compared_with(const std::string& raw, std::string_view key);
// A name as pg_get_constraintdef writes it: bare when plain lower case, else double-quoted.
std::string constraint_ident(const std::string& name);
// "FOREIGN KEY (c) REFERENCES parent(id) [ON UPDATE ...] [ON DELETE ...]".
std::string foreign_key_definition(pg::SqlBackend& db, const sql::ForeignKey& fk);
// The table's definition without its dropped columns.
std::optional<sql::Table> live_table_def(pg::SqlBackend& db, const std::string& name);

}  // namespace tavri::pg_catalog
