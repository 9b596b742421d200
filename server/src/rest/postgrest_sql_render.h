// SQL text built from a /rest/v1 request on an SQL table: filters, groups, order, select lists
// and the four statements. The text is the security boundary, so every routine keeps two rules:
// a name from the request enters the text only after check_identifier, only when it is a column
// of the table, and only through quote_identifier; a value never enters it, each becoming one "?"
// and one entry of the parameter list in the same position. LIMIT and OFFSET are written from the
// parsed integers. Refusals are 400s; on a refusal nothing runs. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/document.h"
#include "server/src/access/identity.h"

namespace tavri::server::postgrest_sql {

// The column names of one table, compared byte for byte as the SQL engine compares them.
using Columns = std::unordered_set<std::string>;
using Params = std::vector<base::Document>;

struct Statement {
    std::string text;
    Params params;
};

// An ASCII letter or '_', then letters, digits and '_'; else 400 "invalid identifier '<name>'".
std::optional<ApiError> check_identifier(std::string_view name);
// The one way a name is written into SQL text: in double quotes, so keywords such as `true` or
// `current_timestamp` stay names. Only for names that passed check_identifier.
std::string quote_identifier(std::string_view name);
// A column named by the request, checked and quoted; 400 "sql error: no such column: <name>"
// when the table has no such column.
std::expected<std::string, ApiError> column_ref(std::string_view name, const Columns& columns);

// '*' to '%'.
std::string like_pattern(std::string_view value);
std::vector<std::string> placeholders(size_t n);
// Appends the value to the parameters and gives the text back.
std::string bind_param(Params& params, base::Document value, std::string text);

// [not.]op.value on one column.
std::expected<std::string, ApiError> render_filter(std::string_view column, std::string_view filter, Params& params,
                                                   const Columns& columns);
// `joiner` is "OR" or "AND"; `text` the parenthesised pieces. Groups nest at most
// postgrest::kMaxGroupDepth deep.
std::expected<std::string, ApiError> render_group(std::string_view joiner, std::string_view text, Params& params,
                                                  const Columns& columns, uint32_t depth = 0);

struct Where {
    std::string text;  // "" or " WHERE ..."
    Params params;
};
// The conditions of PATCH and DELETE; "db", "order", "limit", "select" and "offset" skipped.
std::expected<Where, ApiError> build_where(std::optional<std::string_view> query, const Columns& columns);
// The value of the first "select" key.
std::optional<std::string> select_param(std::optional<std::string_view> query);

struct SelectStatement {
    Statement statement;
    uint64_t offset = 0;
    // SELECT count(*) over the same conditions, limit, offset and order aside.
    Statement count;
};
// The GET statement; with `embeds` every column is selected (the embedding shapes the rows).
std::expected<SelectStatement, ApiError> select_statement(std::string_view table, std::optional<std::string_view> query,
                                                          const Columns& columns, bool embeds, uint64_t cap);
// One INSERT of one row object (members in order), with RETURNING * when `returning`.
std::expected<Statement, ApiError> insert_statement(std::string_view table, const base::Document& row,
                                                    const Columns& columns, bool returning);
std::expected<Statement, ApiError> update_statement(std::string_view table, const base::Document& body,
                                                    std::optional<std::string_view> query, const Columns& columns,
                                                    bool returning);
std::expected<Statement, ApiError> delete_statement(std::string_view table, std::optional<std::string_view> query,
                                                    const Columns& columns, bool returning);
// SELECT * FROM table WHERE column IN (?, ...) with one placeholder per key.
Statement embed_statement(std::string_view table, std::string_view column, const std::vector<base::Document>& keys);

}  // namespace tavri::server::postgrest_sql
