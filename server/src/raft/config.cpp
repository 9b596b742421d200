/*
 * Reads a node's id and Raft address from the environment, taking a variable only if it is valid
 * UTF-8, and parses the id strictly. An unusable id yields no configuration, while an unusable
 * address gives way to the default.
 */
#include "server/src/raft/config.h"

#include <cstdlib>

namespace raft {

namespace {

// The variable's text, or nothing when unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view s(v);
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start
        // one.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return std::nullopt;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF: bytes C0 80 decode to 0,
        // which is below 0x80 and so fails.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return std::nullopt;
        i += n;
    }
    return std::string(s);
}

}  // namespace

std::optional<uint64_t> parse_node_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so `v` never wraps: 18446744073709551615 passes, and the same
        // number ending in 6 is refused at its last digit.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<RaftNodeConfig> RaftNodeConfig::from_env() {
    auto id_text = env_utf8("TAVRI_NODE_ID");
    if (!id_text) return std::nullopt;
    auto id = parse_node_id(*id_text);
    if (!id) return std::nullopt;
    RaftNodeConfig c;
    c.node_id = *id;
    auto addr = env_utf8("TAVRI_RAFT_ADDR");
    c.raft_addr = addr ? *addr : "127.0.0.1:4445";
    return c;
}

}  // namespace raft
