/*
 * Checks the commit log both through its interface and byte by byte in the file it leaves on disk.
 * The helpers build the expected file image on their own, with a small header followed by
 * little-endian ids, so a change of format shows up as a mismatch. Commits take two steps, a
 * submit that queues the id and a wait that gives the result, and the file is compared only after
 * the wait. The tests cover old and damaged files, a rewrite that fails, many threads at once and
 * a committer that has ended.
 */
#include "src/engine/tx_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace tavri {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/tavri_txlog_XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // Owner rights are restored first, since a directory without them could not be emptied.
        // Errors go to ec because a destructor must not throw.
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Least significant byte first: 258 becomes the bytes 2, 1 and six zeros.
std::string u64le(uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}

// Eight bytes: the magic, then version and reserved field, both little-endian. The parameters let
// a test build headers the log itself would not write.
std::string header(uint16_t version = 1, uint16_t reserved = 0) {
    std::string s = "TATX";
    s.push_back(static_cast<char>(version & 0xff));
    s.push_back(static_cast<char>(version >> 8));
    s.push_back(static_cast<char>(reserved & 0xff));
    s.push_back(static_cast<char>(reserved >> 8));
    return s;
}

std::set<uint64_t> snap(TxLog& log) {
    auto s = log.snapshot();
    EXPECT_TRUE(s);
    return s ? *s : std::set<uint64_t>{};
}

TEST(TxLog, EmptyFileStaysEmptyUntilFirstChange) {
    TempDir d;
    auto log = TxLog::open(d.path);
    ASSERT_TRUE(log);
    EXPECT_TRUE(snap(**log).empty());
    EXPECT_EQ(fs::file_size(d.path / "_tx_commit_log"), 0u);  // a snapshot writes nothing
    auto r = (*log)->submit(7);
    ASSERT_TRUE(r);
    auto ok = r->wait();
    // The outer value says that the committer answered at all, the inner one that the file was
    // written.
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(read_all(d.path / "_tx_commit_log"), header() + u64le(7));
    ASSERT_TRUE((*log)->clear());
    EXPECT_EQ(read_all(d.path / "_tx_commit_log"), header());
}

TEST(TxLog, ReadsLegacyAndVersionedForms) {
    struct Case {
        std::string bytes;
        std::set<uint64_t> want;
    } cases[] = {
        {"12345", {}},                                          // legacy, too short for an id
        {u64le(3) + u64le(9) + "abcd", {3, 9}},                 // legacy with torn tail
        {header(1, 0xBEEF) + u64le(5) + u64le(5) + u64le(2), {2, 5}},  // reserved ignored, dups collapse
        {header() + u64le(11) + "xyz", {11}},                   // torn tail after header
    };
    // The id count is a whole division of what follows the header. The last case has 19 bytes, so
    // (19 - 8) / 8 gives 1 and the three odd bytes are dropped.
    for (auto& c : cases) {
        TempDir d;
        write_all(d.path / "_tx_commit_log", c.bytes);
        auto log = TxLog::open(d.path);
        ASSERT_TRUE(log);
        EXPECT_EQ(snap(**log), c.want);
    }
}

TEST(TxLog, FirstRewriteConvertsLegacyFile) {
    TempDir d;
    write_all(d.path / "_tx_commit_log", u64le(4) + u64le(1));
    auto log = TxLog::open(d.path);
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->forget({99}));  // absent id: still acknowledged and rewritten
    // The ids come back in ascending order because the log keeps them in an ordered set, although
    // the old file held 4 before 1.
    EXPECT_EQ(read_all(d.path / "_tx_commit_log"), header() + u64le(1) + u64le(4));
}

TEST(TxLog, RefusesUnknownVersionAndLeavesFile) {
    TempDir d;
    std::string bytes = header(2) + u64le(1);
    write_all(d.path / "_tx_commit_log", bytes);
    auto log = TxLog::open(d.path);
    ASSERT_FALSE(log);
    EXPECT_NE(log.error().message().find(
                  "unsupported _tx_commit_log format version 2; this binary understands version 1"),
              std::string::npos)
        << log.error().message();
    // The refused file must stay byte for byte as it was, so that a binary which knows its format
    // can still read it.
    EXPECT_EQ(read_all(d.path / "_tx_commit_log"), bytes);
}

TEST(TxLog, StaleTmpIsRemovedAtOpen) {
    TempDir d;
    write_all(d.path / "_tx_commit_log.tmp", "junk");
    auto log = TxLog::open(d.path);
    ASSERT_TRUE(log);
    EXPECT_FALSE(fs::exists(d.path / "_tx_commit_log.tmp"));
}

TEST(TxLog, FailedCommitIsNeverPersistedLater) {
    TempDir d;
    auto log = TxLog::open(d.path);
    ASSERT_TRUE(log);
    auto ok = (*log)->submit(7);
    ASSERT_TRUE(ok);
    auto first = ok->wait();
    ASSERT_TRUE(first && *first);
    // A directory where the temporary file must go makes every rewrite fail, even for root.
    fs::create_directory(d.path / "_tx_commit_log.tmp");
    // Id 7 is already durable at this point, so the test can tell the rollback of 42 from a loss
    // of the whole set.
    auto r = (*log)->submit(42);
    ASSERT_TRUE(r);
    auto res = r->wait();
    ASSERT_TRUE(res);
    ASSERT_FALSE(*res);
    // rfind with position 0 matches only at the start, which makes this a prefix check; the
    // system's own error text follows it.
    EXPECT_EQ(res->error().message().rfind("io error: tx_log persist: ", 0), 0u) << res->error().message();
    EXPECT_EQ(snap(**log), std::set<uint64_t>{7});
    EXPECT_EQ(read_all(d.path / "_tx_commit_log"), header() + u64le(7));  // previous content kept

    // Once rewrites work again, the next batch does not carry the failed id along.
    fs::remove(d.path / "_tx_commit_log.tmp");
    auto later = (*log)->submit(43);
    ASSERT_TRUE(later);
    auto v = later->wait();
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(read_all(d.path / "_tx_commit_log"), header() + u64le(7) + u64le(43));
}

TEST(TxLog, ManyConcurrentCommitsAllDurable) {
    TempDir d;
    {
        auto log = TxLog::open(d.path);
        ASSERT_TRUE(log);
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    // Each thread has its own range, for example 2001 to 2050 for thread 2, so the
                    // 16 times 50 ids are all different.
                    auto r = (*log)->submit(static_cast<uint64_t>(t * 1000 + i + 1));
                    ASSERT_TRUE(r);
                    auto v = r->wait();
                    ASSERT_TRUE(v && *v);
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    // The first log was destroyed at the end of the block above, which joins its committer, so
    // this set is read back from the file.
    auto log = TxLog::open(d.path);
    ASSERT_TRUE(log);
    EXPECT_EQ(snap(**log).size(), 800u);
    // The exact size, 6408 bytes, shows one header and no id written twice.
    EXPECT_EQ(fs::file_size(d.path / "_tx_commit_log"), 8u + 8u * 800u);
}

TEST(TxLog, GoneCommitterFailsEveryOperation) {
    TempDir d;
    auto log = TxLog::open(d.path);
    ASSERT_TRUE(log);
    (*log)->stop_committer_for_test();
    // Stopping the committer waits for its thread to end, so the channel already refuses requests
    // here and the result does not depend on timing.
    auto s = (*log)->submit(1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "io error: tx_log committer thread is gone");
    EXPECT_FALSE((*log)->snapshot());
    EXPECT_FALSE((*log)->clear());
    EXPECT_FALSE((*log)->forget({1}));
}

}  // namespace
}  // namespace tavri
