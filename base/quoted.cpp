/*
 * Builds the quoted form in one pass over the bytes, giving named escapes to the common cases and
 * a hexadecimal escape to the remaining control bytes.
 */
#include "base/quoted.h"

namespace base {

std::string quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // Unsigned, so UTF-8 bytes from 0x80 up don't compare as negative and land in the control
    // branch.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 16) out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                    out += "}";
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

}  // namespace base
