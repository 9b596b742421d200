/*
 * Helpers for storage tests: temporary directories, encoded documents, logged writes to a store, a
 * slowed flush and a file size cap. The write helpers follow the order log first, then store, with
 * one payload for both. Failures are reported through gtest, and the helpers that return a value
 * still return an empty or null one, which the caller must expect.
 */
#include "doc/tests/support/fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "doc/storage/btree_storage.h"
#include "doc/common/doc_codec.h"
#include "doc/storage/wal.h"

namespace tavri::test {

base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/tavri-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    // An empty path marks a failed creation, and the destructor then removes nothing.
    path = made ? made : "";
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::string doc_payload(uint64_t id, std::string_view body) {
    base::Object o;
    o.push_back_unchecked("_id", base::Document::unsigned_integer(id));
    o.push_back_unchecked("body", base::Document(std::string(body)));
    return *doc_codec::encode(base::Document(std::move(o)));
}

void put_document(BtreeStorage& s, uint64_t id, std::string_view body, uint64_t tx) {
    DocWalEntry e;
    e.kind = DocWalEntry::Kind::Insert;
    e.doc_id = id;
    e.tx_id = tx;
    e.payload = doc_payload(id, body);
    // A failed assertion returns from this helper only: the store stays untouched, but the calling
    // test goes on.
    ASSERT_TRUE(s.log_entries({e}));
    ASSERT_TRUE(s.append_document(id, e.payload));
}

void delete_document(BtreeStorage& s, uint64_t id) {
    DocWalEntry e;
    e.kind = DocWalEntry::Kind::Delete;
    e.doc_id = id;
    ASSERT_TRUE(s.log_entries({e}));
    s.remove_document(id);
}

// Fits DocWal's flush hook: true lets the flush proceed, and the 2 ms pause gives other writers
// time to append and wait behind it.
bool slow_flush() {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

std::shared_ptr<BtreeStorage> open_store(const std::string& dir, bool disk_first) {
    StorageOptions opts;
    opts.disk_first = disk_first;
    auto s = BtreeStorage::open("c", dir, nullptr, nullptr, opts, {});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
}

NoRoom::NoRoom(uint64_t limit) {
    struct sigaction ign {};
    // Writing past the limit raises SIGXFSZ, which ends the process by default; ignored, the write
    // fails with EFBIG instead.
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ign, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct rlimit cap = old_limit_;
    // Only the soft limit changes, because an unprivileged process could not raise a lowered hard
    // limit again. The cap covers every file the process writes.
    cap.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_FSIZE, &cap);
    on_ = true;
}

void NoRoom::lift() {
    if (!on_) return;
    // Clearing the flag makes a second call harmless. The limit is restored before the signal
    // action, so no write can meet the cap with the default action back in place.
    on_ = false;
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
}

}  // namespace tavri::test
