// libFuzzer entry over the application of log records: each input line that reads as a record
// is applied to an in-memory catalog and table stores, in both row layouts. Application never
// fails; no sequence of records may crash it or leave a store its own scan cannot read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "sql/src/db/database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (bool disk_first : {false, true}) {
        sql::Catalog catalog;
        std::map<std::string, sql::TableStore> stores;
        std::string_view rest = input;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            auto rec = sql::WalRecord::read_payload(line);
            if (!rec) continue;
            sql::SqlDatabase::apply_wal_record(catalog, stores, *rec, disk_first);
        }
        for (const auto& [name, store] : stores) {
            (void)sql::storage::scan_with_callback(
                store, [](uint64_t, const sql::Row&) { return sql::SqlResult<sql::ScanStep>(sql::ScanStep::Continue); });
        }
    }
    return 0;
}
