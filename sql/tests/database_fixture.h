// A fresh database in a fresh directory per test, and a runner for the statements a fixture
// needs to succeed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql::testing_support {

class DatabaseTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto db = SqlDatabase::open(dir_, SqlOpenOptions{});
        ASSERT_TRUE(db) << db.error().message();
        db_ = std::move(*db);
    }
    void ok(const std::string& sql) {
        auto r = db_->execute(sql, {}, slot_);
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }

    std::shared_ptr<SqlDatabase> db_;
    std::optional<uint64_t> slot_;
};

}  // namespace sql::testing_support
