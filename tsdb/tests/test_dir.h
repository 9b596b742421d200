// A fresh temporary directory per test, removed at the end; the fault hook's guard; and small store
// helpers.
#pragma once

#include <filesystem>
#include <string>

#include "base/file.h"
#include "tsdb/src/lib.h"
#include "tsdb/src/persist.h"

namespace tsdb::testing {

class TestDir {
  public:
    TestDir() {
        char tmpl[] = "/tmp/tsdb_test_XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TestDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline StoreHandle open_handle(const std::string& dir, uint64_t block_points = 1024,
                               uint64_t checkpoint_bytes = 67108864) {
    auto s = persist::open_store(dir);
    if (!s) return nullptr;
    auto h = std::make_shared<SharedStore>();
    h->store = std::move(*s);
    h->store.block_points = block_points;
    h->store.checkpoint_bytes = checkpoint_bytes;
    h->store.rollups = load_rollups(dir);
    return h;
}

// Clears the I/O fault hook when a test ends, however it ends.
struct HookGuard {
    ~HookGuard() { persist::set_fault_hook(nullptr); }
};

inline Point point(const std::string& m, int64_t ts, double v, const std::string& field = "v") {
    Point p = Point::make(m, ts);
    p.field_float(field, v);
    return p;
}

// Every (ts, value) of one numeric series, blocks then buffer, in stored order.
inline std::vector<gorilla::TimedValue> all_points(const Store& s, const SeriesKey& key) {
    std::vector<gorilla::TimedValue> out;
    auto it = s.numeric.find(key);
    if (it != s.numeric.end()) collect_points(it->second, INT64_MIN, INT64_MAX, out);
    return out;
}

}  // namespace tsdb::testing
