// libFuzzer entry over the log record readers: the text reader of frame payloads and the value
// reader of replicated commits. No input may crash; an accepted record writes back to text that
// reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "sql/src/db/log_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rec = sql::WalRecord::read_payload(text)) {
    std::string out;
    if (rec->write_json(out)) {
      auto again = sql::WalRecord::read_payload(out);
      std::string out2;
      if (!again || !again->write_json(out2) || out2 != out) __builtin_trap();
    }
  }
  if (auto doc = base::parse_json(text)) (void)sql::sql_wal::wal_records_from_json(std::move(*doc));
  return 0;
}
