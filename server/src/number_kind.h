// Typing of a number's decimal text for the binary encoders (TavWire, MessagePack): the same
// rule everywhere, i64 first, then u64 (optional '+', digits), then a finite f64.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavri::server {

struct NumberKind {
    enum Kind { Signed, Unsigned, Float, OutOfRange } kind = OutOfRange;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
};

// Classifies the literal text of a number.
NumberKind classify_number(std::string_view text);

}  // namespace tavri::server
