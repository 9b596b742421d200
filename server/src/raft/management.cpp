/*
 * Turns the cluster management commands into calls on the node and packs each outcome into a reply
 * body. A request field is checked before the node is asked, so a malformed request changes
 * nothing. The commands that alter the cluster hand the node a callback and block on a future
 * until it delivers, while the metrics command reads the node's figures directly. The code keeps
 * no state between calls.
 */
#include "server/src/raft/management.h"

#include <future>
#include <set>

#include "server/src/raft/config.h"
#include "server/src/raft/node.h"
#include "server/src/native/reply.h"

namespace raft {

namespace {

using base::Document;
using tavri::server::handler::error_reply;
using tavri::server::handler::ok_reply;

constexpr const char* kNoAddress =
    "raft init: no Raft address known for this node \xE2\x80\x94 set TAVRI_RAFT_ADDR                  or pass "
    "'addr'. Initialising with an empty address would leave this                  node unreachable to every "
    "future leader.";

// Expects pos < s.size(). On true, len is the byte length of the space found, which the trimming
// loops use as their step; on false it carries no meaning.
bool is_unicode_space(std::string_view s, size_t pos, size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    len = 1;
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
    auto starts = [&](std::string_view seq) { return s.substr(pos, seq.size()) == seq ? (len = seq.size(), true) : false; };
    // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    if (starts("\xC2\x85") || starts("\xC2\xA0") || starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") ||
        starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
        return true;
    // Covers the run U+2000..U+200A, encoded E2 80 80 to E2 80 8A. The size test comes first
    // because two bytes past pos are read.
    if (pos + 2 < s.size() && c == 0xE2 && static_cast<unsigned char>(s[pos + 1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(s[pos + 2]);
        if (d >= 0x80 && d <= 0x8A) {
            len = 3;
            return true;
        }
    }
    return false;
}

std::string trim_unicode(std::string_view s) {
    size_t begin = 0, len = 0;
    while (begin < s.size() && is_unicode_space(s, begin, len)) begin += len;
    size_t end = s.size();
    // Walk back over whole code points.
    while (end > begin) {
        // For "a" followed by U+00A0 (bytes 61 C2 A0), end is 3: start steps back from A0, a
        // continuation byte, to C2 at 1, the space is 2 bytes long, and end becomes 1.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // The space must reach exactly to end. With a stray continuation byte behind it (C2 A0 80)
        // the lengths differ and trimming stops, so malformed text is kept.
        if (!is_unicode_space(s, start, len) || start + len != end) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

Document change_value(const ChangeResult& r) {
    base::Object o;
    o.push_back_unchecked("log_id", Document(r.log_id));
    o.push_back_unchecked("membership", Document(r.membership));
    return Document(std::move(o));
}

Document optional_u64(const std::optional<uint64_t>& v) { return v ? Document::unsigned_integer(*v) : Document(); }

}  // namespace

// These names must match the branches of handle_management_command; one added only here would be
// answered as an unknown command.
bool is_management_command(std::string_view cmd) {
    return cmd == "raft_init" || cmd == "raft_add_learner" || cmd == "raft_change_membership" ||
           cmd == "raft_metrics";
}

std::optional<uint64_t> node_id_value(const Document& v) {
    if (!v.is_number()) return std::nullopt;
    // Parsing the number's text avoids a detour through a double, which would round ids above
    // 2^53.
    return parse_node_id(v.number_text());
}

std::string handle_management_command(std::string_view cmd, const Document& request, ClusterNode& node,
                                      const std::optional<std::string>& own_addr) {
    const Document* addr_field = request.is_object() ? request.get("addr") : nullptr;
    if (cmd == "raft_init") {
        std::optional<std::string> addr = own_addr;
        // A string in the request wins over the node's own address even when blank, so "addr": " "
        // is refused rather than replaced by own_addr. An addr of another type is ignored here.
        if (addr_field && addr_field->is_string()) addr = addr_field->as_string();
        std::string trimmed = addr ? trim_unicode(*addr) : std::string();
        if (trimmed.empty()) return error_reply(kNoAddress);
        std::promise<std::expected<void, std::string>> p;
        // The callback refers to the promise in this stack frame, and get() holds the frame until
        // the result arrives. It must be called exactly once: a second set_value throws, and
        // without a call this thread waits forever.
        node.initialize(trimmed, [&p](std::expected<void, std::string> r) { p.set_value(std::move(r)); });
        auto r = p.get_future().get();
        if (!r) return error_reply("raft init failed: " + r.error());
        return ok_reply(Document("cluster initialized"));
    }
    if (cmd == "raft_add_learner") {
        const Document* id_field = request.is_object() ? request.get("node_id") : nullptr;
        auto id = id_field ? node_id_value(*id_field) : std::nullopt;
        if (!id) return error_reply("missing 'node_id'");
        if (!addr_field || !addr_field->is_string()) return error_reply("missing 'addr' (raft address)");
        if (*id > kMaxNodeId) return error_reply("add learner failed: node id " + std::to_string(*id) + " is reserved");
        std::promise<std::expected<ChangeResult, std::string>> p;
        node.add_learner(*id, addr_field->as_string(),
                         [&p](std::expected<ChangeResult, std::string> r) { p.set_value(std::move(r)); });
        auto r = p.get_future().get();
        if (!r) return error_reply("add learner failed: " + r.error());
        return ok_reply(change_value(*r));
    }
    if (cmd == "raft_change_membership") {
        const Document* members = request.is_object() ? request.get("members") : nullptr;
        if (!members || !members->is_array()) return error_reply("missing 'members' array");
        // The set drops duplicates, so [3, 1, 3] asks for voters 1 and 3. An empty array passes
        // the checks and reaches the node as an empty set.
        std::set<uint64_t> voters;
        for (const auto& m : members->as_array()) {
            auto id = node_id_value(m);
            if (!id) return error_reply("'members' must be array of node IDs");
            voters.insert(*id);
        }
        std::promise<std::expected<ChangeResult, std::string>> p;
        node.change_membership(voters, [&p](std::expected<ChangeResult, std::string> r) { p.set_value(std::move(r)); });
        auto r = p.get_future().get();
        if (!r) return error_reply("change membership failed: " + r.error());
        return ok_reply(change_value(*r));
    }
    if (cmd == "raft_metrics") {
        NodeMetrics m = node.metrics();
        base::Object o;
        o.push_back_unchecked("id", Document::unsigned_integer(m.id));
        o.push_back_unchecked("state", Document(m.state));
        o.push_back_unchecked("current_term", Document::unsigned_integer(m.current_term));
        // An absent value still gets its key, holding a default Document, so the reply has the
        // same keys every time.
        o.push_back_unchecked("last_log_index", optional_u64(m.last_log_index));
        o.push_back_unchecked("last_applied", m.last_applied ? Document(*m.last_applied) : Document());
        o.push_back_unchecked("current_leader", optional_u64(m.current_leader));
        o.push_back_unchecked("membership_config", Document(m.membership_config));
        return ok_reply(Document(std::move(o)));
    }
    return error_reply("unknown raft command: " + std::string(cmd));
}

}  // namespace raft
