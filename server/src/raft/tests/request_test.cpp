/*
 * Pins the JSON form of raft requests through two readers: from_json_text, which takes raw text
 * such as a log line, and from_json_value, which takes an already parsed document. Tables of
 * inputs go through both, and the tests compare what is written back, which defaults are filled
 * in, or the exact error text. The readers agree on accepted requests but differ in some refusals
 * and in the positional form, so the error table keeps one expectation for each. The remaining
 * tests cover escaping, nesting depth and the check made before writing.
 */
#include "server/src/raft/request.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace {

using raft::RequestKind;
using raft::TavriRequest;

// Parses input for the value reader. A gtest ASSERT cannot be used in a function that returns a
// value, so a parse failure is recorded with EXPECT and an empty document is handed back; the
// calling test then goes on and probably reports a second failure for the same text.
base::Document json(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? *d : base::Document();
}

// One line per variant, each in the canonical written form: reading it (both ways) and writing it
// back must give the same bytes, so every field is kept and written in its declared place.
const char* const kCanonical[] = {
    R"({"Insert":{"collection":"users","document":{"name":"x","age":30}}})",
    R"({"InsertMany":{"collection":"c","documents":[{"a":1},null,2.50]}})",
    R"({"Update":{"collection":"c","query":{"a":1},"update":{"$set":{"b":2}}}})",
    R"({"UpdateOne":{"collection":"c","query":null,"update":{"$inc":{"n":1}}}})",
    R"({"Delete":{"collection":"users","query":{"age":30},"limit":null}})",
    R"({"Delete":{"collection":"users","query":{},"limit":18446744073709551615}})",
    R"({"DeleteOne":{"collection":"c","query":{"_id":"k"}}})",
    R"({"CreateCollection":{"name":"c"}})",
    R"({"CreateCollectionWithOptions":{"name":"c","options":{"disk_first":false,"compress":true,"auto_compact":false,"compact_min_bytes":7,"compact_dead_ratio":1.0}}})",
    R"x({"Sql":{"sql":"INSERT INTO t VALUES ($1)","params":[1]}})x",
    R"({"DropCollection":{"name":"c"}})",
    R"({"Compact":{"collection":"c"}})",
    R"({"CreateIndex":{"collection":"c","field":"a.b"}})",
    R"({"CreateUniqueIndex":{"collection":"c","field":"email"}})",
    R"({"CreateCompositeIndex":{"collection":"c","fields":["a","b"]}})",
    R"({"CreateTextIndex":{"collection":"c","fields":[]}})",
    R"({"CreateGeoIndex":{"collection":"c","field":"loc"}})",
    R"({"DropIndex":{"collection":"c","index":"a_1"}})",
    R"({"CreateBucket":{"bucket":"b"}})",
    R"({"DeleteBucket":{"bucket":"b"}})",
    R"({"PutObject":{"bucket":"b","key":"k/1","data_b64":"","content_type":"application/octet-stream","metadata":{}}})",
    R"({"DeleteObject":{"bucket":"b","key":"k"}})",
    R"({"CommitTransaction":{"write_ops":[{"Insert":{"collection":"c","document":{"a":1}}},{"Update":{"collection":"c","query":{"a":1},"update":{"$set":{"a":2}}}},{"Delete":{"collection":"c","query":{"a":2}}}]}})",
    R"({"CommitTransaction":{"write_ops":[]}})",
    R"({"CreateDatabase":{"name":"events","if_not_exists":true}})",
    R"({"DropDatabase":{"name":"events","if_exists":false}})",
    R"({"SqlTxnCommit":{"ops":[{"k":"v"}]}})",
    R"({"Scoped":{"db":"events","inner":{"Scoped":{"db":"","inner":{"Insert":{"collection":"u","document":1}}}}}})",
    R"({"PutUser":{"name":"bob","account":{"username":"bob","password_hash":"$argon2id$v=19$x","role":"read"}}})",
    R"({"DropUser":{"name":"bob"}})",
    // The leader's clock reading travels with a document write and names an expiry's instant.
    R"({"UpdateOne":{"collection":"c","query":{"_id":1},"update":{"$set":{"a":1}},"leader_time_micros":1700000000123456}})",
    R"({"CommitTransaction":{"write_ops":[],"leader_time_micros":0}})",
    R"({"ExpireDocuments":{"collection":"c","documents":[{"_id":3},{"_id":4,"field":"ts","expire_after_seconds":60}],"leader_time_micros":1700000000000000}})",
    R"({"WormLock":{"collection":"c","doc_id":18446744073709551615,"locked_until_micros":1700000000000000}})",
    R"({"WormRelease":{"collection":"c","doc_id":0}})",
    R"({"WormRelease":{"collection":"c","doc_id":7,"leader_time_micros":1700000000000001}})",
    R"({"CreateTtlIndex":{"collection":"c","field":"meta.ts","expire_after_seconds":0}})",
};

