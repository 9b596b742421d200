// Line-protocol parser: any text gives points or one error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tsdb/src/line_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = tsdb::line_protocol::parse(std::string_view(reinterpret_cast<const char*>(data), size), 0);
    if (r)
        for (const auto& p : *r) (void)tsdb::SeriesKey::make(p.measurement, p.tags, "f");
    return 0;
}
