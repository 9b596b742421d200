// Small fixtures shared by the document-engine tests: JSON literals, a temporary directory, a store.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/document.h"

namespace tavri {
class BtreeStorage;
}

namespace tavri::test {

// Parses JSON text; a parse failure fails the running test and gives null.
base::Document J(std::string_view text);

// A fresh directory under /tmp, removed with everything in it at scope exit.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// The stored payload of {"_id": id, "body": body}.
std::string doc_payload(uint64_t id, std::string_view body = "v");

// Log then store (or remove) one document, as the collection's write paths do; failures fail the test.
void put_document(BtreeStorage& s, uint64_t id, std::string_view body = "v", uint64_t tx = 0);
void delete_document(BtreeStorage& s, uint64_t id);

// A log flush hook that makes each flush take 2 ms, so concurrent writers queue up behind it.
bool slow_flush();

// Opens (or creates) collection "c" in `dir` with default options but the chosen mode; failures fail the test.
std::shared_ptr<BtreeStorage> open_store(const std::string& dir, bool disk_first);

// While alive (or until lift), no file of the process may grow past `limit` bytes, as on a full
// device: a write past it fails with EFBIG (SIGXFSZ is ignored meanwhile). A small limit leaves
// room for small files only.
class NoRoom {
public:
    explicit NoRoom(uint64_t limit = 0);
    ~NoRoom() { lift(); }
    NoRoom(const NoRoom&) = delete;
    NoRoom& operator=(const NoRoom&) = delete;
    // Gives the room back.
    void lift();

private:
    struct sigaction old_action_ {};
    struct rlimit old_limit_ {};
    bool on_ = false;
};

}  // namespace tavri::test
