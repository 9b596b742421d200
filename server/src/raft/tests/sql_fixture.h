// What the SQL tests of the cluster node share: a temporary directory removed at the end, a SQL
// database opened in it, and a statement's answer as a client sees it (the results as JSON, or
// "error: " and the message).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sql/src/db/json_values.h"
#include "sql/src/db/database.h"

namespace raft_test {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/raft_sql_test_XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

inline std::shared_ptr<sql::SqlDatabase> open_db(const std::filesystem::path& dir) {
    auto db = sql::SqlDatabase::open(dir.string(), sql::SqlOpenOptions{});
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
}

inline std::string run(sql::SqlDatabase& db, std::string_view text) {
    std::optional<uint64_t> slot;
    auto r = db.execute(text, {}, slot);
    if (!r) return "error: " + r.error().message();
    return sql::json::results_to_json(std::move(*r)).to_json();
}

}  // namespace raft_test
