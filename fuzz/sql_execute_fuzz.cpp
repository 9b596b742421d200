// libFuzzer entry over the SQL engine's entry point: any text, run against a small database
// with tables, an index and a view, must come back as results or one error with a message; no
// crash, no sanitizer report. The database is recreated every 500 inputs so that it stays small.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "sql/src/db/database.h"

namespace {

std::shared_ptr<sql::SqlDatabase> fresh_database() {
    static int generation = 0;
    const std::string dir = "/tmp/sql_execute_fuzz_" + std::to_string(::getpid()) + "_" + std::to_string(generation++);
    std::filesystem::remove_all(dir);
    sql::SqlOpenOptions o;
    o.checkpoint_bytes = 1 << 16;
    auto db = sql::SqlDatabase::open(dir, o);
    if (!db) __builtin_trap();
    std::optional<uint64_t> slot;
    for (const char* s : {"CREATE TABLE t (id INT PRIMARY KEY, a INT, b TEXT UNIQUE)", "CREATE INDEX ta ON t (a)",
                          "INSERT INTO t VALUES (1, 10, 'x'), (2, NULL, 'y'), (3, 10, NULL)",
                          "CREATE TABLE u (k INT REFERENCES t(id) ON DELETE CASCADE, v DOUBLE)",
                          "INSERT INTO u VALUES (1, 1.5), (3, NULL)", "CREATE VIEW tv AS SELECT id, a FROM t"}) {
        if (!(*db)->execute(s, {}, slot)) __builtin_trap();
    }
    return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<sql::SqlDatabase> db;
    static uint64_t runs = 0;
    if (!db || ++runs % 500 == 0) db = fresh_database();
    if (size > 4096) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // A recursive CTE may legitimately iterate a million times before its limit ends it: too
    // slow for a fuzzing run, and its limits have tests of their own.
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (upper.find("RECURSIVE") != std::string::npos) return 0;
    std::optional<uint64_t> slot;
    const std::vector<sql::Value> params{sql::Value::integer(1), sql::Value::text("x")};
    auto r = db->execute(text, params, slot);
    if (!r && r.error().message().empty()) __builtin_trap();
    if (slot) db->abort_transaction(*slot);
    return 0;
}
