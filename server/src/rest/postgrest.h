// The spine of the /rest/v1/<name> API shared by its document, SQL-table and time-series handlers:
// the decoded query pairs, the process-wide row cap, the {"message": ...} error replies, the reply
// to a refused write, the read refusal of stores that cannot filter rows by a rule, the
// "return=representation" test, the plain projection of rows and the Content-Range of reads.
// Also the value typing and top-level split that the filter parsers of every side share.
// Called by the REST router and the handlers in postgrest_*.cpp; everything here is pure apart
// from the row cap, which is read from the environment once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/document.h"
#include "http/src/request.h"
#include "http/src/response.h"
#include "server/src/access/rule_check.h"
#include "server/src/access/identity.h"

namespace tavri {
class Engine;
}

namespace tavri::server::postgrest {

// One (key, value) of the query string, both URL-decoded.
using QueryPair = std::pair<std::string, std::string>;

// Split at '&' (empty pieces skipped), each piece at its first '=' (no '=' gives an empty value),
// key and value decoded apart, so an encoded '&' or '=' stays inside. Order kept, nothing merged.
std::vector<QueryPair> parse_query_string(std::optional<std::string_view> raw);

// The row cap of every read: TAVRI_PGRST_MAX_ROWS, read on first use and kept for the process.
uint64_t max_rows();
// The cap a setting's text gives: decimal digits after an optional '+', within 64 bits, not 0;
// anything else (absent included) gives 1000.
uint64_t row_cap_from(std::optional<std::string_view> text);
// Decimal digits after an optional single '+', within 64 bits; nothing for anything else.
std::optional<uint64_t> parse_unsigned(std::string_view text);

// {"message": message} with the reason text of the status (400, 403, 404, 405, 406, 409, 416,
// else 500's).
http::Response error_reply(uint16_t status, std::string_view message);
// PostgREST's own error body, {"code", "details", "hint", "message"} (details and hint null when
// not given), with the status's reason text.
http::Response coded_error_reply(uint16_t status, std::string_view code, std::string_view message,
                                 std::optional<std::string> details = std::nullopt,
                                 std::optional<std::string> hint = std::nullopt);
// 404 with code PGRST205: `name` is neither a table nor a collection of the database.
http::Response missing_table_reply(std::string_view database, std::string_view name);
// 429 with "retry_after" and Retry-After for a rate limit; 403 {"message": "access denied"} for
// a plain denial (its own text is not sent).
http::Response access_denied_reply(const rules::AccessDecision& denial);
// Reads of stores that cannot apply a row-level rule: allowed whole, or refused with 403 and the
// reason, after the rules of the collection of the same name.
std::optional<ApiError> read_rule_refusal(Engine& engine, std::string_view name, const RequestIdentity& who);
// A "prefer" header that holds "return=representation", ASCII case ignored.
bool wants_representation(const http::Request& req);

// Rows shaped by a plain select list (name or alias:source items split at ','); no select, a blank
// one or "*" keeps them. An item holding '(' refuses the whole projection with 400.
std::expected<std::vector<base::Document>, ApiError> project_rows(std::vector<base::Document> rows,
                                                                  std::optional<std::string_view> select);

// "*/<total>" without rows, else "<first>-<last>/<total>"; the total is "*" when not counted.
std::string content_range(uint64_t offset, uint64_t count, std::optional<uint64_t> total = std::nullopt);
// 200 "OK" with the rows as a JSON array and their Content-Range. With the total of matching
// rows counted: 206 "Partial Content" when the rows are fewer than the total, and 416 with
// Content-Range "*/<total>" when the offset lies past the total. A large answer is streamed: the
// reply keeps the rows and writes them while it is sent, a buffer at a time.
http::Response rows_reply(std::vector<base::Document> rows, uint64_t offset,
                          std::optional<uint64_t> total = std::nullopt);
// The same over shared documents (null entries skipped), written without copying them.
http::Response rows_reply(std::vector<std::shared_ptr<const base::Document>> rows, uint64_t offset,
                          std::optional<uint64_t> total = std::nullopt);
// The reply of rows_reply before its body: the 416 answer, or the status and Content-Range of
// `count` rows with an empty body for the caller to write.
http::Response rows_head(uint64_t count, uint64_t offset, std::optional<uint64_t> total);

// A value text typed: "quoted" text, null/true/false, a 64-bit integer, a decimal number (not
// finite gives null), else the text itself. Never fails.
base::Document parse_scalar(std::string_view text);
// The list of an `in` value: outer parentheses stripped, split at top-level commas, each element
// trimmed and typed.
std::vector<base::Document> parse_in_list(std::string_view text);
// The pieces between the commas that stand outside parentheses; empty pieces dropped, none trimmed.
std::vector<std::string_view> split_top_level(std::string_view text);

}  // namespace tavri::server::postgrest
