// Fuzzes the direct conversion of stored documents to TavWire: any bytes must convert or fail
// cleanly, and a payload that converts whole must also decode, so the converter never accepts
// damage the plain decoder rejects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "doc/common/doc_codec.h"
#include "doc/wire/jsonb_tavwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view payload(reinterpret_cast<const char*>(data), size);
    std::string out;
    size_t pos = 0;
    auto r = tavri::tavwire::jsonb_to_tavwire(payload, pos, out);
    if (r && pos == payload.size() && !tavri::doc_codec::decode(payload)) std::abort();
    if (!r && pos != 0) std::abort();
    return 0;
}
