/*
 * Runs TxLog against real files in throwaway directories and checks it by the bytes it leaves on
 * disk as well as by the ids it reports. The helpers encode headers and records on their own, so
 * an expected file is built by hand and compared with what the log wrote, or written first and
 * then opened. Changes go through submit, wait, forget and clear, and a reopen shows what really
 * reached the disk. Failures are provoked through a flush hook, a directory in the way of the
 * temporary file, damaged tails and a stopped committer thread.
 */
#include "doc/engine/tx_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>
#include <string>
#include <thread>

namespace tavri {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the generated name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/tavri_txlog_XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // Owner access comes back first, because remove_all cannot list or unlink inside a
        // directory that lacks it. The error_code overloads keep the destructor from throwing.
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
};

// A file that cannot be opened reads as an empty string, the same result as for an empty file.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string u64le(uint64_t v) {
    std::string s;
    // Lowest byte first: 3 becomes the byte 3 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}

// Eight bytes in all: four of magic, then version and reserved as little-endian 16-bit values.
// Tests vary the arguments to get older, unknown or odd headers.
std::string header(uint16_t version = 2, uint16_t reserved = 0) {
    std::string s = "TATX";
    s.push_back(static_cast<char>(version & 0xff));
    s.push_back(static_cast<char>(version >> 8));
    s.push_back(static_cast<char>(reserved & 0xff));
    s.push_back(static_cast<char>(reserved >> 8));
    return s;
}

uint32_t crc32_of(const std::string& s) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// One record of the current form: CRC, kind (1 added, 2 removed), reserved, count, ids.
std::string record(uint8_t kind, std::vector<uint64_t> ids) {
    std::string body(1, static_cast<char>(kind));
    body.append(3, '\0');
    uint32_t n = static_cast<uint32_t>(ids.size());
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    for (uint64_t id : ids) body += u64le(id);
    // The CRC covers everything after itself: kind, reserved bytes, count and ids. It goes in
    // front, which makes a 12-byte head plus 8 bytes per id, so one id takes 20 bytes.
    uint32_t c = crc32_of(body);
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((c >> (8 * i)) & 0xff));
    return out + body;
}

// The file's header and whole records, without the zeroed growth space after them.
std::string records_of(const fs::path& p) {
    std::string s = read_all(p);
    size_t off = 8;
    // Twelve zero bytes cannot be the head of a real record, since its kind is 1 or 2, so they
    // mark the start of the growth space.
    while (off + 12 <= s.size() && s.compare(off, 12, std::string(12, '\0')) != 0) {
        uint32_t n = 0;
        for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(s[off + 8 + i]);
        off += 12 + 8 * static_cast<size_t>(n);
    }
    // A count read from a cut record can carry the offset past the end, hence the clamp.
    return s.substr(0, std::min(off, s.size()));
}

std::set<uint64_t> snap(TxLog& log) {
    auto s = log.snapshot();
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. The failure is still recorded when the empty set stands in.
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
    // Two results are nested here: the outer one says that an answer arrived, the inner one
    // whether the commit was persisted.
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(read_all(d.path / "_tx_commit_log"), header() + record(1, {7}));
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
        {header(1) + u64le(11) + "xyz", {11}},                  // torn tail after a version 1 header
        {header(2, 0xBEEF) + record(1, {4, 8}) + record(2, {4}) + record(1, {9}), {8, 9}},
        {header() + record(1, {3}) + std::string(100, '\0'), {3}},  // zeroed growth space
    };
    for (auto& c : cases) {
        TempDir d;
        write_all(d.path / "_tx_commit_log", c.bytes);
        auto log = TxLog::open(d.path);
        ASSERT_TRUE(log);
        // Records replay in order: adding 4 and 8, removing 4, then adding 9 leaves 8 and 9.
        EXPECT_EQ(snap(**log), c.want);
    }
}

TEST(TxLog, FirstRewriteConvertsLegacyFile) {
    TempDir d;
    write_all(d.path / "_tx_commit_log", u64le(4) + u64le(1));
    auto log = TxLog::open(d.path);
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->forget({99}));  // absent id: still acknowledged and rewritten
    // The old file held 4 before 1; the rewrite puts both in one record in ascending order.
    EXPECT_EQ(read_all(d.path / "_tx_commit_log"), header() + record(1, {1, 4}));
}

