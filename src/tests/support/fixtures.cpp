/*
 * Shared test helpers that parse JSON, own a temporary directory and open a store. Failures are
 * recorded without ending the test and a fallback is returned, so callers still check the result.
 */
#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/json.h"
#include "src/btree_storage.h"

namespace tavri::test {

base::Document J(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

TempDir::TempDir() {
    // mkdtemp fills in the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/tavri-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path = made ? made : "";
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing in the destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::shared_ptr<BtreeStorage> open_store(const std::string& dir, bool disk_first) {
    StorageOptions opts;
    opts.disk_first = disk_first;
    auto s = BtreeStorage::open("c", dir, nullptr, nullptr, opts, {});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
}

}  // namespace tavri::test
