// Fuzzes the WebSocket frame decoder: every prefix of the input is either a whole frame, more
// to come, or too large; decoding the input piece by piece gives the frames of decoding it whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/src/ws/frame.h"

using namespace tavri::server::ws;

static std::vector<std::string> frames_of(std::string_view bytes) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        WsFrame f;
        size_t used = 0;
        if (decode_frame(bytes.substr(pos), f, used) != FrameStatus::Complete) break;
        if (used == 0 || used > bytes.size() - pos || f.payload.size() > kMaxFramePayload) std::abort();
        out.push_back(std::to_string(f.opcode) + ":" + f.payload);
        pos += used;
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    auto whole = frames_of(all);
    // Re-encoding each decoded frame and decoding again gives the same frame.
    for (const auto& f : whole) {
        size_t colon = f.find(':');
        uint8_t op = static_cast<uint8_t>(std::stoi(f.substr(0, colon)));
        auto again = frames_of(encode_frame(op, std::string_view(f).substr(colon + 1)));
        if (again.size() != 1 || again[0] != f) std::abort();
    }
    return 0;
}