TEST(TxLog, RefusesUnknownVersionAndLeavesFile) {
    TempDir d;
    std::string bytes = header(3) + u64le(1);
    write_all(d.path / "_tx_commit_log", bytes);
    auto log = TxLog::open(d.path);
    ASSERT_FALSE(log);
    EXPECT_NE(log.error().message().find(
                  "unsupported _tx_commit_log format version 3; this binary understands version 2"),
              std::string::npos)
        << log.error().message();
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
    const std::string before = records_of(d.path / "_tx_commit_log");
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::function<void()> heal;
    } cases[] = {
        // The append's flush fails.
        {"flush", [&] { (*log)->set_flush_hook_for_test([] { return false; }); },
         [&] { (*log)->set_flush_hook_for_test({}); }},
        // After a failed append the file is rewritten whole; a directory where the temporary file
        // must go makes that rewrite fail too, even for root.
        {"rewrite", [&] { fs::create_directory(d.path / "_tx_commit_log.tmp"); },
         [&] { fs::remove(d.path / "_tx_commit_log.tmp"); }},
    };
    uint64_t id = 42;
    // The order of the cases matters: the failed append in the first is what makes the second take
    // the rewrite path. Ids 42 and 43 are the ones that must vanish.
    for (auto& c : cases) {
        c.fail();
        auto r = (*log)->submit(id++);
        // The submission itself is accepted; the write error only shows up in the awaited result.
        ASSERT_TRUE(r) << c.what;
        auto res = r->wait();
        ASSERT_TRUE(res) << c.what;
        ASSERT_FALSE(*res) << c.what;
        EXPECT_EQ(res->error().message().rfind("io error: tx_log persist: ", 0), 0u) << res->error().message();
        EXPECT_EQ(snap(**log), std::set<uint64_t>{7}) << c.what;
        EXPECT_EQ(records_of(d.path / "_tx_commit_log"), before) << c.what;  // previous content kept
        c.heal();
    }
    // Once writes work again, the next batch does not carry the failed ids along, on disk either.
    auto later = (*log)->submit(50);
    ASSERT_TRUE(later);
    auto v = later->wait();
    ASSERT_TRUE(v && *v);
    // One record with both ids, and no zeroed space after it, shows that this batch was written by
    // a whole rewrite and not appended behind the record for 7.
    EXPECT_EQ(read_all(d.path / "_tx_commit_log"), header() + record(1, {7, 50}));
    // The first log is let go before the directory is opened again, so the ids seen next have to
    // come from disk.
    log->reset();
    auto again = TxLog::open(d.path);
    ASSERT_TRUE(again);
    EXPECT_EQ(snap(**again), (std::set<uint64_t>{7, 50}));
}

TEST(TxLog, AppendsRecordsAndReopensThroughATornTail) {
    TempDir d;
    const fs::path file = d.path / "_tx_commit_log";
    {
        auto log = TxLog::open(d.path);
        ASSERT_TRUE(log);
        for (uint64_t id : {1, 2, 3}) {
            auto r = (*log)->submit(id);
            ASSERT_TRUE(r);
            // Waiting before the next submit keeps the ids out of a shared batch; the byte
            // comparison below expects three records of one id each.
            auto v = r->wait();
            ASSERT_TRUE(v && *v);
        }
        ASSERT_TRUE((*log)->forget({2, 77}));
        // The first change writes the file (it was empty); later ones append in place.
        EXPECT_EQ((*log)->rewrite_count(), 1u);
        // Id 77 was never present, so the removal record names only 2.
        EXPECT_EQ(records_of(file), header() + record(1, {1}) + record(1, {2}) + record(1, {3}) + record(2, {2}));
        EXPECT_EQ(fs::file_size(file) % 65536, 0u);  // grown in a zeroed step, not per record
    }
    // An 8-byte header and four 20-byte records end at 88, the offset the messages below must
    // name.
    const std::string good = header() + record(1, {1}) + record(1, {2}) + record(1, {3}) + record(2, {2});
    struct Case {
        const char* what;
        std::string tail;
        const char* message;
    } cases[] = {
        {"half a record head", record(1, {9}).substr(0, 7), "torn or damaged record at offset 88"},
        {"ids cut short", record(1, {9, 10}).substr(0, 20), "torn or damaged record at offset 88"},
        {"flipped CRC byte", [] { std::string r = record(1, {9}); r[0] ^= 1; return r; }(),
         "torn or damaged record at offset 88"},
        {"stray bytes after the records", std::string(12, '\0') + "zz", "are not zero; cut off there"},
    };
    for (auto& c : cases) {
        // The zeros imitate growth space and also fill up the cut records. The 20-byte tail, for
        // example, announces two ids but holds only 9, so the second reads as 0 and not 10, and
        // the CRC no longer fits.
        write_all(file, good + c.tail + std::string(40, '\0'));
        testing::internal::CaptureStderr();
        auto log = TxLog::open(d.path);
        // The capture is ended before the assertions, so an early return cannot leave stderr
        // redirected.
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.message), std::string::npos) << c.what << ": " << said;
        ASSERT_TRUE(log) << c.what;
        EXPECT_EQ(snap(**log), (std::set<uint64_t>{1, 3})) << c.what;
        EXPECT_EQ(read_all(file), good) << c.what;  // cut off, so appends never sit behind it
        auto r = (*log)->submit(5);
        ASSERT_TRUE(r);
        auto v = r->wait();
        ASSERT_TRUE(v && *v);
        log->reset();
        auto again = TxLog::open(d.path);
        ASSERT_TRUE(again);
        EXPECT_EQ(snap(**again), (std::set<uint64_t>{1, 3, 5})) << c.what;
    }
}

