/*
 * Converts the raft records, from log ids and votes up to entries and store metadata, to JSON and
 * back. Writing goes through the to_value overloads, where larger records nest the smaller ones;
 * log ids and normal entries also have writers that append text directly in the same shape.
 * Reading mirrors this: the *_from_value functions check the shape as they descend and pass the
 * first error up as text, so a caller gets a whole record or a message, never a half-filled
 * record. The *_from_text functions put a JSON parse in front. Nothing here keeps state between
 * calls.
 */
#include "server/src/raft/raft_types.h"

#include <charconv>

#include "base/json.h"

namespace raft {

namespace {

using base::Document;
using base::Object;

template <typename T>
using Res = std::expected<T, std::string>;

std::string kind_text(const Document& v) {
    switch (v.type()) {
        case Document::Type::Null: return "null";
        case Document::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Document::Type::Number: return "number `" + std::string(v.number_text()) + "`";
        case Document::Type::String: return "string \"" + v.as_string() + "\"";
        case Document::Type::Array: return "sequence";
        case Document::Type::Object: return "map";
    }
    return "value";
}

// For a null where a log id belongs this gives "invalid type: null, expected struct LogId".
std::string mismatch(const Document& v, std::string_view expected) {
    return "invalid type: " + kind_text(v) + ", expected " + std::string(expected);
}

// The result points into `v` and is not a copy, so `v` must outlive it. `what` serves only the
// error text.
Res<const Object*> object_of(const Document& v, std::string_view what) {
    if (!v.is_object()) return std::unexpected(mismatch(v, what));
    return &v.as_object();
}

// Tests presence only: a key that holds null passes here and is refused by the type check the
// caller makes next. Fields that may be absent skip this and use find() directly.
Res<const Document*> required(const Object& o, std::string_view key) {
    const Document* d = o.find(key);
    if (!d) return std::unexpected("missing field `" + std::string(key) + "`");
    return d;
}

Res<uint64_t> u64_of(const Document& v) {
    // Both tests must hold: the value converts to u64 and the number is an integer literal. A
    // failure of either is reported as a type error that quotes the number, such as "invalid type:
    // number `-1`, expected u64".
    if (auto u = v.as_u64(); u && v.is_integer_literal()) return *u;
    return std::unexpected(mismatch(v, "u64"));
}

Res<RaftLeaderId> leader_id_from_value(const Document& v) {
    auto o = object_of(v, "struct LeaderId");
    if (!o) return std::unexpected(o.error());
    RaftLeaderId id;
    auto t = required(**o, "term");
    if (!t) return std::unexpected(t.error());
    auto term = u64_of(**t);
    if (!term) return std::unexpected(term.error());
    auto n = required(**o, "node_id");
    if (!n) return std::unexpected(n.error());
    auto node = u64_of(**n);
    if (!node) return std::unexpected(node.error());
    id.term = *term;
    id.node_id = *node;
    return id;
}

Document leader_value(const RaftLeaderId& id) {
    Object o;
    o.push_back_unchecked("term", Document::unsigned_integer(id.term));
    o.push_back_unchecked("node_id", Document::unsigned_integer(id.node_id));
    return o;
}

// An absent id still gets its key, with an empty Document as the value. optional_log_id_from_value
// reads null and a missing key alike, so both forms come back as no id.
Document optional_value(const std::optional<RaftLogId>& id) { return id ? to_value(*id) : Document(); }

}  // namespace

// Compares only the part that `kind` selects, so whatever the other members hold has no effect,
// and two blank payloads are equal. `text` is left out on purpose of the result: an entry read
// from an RPC carries it and still equals the same entry read from the store, which does not.
bool RaftEntryPayload::operator==(const RaftEntryPayload& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::Normal) return request == other.request;
    if (kind == Kind::Membership) return membership == other.membership;
    return true;
}

Document to_value(const RaftLogId& id) {
    Object o;
    o.push_back_unchecked("leader_id", leader_value(id.leader_id));
    o.push_back_unchecked("index", Document::unsigned_integer(id.index));
    return o;
}

