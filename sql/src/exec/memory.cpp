#include "sql/src/exec/memory.h"

#include <string>

#include "base/settings.h"

namespace sql::executor {

namespace {

constexpr uint64_t kDefaultMiB = 256;

uint64_t read_limit() {
    uint64_t mib = kDefaultMiB;
    if (auto v = base::env("TAVRI_SQL_STATEMENT_MEMORY_MB")) {
        if (auto n = base::parse_u64(*v); n && *n > 0 && *n <= (UINT64_MAX >> 20)) mib = *n;
    }
    return mib << 20;
}

}  // namespace

uint64_t statement_memory_limit() {
    static const uint64_t limit = read_limit();
    return limit;
}

size_t statement_row_id_limit() { return static_cast<size_t>(statement_memory_limit() / sizeof(uint32_t)); }

SqlError statement_memory_error() {
    return SqlError::make(SqlErrorKind::Evaluation,
                          "statement needs more than " + std::to_string(statement_memory_limit() >> 20) +
                              " MiB of working memory (TAVRI_SQL_STATEMENT_MEMORY_MB)");
}

SqlResult<void> MemoryTally::add(uint64_t bytes) {
    used_ += bytes;
    if (used_ > statement_memory_limit()) return std::unexpected(statement_memory_error());
    return {};
}

SqlResult<void> MemoryTally::add_row(std::span<const Value> row) {
    uint64_t bytes = sizeof(Row) + row.size() * sizeof(Value);
    for (const Value& v : row)
        if (v.kind() == Value::Kind::Text || v.kind() == Value::Kind::Bytes) bytes += v.as_text().capacity();
    return add(bytes);
}

}  // namespace sql::executor
