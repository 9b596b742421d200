#include "server/src/raft/log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"

namespace {

using raft::LogFile;
using raft::log_text_length;

class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/raft_logfile_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/raft_log.jsonl";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    uint64_t size() const {
        struct stat st {};
        EXPECT_EQ(::stat(path_.c_str(), &st), 0);
        return static_cast<uint64_t>(st.st_size);
    }
    std::string bytes() const {
        auto b = base::read_file(path_);
        return b ? *b : std::string();
    }
    std::string text() const {
        std::string b = bytes();
        return b.substr(0, log_text_length(b));
    }

    std::string dir_, path_;
};

TEST_F(LogFileTest, AppendsOverwriteZeroBytesWrittenAheadAndTheFileGrowsOnlyPastThem) {
    auto f = LogFile::open(path_, 0);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(f->append("one\n"));
    EXPECT_EQ(size(), 4 + LogFile::kAheadBytes) << "the zero bytes ahead are written with the first append";
    ASSERT_TRUE(f->append("two\n"));
    EXPECT_EQ(size(), 4 + LogFile::kAheadBytes) << "an append inside them leaves the file's length";
    EXPECT_EQ(text(), "one\ntwo\n");
    EXPECT_EQ(f->end(), 8u);
    // Past the bytes ahead, the file grows again by as many, and the text stays whole.
    std::string big(LogFile::kAheadBytes, 'x');
    big.back() = '\n';
    ASSERT_TRUE(f->append(big));
    EXPECT_EQ(size(), 8 + big.size() + LogFile::kAheadBytes);
    EXPECT_EQ(text(), "one\ntwo\n" + big);
}

TEST_F(LogFileTest, OpeningCutsWhatFollowsTheLogsEnd) {
    {
        auto f = LogFile::open(path_, 0);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->append("one\ntwo\n"));
    }
    // Told where the log ends.
    {
        auto f = LogFile::open(path_, 4);
        ASSERT_TRUE(f);
        EXPECT_EQ(bytes(), "one\n");
        ASSERT_TRUE(f->append("three\n"));
        EXPECT_EQ(text(), "one\nthree\n");
    }
    // Not told: the log ends at the first zero byte, and bytes beyond one (an append that reached
    // the device only in part) go with the zeros, never to be read as lines again.
    std::string b = bytes();
    b.replace(20, 6, "stale\n");
    ASSERT_TRUE(base::write_file(path_, b, true));
    auto f = LogFile::open(path_, std::nullopt);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->end(), 10u);
    EXPECT_EQ(bytes(), "one\nthree\n");
    // A log said to end past its file is refused rather than padded.
    f->close();
    EXPECT_FALSE(LogFile::open(path_, 11));
}

}  // namespace
