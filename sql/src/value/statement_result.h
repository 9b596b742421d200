// StatementResult: what one executed SQL statement returns to its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/src/value/types.h"

namespace sql {

struct StatementResult {
    enum class Kind : uint8_t { Rows, Affected, Ddl, Transaction, WithNotices };
    Kind kind = Kind::Ddl;
    // Rows
    std::vector<std::string> columns;
    std::vector<uint8_t> types;  // SqlType codes 0..6, or kNoTypeCode
    std::vector<Row> rows;
    // Affected
    uint64_t count = 0;
    std::optional<int64_t> last_insert_id;
    // What the rows are charged at against the memory bound of the statement that made them (the
    // executor's holder, opaque here): given back when the last copy of the result goes, or
    // earlier by a consumer that counts the rows in a holder of its own.
    std::shared_ptr<const void> charge;
    // WithNotices
    std::shared_ptr<StatementResult> inner;
    std::vector<std::string> notices;

    static StatementResult make_rows(std::vector<std::string> columns, std::vector<uint8_t> types,
                                     std::vector<Row> rows) {
        StatementResult r;
        r.kind = Kind::Rows;
        r.columns = std::move(columns);
        r.types = std::move(types);
        r.rows = std::move(rows);
        return r;
    }
    static StatementResult affected(uint64_t count, std::optional<int64_t> last_insert_id = std::nullopt) {
        StatementResult r;
        r.kind = Kind::Affected;
        r.count = count;
        r.last_insert_id = last_insert_id;
        return r;
    }
    static StatementResult ddl() { return StatementResult{}; }
    static StatementResult transaction() {
        StatementResult r;
        r.kind = Kind::Transaction;
        return r;
    }
    static StatementResult with_notices(StatementResult inner, std::vector<std::string> notices) {
        StatementResult r;
        r.kind = Kind::WithNotices;
        r.inner = std::make_shared<StatementResult>(std::move(inner));
        r.notices = std::move(notices);
        return r;
    }
};

}  // namespace sql
