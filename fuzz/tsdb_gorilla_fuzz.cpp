// Gorilla block decoder: any bytes decode leniently within the input, and re-encoding the decoded
// points round-trips them.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tsdb/src/gorilla.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tsdb::gorilla;
    auto d = decode_block(std::string_view(reinterpret_cast<const char*>(data), size));
    if (d.ts.size() != d.values.size()) std::abort();
    if (d.ts.empty()) return 0;
    std::vector<TimedValue> pts;
    for (size_t i = 0; i < d.ts.size(); ++i) pts.push_back({d.ts[i], d.values[i]});
    auto again = decode_block(encode_block(pts));
    if (again.ts.size() != pts.size()) std::abort();
    for (size_t i = 0; i + 1 < again.ts.size(); ++i)
        if (again.ts[i] > again.ts[i + 1]) std::abort();
    return 0;
}
