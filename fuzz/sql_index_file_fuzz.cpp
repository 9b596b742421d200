// libFuzzer entry over index file probes: any file content opens or is refused, and probes of an
// opened file never read outside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/file.h"
#include "sql/src/storage/index_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    std::string d = "/tmp/sql_index_file_fuzz_" + std::to_string(::getpid());
    (void)base::make_dirs(d);
    return d;
  }();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!base::write_file(dir + "/t.i.sidx", bytes)) return 0;
  auto f = sql::IndexFile::open(dir, "t", "i");
  if (!f || !*f) return 0;
  const sql::IndexFile& file = **f;
  for (int64_t probe : {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{42}, INT64_MAX}) {
    sql::Value v = sql::Value::integer(probe);
    (void)file.lookup(std::span<const sql::Value>(&v, 1));
  }
  sql::Value t = sql::Value::text("m");
  (void)file.lower_bound(std::span<const sql::Value>(&t, 1));
  uint64_t n = std::min<uint64_t>(file.entry_count(), 64);
  for (uint64_t i = 0; i < n; ++i) {
    (void)file.entry_key(i);
    (void)file.entry_row_ids(i);
  }
  return 0;
}
