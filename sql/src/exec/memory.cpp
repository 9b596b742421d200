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

}  // namespace sql::executor
