// What the PostgreSQL front end hands between its layers: a result column's description, one
// statement step's outcome as the wire layer writes it, and the SQLSTATE-carrying error of the
// session and message loop. Shared by the type, wire, session and catalog modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sql/src/db/values.h"

namespace tavri::pg {

struct ColumnDesc {
    std::string name;
    uint32_t type_oid = 25;
    int16_t type_len = -1;
    int16_t format = 0;  // 1 binary, anything else text
};

struct PgOutcome {
    enum class Kind : uint8_t { Rows, Command, Notice, Suspended };
    Kind kind = Kind::Command;
    std::vector<ColumnDesc> columns;     // Rows
    std::vector<sql::Row> rows;          // Rows
    std::optional<std::string> tag;      // Rows (optional) and Command
    std::string notice;                  // Notice

    static PgOutcome make_rows(std::vector<ColumnDesc> columns, std::vector<sql::Row> rows,
                               std::optional<std::string> tag) {
        PgOutcome o;
        o.kind = Kind::Rows;
        o.columns = std::move(columns);
        o.rows = std::move(rows);
        o.tag = std::move(tag);
        return o;
    }
    static PgOutcome command(std::string tag) {
        PgOutcome o;
        o.kind = Kind::Command;
        o.tag = std::move(tag);
        return o;
    }
    static PgOutcome make_notice(std::string text) {
        PgOutcome o;
        o.kind = Kind::Notice;
        o.notice = std::move(text);
        return o;
    }
    static PgOutcome suspended() {
        PgOutcome o;
        o.kind = Kind::Suspended;
        return o;
    }
};

// An ErrorResponse with severity ERROR: a five-character SQLSTATE and the message.
struct PgError {
    std::string code;
    std::string message;
    // The ErrorResponse's routine field (R) where drivers read it to tell one error from another
    // of the same code: "RevalidateCachedQuery" marks a statement to prepare again.
    std::string routine = {};
};

}  // namespace tavri::pg
