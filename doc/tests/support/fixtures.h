// Small fixtures shared by the document-engine tests: JSON literals, a temporary directory, a store.
#pragma once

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

}  // namespace tavri::test
