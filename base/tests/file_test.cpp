/*
 * Runs the file helpers on real files in a temporary directory: atomic replacement, appending,
 * positioned reads and writes, memory mapping, setting damaged files aside, and directory work.
 * Failures are provoked with a fault hook, a lowered file size limit, absent paths and a read-only
 * descriptor. After most of them the tests read the file back, since what a failed call leaves on
 * disk matters as much as the error it returns. The hook, the size limit and the signal setting
 * outlive a single call, so their order around the checks matters.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

// Gives each test a directory of its own. The aliases further down let several suites share this
// fixture, as TEST_F takes the suite name from the class name it is given.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tavri-base-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Clears the hook even when a failed ASSERT has left the test early; otherwise it would go
        // on failing writes in the next test.
        base::set_atomic_write_fault_hook(nullptr);
        std::filesystem::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST(IoErrorText, OsMessageAndCode) {
    EXPECT_EQ(base::IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
    // Code 0 stands for an error without an errno, so the text is the message alone with no "os
    // error" part.
    EXPECT_EQ((base::IoError{0, "short read"}.text()), "short read");
}

using AtomicWrite = TempDir;

TEST_F(AtomicWrite, ReplacesWithMode0600AndNoTmpLeft) {
    std::string p = path("f.json");
    ASSERT_TRUE(base::atomic_write_file(p, "old"));
    ASSERT_TRUE(base::atomic_write_file(p, "new"));
    EXPECT_EQ(*base::read_file(p), "new");
    EXPECT_FALSE(base::file_exists(p + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A failure injected before each step leaves the old file whole (or the new one once the rename
// has happened), never a mix, and never a .tmp sibling.
TEST_F(AtomicWrite, FailureAtEachStepLeavesOldOrNew) {
    using Step = base::AtomicWriteStep;
    struct Case {
        Step step;
        const char* survivor;
    };
    // In the last case the call reports failure although the new contents are already in place, so
    // a caller must not take an error to mean that the old file is still there.
    for (auto [step, survivor] : std::vector<Case>{{Step::Open, "old contents"},
                                                   {Step::Write, "old contents"},
                                                   {Step::Sync, "old contents"},
                                                   {Step::Rename, "old contents"},
                                                   {Step::SyncDir, "the new contents"}}) {
        std::string p = path("state");
        // Each round starts again from the old contents, written with no hook set, because an
        // earlier round may have replaced them.
        ASSERT_TRUE(base::atomic_write_file(p, "old contents"));
        // The hook is asked before each step; returning false makes that step fail, and the others
        // go ahead.
        base::set_atomic_write_fault_hook([step](Step s) { return s != step; });
        auto r = base::atomic_write_file(p, "the new contents");
        // Taken off before the checks, so that the next round's first write runs undisturbed.
        base::set_atomic_write_fault_hook(nullptr);
        EXPECT_FALSE(r) << static_cast<int>(step);
        EXPECT_EQ(*base::read_file(p), survivor) << static_cast<int>(step);
        EXPECT_FALSE(base::file_exists(p + ".tmp")) << static_cast<int>(step);
    }
}

TEST_F(AtomicWrite, MissingDirectoryIsAnError) {
    auto r = base::atomic_write_file(path("no/such/file"), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ENOENT);
}

using Append = TempDir;

TEST_F(Append, AppendsAndReopensAtEnd) {
    std::string p = path("log");
    {
        // The block ends this handle's life, so the second open has to learn the length of 5 from
        // the file.
        auto f = base::AppendFile::open(p);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->append("abc"));
        ASSERT_TRUE(f->append("de"));
        ASSERT_TRUE(f->sync());
        EXPECT_EQ(f->size(), 5u);
    }
    auto f = base::AppendFile::open(p);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 5u);
    ASSERT_TRUE(f->append("f"));
    EXPECT_EQ(*base::read_file(p), "abcdef");
    ASSERT_TRUE(f->truncate(2));
    EXPECT_EQ(*base::read_file(p), "ab");
}

// A write that hits the file size limit part-way is undone back to the previous length.
TEST_F(Append, ShortWriteIsTruncatedBack) {
    std::string p = path("log");
    auto f = base::AppendFile::open(p);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->append("0123456789"));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit lim = old;
    // With 10 bytes in the file and a limit of 16, only 6 of the 24 bytes of the next record fit.
    lim.rlim_cur = 16;
    // By default this signal ends the process; once it is ignored, the write past the limit fails
    // with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    // The old limit returns right after this call, before a failed ASSERT could leave the test
    // with the low one still in force.
    auto r = f->append("this record does not fit");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EFBIG);
    EXPECT_EQ(f->size(), 10u);
    EXPECT_EQ(*base::read_file(p), "0123456789");
    // This append must land at offset 10. Leftover bytes of the failed record, or a size that had
    // counted them, would show as a gap or as stray text.
    ASSERT_TRUE(f->append("ok"));
    EXPECT_EQ(*base::read_file(p), "0123456789ok");
}

using Files = TempDir;

TEST_F(Files, PreadExactAndShortRead) {
    std::string p = path("data");
    ASSERT_TRUE(base::write_file(p, "hello world", true));
    int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The arguments are offset, then length: 5 bytes from offset 6 of "hello world" are "world".
    EXPECT_EQ(*base::pread_exact(fd, 6, 5), "world");
    EXPECT_EQ(*base::pread_exact(fd, 0, 0), "");
    // Only 3 bytes follow offset 8, so 10 cannot be had. No system call failed, hence the error
    // code 0.
    auto r = base::pread_exact(fd, 8, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0);
    ::close(fd);
}

// A gather write of more buffers than one system call takes, empty ones among them, lands whole
// at its offset; a write to a descriptor that cannot take it fails with the OS's errno.
TEST_F(Files, GatherWriteOfManyBuffersLandsWholeAtItsOffset) {
    std::string p = path("gather");
    ASSERT_TRUE(base::write_file(p, "head"));
    int fd = ::open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::string expect;
    std::vector<std::string> parts;
    // Every seventh part is empty, starting with the very first, and 2500 buffers exceed the 1024
    // that Linux takes in one call.
    for (int i = 0; i < 2500; ++i) parts.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + ",");
    std::vector<iovec> iov;
    for (auto& part : parts) {
        // The entries point into the strings, so parts must not grow or change from here until the
        // write is done.
        iov.push_back(iovec{part.data(), part.size()});
        expect += part;
    }
    ASSERT_TRUE(base::pwritev_all(fd, iov.data(), static_cast<int>(iov.size()), 4));
    EXPECT_EQ(*base::read_file(p), "head" + expect);
    iovec none{};
    // Nothing to write counts as success; a loop that took zero bytes written for a failure would
    // trip here.
    EXPECT_TRUE(base::pwritev_all(fd, &none, 1, 0));
    ::close(fd);

    int ro = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    char byte = 'x';
    iovec one{&byte, 1};
    // Cleared so that the EBADF checked below can only stem from this write.
    errno = 0;
    EXPECT_FALSE(base::pwritev_all(ro, &one, 1, 0));
    EXPECT_EQ(errno, EBADF);
    ::close(ro);
}

TEST_F(Files, MappedFileViewsContentsAndEmptyFile) {
    ASSERT_TRUE(base::write_file(path("m"), "mapped bytes"));
    auto m = base::MappedFile::open(path("m"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->view(), "mapped bytes");
    base::MappedFile moved = std::move(*m);
    EXPECT_EQ(moved.view(), "mapped bytes");
    // The moved-from object reports size 0, so it no longer claims the mapping that the new owner
    // holds.
    EXPECT_EQ(m->size(), 0u);

    // mmap refuses a length of zero, so an empty file is a case of its own and must still open
    // with an empty view.
    ASSERT_TRUE(base::write_file(path("empty"), ""));
    auto e = base::MappedFile::open(path("empty"));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->view().empty());
    EXPECT_FALSE(base::MappedFile::open(path("absent")));
}

TEST_F(Files, MoveAsideCorruptAndDirectories) {
    ASSERT_TRUE(base::write_file(path("side.idx"), "garbage"));
    ASSERT_EQ(base::move_aside_corrupt(path("side.idx")).value(), path("side.idx.corrupt"));
    EXPECT_FALSE(base::file_exists(path("side.idx")));
    EXPECT_EQ(*base::read_file(path("side.idx.corrupt")), "garbage");
    // A later move never replaces an earlier copy: each takes the next free name.
    for (const char* body : {"second", "third"}) {
        ASSERT_TRUE(base::write_file(path("side.idx"), body));
        ASSERT_TRUE(base::move_aside_corrupt(path("side.idx")));
    }
    EXPECT_EQ(*base::read_file(path("side.idx.corrupt")), "garbage");
    EXPECT_EQ(*base::read_file(path("side.idx.corrupt.1")), "second");
    EXPECT_EQ(*base::read_file(path("side.idx.corrupt.2")), "third");
    EXPECT_FALSE(base::move_aside_corrupt(path("absent")));
    // A copy leaves the damaged file in place and, like a move, never replaces an earlier copy.
    ASSERT_TRUE(base::write_file(path("locks"), "live"));
    // The copy's contents come from the argument, not from the file: locks holds "live" while the
    // copy gets "first".
    EXPECT_EQ(base::keep_corrupt_copy(path("locks"), "first").value(), path("locks.corrupt"));
    EXPECT_EQ(base::keep_corrupt_copy(path("locks"), "second").value(), path("locks.corrupt.1"));
    EXPECT_EQ(*base::read_file(path("locks")), "live");
    EXPECT_EQ(*base::read_file(path("locks.corrupt")), "first");
    EXPECT_FALSE(base::file_exists(path("locks.corrupt.tmp")));

    ASSERT_TRUE(base::make_dirs(path("a/b/c")));
    // Creating directories that already exist succeeds, so callers need no check beforehand.
    ASSERT_TRUE(base::make_dirs(path("a/b/c")));
    struct stat st {};
    ASSERT_EQ(::stat(path("a/b").c_str(), &st), 0);
    // The mode also applies to the directories made along the way, not just to the last one.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(base::write_file(path("a/file"), "x"));
    // The path exists, but as a regular file, and that is an error, unlike an existing directory.
    EXPECT_FALSE(base::make_dirs(path("a/file")));

    auto names = base::list_dir(path("a"));
    ASSERT_TRUE(names);
    // The names come without their directory, and the comparison fixes their order too.
    EXPECT_EQ(*names, (std::vector<std::string>{"b", "file"}));
    EXPECT_EQ(*base::file_size(path("a/file")), 1u);
    EXPECT_TRUE(base::remove_file(path("a/file")));
    // Removing a file that is already gone still succeeds.
    EXPECT_TRUE(base::remove_file(path("a/file")));
    EXPECT_FALSE(base::list_dir(path("nope")));
}

}  // namespace
