// A fresh directory per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.h"

namespace sql::testing_support {

class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep concurrent runs in separate directories.
        dir_ = ::testing::TempDir() + "/sqlstore_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" +
               info->name();
        // Clears what a run with the same process id left behind if it ended before TearDown.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A failed read gives "<missing>" instead of failing the test, so a test can compare against
    // it.
    std::string read(const std::string& name) { return base::read_file(dir_ + "/" + name).value_or("<missing>"); }
    // A failed write ends only this helper; the test body goes on.
    void write(const std::string& name, std::string_view bytes) { ASSERT_TRUE(base::write_file(dir_ + "/" + name, bytes)); }

    std::string dir_;
};

}  // namespace sql::testing_support