Document to_value(const RaftVote& vote) {
    Object o;
    o.push_back_unchecked("leader_id", leader_value(vote.leader_id));
    o.push_back_unchecked("committed", vote.committed);
    return o;
}

// Each set in `configs` becomes an array of numbers, while `nodes` becomes an object keyed by the
// id as text, since JSON names are strings. One set {1} with node 1 at "a" gives
// {"configs":[[1]],"nodes":{"1":{"addr":"a"}}}. membership_from_value turns the names back into
// numbers.
Document to_value(const RaftMembership& m) {
    base::Array configs;
    for (const auto& set : m.configs) {
        base::Array ids;
        for (uint64_t id : set) ids.push_back(Document::unsigned_integer(id));
        configs.emplace_back(std::move(ids));
    }
    Object nodes;
    for (const auto& [id, node] : m.nodes) {
        Object n;
        n.push_back_unchecked("addr", node.addr);
        nodes.push_back_unchecked(std::to_string(id), std::move(n));
    }
    Object o;
    o.push_back_unchecked("configs", std::move(configs));
    o.push_back_unchecked("nodes", std::move(nodes));
    return o;
}

Document to_value(const StoredRaftMembership& m) {
    Object o;
    o.push_back_unchecked("log_id", optional_value(m.log_id));
    o.push_back_unchecked("membership", to_value(m.membership));
    return o;
}

Document to_value(const StateMachineData& d) {
    Object o;
    o.push_back_unchecked("last_applied_log", optional_value(d.last_applied_log));
    o.push_back_unchecked("last_membership", to_value(d.last_membership));
    return o;
}

Document to_value(const PersistedMeta& m) {
    Object o;
    o.push_back_unchecked("last_purged_log_id", optional_value(m.last_purged_log_id));
    o.push_back_unchecked("vote", m.vote ? to_value(*m.vote) : Document());
    o.push_back_unchecked("committed", optional_value(m.committed));
    o.push_back_unchecked("sm_data", to_value(m.sm_data));
    return o;
}

// A blank payload is the bare string "Blank"; the other kinds are an object with one key that
// names the kind. entry_from_value relies on exactly this form. The request is serialized afresh
// here, even when the payload also holds its text.
Document to_value(const RaftEntry& e) {
    Document payload;
    switch (e.payload.kind) {
        case RaftEntryPayload::Kind::Blank: payload = "Blank"; break;
        case RaftEntryPayload::Kind::Normal: {
            Object o;
            o.push_back_unchecked("Normal", e.payload.request.serialize());
            payload = std::move(o);
            break;
        }
        case RaftEntryPayload::Kind::Membership: {
            Object o;
            o.push_back_unchecked("Membership", to_value(e.payload.membership));
            payload = std::move(o);
            break;
        }
    }
    Object o;
    o.push_back_unchecked("log_id", to_value(e.log_id));
    o.push_back_unchecked("payload", std::move(payload));
    return o;
}

