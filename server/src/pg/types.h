// How engine values travel as PostgreSQL types: the OID and size of each engine type, the text
// and binary forms of result values, the format-code list rule, the decoding of Bind parameters
// and the column descriptions of a result. Used by the wire layer, the session and the catalog
// answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/src/pg/outcome.h"
#include "sql/src/db/values.h"

namespace tavri::pg_types {

inline constexpr uint32_t kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23,
                          kText = 25, kOid = 26, kFloat4 = 700, kFloat8 = 701, kVarchar = 1043, kTimestamp = 1114,
                          kTimestamptz = 1184, kNumeric = 1700, kVoid = 2278;

// OID of an engine type code 0..6; `unknown` for code 7 and anything beyond.
uint32_t oid_for_code(uint8_t code, uint32_t unknown);
// OID of a value's kind (NULL gives 25).
uint32_t oid_for_value(const sql::Value& v);

// "bool", "int8", ... for the OIDs the front end knows, "unknown" for every other.
std::string_view type_name(uint32_t oid);
// The RowDescription size: 1, 2, 4, 8, or -1 for variable length.
int16_t type_len(uint32_t oid);

// The format code of `position` by the list rule: empty -> text, one code -> for all, else by
// position with text beyond the list.
int16_t format_for(std::span<const int16_t> formats, size_t position);

// The text form of a value; nothing for NULL.
std::optional<std::string> encode_text(const sql::Value& v);
// The binary form of a value for a column of `oid`; nothing for NULL. A DECIMAL goes out in the
// PostgreSQL numeric layout, which binary drivers decode.
std::optional<std::string> encode_binary(const sql::Value& v, uint32_t oid);

// True for every OID the front end announces (type_name knows it): encode_binary_as gives each
// its binary form, so a column the client asks for in binary is always sent in binary.
bool has_binary_form(uint32_t oid);

// The binary form of a value in a column announced as `oid`, whatever the value's own kind: a
// text-like column gets the text form, an integer or a decimal in a float column its float
// form, an integer in a numeric column its numeric form, a float in a numeric column the numeric
// of its shortest text.
std::optional<std::string> encode_binary_as(const sql::Value& v, uint32_t oid);

// One Bind parameter: absent bytes give NULL; on failure the message the caller prefixes with
// "parameter $N: ".
std::expected<sql::Value, std::string> decode_parameter(std::optional<std::string_view> bytes, uint32_t oid,
                                                        int16_t format);

// One ColumnDesc per name: the OID from the type code when known, else from the first non-NULL
// value of the column, else text; formats by the list rule.
std::vector<pg::ColumnDesc> describe_columns(const std::vector<std::string>& names, std::span<const uint8_t> types,
                                             const std::vector<sql::Row>& rows, std::span<const int16_t> formats);
// The same into `out`, which is cleared first and keeps its room.
void describe_columns_into(std::vector<pg::ColumnDesc>& out, const std::vector<std::string>& names,
                           std::span<const uint8_t> types, const std::vector<sql::Row>& rows,
                           std::span<const int16_t> formats);

// Timestamp text "YYYY-MM-DD HH:MM:SS[.mmm]" of milliseconds since 1970 (UTC).
std::string timestamp_text(int64_t ms);

}  // namespace tavri::pg_types
