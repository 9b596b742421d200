/*
 * Checks the JSON that cluster nodes exchange, and the requests that client commands turn into.
 * Most tests build a message or parse a literal, pass it through a reader or writer of the wire
 * code, and compare either the fields or the exact text. Where a message can be written in two
 * ways, from a value tree or directly from stored command texts, the two must agree byte for byte.
 * The last two tests cover the step before that, from a client command to the request written in
 * the log, and its scoping to a database. The tests share only a small parsing helper and one vote
 * literal, so they can run in any order.
 */
#include "server/src/raft/wire.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/src/raft/log_store.h"
#include "server/src/raft/request.h"

namespace {

using base::Document;

// A literal that does not parse is recorded as a failure with its text, and the caller goes on
// with a default Document.
Document json(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : Document();
}

// Spliced as text into larger messages, so it must stay a complete JSON object. The checks for
// term 3 in the tests below rely on it.
constexpr const char* kVote = R"({"leader_id":{"term":3,"node_id":1},"committed":false})";

TEST(WireTest, VoteRequestForms) {
    // Object in any order with unknown fields, the array form, and a missing optional log id.
    const std::string forms[] = {
        std::string(R"({"last_log_id":{"leader_id":{"term":2,"node_id":0},"index":7},"extra":1,"vote":)") + kVote + "}",
        std::string("[") + kVote + R"(,{"leader_id":{"term":2,"node_id":0},"index":7}])",
    };
    // Both forms must give the same result. In the array, position stands for the name: the vote
    // first, then the last log id.
    for (const auto& f : forms) {
        auto r = raft::vote_request_from_value(json(f));
        ASSERT_TRUE(r.has_value()) << f << ": " << r.error();
        EXPECT_EQ(r->vote.leader_id.term, 3u);
        ASSERT_TRUE(r->last_log_id.has_value());
        EXPECT_EQ(r->last_log_id->index, 7u);
    }
    auto no_last = raft::vote_request_from_value(json(std::string(R"({"vote":)") + kVote + "}"));
    ASSERT_TRUE(no_last.has_value());
    EXPECT_FALSE(no_last->last_log_id.has_value());
    // The optional log id may be left out, but the vote may not, and the error names the field
    // that is missing.
    auto no_vote = raft::vote_request_from_value(json(R"({"last_log_id":null})"));
    ASSERT_FALSE(no_vote.has_value());
    EXPECT_EQ(no_vote.error(), "missing field `vote`");
    // A pre-vote travels as a field that other readers skip.
    raft::VoteRequest pre;
    pre.pre_vote = true;
    auto back = raft::vote_request_from_value(raft::to_value(pre));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->pre_vote);
}

// A response without the flag is an error; it is not read as a vote that was not granted.
TEST(WireTest, VoteResponseNeedsTheGrantedFlag) {
    auto ok = raft::vote_response_from_value(json(std::string(R"({"vote":)") + kVote + R"(,"vote_granted":true})"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->vote_granted);
    auto missing = raft::vote_response_from_value(json(std::string(R"({"vote":)") + kVote + "}"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "missing field `vote_granted`");
}

TEST(WireTest, AppendResponseForms) {
    using K = raft::AppendResponse::Kind;
    // The table below keeps only a char pointer into this string, so the string must live longer
    // than the table; a temporary would leave the pointer dangling.
    static const std::string higher = std::string(R"({"HigherVote":)") + kVote + "}";
    // No kind means that the text must be refused. PartialSuccess carries a log id that may be
    // null, so it needs the object form and its bare name is refused, while Success and Conflict
    // are bare names. An object with two keys is refused because it does not pick one kind.
    struct Case {
        const char* text;
        std::optional<K> kind;
    } cases[] = {
        {R"("Success")", K::Success},
        {R"("Conflict")", K::Conflict},
        {R"({"PartialSuccess":null})", K::PartialSuccess},
        {R"({"PartialSuccess":{"leader_id":{"term":1,"node_id":0},"index":4}})", K::PartialSuccess},
        {higher.c_str(), K::HigherVote},
        {R"("PartialSuccess")", std::nullopt},
        {R"({"Success":null,"Conflict":null})", std::nullopt},
        {R"(42)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = raft::append_response_from_value(json(c.text));
        // Compares acceptance in both directions, so a bad form that is read without error fails
        // as well. After this line a missing result is an expected one.
        ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->kind, *c.kind) << c.text;
        // Written back, each form reads the same.
        auto again = raft::append_response_from_value(raft::to_value(*r));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->kind, r->kind);
    }
}

// Covers an entry without a command and one with a command in the same message, first as text and
// then read back.
TEST(WireTest, AppendRequestCarriesEntriesAsNestedValues) {
    raft::AppendRequest req;
    req.vote.leader_id = {2, 1};
    // The payload is left at its default, which is written as "Blank".
    raft::RaftEntry blank;
    blank.log_id = {{2, 1}, 5};
    raft::RaftEntry normal;
    normal.log_id = {{2, 1}, 6};
    normal.payload.kind = raft::RaftEntryPayload::Kind::Normal;
    normal.payload.request.kind = raft::RequestKind::Insert;
    normal.payload.request.collection = "c";
    normal.payload.request.document = json(R"({"n":1})");
    req.entries = {blank, normal};
    std::string text = base::to_json(raft::to_value(req));
    EXPECT_NE(text.find(R"("payload":"Blank")"), std::string::npos) << text;
    // The command sits in the message as an object, not as a string of escaped JSON.
    EXPECT_NE(text.find(R"("payload":{"Normal":{"Insert":{"collection":"c","document":{"n":1}}}})"),
              std::string::npos)
        << text;
    auto back = raft::append_request_from_value(json(text));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->entries, req.entries);
    EXPECT_FALSE(back->prev_log_id.has_value());
}

