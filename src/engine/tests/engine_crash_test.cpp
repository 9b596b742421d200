// Transactions are atomic across a crash: a child process commits transactions that each insert
// three documents into two collections and reports every acknowledged commit on a pipe; the
// parent kills it with SIGKILL at a random moment, reopens the database and checks that every
// transaction is wholly present or wholly absent and every acknowledged one is present.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "src/collection/btree_collection.h"
#include "src/engine/engine.h"
#include "src/tests/support/engine_fixture.h"

namespace tavri {
namespace {

namespace fs = std::filesystem;
using testing::EngineTempDir;
using testing::J;

// These two variables carry the child's role across exec: the directory to open and the first
// transaction number to write. The first one being set is also what marks a process as the child.
constexpr const char* kChildDir = "TAVRI_CRASH_CHILD_DIR";
constexpr const char* kChildStart = "TAVRI_CRASH_CHILD_START";

// Runs only inside the child: commits until killed, writing each acknowledged number to fd 3.
TEST(EngineCrashChild, Writer) {
    // In an ordinary run of the test binary the variable is unset, so this test skips itself
    // instead of looping forever.
    const char* dir = std::getenv(kChildDir);
    if (!dir) GTEST_SKIP() << "child role only";
    uint64_t n = std::strtoull(std::getenv(kChildStart), nullptr, 10);
    auto e = Engine::open(dir);
    if (!e) std::_Exit(2);
    for (;; ++n) {
        uint64_t tx = (*e)->begin_transaction();
        std::string doc = "{\"n\":" + std::to_string(n) + "}";
        if (!(*e)->tx_insert(tx, "a", J(doc)) || !(*e)->tx_insert(tx, "a", J(doc)) || !(*e)->tx_insert(tx, "b", J(doc)))
            std::_Exit(3);
        // The number goes to the pipe only after the commit has returned success. A kill between
        // the two steps leaves a transaction that is present but unreported, which the parent
        // accepts.
        if (!(*e)->commit_transaction(tx)) std::_Exit(4);
        std::string line = std::to_string(n) + "\n";
        if (::write(3, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(5);
    }
}

// Maps each document number to how many documents of the collection carry it. A failed query is
// recorded as a test failure and yields an empty map, because EXPECT does not stop the function.
std::map<uint64_t, int> counts(Engine& e, const std::string& coll) {
    std::map<uint64_t, int> out;
    auto docs = e.find_json(coll, J("{}"), btree_collection::FindOptions{});
    EXPECT_TRUE(docs);
    if (!docs) return out;
    for (auto& d : *docs) out[*d.get("n")->as_u64()]++;
    return out;
}

void run_rounds(bool pitr) {
    EngineTempDir d;
    // Fixed seeds give the same sequence of delays in each run; the moment of the kill within the
    // child's work still varies.
    std::mt19937 rng(pitr ? 7 : 3);
    std::set<uint64_t> acked;
    uint64_t next = 1;
    for (int round = 0; round < 20; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The read end may itself be fd 3: dup2 then replaces it.
            if (fds[0] != 3) ::close(fds[0]);
            if (fds[1] != 3) ::dup2(fds[1], 3);
            ::setenv(kChildDir, d.path.c_str(), 1);
            ::setenv(kChildStart, std::to_string(next).c_str(), 1);
            if (pitr) ::setenv("TAVRI_PITR", "1", 1);
            // Executing the same binary again gives the child a fresh process image, so nothing
            // from the engines opened in earlier rounds is inherited. The filter limits it to the
            // writer test.
            const char* argv[] = {"/proc/self/exe", "--gtest_filter=EngineCrashChild.Writer", nullptr};
            ::execv("/proc/self/exe", const_cast<char* const*>(argv));
            std::_Exit(127);
        }
        ::close(fds[1]);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        // The child lives between 250 and 849 ms before the kill.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250 + rng() % 600);
        std::string buf;
        char tmp[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            ssize_t r = ::read(fds[0], tmp, sizeof tmp);
            if (r > 0) buf.append(tmp, static_cast<size_t>(r));
            else std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Lines written just before the kill are still in the pipe. With both processes' write
        // ends closed, read returns 0 once it is drained.
        for (;;) {
            ssize_t r = ::read(fds[0], tmp, sizeof tmp);
            if (r <= 0) break;
            buf.append(tmp, static_cast<size_t>(r));
        }
        ::close(fds[0]);
        // A child that exits by itself uses a distinct code for each failed step; a failed commit,
        // exit code 4, shows up here as raw wait status 1024 on Linux.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
        size_t pos = 0;
        while (true) {
            size_t nl = buf.find('\n', pos);
            // A last piece without its newline is not taken as an acknowledgement.
            if (nl == std::string::npos) break;
            acked.insert(std::stoull(buf.substr(pos, nl - pos)));
            pos = nl + 1;
        }

        if (pitr) ::setenv("TAVRI_PITR", "1", 1);
        auto e = Engine::open(d.path);
        ::unsetenv("TAVRI_PITR");
        ASSERT_TRUE(e) << e.error().message();
        auto a = counts(**e, "a");
        auto b = counts(**e, "b");
        for (auto& [n, c] : a) {
            EXPECT_EQ(c, 2) << "round " << round << " tx " << n;
            // b[n] adds a zero entry when the number is missing from b. The reverse check below
            // stays correct, since only numbers found in a are added this way.
            EXPECT_EQ(b[n], 1) << "round " << round << " tx " << n;
        }
        for (auto& [n, c] : b) EXPECT_EQ(a.count(n), 1u) << "round " << round << " tx " << n;
        // The set grows over the rounds, so commits acknowledged in earlier rounds are checked
        // again after each later crash.
        for (uint64_t n : acked) ASSERT_TRUE(a.count(n)) << "acknowledged tx " << n << " lost in round " << round;
        uint64_t top = a.empty() ? 0 : a.rbegin()->first;
        // Numbers are never reused between rounds: with next at 1 and 57 as the highest stored
        // number, the next child starts at 1058.
        next = std::max(next, top + 1) + 1000;
        (*e)->shutdown();
    }
    // Without enough acknowledged commits the durability check above would pass with almost
    // nothing to check.
    EXPECT_GT(acked.size(), 20u);
}

TEST(EngineCrash, TransactionsAtomicAcrossSigkill) {
    if (std::getenv(kChildDir)) GTEST_SKIP();
    run_rounds(false);
}

TEST(EngineCrash, TransactionsAtomicAcrossSigkillWithArchiving) {
    if (std::getenv(kChildDir)) GTEST_SKIP();
    run_rounds(true);
}

}  // namespace
}  // namespace tavri
