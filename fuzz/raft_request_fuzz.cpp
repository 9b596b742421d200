// Fuzzes the readers of replicated requests and Raft log lines: any input is refused or read, and
// what is read writes back to a text that both request readers read to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "server/src/raft/log_store.h"
#include "server/src/raft/raft_types.h"
#include "server/src/raft/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto r = raft::TavriRequest::from_json_text(text)) {
        std::string out = r->to_json_text();
        auto again = raft::TavriRequest::from_json_text(out);
        if (!again || again->to_json_text() != out) std::abort();
        auto value = raft::TavriRequest::from_json_value(r->serialize());
        if (!value || value->to_json_text() != out) std::abort();
    }
    if (auto doc = base::parse_json(text)) (void)raft::TavriRequest::from_json_value(*doc);
    if (auto e = raft::entry_from_text(text)) {
        std::string line = raft::LogStore::entry_to_json(*e);
        auto again = raft::entry_from_text(line);
        if (!again || raft::LogStore::entry_to_json(*again) != line) std::abort();
    }
    (void)raft::meta_from_text(text);
    return 0;
}