TEST(TxLog, CompactionKeepsEveryLiveId) {
    TempDir d;
    const fs::path file = d.path / "_tx_commit_log";
    // A long history of commits forgotten again, as the sync passes leave it: 1.5 MiB of records
    // for 90 live ids. The next change rewrites the file whole.
    std::string bytes = header();
    std::set<uint64_t> live;
    // Each round adds 1000 ids and removes 999 of them, 16,016 bytes of records for one survivor.
    // Chunk 2 covers 2001 to 3000 and keeps 2500.
    for (uint64_t chunk = 0; chunk < 90; ++chunk) {
        std::vector<uint64_t> added, removed;
        for (uint64_t id = chunk * 1000 + 1; id <= chunk * 1000 + 1000; ++id) {
            added.push_back(id);
            if (id % 1000 == 500) live.insert(id);
            else removed.push_back(id);
        }
        bytes += record(1, added) + record(2, removed);
    }
    write_all(file, bytes);
    {
        auto log = TxLog::open(d.path);
        ASSERT_TRUE(log);
        EXPECT_EQ(snap(**log), live);
        auto r = (*log)->submit(1000000);
        ASSERT_TRUE(r);
        auto v = r->wait();
        ASSERT_TRUE(v && *v);
        live.insert(1000000);
        EXPECT_EQ((*log)->rewrite_count(), 1u);
        EXPECT_EQ(snap(**log), live);
        // With 91 live ids the file may take at most 748 bytes: header, one record head and the
        // ids, with no room for growth space.
        EXPECT_LT(fs::file_size(file), 8u + 12u + 8u * live.size() + 1);
        // Appends go on in the rewritten file.
        ASSERT_TRUE((*log)->forget({500}));
        live.erase(500);
        // An unchanged count means the removal of 500 was appended, so the reopen below has to
        // combine the rewritten record with a later one.
        EXPECT_EQ((*log)->rewrite_count(), 1u);
    }
    auto log = TxLog::open(d.path);
    ASSERT_TRUE(log);
    EXPECT_EQ(snap(**log), live);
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
                    // Ids never overlap between threads: the first uses 1 to 50, the last 15001 to
                    // 15050. That makes 800 distinct ids, so a lost commit shows in the final
                    // size.
                    auto r = (*log)->submit(static_cast<uint64_t>(t * 1000 + i + 1));
                    ASSERT_TRUE(r);
                    auto v = r->wait();
                    ASSERT_TRUE(v && *v);
                }
            });
        }
        // The threads use the log by reference and must end before it leaves this scope.
        for (auto& t : threads) t.join();
    }
    auto log = TxLog::open(d.path);
    ASSERT_TRUE(log);
    EXPECT_EQ(snap(**log).size(), 800u);
}

TEST(TxLog, GoneCommitterFailsEveryOperation) {
    TempDir d;
    auto log = TxLog::open(d.path);
    ASSERT_TRUE(log);
    (*log)->stop_committer_for_test();
    // The refusal comes from submit itself, so there is nothing to wait on. Reading a snapshot
    // fails just as the changes do.
    auto s = (*log)->submit(1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "io error: tx_log committer thread is gone");
    EXPECT_FALSE((*log)->snapshot());
    EXPECT_FALSE((*log)->clear());
    EXPECT_FALSE((*log)->forget({1}));
}

}  // namespace
}  // namespace tavri
