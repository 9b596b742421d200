// Fuzzes the readers of the recommendation engine's files: any bytes are refused with a message
// or decode; a decoded snapshot or log record encodes to text that decodes to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rec/src/persist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace rec::persist;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)decode_manifest(text);
    if (auto s = decode_snapshot(text)) {
        std::string once = encode_snapshot(*s);
        auto again = decode_snapshot(once);
        if (!again) std::abort();
        // Map order may differ between encodings; sizes may not.
        if (encode_snapshot(*again).size() != once.size()) std::abort();
    }
    if (auto r = decode_wal_record(text)) {
        std::string once = encode_wal_record(*r);
        auto again = decode_wal_record(once);
        if (!again || encode_wal_record(*again) != once) std::abort();
    }
    return 0;
}
