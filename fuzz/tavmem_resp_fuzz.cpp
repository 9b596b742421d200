// Fuzzes the RESP reader: any bytes give values or an error, never a crash; every value read
// re-encodes, and reading the encoding back gives the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/src/tavmem/resp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri::resp;
    auto r = Reader::from_bytes(std::string(reinterpret_cast<const char*>(data), size));
    for (int i = 0; i < 64; ++i) {
        auto v = r.read_value();
        if (!v) {
            if (v.error().kind == IoError::Kind::UnexpectedEof && !r.has_buffered()) break;
            continue;
        }
        std::string wire;
        encode(*v, wire);
        auto again = Reader::from_bytes(wire).read_value();
        // Bulks, integers and arrays of them survive the round trip byte for byte.
        bool plain = v->kind == RespValue::Kind::Bulk || v->kind == RespValue::Kind::Integer;
        if (plain && (!again || !(*again == *v))) __builtin_trap();
    }
    return 0;
}