// A leader writes an append's entries from the commands' texts, and a follower stores the text it
// read back from the message: both must be what writing the value trees gives, byte for byte, or
// the replicas' log lines would differ.
TEST(WireTest, AppendWrittenAheadMatchesTheValueForm) {
    // The second request gathers spellings that are easy to change when written again: escaped
    // quotes and control characters, a surrogate pair, 1.50, negative zero, an exponent, and
    // 18446744073709551615, the largest unsigned 64-bit integer. The last one nests a command
    // inside a scope.
    const char* requests[] = {
        R"({"Insert":{"collection":"c","document":{"n":1}}})",
        R"({"Insert":{"collection":"c\"q\\\n","document":{"f":1.50,"e":-0,"big":18446744073709551615,"x":1e5,"s":"\u00e9\u20ac\ud83d\ude00\u0001","a":[null,true,{}]}}})",
        R"({"InsertMany":{"collection":"m","documents":[{"k":"v"},{"k":2.0}]}})",
        R"({"Scoped":{"db":"other","inner":{"Delete":{"collection":"c","query":{"n":{"$gt":3}}}}}})",
    };
    raft::AppendRequest req;
    req.vote = raft::RaftVote{{7, 2}, true};
    req.prev_log_id = raft::RaftLogId{{6, 1}, 41};
    req.leader_commit = raft::RaftLogId{{7, 2}, 40};
    // Collects the entries as append_request_json takes them: separated by commas, without the
    // surrounding brackets. The blank entry goes first, so each later one puts a comma before
    // itself.
    std::string entries;
    raft::RaftEntry blank;
    blank.log_id = {{7, 2}, 42};
    req.entries.push_back(blank);
    raft::write_entry_json(blank, entries);
    uint64_t index = 43;
    for (const char* r : requests) {
        auto parsed = raft::TavriRequest::from_json_text(r);
        ASSERT_TRUE(parsed.has_value()) << r << ": " << parsed.error();
        // This text may differ from the literal it was parsed from. What has to hold is that
        // reading it and writing it once more changes nothing.
        std::string text = parsed->to_json_text();
        // What a node proposes reads back to itself: the leader's stored text is its writing.
        auto again = raft::TavriRequest::from_json_text(text);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->to_json_text(), text);
        raft::RaftEntry e;
        e.log_id = {{7, 2}, index++};
        e.payload.kind = raft::RaftEntryPayload::Kind::Normal;
        e.payload.request = *parsed;
        // The reference form, taken while payload.text is still unset, so it comes from the parsed
        // request. The two shorter ways below are measured against it.
        std::string line = base::to_json(raft::to_value(e));
        std::string ahead;
        raft::write_normal_entry_json(e.log_id, text, ahead);
        EXPECT_EQ(ahead, line);
        // From here on the entry carries its command text, as a stored one does, and the log line
        // must still equal the reference.
        e.payload.text = text;
        EXPECT_EQ(raft::LogStore::entry_to_json(e), line);
        req.entries.push_back(e);
        entries += ',';
        entries += ahead;
    }
    std::string wire = raft::append_request_json(req, entries);
    EXPECT_EQ(wire, base::to_json(raft::to_value(req)));
    // An append without entries is written from an empty string, once without and once with a
    // commit index, so that absent optional fields are covered too.
    for (auto commit : {std::optional<raft::RaftLogId>(), req.leader_commit}) {
        raft::AppendRequest bare = req;
        bare.entries.clear();
        bare.prev_log_id.reset();
        bare.leader_commit = commit;
        EXPECT_EQ(raft::append_request_json(bare, ""), base::to_json(raft::to_value(bare)));
    }
    // As it travels (an envelope) and is read by a follower: each command's text is the leader's.
    raft::RpcEnvelope env{"append_entries", Document()};
    // The message goes in as finished text while the payload value stays at its default, so the
    // envelope has to embed this text as it is for the reader to find the request.
    env.payload_json = wire;
    auto got = raft::envelope_from_json(raft::envelope_to_json(env));
    ASSERT_TRUE(got.has_value()) << got.error();
    auto back = raft::append_request_from_value(got->payload);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->entries.size(), req.entries.size());
    // Entry 0 is the blank one and has no command text, so its text must come back empty. The
    // others must come back with the exact text the leader had.
    for (size_t i = 0; i < req.entries.size(); ++i) {
        EXPECT_EQ(back->entries[i], req.entries[i]);
        EXPECT_EQ(back->entries[i].payload.text, req.entries[i].payload.text);
        EXPECT_EQ(raft::LogStore::entry_to_json(back->entries[i]), raft::LogStore::entry_to_json(req.entries[i]));
    }
}