// Each line goes through both readers, and the two results must also equal each other, so a field
// dropped by only one reader is caught. Adding a request kind means adding a line to kCanonical,
// or the loop at the end fails.
TEST(TavriRequest, EveryVariantReadsBackToTheSameBytesInBothForms) {
    std::vector<bool> seen(raft::kRequestKinds, false);
    for (const char* line : kCanonical) {
        auto text = TavriRequest::from_json_text(line);
        // ASSERT rather than EXPECT, because the lines below dereference the result.
        ASSERT_TRUE(text.has_value()) << line << ": " << text.error();
        // Compared as bytes, not as JSON values: 2.50 must keep its trailing zero, 1.0 must not
        // become 1, and 18446744073709551615, the largest 64-bit unsigned number, must not pass
        // through a double and lose digits.
        EXPECT_EQ(text->to_json_text(), line);
        auto value = TavriRequest::from_json_value(json(line));
        ASSERT_TRUE(value.has_value()) << line << ": " << value.error();
        // Here the comparison is between documents, which covers serialize() as a second way out
        // beside to_json_text().
        EXPECT_EQ(value->serialize(), json(line)) << line;
        EXPECT_EQ(*text, *value);
        // The enum value is used as an index, so the kinds must run from 0 without gaps and stay
        // below kRequestKinds; operator[] on the vector does no range check.
        seen[static_cast<size_t>(text->kind)] = true;
    }
    // Reports each kind that no canonical line produced, by name. Only the outermost kind is
    // marked, so an Insert inside Scoped does not count for Insert.
    for (size_t i = 0; i < raft::kRequestKinds; ++i)
        EXPECT_TRUE(seen[i]) << request_kind_name(static_cast<RequestKind>(i));
}

// The written form spells out the defaults, so an input that leaves a field out comes back longer
// than it went in. For example, a Delete without a limit is written with "limit":null.
TEST(TavriRequest, AbsentOptionalFieldsTakeTheirDefaults) {
    struct Case {
        const char* in;
        const char* written;
    };
    // Storage options may be a map or an array in declared order, and both readers take either. A
    // short array fills from the front: [false] sets disk_first alone and leaves the other four at
    // their defaults, so [] gives the same result as {}.
    const Case cases[] = {
        {R"({"Delete":{"collection":"c","query":{}}})", R"({"Delete":{"collection":"c","query":{},"limit":null}})"},
        {R"({"CreateDatabase":{"name":"d"}})", R"({"CreateDatabase":{"name":"d","if_not_exists":false}})"},
        {R"({"DropDatabase":{"name":"d"}})", R"({"DropDatabase":{"name":"d","if_exists":false}})"},
        {R"({"CreateCollectionWithOptions":{"name":"c","options":{}}})",
         R"({"CreateCollectionWithOptions":{"name":"c","options":{"disk_first":true,"compress":true,"auto_compact":true,"compact_min_bytes":4194304,"compact_dead_ratio":0.5}}})"},
        {R"({"CreateCollectionWithOptions":{"name":"c","options":[false]}})",
         R"({"CreateCollectionWithOptions":{"name":"c","options":{"disk_first":false,"compress":true,"auto_compact":true,"compact_min_bytes":4194304,"compact_dead_ratio":0.5}}})"},
        {R"({"CreateCollectionWithOptions":{"name":"c","options":[]}})",
         R"({"CreateCollectionWithOptions":{"name":"c","options":{"disk_first":true,"compress":true,"auto_compact":true,"compact_min_bytes":4194304,"compact_dead_ratio":0.5}}})"},
        // Members in another order and unknown members are accepted; the written form is canonical.
        {R"({"Insert":{"zz":[1,{"q":2}],"document":{"b":1,"a":2},"collection":"c"}})",
         R"({"Insert":{"collection":"c","document":{"b":1,"a":2}}})"},
    };
    // Both readers must arrive at the same written text, so a default cannot depend on the path a
    // request came in by.
    for (const auto& c : cases) {
        auto text = TavriRequest::from_json_text(c.in);
        ASSERT_TRUE(text.has_value()) << c.in << ": " << text.error();
        EXPECT_EQ(text->to_json_text(), c.written) << c.in;
        auto value = TavriRequest::from_json_value(json(c.in));
        ASSERT_TRUE(value.has_value()) << c.in << ": " << value.error();
        EXPECT_EQ(value->to_json_text(), c.written) << c.in;
    }
}

