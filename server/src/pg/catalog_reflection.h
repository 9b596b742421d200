// Answers to the reflection queries of SQLAlchemy's PostgreSQL dialect (and the probes drivers
// send at connect time), built from the SQL catalog: table existence, table OIDs and names,
// columns with their types, primary keys, indexes, and the empty domain, enum and hstore
// lookups. Recognised by the words of each query; called by answer_catalog_query first.
#pragma once

#include <optional>
#include <string>

#include "server/src/pg/catalog.h"

namespace tavri::pg_catalog {

// Nothing when the query is none of these; else its answer (rows of the catalog, possibly none).
std::optional<Answer> reflection_query(pg::PgSession& s, const std::string& norm, const std::string& raw);

// PostgreSQL's own name of a column's type as format_type writes it ("integer",
// "character varying(20)", "timestamp with time zone", ...).
std::string format_type(const sql::Column& c);

}  // namespace tavri::pg_catalog
