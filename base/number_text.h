// Text forms of binary64 numbers shared by the document codec, encoders and writers.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// The shortest decimal digits that read back as `v` (finite, non-zero magnitude assumed for the
// digits; zero gives "0"), without sign, with the decimal exponent of the first digit:
// v = 0.d1d2...dn * 10^(exponent + 1), i.e. d1.d2...dn * 10^exponent.
struct ShortestDigits {
    std::string digits;
    int exponent = 0;
    bool negative = false;
};
ShortestDigits shortest_digits(double v);

// Appends the float text form of a finite value: whole values keep a fraction ("100.0", "0.0",
// "-0.0"), plain notation when the exponent m of the first digit is within -5..15, else exponent
// form with an explicit sign ("1e+16", "1.5e-6", "1.7976931348623157e+308").
void append_float_text(double v, std::string& out);
std::string float_text(double v);

}  // namespace base