// Error texts are compared whole, so rewording a message or changing which check runs first breaks
// this test. Each input must still be well-formed JSON, since json() parses it for the value
// reader; the faults lie in the shape, type or range of the content.
TEST(TavriRequest, RefusalsNameTheFault) {
    // The variant names in the order the message lists them. A new request kind has to be added
    // here at its place, as the unknown-variant cases for both the outer request and the one
    // inside Scoped use this list.
    const std::string all =
        "`Insert`, `InsertMany`, `Update`, `UpdateOne`, `Delete`, `DeleteOne`, `CreateCollection`, "
        "`CreateCollectionWithOptions`, `Sql`, `DropCollection`, `Compact`, `CreateIndex`, `CreateUniqueIndex`, "
        "`CreateCompositeIndex`, `CreateTextIndex`, `CreateGeoIndex`, `DropIndex`, `CreateBucket`, `DeleteBucket`, "
        "`PutObject`, `DeleteObject`, `CommitTransaction`, `CreateDatabase`, `DropDatabase`, `SqlTxnCommit`, "
        "`Scoped`, `PutUser`, `DropUser`, `ExpireDocuments`, `WormLock`, `WormRelease`, `CreateTtlIndex`";
    struct Case {
        const char* in;
        std::string text_error;   // log-line reader
        std::string value_error;  // RPC payload reader
    };
    // The readers differ where they see different things. For a wrong scalar in a string or
    // boolean field the text reader quotes the number, as in integer `5`, while the value reader
    // says only "number"; for whole-number fields both quote it. Range cases sit just past an
    // edge: 18446744073709551616 is one more than 64 bits hold, 1e400 is beyond a double, and six
    // array elements are one more than the five storage options.
    const Case cases[] = {
        {R"({"insert":{"collection":"c","document":1}})", "unknown variant `insert`, expected one of " + all,
         "unknown variant `insert`, expected one of " + all},
        {R"("Compact")", "invalid type: unit variant, expected struct variant",
         "invalid type: unit variant, expected struct variant"},
        {R"([1])", "expected value", "invalid type: sequence, expected string or map"},
        {R"({})", "expected value", "invalid value: map, expected map with a single key"},
        {R"({"Compact":{"collection":"a"},"Compact2":{}})", "expected value",
         "invalid value: map, expected map with a single key"},
        {R"({"Insert":{"collection":"c"}})", "missing field `document`", "missing field `document`"},
        {R"({"Insert":{"document":1}})", "missing field `collection`", "missing field `collection`"},
        {R"({"Insert":{"collection":5,"document":1}})", "invalid type: integer `5`, expected a string",
         "invalid type: number, expected a string"},
        {R"({"Insert":{"collection":null,"document":1}})", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {R"({"Delete":{"collection":"c","query":{},"limit":-1}})", "invalid value: integer `-1`, expected usize",
         "invalid value: integer `-1`, expected usize"},
        {R"({"Delete":{"collection":"c","query":{},"limit":1.5}})",
         "invalid type: floating point `1.5`, expected usize", "invalid type: floating point `1.5`, expected usize"},
        {R"({"Delete":{"collection":"c","query":{},"limit":"3"}})", "invalid type: string \"3\", expected usize",
         "invalid type: string \"3\", expected usize"},
        {R"({"CreateDatabase":{"name":"d","if_not_exists":1}})", "invalid type: integer `1`, expected a boolean",
         "invalid type: number, expected a boolean"},
        {R"({"Update":{"collection":"c","query":{},"update":{},"leader_time_micros":-1}})",
         "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
        // A lock's end, a document id and an index's age are whole numbers of 64 bits, never absent.
        {R"({"WormLock":{"collection":"c","doc_id":1}})", "missing field `locked_until_micros`",
         "missing field `locked_until_micros`"},
        {R"({"WormLock":{"collection":"c","doc_id":-1,"locked_until_micros":5}})",
         "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
        {R"({"WormRelease":{"collection":"c","doc_id":"7"}})", "invalid type: string \"7\", expected u64",
         "invalid type: string \"7\", expected u64"},
        {R"({"CreateTtlIndex":{"collection":"c","field":"ts","expire_after_seconds":1.5}})",
         "invalid type: floating point `1.5`, expected u64", "invalid type: floating point `1.5`, expected u64"},
        {R"({"CreateTtlIndex":{"collection":"c","field":"ts","expire_after_seconds":18446744073709551616}})",
         "invalid value: integer `18446744073709551616`, expected u64",
         "invalid value: integer `18446744073709551616`, expected u64"},
        {R"({"InsertMany":{"collection":"c","documents":{}}})", "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {R"({"CreateCollectionWithOptions":{"name":"c","options":true}})",
         "invalid type: boolean `true`, expected struct StorageOptions",
         "invalid type: boolean `true`, expected struct StorageOptions"},
        {R"({"CreateCollectionWithOptions":{"name":"c","options":{"compact_min_bytes":-4}}})",
         "invalid value: integer `-4`, expected u64", "invalid value: integer `-4`, expected u64"},
        {R"({"CreateCollectionWithOptions":{"name":"c","options":[true,true,true,1,0.5,1]}})",
         "invalid length 6, expected fewer elements in array", "invalid length 6, expected fewer elements in array"},
        {R"({"CreateCollectionWithOptions":{"name":"c","options":{"compact_dead_ratio":1e400}}})",
         "number out of range", "number out of range"},
        {R"({"Compact":"c"})", "invalid type: string \"c\", expected struct variant TavriRequest::Compact",
         "invalid type: string \"c\", expected struct variant"},
        // The positional form belongs to log lines only.
        {R"({"Compact":[]})", "invalid length 0, expected struct variant TavriRequest::Compact with 1 element",
         "invalid type: sequence, expected struct variant"},
        {R"({"Insert":["c"]})", "invalid length 1, expected struct variant TavriRequest::Insert with 2 elements",
         "invalid type: sequence, expected struct variant"},
        {R"({"CommitTransaction":{"write_ops":[{"Upsert":{}}]}})",
         "unknown variant `Upsert`, expected one of `Insert`, `Update`, `Delete`",
         "unknown variant `Upsert`, expected one of `Insert`, `Update`, `Delete`"},
        {R"({"CommitTransaction":{"write_ops":[{"Delete":{"collection":"c"}}]}})", "missing field `query`",
         "missing field `query`"},
        {R"({"Scoped":{"db":"d","inner":{"Nope":{}}}})", "unknown variant `Nope`, expected one of " + all,
         "unknown variant `Nope`, expected one of " + all},
    };
    for (const auto& c : cases) {
        auto text = TavriRequest::from_json_text(c.in);
        // The error text is read next, so the test must stop here if the request was accepted.
        ASSERT_FALSE(text.has_value()) << c.in;
        // Exact equality also shows that these errors carry no line and column, unlike the cut-off
        // text in a later test.
        EXPECT_EQ(text.error(), c.text_error) << c.in;
        auto value = TavriRequest::from_json_value(json(c.in));
        ASSERT_FALSE(value.has_value()) << c.in;
        EXPECT_EQ(value.error(), c.value_error) << c.in;
    }
}

// Values are matched to fields by declared order, and a trailing optional field may be left off:
// ["c",{"a":1}] fills collection and query, and limit becomes null. Leaving off a required field
// is refused, as the refusal table shows for Insert with ["c"]. Writing always gives the named
// form.
TEST(TavriRequest, LogLinesAcceptTheFieldsInPositionalForm) {
    auto r = TavriRequest::from_json_text(R"({"Delete":["c",{"a":1}]})");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->to_json_text(), R"({"Delete":{"collection":"c","query":{"a":1},"limit":null}})");
}

TEST(TavriRequest, TextErrorsCarryThePositionAndNestingIsBounded) {
    // The text stops in the middle of a key, as a partly written line would.
    auto torn = TavriRequest::from_json_text(R"({"Insert":{"collection":"c","docu)");
    ASSERT_FALSE(torn.has_value());
    // Only the presence of a position is checked; the column number is left open.
    EXPECT_NE(torn.error().find(" at line 1 column "), std::string::npos) << torn.error();

    // 130 arrays inside two objects, with every bracket closed, so depth is the only ground for
    // refusing this text.
    std::string deep = R"({"Insert":{"collection":"c","document":)" + std::string(130, '[') + std::string(130, ']') + "}}";
    auto r = TavriRequest::from_json_text(deep);
    ASSERT_FALSE(r.has_value());
    // rfind with start 0 can match only at the beginning, so this is a prefix test that leaves the
    // rest of the message, such as a position, free.
    EXPECT_EQ(r.error().rfind("recursion limit exceeded", 0), 0u) << r.error();
}

TEST(TavriRequest, StringsAreEscapedOnlyWhereJsonNeedsIt) {
    TavriRequest r;
    r.kind = RequestKind::CreateCollection;
    r.name = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "é";
    // Inside the raw literal \b or \n is a backslash and a letter, which is what the writer must
    // emit. The 0x7f byte has to come from an ordinary literal, as a raw one would hold the four
    // characters of its escape instead.
    const std::string want = R"({"CreateCollection":{"name":"q\"b\\s/\b\t\n\f\r\u0001\u001f)" "\x7f" "é\"}}";
    EXPECT_EQ(r.to_json_text(), want);
    auto back = TavriRequest::from_json_text(want);
    ASSERT_TRUE(back.has_value()) << back.error();
    // Reading the text back must restore the original bytes, so the escapes are undone as well as
    // written.
    EXPECT_EQ(back->name, r.name);
}

// JSON has no notation for infinity, so a request holding one could not be read back once written.
// check_writable is a separate call that reports this without producing any text.
TEST(TavriRequest, ANonFiniteRatioIsRefusedBeforeItIsWritten) {
    TavriRequest r;
    r.kind = RequestKind::CreateCollectionWithOptions;
    r.name = "c";
    r.options.compact_dead_ratio = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(raft::check_writable(r).has_value());
    TavriRequest scoped;
    scoped.kind = RequestKind::Scoped;
    scoped.db = "d";
    // The same bad request wrapped in Scoped must be refused too, which requires the check to
    // follow the inner request and not stop at the outer kind.
    scoped.inner = raft::InnerRequest(r);
    EXPECT_FALSE(raft::check_writable(scoped).has_value());
    // With only the ratio changed to a finite number the request passes, which shows that the
    // ratio caused the first refusal.
    r.options.compact_dead_ratio = 0.25;
    EXPECT_TRUE(raft::check_writable(r).has_value());
}

}  // namespace
