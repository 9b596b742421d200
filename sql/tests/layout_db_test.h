// A fixture with one SQL database in a temporary folder: the test parameter chooses the storage
// layout (true: tables are disk-held) and automatic checkpoints are off, so a test decides where
// its rows lie.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "sql/src/db/database.h"
#include "sql/tests/temp_dir.h"

namespace sql::testing_support {

class LayoutDbTest : public TempDirTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        SqlOpenOptions o;
        o.disk_first = GetParam();
        o.checkpoint_bytes = 0;
        auto db = SqlDatabase::open(dir_ + "/db", o);
        ASSERT_TRUE(db) << db.error().message();
        db_ = *db;
    }
    void TearDown() override {
        db_.reset();
        TempDirTest::TearDown();
    }

    std::shared_ptr<SqlDatabase> db_;
};

}  // namespace sql::testing_support
