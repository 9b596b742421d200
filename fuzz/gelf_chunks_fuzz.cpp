// GELF datagrams: chunk joining over a sequence of datagrams cut from the input, and the message
// conversion of whatever completes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/src/ingest/gelf_ingest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavri::gelf_ingest::ChunkTable table;
    auto now = std::chrono::steady_clock::now();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Each datagram is preceded by its length byte.
    while (!in.empty()) {
        size_t n = static_cast<uint8_t>(in[0]);
        in.remove_prefix(1);
        std::string_view dg = in.substr(0, n);
        in.remove_prefix(dg.size());
        if (auto msg = table.add(dg, now)) (void)tavri::gelf_ingest::parse_message(*msg);
        now += std::chrono::milliseconds(700);
        table.sweep(now);
    }
    return 0;
}