TEST(WireTest, SnapshotChunkCarriesBytesAsIntegersOrBase64) {
    raft::SnapshotRequest req;
    req.vote = raft::RaftVote{{4, 1}, true};
    req.meta.last_log_id = raft::RaftLogId{{4, 1}, 99};
    req.meta.last_membership.membership.configs = {{1, 2}};
    req.meta.last_membership.membership.nodes = {{1, {"h:1"}}, {2, {"h:2"}}};
    req.meta.snapshot_id = "99-5";
    req.offset = 3145728;
    // The length is given because the data starts with a zero byte, where a plain C string would
    // end. The four bytes are 0, 255, 10 and 123.
    req.data = std::string("\x00\xff\n{", 4);
    req.done = true;
    Document v = raft::to_value(req);
    EXPECT_NE(v.to_json().find(R"("offset":3145728,"data":[0,255,10,123],"done":true)"), std::string::npos)
        << v.to_json();
    auto back = raft::snapshot_request_from_value(json(v.to_json()));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->data, req.data);
    EXPECT_EQ(back->meta, req.meta);
    EXPECT_EQ(back->offset, req.offset);
    EXPECT_TRUE(back->done);

    std::string body = v.to_json();
    struct Case {
        std::string from, to;
    };
    // Each row spoils one spot of a valid message: a byte of 256, a negative one, a fraction, a
    // string that is not base64, a negative offset, and a number in place of a boolean.
    const Case bad[] = {{"[0,255,10,123]", "[0,256]"}, {"[0,255,10,123]", "[-1]"}, {"[0,255,10,123]", "[1.5]"},
                        {"[0,255,10,123]", "\"abc\""}, {"3145728", "-1"}, {"\"done\":true", "\"done\":1"}};
    for (const auto& c : bad) {
        std::string text = body;
        // The `from` text must occur in the message exactly as it is written there: if it is not
        // found, replace throws out_of_range.
        text.replace(text.find(c.from), c.from.size(), c.to);
        EXPECT_FALSE(raft::snapshot_request_from_value(json(text)).has_value()) << text;
    }
    // The form the transfer sends: the bytes as one base64 string, read back the same.
    req.form = raft::SnapshotRequest::DataForm::Base64;
    std::string b64 = raft::to_value(req).to_json();
    // Three bytes become four characters, so 0, 255, 10 give "AP8K", and the single byte 123 left
    // over gives "ew" with two padding signs.
    EXPECT_NE(b64.find(R"("data":"AP8Kew==")"), std::string::npos) << b64;
    auto back64 = raft::snapshot_request_from_value(json(b64));
    ASSERT_TRUE(back64.has_value()) << back64.error();
    EXPECT_EQ(back64->data, req.data);
    auto resp = raft::snapshot_response_from_value(json(std::string(R"({"vote":)") + kVote + "}"));
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->vote.leader_id.term, 3u);
    // The vote is the one field given to the response above, and without it the response is
    // refused.
    EXPECT_FALSE(raft::snapshot_response_from_value(json("{}")).has_value());
}

