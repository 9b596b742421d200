// JSON point form: any JSON request gives points or one error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "tsdb/src/lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto doc = base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (doc) (void)tsdb::points_from_json(*doc);
    return 0;
}
