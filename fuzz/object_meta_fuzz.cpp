// Fuzzes the sidecar reader: any bytes give a record or an error, and a record read back from its
// own written text is the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "doc/blob/object_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = tavri::ObjectMeta::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!m) return 0;
    auto again = tavri::ObjectMeta::from_json(m->to_text());
    if (!again || again->to_text() != m->to_text()) std::abort();
    return 0;
}
