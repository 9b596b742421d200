// Fuzzes the snapshot loader: any text loads what it can into a keyspace without crashing, and
// the keyspace it built serializes and loads again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/src/tavmem/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri::tavmem;
    Keyspace ks;
    (void)load_snapshot(ks, std::string_view(reinterpret_cast<const char*>(data), size));
    std::string text = serialize_snapshot(ks);
    Keyspace again;
    if (!load_snapshot(again, text)) __builtin_trap();
    return 0;
}
