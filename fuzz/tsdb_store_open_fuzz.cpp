// Store open over damaged files: the input's first byte picks the log or the block file, the rest
// is its content. Opening never crashes, never reads past the file and never reserves for a
// forged length; a second open of what the first left behind succeeds too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/file.h"
#include "tsdb/src/persist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    char tmpl[] = "/tmp/tsdb_open_fuzz_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 0;
    std::string dir = tmpl;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        (void)base::write_file(dir + "/MANIFEST", tsdb::persist::manifest_text(0, body.size(), 0));
        (void)base::write_file(dir + "/blocks.0.tsb", body);
    } else {
        (void)base::write_file(dir + "/wal.0.log", body);
    }
    auto first = tsdb::persist::open_store(dir);
    if (first) {
        first->log.reset();
        auto second = tsdb::persist::open_store(dir);
        if (!second) std::abort();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
