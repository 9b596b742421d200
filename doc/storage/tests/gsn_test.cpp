/*
 * Drives GsnAllocator through a lease, a failed renewal and a reopen on the same file. Numbers
 * come from memory while the lease lasts, and the file holds a mark past them, so a restart skips
 * numbers rather than repeating any.
 */
#include "doc/storage/gsn.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "base/file.h"

namespace tavri {
namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/tavri_gsn_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& n) const { return path + "/" + n; }
};

TEST(GsnAllocator, LeaseIsDurableAndNumbersNeverRepeat) {
    TempDir d;
    std::string path = d.file("_gsn");
    uint64_t first;
    {
        auto g = *GsnAllocator::open(path, kDefaultWalSegmentBytes);
        first = g->next()->gsn;
        EXPECT_EQ(first, 1u);
        EXPECT_EQ(g->next()->gsn, 2u);
        uint64_t mark;
        auto b = *base::read_file(path);
        ASSERT_EQ(b.size(), 8u);
        std::memcpy(&mark, b.data(), 8);
        // Only 1 and 2 are taken, yet the mark already stands at 1 + 10000.
        EXPECT_EQ(mark, 10001u);
        g->set_fail_writes(true);
        uint64_t failed_at = 0;
        // Numbers inside the lease need no write; 20000 rounds must run past it and meet the
        // failing renewal.
        for (int i = 0; i < 20000; ++i) {
            auto s = g->next();
            if (!s) {
                failed_at = g->peek_next() - 1;
                EXPECT_EQ(s.error().kind(), EngineError::Kind::Io);
                break;
            }
        }
        ASSERT_NE(failed_at, 0u);
        g->set_fail_writes(false);
        EXPECT_GT(g->next()->gsn, failed_at);
    }
    auto g = *GsnAllocator::open(path, kDefaultWalSegmentBytes);
    uint64_t mark;
    std::memcpy(&mark, base::read_file(path)->data(), 8);
    EXPECT_GT(g->next()->gsn, 10001u);
    // Three bytes are not an 8-byte mark, so open fails instead of restarting the numbering.
    ASSERT_TRUE(base::write_file(path, "abc"));
    EXPECT_FALSE(GsnAllocator::open(path, kDefaultWalSegmentBytes));
}

}  // namespace
}  // namespace tavri
