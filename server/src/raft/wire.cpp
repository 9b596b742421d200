/*
 * Turns the Raft messages into JSON and back. On the way out a record becomes a Document through
 * to_value, and envelope_to_json writes it as text next to its kind; append_request_json skips the
 * tree and yields text fit for the envelope's payload_json. On the way in envelope_from_json
 * parses the text and gives up the payload as a Document, the input the *_from_value readers take.
 * Those readers stop at the first bad field and return an error text, so a half-filled record
 * never reaches the caller. The position numbers they pass must follow the order in which to_value
 * writes the fields.
 */
#include "server/src/raft/wire.h"

#include "base/base64.h"
#include "base/json.h"

namespace raft {

namespace {

using base::Document;
using base::Object;

template <typename T>
using Res = std::expected<T, std::string>;

// A message read from an object (fields by name) or an array (fields by position).
class Fields {
  public:
    // The constructor is private, so this check is the only way to get a Fields, and find may rely
    // on holding either an object or an array.
    static Res<Fields> of(const Document& v, std::string_view what) {
        if (v.is_object() || v.is_array()) return Fields(v);
        return std::unexpected("invalid type: expected " + std::string(what));
    }
    // Null means absent. With ["x", 5], asking for ("payload", 1) ignores the name and returns the
    // 5, while position 2 is past the end and gives null.
    const Document* find(std::string_view name, size_t position) const {
        if (v_->is_object()) return v_->as_object().find(name);
        const auto& a = v_->as_array();
        return position < a.size() ? &a[position] : nullptr;
    }
    // Tests presence only: a field holding JSON null counts as present, so callers still have to
    // check the type of what they get.
    Res<const Document*> required(std::string_view name, size_t position) const {
        if (const Document* d = find(name, position)) return d;
        return std::unexpected("missing field `" + std::string(name) + "`");
    }

