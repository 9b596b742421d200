// Plain UDP datagrams: the document of one datagram (JSON value or text line).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/src/ingest/udp_ingest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)tavri::udp_ingest::datagram_document(std::string_view(reinterpret_cast<const char*>(data), size),
                                               "2024-01-01T00:00:00+00:00");
    return 0;
}
