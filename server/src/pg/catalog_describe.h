// Answers to psql's describing commands, built from the SQL catalog: the relation lists of \d,
// \dt, \dv and \di (with their name patterns and the verbose columns of \dt+), and the queries of
// \d name and \d+ name (the relation's lookup by pattern, its kind, its columns with types,
// nullability and defaults, its indexes and keys, the foreign keys it declares and those that
// reference it, and the empty answers of what the engine has none of: policies, statistics
// objects, publications, triggers, inheritance). Recognised by the words of psql's own texts;
// called by answer_catalog_query before the other catalog answers.
#pragma once

#include <optional>
#include <string>

#include "server/src/pg/catalog.h"

namespace tavri::pg_catalog {

// Nothing when the query is not one of psql's describing queries; else its answer.
std::optional<Answer> psql_describe_query(pg::PgSession& s, const std::string& norm, const std::string& raw);

}  // namespace tavri::pg_catalog