  private:
    explicit Fields(const Document& v) : v_(&v) {}
    // Borrowed, not owned: the document must outlive this object and the pointers that find and
    // required hand out.
    const Document* v_;
};

// Strict on purpose of type: a number such as 1 or the string "true" is refused, not converted.
Res<bool> bool_of(const Document& v) {
    if (v.is_bool()) return v.as_bool();
    return std::unexpected(std::string("invalid type: expected a boolean"));
}

// A missing id is written as an explicit null, so the key stays in the message.
Document optional_log_id(const std::optional<RaftLogId>& id) { return id ? to_value(*id) : Document(); }

}  // namespace

// Builds the text by hand so that a payload already written as JSON can be spliced in without a
// parse.
std::string envelope_to_json(const RpcEnvelope& envelope) {
    std::string out;
    out.reserve(128);
    out += "{\"kind\":";
    base::write_json_string(envelope.kind, out);
    out += ",\"payload\":";
    // The text goes in unexamined, so payload_json must be one complete JSON value. An empty
    // string means "not set" and falls back to the document.
    if (!envelope.payload_json.empty()) out += envelope.payload_json;
    else base::write_json(envelope.payload, out);
    // The flag, not the optional, decides whether the key is written: a set flag with no id sends
    // null (an empty log), a clear flag sends nothing.
    if (envelope.has_last_log_id) {
        out += ",\"last_log_id\":";
        base::write_json(optional_log_id(envelope.last_log_id), out);
    }
    out += '}';
    return out;
}

// Any string is accepted as kind here; telling known kinds from unknown ones is left to the
// caller.
Res<RpcEnvelope> envelope_from_json(std::string_view text) {
    auto v = base::parse_json(text);
    if (!v) return std::unexpected(v.error().text());
    auto f = Fields::of(*v, "struct envelope");
    if (!f) return std::unexpected(f.error());
    auto kind = f->required("kind", 0);
    if (!kind) return std::unexpected(kind.error());
    if (!(*kind)->is_string()) return std::unexpected(std::string("invalid type: `kind` must be a string"));
    auto payload = f->required("payload", 1);
    if (!payload) return std::unexpected(payload.error());
    // The tree is this reader's own: the payload is moved out of it, not copied.
    RpcEnvelope env{(*kind)->as_string(), std::move(const_cast<Document&>(**payload))};
    // Three outcomes: an absent key leaves the flag false, null sets the flag with no id, and an
    // id sets both. A value that does not read as a log id is treated like an absent key, and the
    // envelope is still accepted.
    if (const Document* last = f->find("last_log_id", 2)) {
        if (auto id = optional_log_id_from_value(last)) {
            env.has_last_log_id = true;
            env.last_log_id = *id;
        }
    }
    return env;
}

Document to_value(const VoteRequest& r) {
    Object o;
    o.push_back_unchecked("vote", to_value(r.vote));
    o.push_back_unchecked("last_log_id", optional_log_id(r.last_log_id));
    // Written only when true; a reader that finds no such key keeps the default of false, so an
    // ordinary vote request has just two fields.
    if (r.pre_vote) o.push_back_unchecked("pre_vote", Document(true));
    return o;
}

Document to_value(const VoteResponse& r) {
    Object o;
    o.push_back_unchecked("vote", to_value(r.vote));
    o.push_back_unchecked("vote_granted", Document(r.vote_granted));
    o.push_back_unchecked("last_log_id", optional_log_id(r.last_log_id));
    return o;
}

// Builds a document for every entry. append_request_json must produce the same keys, so a field
// added here has to be added there too.
Document to_value(const AppendRequest& r) {
    Object o;
    o.push_back_unchecked("vote", to_value(r.vote));
    o.push_back_unchecked("prev_log_id", optional_log_id(r.prev_log_id));
    base::Array entries;
    entries.reserve(r.entries.size());
    for (const auto& e : r.entries) entries.push_back(to_value(e));
    o.push_back_unchecked("entries", Document(std::move(entries)));
    o.push_back_unchecked("leader_commit", optional_log_id(r.leader_commit));
    return o;
}

// Never reads r.entries. The brackets are added here, so entries_json carries only the elements
// and their commas; an empty string gives "entries":[].
std::string append_request_json(const AppendRequest& r, std::string_view entries_json) {
    std::string out;
    // The extra 256 is only starting room for the other fields; the string grows if they need
    // more.
    out.reserve(entries_json.size() + 256);
    out += "{\"vote\":";
    base::write_json(to_value(r.vote), out);
    out += ",\"prev_log_id\":";
    write_log_id_json(r.prev_log_id, out);
    out += ",\"entries\":[";
    out += entries_json;
    out += "],\"leader_commit\":";
    write_log_id_json(r.leader_commit, out);
    out += '}';
    return out;
}

// Kinds without data become a bare string, such as "Conflict"; kinds with data become an object
// with one key, such as {"PartialSuccess":null} when nothing matched. append_response_from_value
// depends on exactly these two shapes.
Document to_value(const AppendResponse& r) {
    switch (r.kind) {
        case AppendResponse::Kind::Success: return Document("Success");
        case AppendResponse::Kind::Conflict: return Document("Conflict");
        case AppendResponse::Kind::PartialSuccess: {
            Object o;
            o.push_back_unchecked("PartialSuccess", optional_log_id(r.matched));
            return o;
        }
        case AppendResponse::Kind::HigherVote: {
            Object o;
            o.push_back_unchecked("HigherVote", to_value(r.higher));
            return o;
        }
    }
    // Reached only if kind holds a value outside the enumerators.
    return Document();
}

Res<VoteRequest> vote_request_from_value(const Document& v) {
    auto f = Fields::of(v, "struct VoteRequest");
    if (!f) return std::unexpected(f.error());
    VoteRequest r;
    auto vote = f->required("vote", 0);
    if (!vote) return std::unexpected(vote.error());
    auto vv = vote_from_value(**vote);
    if (!vv) return std::unexpected(vv.error());
    r.vote = *vv;
    // find returns null for an absent key, which the log id reader takes as "no id"; only a
    // present but malformed value is an error.
    auto last = optional_log_id_from_value(f->find("last_log_id", 1));
    if (!last) return std::unexpected(last.error());
    r.last_log_id = *last;
    // A pre_vote that is not a boolean is passed over and leaves the default false, unlike the
    // other fields, whose bad values fail the read.
    if (const Document* p = f->find("pre_vote", 2); p && p->is_bool()) r.pre_vote = p->as_bool();
    return r;
}

Res<VoteResponse> vote_response_from_value(const Document& v) {
    auto f = Fields::of(v, "struct VoteResponse");
    if (!f) return std::unexpected(f.error());
    VoteResponse r;
    auto vote = f->required("vote", 0);
    if (!vote) return std::unexpected(vote.error());
    auto vv = vote_from_value(**vote);
    if (!vv) return std::unexpected(vv.error());
    r.vote = *vv;
    // The answer must be spelled out: a response without vote_granted is an error and is not read
    // as a refusal.
    auto granted = f->required("vote_granted", 1);
    if (!granted) return std::unexpected(granted.error());
    auto g = bool_of(**granted);
    if (!g) return std::unexpected(g.error());
    r.vote_granted = *g;
    auto last = optional_log_id_from_value(f->find("last_log_id", 2));
    if (!last) return std::unexpected(last.error());
    r.last_log_id = *last;
    return r;
}

Res<AppendRequest> append_request_from_value(const Document& v) {
    auto f = Fields::of(v, "struct AppendEntriesRequest");
    if (!f) return std::unexpected(f.error());
    AppendRequest r;
    auto vote = f->required("vote", 0);
    if (!vote) return std::unexpected(vote.error());
    auto vv = vote_from_value(**vote);
    if (!vv) return std::unexpected(vv.error());
    r.vote = *vv;
    auto prev = optional_log_id_from_value(f->find("prev_log_id", 1));
    if (!prev) return std::unexpected(prev.error());
    r.prev_log_id = *prev;
    auto entries = f->required("entries", 2);
    if (!entries) return std::unexpected(entries.error());
    // Must come before as_array is used below for the size and the loop.
    if (!(*entries)->is_array()) return std::unexpected(std::string("invalid type: `entries` must be a sequence"));
    r.entries.reserve((*entries)->as_array().size());
    for (const auto& e : (*entries)->as_array()) {
        auto entry = entry_from_value(e, true);
        // One unreadable entry rejects the whole request, so the caller never sees a list with a
        // gap or a cut-off tail.
        if (!entry) return std::unexpected(entry.error());
        r.entries.push_back(std::move(*entry));
    }
    auto commit = optional_log_id_from_value(f->find("leader_commit", 3));
    if (!commit) return std::unexpected(commit.error());
    r.leader_commit = *commit;
    return r;
}

// Does not go through Fields, because the message is an enum: either a variant name as a string or
// an object whose single key is the variant name.
Res<AppendResponse> append_response_from_value(const Document& v) {
    AppendResponse r;
    if (v.is_string()) {
        // A fresh AppendResponse already has kind Success, so it is returned untouched.
        if (v.as_string() == "Success") return r;
        if (v.as_string() == "Conflict") {
            r.kind = AppendResponse::Kind::Conflict;
            return r;
        }
        return std::unexpected("unknown variant `" + v.as_string() +
                               "`, expected one of `Success`, `PartialSuccess`, `Conflict`, `HigherVote`");
    }
    // Exactly one member is required, which also makes front() below valid; {} and an object with
    // two keys are both refused.
    if (!v.is_object() || v.as_object().size() != 1)
        return std::unexpected(std::string("invalid type: expected enum AppendEntriesResponse"));
    const auto& [key, value] = v.as_object().members().front();
    if (key == "PartialSuccess") {
        // The address is never null here, so "no id" can only come from a JSON null value.
        auto m = optional_log_id_from_value(&value);
        if (!m) return std::unexpected(m.error());
        r.kind = AppendResponse::Kind::PartialSuccess;
        r.matched = *m;
        return r;
    }
    if (key == "HigherVote") {
        auto h = vote_from_value(value);
        if (!h) return std::unexpected(h.error());
        r.kind = AppendResponse::Kind::HigherVote;
        r.higher = *h;
        return r;
    }
    return std::unexpected("unknown variant `" + key +
                           "`, expected one of `Success`, `PartialSuccess`, `Conflict`, `HigherVote`");
}

Document to_value(const SnapshotRequest& r) {
    Object o;
    o.push_back_unchecked("vote", to_value(r.vote));
    o.push_back_unchecked("meta", to_value(r.meta));
    o.push_back_unchecked("offset", Document::unsigned_integer(r.offset));
    // The form is not sent as a field of its own; the reader tells it from the type of `data`. The
    // bytes 0x00 0xFF travel as "AP8=" in Base64 and as [0,255] otherwise.
    if (r.form == SnapshotRequest::DataForm::Base64) {
        o.push_back_unchecked("data", Document(base::base64_encode(r.data)));
    } else {
        base::Array bytes;
        bytes.reserve(r.data.size());
        // The loop variable must be unsigned: where plain char is signed, the byte 0xFF would
        // arrive as -1 instead of 255.
        for (unsigned char c : r.data) bytes.push_back(Document::unsigned_integer(c));
        o.push_back_unchecked("data", Document(std::move(bytes)));
    }
    o.push_back_unchecked("done", Document(r.done));
    return o;
}

Document to_value(const SnapshotResponse& r) {
    Object o;
    o.push_back_unchecked("vote", to_value(r.vote));
    return o;
}

Res<SnapshotRequest> snapshot_request_from_value(const Document& v) {
    auto f = Fields::of(v, "struct InstallSnapshotRequest");
    if (!f) return std::unexpected(f.error());
    SnapshotRequest r;
    auto vote = f->required("vote", 0);
    if (!vote) return std::unexpected(vote.error());
    auto vv = vote_from_value(**vote);
    if (!vv) return std::unexpected(vv.error());
    r.vote = *vv;
    auto meta = f->required("meta", 1);
    if (!meta) return std::unexpected(meta.error());
    auto m = snapshot_meta_from_value(**meta);
    if (!m) return std::unexpected(m.error());
    r.meta = std::move(*m);
    auto offset = f->required("offset", 2);
    if (!offset) return std::unexpected(offset.error());
    auto off = (*offset)->as_u64();
    // Both tests have to pass: the value must be available as an unsigned 64-bit number and must
    // be an integer literal.
    if (!off || !(*offset)->is_integer_literal())
        return std::unexpected(std::string("invalid type: `offset` must be an unsigned integer"));
    r.offset = *off;
    auto data = f->required("data", 3);
    if (!data) return std::unexpected(data.error());
    // A string is decoded in one go and marks the form as Base64; an array keeps the default form,
    // Numbers, and is read by the loop below.
    if ((*data)->is_string()) {
        auto bytes = base::base64_decode((*data)->as_string());
        if (!bytes) return std::unexpected("invalid value: `data` is not base64: " + bytes.error());
        r.data = std::move(*bytes);
        r.form = SnapshotRequest::DataForm::Base64;
    } else if (!(*data)->is_array()) {
        return std::unexpected(std::string("invalid type: `data` must be a sequence"));
    }
    // Stands in for the array when `data` was a string, so the loop runs zero times and the
    // decoded bytes stay as they are.
    static const base::Array kNone;
    const auto& bytes = (*data)->is_array() ? (*data)->as_array() : kNone;
    r.data.reserve(r.data.size() + bytes.size());
    for (const auto& b : bytes) {
        auto n = b.as_u64();
        // The range is checked before the cast, which would otherwise cut the number down: 256
        // would turn into 0.
        if (!n || *n > 255 || !b.is_integer_literal())
            return std::unexpected(std::string("invalid value: `data` holds a number outside 0..255"));
        r.data.push_back(static_cast<char>(*n));
    }
    auto done = f->required("done", 4);
    if (!done) return std::unexpected(done.error());
    auto d = bool_of(**done);
    if (!d) return std::unexpected(d.error());
    r.done = *d;
    return r;
}

Res<SnapshotResponse> snapshot_response_from_value(const Document& v) {
    auto f = Fields::of(v, "struct InstallSnapshotResponse");
    if (!f) return std::unexpected(f.error());
    auto vote = f->required("vote", 0);
    if (!vote) return std::unexpected(vote.error());
    auto vv = vote_from_value(**vote);
    if (!vv) return std::unexpected(vv.error());
    return SnapshotResponse{*vv};
}

// A strict order: for two equal votes it is false both ways. Term 3 from node 1 beats a committed
// vote of term 2 from node 9, since node ids count only within one term and the committed flag
// only between votes of the same term and node.
bool vote_greater(const RaftVote& a, const RaftVote& b) {
    if (a.leader_id.term != b.leader_id.term) return a.leader_id.term > b.leader_id.term;
    if (a.leader_id.node_id != b.leader_id.node_id) return a.leader_id.node_id > b.leader_id.node_id;
    return a.committed && !b.committed;
}

}  // namespace raft