namespace {
void write_u64(uint64_t v, std::string& out) {
    // The largest uint64_t has 20 digits, so 24 bytes always suffice and to_chars cannot run out
    // of room; that is why `ec` is not looked at.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}
}  // namespace

// Appends the text without building a Document. Names and their order follow to_value(RaftLogId),
// so a change to one needs the same change in the other. Term 3, node 1, index 7 gives
// {"leader_id":{"term":3,"node_id":1},"index":7}.
void write_log_id_json(const std::optional<RaftLogId>& id, std::string& out) {
    if (!id) {
        out += "null";
        return;
    }
    out += "{\"leader_id\":{\"term\":";
    write_u64(id->leader_id.term, out);
    out += ",\"node_id\":";
    write_u64(id->leader_id.node_id, out);
    out += "},\"index\":";
    write_u64(id->index, out);
    out += '}';
}

// `request_json` is spliced in as it stands, so it must be one complete JSON value; anything else
// would break the entry around it.
void write_normal_entry_json(const RaftLogId& id, std::string_view request_json, std::string& out) {
    out += "{\"log_id\":";
    write_log_id_json(id, out);
    out += ",\"payload\":{\"Normal\":";
    out += request_json;
    out += "}}";
}

void write_entry_json(const RaftEntry& e, std::string& out) {
    // A normal entry that kept its request as text is written from that text, which spares
    // serializing the request again. The text therefore has to match `request`: code that changes
    // the request of such an entry must also renew or empty `text`, or the old request is written.
    // With empty text the entry takes the Document path.
    if (e.payload.kind == RaftEntryPayload::Kind::Normal && !e.payload.text.empty())
        return write_normal_entry_json(e.log_id, e.payload.text, out);
    base::write_json(to_value(e), out);
}

std::string PersistedMeta::to_json() const { return base::to_json(to_value(*this)); }

Res<RaftLogId> log_id_from_value(const Document& v) {
    auto o = object_of(v, "struct LogId");
    if (!o) return std::unexpected(o.error());
    auto l = required(**o, "leader_id");
    if (!l) return std::unexpected(l.error());
    auto leader = leader_id_from_value(**l);
    if (!leader) return std::unexpected(leader.error());
    auto i = required(**o, "index");
    if (!i) return std::unexpected(i.error());
    auto index = u64_of(**i);
    if (!index) return std::unexpected(index.error());
    return RaftLogId{*leader, *index};
}

// Takes the pointer that find() returns, so a missing key needs no test by the caller. The two
// layers differ: an empty optional is a successful read of "no id", while an error means that
// something was there and was not a valid log id.
Res<std::optional<RaftLogId>> optional_log_id_from_value(const Document* v) {
    if (!v || v->is_null()) return std::optional<RaftLogId>();
    auto id = log_id_from_value(*v);
    if (!id) return std::unexpected(id.error());
    return std::optional<RaftLogId>(*id);
}

Res<RaftVote> vote_from_value(const Document& v) {
    auto o = object_of(v, "struct Vote");
    if (!o) return std::unexpected(o.error());
    auto l = required(**o, "leader_id");
    if (!l) return std::unexpected(l.error());
    auto leader = leader_id_from_value(**l);
    if (!leader) return std::unexpected(leader.error());
    auto c = required(**o, "committed");
    if (!c) return std::unexpected(c.error());
    if (!(*c)->is_bool()) return std::unexpected(mismatch(**c, "a boolean"));
    return RaftVote{*leader, (*c)->as_bool()};
}

Res<RaftMembership> membership_from_value(const Document& v) {
    auto o = object_of(v, "struct Membership");
    if (!o) return std::unexpected(o.error());
    RaftMembership m;
    auto c = required(**o, "configs");
    if (!c) return std::unexpected(c.error());
    if (!(*c)->is_array()) return std::unexpected(mismatch(**c, "a sequence"));
    for (const auto& set : (*c)->as_array()) {
        if (!set.is_array()) return std::unexpected(mismatch(set, "a sequence"));
        std::set<uint64_t> ids;
        for (const auto& id : set.as_array()) {
            auto u = u64_of(id);
            if (!u) return std::unexpected(u.error());
            // A set takes a repeated id once: [1,1,2] is read as {1,2} and would be written back
            // as [1,2].
            ids.insert(*u);
        }
        m.configs.push_back(std::move(ids));
    }
    auto n = required(**o, "nodes");
    if (!n) return std::unexpected(n.error());
    if (!(*n)->is_object()) return std::unexpected(mismatch(**n, "a map"));
    for (const auto& [key, node] : (*n)->as_object()) {
        uint64_t id = 0;
        auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
        // from_chars stops at the first character that is not a digit and reports success for what
        // came before, so "12x" yields 12 with `p` short of the end. Comparing `p` with the end
        // refuses such names; `ec` covers names without a leading digit and values beyond 64 bits.
        if (ec != std::errc() || p != key.data() + key.size() || key.empty())
            return std::unexpected("invalid value: string \"" + key + "\", expected u64");
        auto no = object_of(node, "struct Node");
        if (!no) return std::unexpected(no.error());
        auto addr = required(**no, "addr");
        if (!addr) return std::unexpected(addr.error());
        if (!(*addr)->is_string()) return std::unexpected(mismatch(**addr, "a string"));
        m.nodes[id] = RaftNode{(*addr)->as_string()};
    }
    return m;
}

// `log_id` may be missing or null, but `membership` has to be there.
Res<StoredRaftMembership> stored_membership_from_value(const Document& v) {
    auto o = object_of(v, "struct StoredMembership");
    if (!o) return std::unexpected(o.error());
    auto id = optional_log_id_from_value((*o)->find("log_id"));
    if (!id) return std::unexpected(id.error());
    auto m = required(**o, "membership");
    if (!m) return std::unexpected(m.error());
    auto membership = membership_from_value(**m);
    if (!membership) return std::unexpected(membership.error());
    return StoredRaftMembership{*id, std::move(*membership)};
}

Res<StateMachineData> sm_data_from_value(const Document& v) {
    auto o = object_of(v, "struct StateMachineData");
    if (!o) return std::unexpected(o.error());
    auto applied = optional_log_id_from_value((*o)->find("last_applied_log"));
    if (!applied) return std::unexpected(applied.error());
    auto m = required(**o, "last_membership");
    if (!m) return std::unexpected(m.error());
    auto membership = stored_membership_from_value(**m);
    if (!membership) return std::unexpected(membership.error());
    return StateMachineData{*applied, std::move(*membership)};
}

// held_of makes the snapshot's manifest from this, and fsm_restore reads the manifest back and
// compares it with the meta in the snapshot file. A field added here must also be read in
// snapshot_meta_from_value, or the comparison can fail for the same snapshot.
Document to_value(const RaftSnapshotMeta& m) {
    Object o;
    o.push_back_unchecked("last_log_id", optional_value(m.last_log_id));
    o.push_back_unchecked("last_membership", to_value(m.last_membership));
    o.push_back_unchecked("snapshot_id", m.snapshot_id);
    return o;
}

// A missing `last_log_id` is no error at this level. Callers that need the snapshot's position
// test for it themselves, as fsm_restore and receive_chunk do.
Res<RaftSnapshotMeta> snapshot_meta_from_value(const Document& v) {
    auto o = object_of(v, "struct SnapshotMeta");
    if (!o) return std::unexpected(o.error());
    auto last = optional_log_id_from_value((*o)->find("last_log_id"));
    if (!last) return std::unexpected(last.error());
    auto m = required(**o, "last_membership");
    if (!m) return std::unexpected(m.error());
    auto membership = stored_membership_from_value(**m);
    if (!membership) return std::unexpected(membership.error());
    auto id = required(**o, "snapshot_id");
    if (!id) return std::unexpected(id.error());
    if (!(*id)->is_string()) return std::unexpected(mismatch(**id, "a string"));
    return RaftSnapshotMeta{*last, std::move(*membership), (*id)->as_string()};
}

// The log positions and the vote may be missing or null and then stay empty; `sm_data` is
// required, and so are the memberships nested in it. The least that passes is
// {"sm_data":{"last_membership":{"membership":{"configs":[],"nodes":{}}}}}.
Res<PersistedMeta> meta_from_value(const Document& v) {
    auto o = object_of(v, "struct PersistedMeta");
    if (!o) return std::unexpected(o.error());
    PersistedMeta meta;
    auto purged = optional_log_id_from_value((*o)->find("last_purged_log_id"));
    if (!purged) return std::unexpected(purged.error());
    meta.last_purged_log_id = *purged;
    if (const Document* vote = (*o)->find("vote"); vote && !vote->is_null()) {
        auto vv = vote_from_value(*vote);
        if (!vv) return std::unexpected(vv.error());
        meta.vote = *vv;
    }
    auto committed = optional_log_id_from_value((*o)->find("committed"));
    if (!committed) return std::unexpected(committed.error());
    meta.committed = *committed;
    auto sm = required(**o, "sm_data");
    if (!sm) return std::unexpected(sm.error());
    auto data = sm_data_from_value(**sm);
    if (!data) return std::unexpected(data.error());
    meta.sm_data = std::move(*data);
    return meta;
}

// `from_rpc` picks how a normal request is decoded, from the JSON value or from its text, and
// whether that text is kept in the payload. It makes no difference to blank and membership
// entries.
Res<RaftEntry> entry_from_value(const Document& v, bool from_rpc) {
    auto o = object_of(v, "struct Entry");
    if (!o) return std::unexpected(o.error());
    auto l = required(**o, "log_id");
    if (!l) return std::unexpected(l.error());
    auto id = log_id_from_value(**l);
    if (!id) return std::unexpected(id.error());
    auto p = required(**o, "payload");
    if (!p) return std::unexpected(p.error());
    RaftEntry e;
    e.log_id = *id;
    const Document& payload = **p;
    if (payload.is_string() && payload.as_string() == "Blank") {
        e.payload.kind = RaftEntryPayload::Kind::Blank;
        return e;
    }
    const char* const names = "expected one of `Blank`, `Normal`, `Membership`";
    if (payload.is_string()) return std::unexpected("unknown variant `" + payload.as_string() + "`, " + names);
    // The size test comes before front() below, which needs a member to exist, and it also refuses
    // an object that names two kinds at once.
    if (!payload.is_object() || payload.as_object().size() != 1)
        return std::unexpected(mismatch(payload, "enum EntryPayload"));
    const auto& [key, body] = payload.as_object().members().front();
    if (key == "Normal") {
        auto r = from_rpc ? TavriRequest::from_json_value(body) : TavriRequest::from_json_text(base::to_json(body));
        if (!r) return std::unexpected(r.error());
        e.payload.kind = RaftEntryPayload::Kind::Normal;
        e.payload.request = std::move(*r);
        // Kept so that write_entry_json can later write the entry without serializing the request.
        // Entries read from the store leave it empty.
        if (from_rpc) e.payload.text = base::to_json(body);
        return e;
    }
    if (key == "Membership") {
        auto m = membership_from_value(body);
        if (!m) return std::unexpected(m.error());
        e.payload.kind = RaftEntryPayload::Kind::Membership;
        e.payload.membership = std::move(*m);
        return e;
    }
    return std::unexpected("unknown variant `" + key + "`, " + names);
}

namespace {
// The result type is whatever `read` returns, and a parse error is converted to it, so `read` must
// return an std::expected whose error is built from a string. The parsed document dies with this
// call: `read` must return values that own their data, not pointers into it like those of
// object_of.
template <typename F>
auto from_text(std::string_view text, F&& read) -> decltype(read(std::declval<const Document&>())) {
    auto doc = base::parse_json(text);
    if (!doc) return std::unexpected(doc.error().text());
    return read(*doc);
}
}  // namespace

Res<PersistedMeta> meta_from_text(std::string_view text) {
    return from_text(text, [](const Document& d) { return meta_from_value(d); });
}
Res<RaftEntry> entry_from_text(std::string_view text) {
    return from_text(text, [](const Document& d) { return entry_from_value(d, false); });
}
Res<StateMachineData> sm_data_from_text(std::string_view text) {
    return from_text(text, [](const Document& d) { return sm_data_from_value(d); });
}

// Gives term, node and index in that order: "3-1-7" is term 3, node 1, index 7.
std::string describe(const std::optional<RaftLogId>& id) {
    if (!id) return "none";
    return std::to_string(id->leader_id.term) + "-" + std::to_string(id->leader_id.node_id) + "-" +
           std::to_string(id->index);
}

// A committed vote for node 1 in term 3 reads "T3-N1:committed".
std::string describe(const std::optional<RaftVote>& vote) {
    if (!vote) return "none";
    return "T" + std::to_string(vote->leader_id.term) + "-N" + std::to_string(vote->leader_id.node_id) + ":" +
           (vote->committed ? "committed" : "uncommitted");
}

}  // namespace raft
