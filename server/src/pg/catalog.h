// Session commands and the system-catalog emulation of the PostgreSQL front end: SET, SHOW,
// RESET and DISCARD over the fixed settings table and the session's overrides, and the local
// answers or refusals to the catalog queries of psql, JDBC and other drivers. session_command is
// the gate every statement passes before the SQL engine sees it. Called by PgSession.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/src/common/version.h"
#include "server/src/pg/outcome.h"
#include "server/src/pg/session.h"

namespace tavri::pg_catalog {

inline constexpr std::string_view kServerVersion = "16.0 (Tavri " TAVRI_VERSION ")";

using Answer = pg::PgResult<std::optional<std::vector<pg::PgOutcome>>>;

// Lower case (full Unicode mapping), comments and white-space runs as one blank, leading white
// space and trailing semicolons and blanks removed.
std::string normalize(std::string_view text);

// The fifteen reported settings, in table order.
std::vector<std::pair<std::string, std::string>> settings_rows(const std::string& user, bool read_only,
                                                               bool superuser);
// The override for the (ASCII lower-cased) name, else the table's setting, else nothing.
std::optional<std::string> lookup_setting(const pg::PgSession& s, std::string_view name);

// Nothing when the statement is not handled here; outcomes or an error when it is.
// `params` are the statement's bound parameters, which catalog answers may compare with.
Answer session_command(pg::PgSession& s, const std::string& text, std::span<const sql::Value> params = {});
// Whether a normalized text names a catalog relation, or a name in pg_catalog or
// information_schema, outside literals and comments: the catalog answers look at no other text.
bool names_catalog(std::string_view norm);
// The parameter types of a select from one emulated relation: each parameter compared with a
// column takes the column's type (declared ones kept); any other text keeps `declared`.
std::vector<uint32_t> catalog_parameter_types(const std::string& raw, std::vector<uint32_t> declared);
// The catalog-query step of session_command (normalized and raw text).
Answer answer_catalog_query(pg::PgSession& s, const std::string& norm, const std::string& raw,
                            std::span<const sql::Value> params = {});

// A Rows outcome whose every column is text; tag "SELECT n".
pg::PgOutcome text_result(const std::vector<std::string>& names, std::vector<sql::Row> rows);
// A Rows outcome with the given column OIDs; tag "SELECT n".
pg::PgOutcome typed_result(const std::vector<std::pair<std::string, uint32_t>>& columns, std::vector<sql::Row> rows);

// The quoted literal compared with `key` by " like " (any occurrence) or " = " (the first one).
std::optional<std::string> like_literal(std::string_view raw, std::string_view key);
std::optional<std::string> equals_literal(std::string_view raw, std::string_view key);
// SQL LIKE over Unicode characters: '%' any run, '_' one character, no escape.
bool like_match(std::string_view pattern, std::string_view name);

// The process id every connection reports in BackendKeyData and pg_backend_pid().
int32_t backend_pid();

}  // namespace tavri::pg_catalog