TEST(WireTest, EnvelopeReadsObjectsAndArraysOnly) {
    // The fields may come in either order with blanks around the object, and a null payload counts
    // as present. In the list below, a missing payload is refused, as is anything after the
    // closing brace.
    EXPECT_TRUE(raft::envelope_from_json(R"( {"payload":null,"kind":"vote"} )").has_value());
    EXPECT_TRUE(raft::envelope_from_json(R"(["vote",{}])").has_value());
    for (const char* bad : {"", "\"vote\"", R"({"kind":1,"payload":1})", R"({"kind":"vote"})", R"({"kind":"v","payload":1}x)"})
        EXPECT_FALSE(raft::envelope_from_json(bad).has_value()) << bad;
    // The parsed value holds a real newline, which must be escaped again on the way out.
    EXPECT_EQ(raft::envelope_to_json({"vote", json(R"({"a":"\n"})")}), R"({"kind":"vote","payload":{"a":"\n"}})");
}

// Client commands and the requests they propose.
TEST(CommandRequestTest, FromCommand) {
    // A null document counts as given, and a null limit stays null. In a list of fields the items
    // that are not strings are dropped, so ["a",1,"b"] becomes ["a","b"], and put_object fills in
    // a content type and empty metadata when the client sends none.
    struct Case {
        const char* cmd;
        const char* request;
        const char* written;  // nothing: not replicated
    } cases[] = {
        {"insert", R"({"collection":"c","doc":null})", R"({"Insert":{"collection":"c","document":null}})"},
        {"insert", R"({"doc":{}})", nullptr},
        {"insert", R"({"collection":5,"doc":{}})", nullptr},
        {"insert_many", R"({"collection":"c","docs":{}})", nullptr},
        {"delete", R"({"collection":"c","query":{},"limit":3})", R"({"Delete":{"collection":"c","query":{},"limit":3}})"},
        {"delete", R"({"collection":"c","query":{},"limit":null})", R"({"Delete":{"collection":"c","query":{},"limit":null}})"},
        {"delete", R"({"collection":"c","query":{},"limit":-1})", nullptr},
        {"create_collection", R"({"collection":"c"})", R"({"CreateCollection":{"name":"c"}})"},
        {"create_text_index", R"({"collection":"c","fields":["a",1,"b"]})",
         R"({"CreateTextIndex":{"collection":"c","fields":["a","b"]}})"},
        {"put_object", R"({"bucket":"b","key":"k","data":"AA=="})",
         R"({"PutObject":{"bucket":"b","key":"k","data_b64":"AA==","content_type":"application/octet-stream","metadata":{}}})"},
        {"delete_object", R"({"bucket":"b"})", nullptr},
        {"find", R"({"collection":"c","query":{}})", nullptr},
        {"create_ttl_index", R"({"collection":"c","field":"t"})", nullptr},
    };
    for (const auto& c : cases) {
        auto r = raft::TavriRequest::from_command(c.cmd, json(c.request));
        // An empty result covers both a malformed command, such as a limit of -1, and a
        // well-formed one that is not proposed, such as find.
        ASSERT_EQ(r.has_value(), c.written != nullptr) << c.cmd << " " << c.request;
        if (r) {
            EXPECT_EQ(r->to_json_text(), c.written) << c.cmd;
        }
    }
}

// Two names, "tavri" and "postgres", leave the request as it is, so a bare request in the log
// belongs to the default database. Another name wraps it, with the command kept whole inside.
TEST(CommandRequestTest, ScopedLeavesTheDefaultDatabaseUnwrapped) {
    raft::TavriRequest r;
    r.kind = raft::RequestKind::Compact;
    r.collection = "c";
    EXPECT_EQ(raft::TavriRequest::scoped(r, "tavri"), r);
    EXPECT_EQ(raft::TavriRequest::scoped(r, "postgres"), r);
    EXPECT_EQ(raft::TavriRequest::scoped(r, "x").to_json_text(),
              R"({"Scoped":{"db":"x","inner":{"Compact":{"collection":"c"}}}})");
}

}  // namespace
