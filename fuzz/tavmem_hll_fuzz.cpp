// Fuzzes the HyperLogLog decoder and add: a text is a valid sketch or refused, never a crash;
// adding to a valid sketch keeps it valid.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/src/tavmem/hll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavri::hll;
    std::string text(reinterpret_cast<const char*>(data), size);
    auto regs = decode(text);
    auto hist = histogram_of_value(text);
    if (regs.has_value() != hist.has_value()) __builtin_trap();
    if (hist) (void)estimate(*hist);
    std::string copy = text;
    auto outcome = add_elements(copy, {"a", "b", std::string_view(text).substr(0, 8)});
    if (regs && outcome == AddOutcome::Invalid) __builtin_trap();
    if (regs && !decode(copy)) __builtin_trap();
    return 0;
}
