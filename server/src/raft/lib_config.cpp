/*
 * Turns cluster configurations into the library's form and back, and copies text into buffers
 * allocated with the library's allocator. Encoding fills a temporary raft_configuration and lets
 * the library serialise it; decoding walks the bytes by hand and checks every read against the
 * buffer's length. RaftMembership can hold several voter sets while the library gives each server
 * one role, so a member of any set becomes a voter on the way out, and a single set comes back.
 */
#include "server/src/raft/lib_config.h"

#include <cstring>
#include <set>

#include "server/src/raft/config.h"

namespace raft {

// The library's encoding of a configuration: a format byte (1), the server count (64-bit
// little-endian), then per server its id (64-bit), its address (NUL-terminated) and its role byte,
// the whole padded to 8 bytes.
std::expected<RaftMembership, std::string> decode_configuration(const raft_buffer& buf) {
    const auto* p = static_cast<const unsigned char*>(buf.base);
    size_t n = buf.len, pos = 0;
    // Assembles a little-endian number from its last byte down, so 02 followed by seven zero bytes
    // gives 2. `pos` moves only on success and never passes `n`.
    auto u64 = [&](uint64_t& out) {
        if (pos + 8 > n) return false;
        out = 0;
        for (int i = 7; i >= 0; --i) out = out << 8 | p[pos + i];
        pos += 8;
        return true;
    };
    if (n < 9 || p[0] != 1) return std::unexpected(std::string("malformed configuration entry"));
    pos = 1;
    uint64_t count = 0;
    if (!u64(count)) return std::unexpected(std::string("malformed configuration entry"));
    RaftMembership m;
    std::set<uint64_t> voters;
    // `count` is not trusted for an allocation: one that is too large runs into the end of the
    // buffer and is refused there.
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t id = 0;
        if (!u64(id) || id == 0) return std::unexpected(std::string("malformed configuration entry"));
        const void* nul = std::memchr(p + pos, 0, n - pos);
        if (!nul) return std::unexpected(std::string("malformed configuration entry"));
        size_t len = static_cast<const unsigned char*>(nul) - (p + pos);
        std::string addr(reinterpret_cast<const char*>(p + pos), len);
        pos += len + 1;
        // The address may end exactly at the buffer's end, which leaves no byte for the role.
        if (pos >= n) return std::unexpected(std::string("malformed configuration entry"));
        int role = p[pos++];
        // Should an id occur twice, the later address wins, but one voter role among them is
        // enough to put it in the voter set.
        m.nodes[node_id_of(id)] = RaftNode{addr};
        if (role == RAFT_VOTER) voters.insert(node_id_of(id));
    }
    m.configs.push_back(std::move(voters));
    return m;
}

// Members in a voter set vote; every other member is a stand-by (a learner).
void fill_configuration(raft_configuration& c, const RaftMembership& m) {
    raft_configuration_init(&c);
    for (const auto& [id, node] : m.nodes) {
        bool voter = false;
        // The sets {1, 2} and {2, 3} make 1, 2 and 3 voters; which set a voter came from is lost.
        for (const auto& set : m.configs) voter = voter || set.contains(id);
        raft_configuration_add(&c, library_id(id), node.addr.c_str(), voter ? RAFT_VOTER : RAFT_STANDBY);
    }
}

raft_buffer encode_membership(const RaftMembership& m) {
    raft_configuration c;
    fill_configuration(c, m);
    raft_buffer buf{nullptr, 0};
    raft_configuration_encode(&c, &buf);
    // Frees only the temporary configuration; the encoded bytes in `buf` are separate and go to
    // the caller.
    raft_configuration_close(&c);
    return buf;
}

raft_buffer copy_buffer(std::string_view text) {
    raft_buffer b;
    b.len = text.size();
    b.base = raft_malloc(text.size() == 0 ? 1 : text.size());
    if (!text.empty()) std::memcpy(b.base, text.data(), text.size());
    return b;
}

std::string membership_text(const RaftMembership& m) {
    std::string out = "voters: {";
    bool first = true;
    // A voter that stands in two sets is printed twice, since the sets are written one after the
    // other.
    for (const auto& set : m.configs)
        for (uint64_t id : set) {
            if (!first) out += ", ";
            out += std::to_string(id);
            first = false;
        }
    out += "}, nodes: {";
    first = true;
    for (const auto& [id, node] : m.nodes) {
        if (!first) out += ", ";
        out += std::to_string(id) + ": " + node.addr;
        first = false;
    }
    return out + "}";
}

RaftMembership membership_of(const raft_configuration& c) {
    RaftMembership m;
    std::set<uint64_t> voters;
    for (unsigned i = 0; i < c.n; ++i) {
        const auto& s = c.servers[i];
        // A server without an address gets an empty string, because a std::string cannot be built
        // from a null pointer.
        m.nodes[node_id_of(s.id)] = RaftNode{s.address ? s.address : ""};
        if (s.role == RAFT_VOTER) voters.insert(node_id_of(s.id));
    }
    m.configs.push_back(std::move(voters));
    return m;
}

}  // namespace raft
