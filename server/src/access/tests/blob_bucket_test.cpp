/*
 * Opens bucket handles on an in-memory engine and checks who is given one and what it then allows.
 * A handle is bound to one caller, one bucket and one operation when it is opened, and the calls
 * made on it later are held to that operation. The fixture fills the engine's blob store directly,
 * and the tests read that store again to see what a handle's calls really left behind. The last
 * two tests also use the service handle, which spans buckets. The fixture opens a new engine for
 * each test, so no test sees another's writes.
 */
#include "server/src/access/blob_bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "server/src/access/rule_store.h"
#include "doc/blob/blob_store.h"
#include "doc/engine/engine.h"

namespace tavri::server::access {
namespace {

// Every caller made here is the same user "u" at the same door, so cases that use it differ by
// role alone.
Caller account(Role r) { return Caller::with_role(Door::Rest, "u", r, std::string(role::as_str(r))); }

// "open" and "other" have no rules, while "locked" has all four set to false. "open" and "locked"
// each hold an object "k" with the body "v"; "other" starts empty, which the upload test relies
// on.
class BlobBucketTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto e = Engine::open_in_memory();
        ASSERT_TRUE(e);
        engine = *e;
        for (const char* b : {"open", "locked", "other"}) ASSERT_TRUE(store().create_bucket(b));
        ASSERT_TRUE(store().put_object("open", "k", "v", "text/plain", {}));
        ASSERT_TRUE(store().put_object("locked", "k", "v", "text/plain", {}));
        ASSERT_TRUE(rules::handle_set_rules(*engine, "locked",
                                            R"({"read":"false","create":"false","update":"false","delete":"false"})"));
    }
    // Takes no caller, so what a test sets up or checks through it does not depend on the
    // decisions being tested.
    BlobStore& store() { return *engine->blob_store(); }
    // Only for opens that must succeed; a test of a refusal calls BlobBucket::open itself. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    BlobBucket bucket(const std::string& name, Operation op, const Caller& who = Caller::open(Door::Rest)) {
        auto b = BlobBucket::open(who, *engine, name, op);
        EXPECT_TRUE(b) << name;
        return std::move(*b);
    }
    std::shared_ptr<Engine> engine;
};

// The fixture never creates "_sys", yet its row expects 403, so the refusal has to come from the
// name and not from a failed look-up.
TEST_F(BlobBucketTest, AHandleIsMadeOnlyByAnAllowedDecision) {
    struct Case {
        const char* what;
        Caller who;
        const char* bucket;
        Operation op;
        uint16_t refused;  // 0: allowed
    } cases[] = {
        {"readwrite writes a bucket without rules", account(Role::ReadWrite), "open", Operation::Update, 0},
        {"read role reads it", account(Role::Read), "open", Operation::Read, 0},
        {"read role may not write it", account(Role::Read), "open", Operation::Update, 403},
        {"readwrite may not drop it", account(Role::ReadWrite), "open", Operation::Drop, 403},
        {"anonymous is asked to log in", Caller::anonymous(Door::Rest), "open", Operation::Read, 401},
        {"the rules hide the bucket", account(Role::ReadWrite), "locked", Operation::Read, 403},
        {"the rules refuse its writes", account(Role::ReadWrite), "locked", Operation::Update, 403},
        {"the rules refuse its deletes", account(Role::ReadWrite), "locked", Operation::Delete, 403},
        {"the administrator is not bound by them", account(Role::Admin), "locked", Operation::Delete, 0},
        {"a reserved name is the administrator's", account(Role::ReadWrite), "_sys", Operation::Update, 403},
    };
    for (const auto& c : cases) {
        auto b = BlobBucket::open(c.who, *engine, c.bucket, c.op);
        // A handle counts as 0, so one comparison covers both outcomes: a row with 403 fails if
        // the open succeeds and also if it is refused with 401.
        EXPECT_EQ(b ? 0 : b.error().status, c.refused) << c.what;
    }
}

// A handle reaches only what its operation covers: a route that decided a read cannot write
// through it, whatever it calls.
TEST_F(BlobBucketTest, EachCallStaysWithinTheOperationDecided) {
    using Call = std::function<bool(const BlobBucket&)>;
    // Each call is reduced to whether it succeeded. The arguments are ones that work on "open"
    // ("k" exists there), so that a failure can be put down to the operation.
    const std::pair<const char*, Call> calls[] = {
        {"read", [](const BlobBucket& b) { return b.read("k").has_value(); }},
        {"open_object", [](const BlobBucket& b) { return b.open_object("k").has_value(); }},
        {"list", [](const BlobBucket& b) { return b.list(std::nullopt, std::nullopt, 10).has_value(); }},
        {"write", [](const BlobBucket& b) { return b.write("w", "x", BlobWrite{"text/plain"}).has_value(); }},
        {"open_upload", [](const BlobBucket& b) { return b.open_upload().has_value(); }},
        {"rewrite", [](const BlobBucket& b) {
             // Gives "k" new metadata but leaves its body alone, so the check for "v" at the end
             // still holds.
             return b.rewrite("k", [](const ObjectMeta& m) { return BlobRewrite{m.content_type, {}, false}; })
                 .has_value();
         }},
        {"lifecycle", [](const BlobBucket& b) { return b.set_lifecycle_rules({}).has_value(); }},
    };
    // For each operation, the calls it covers (by name); every other call is refused.
    const std::pair<Operation, std::vector<std::string>> covered[] = {
        {Operation::Read, {"read", "open_object", "list"}},
        {Operation::Update, {"write", "open_upload", "rewrite"}},
        {Operation::Insert, {"write", "open_upload"}},
        {Operation::Delete, {"list"}},
        {Operation::Drop, {}},
        {Operation::Alter, {"lifecycle"}},
    };
    for (const auto& [op, names] : covered) {
        BlobBucket b = bucket("open", op);
        for (const auto& [name, call] : calls) {
            // Checked in both directions: under Insert, "write" must succeed and "rewrite", which
            // changes an existing object, must fail.
            const bool want = std::find(names.begin(), names.end(), name) != names.end();
            EXPECT_EQ(call(b), want) << operation_name(op) << " " << name;
        }
        // A refused delete says so; an allowed one of a missing key is answered by the store.
        auto removed = b.remove("gone");
        // Removing a missing key may fail for other reasons, so only the text tells a refusal from
        // the store's own answer.
        const bool remove_refused = !removed && removed.error().message().find("access denied") != std::string::npos;
        EXPECT_EQ(remove_refused, op != Operation::Delete) << operation_name(op);
        // Whatever was decided, the bucket's existence and a key's record may be looked at.
        EXPECT_TRUE(b.exists());
        EXPECT_TRUE(b.head("k"));
    }
    // The refused calls changed nothing: the object is still there, the bucket stands.
    EXPECT_EQ(store().get_object("open", "k")->first, "v");
    // Kept out of the table of calls, since a drop that went through there would take the bucket
    // away from the Alter row that follows.
    EXPECT_FALSE(bucket("open", Operation::Read).drop());
    EXPECT_TRUE(store().has_bucket("open"));
}

TEST_F(BlobBucketTest, AnUploadIsStoredOnlyInTheBucketItWasOpenedIn) {
    BlobBucket open = bucket("open", Operation::Update);
    auto upload = open.open_upload();
    ASSERT_TRUE(upload && *upload);
    ASSERT_TRUE((*upload)->append("bytes"));
    BlobWrite spec{"text/plain"};
    spec.etag = "e";
    // Both handles are opened for Update, so the operation is no reason to refuse; only the bucket
    // differs. The upload is moved away here, hence the second one below.
    auto stored = bucket("other", Operation::Update).write_upload(std::move(*upload), "k", spec);
    ASSERT_FALSE(stored);
    EXPECT_FALSE(store().head_object("other", "k"));

    auto again = open.open_upload();
    ASSERT_TRUE(again && *again);
    ASSERT_TRUE((*again)->append("bytes"));
    auto rec = open.write_upload(std::move(*again), "up", spec);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(store().get_object("open", "up")->first, "bytes");
}

TEST_F(BlobBucketTest, ARewriteKeepsTheBytesTagAndTime) {
    // A fixed tag and a past time, so a rewrite that made either afresh would show.
    ASSERT_TRUE(store().write_object("open", "t", "body", "text/plain", {{"a", "1"}}, std::string("tag"),
                                     std::string("2020-01-01T00:00:00Z")));
    auto rec = bucket("open", Operation::Update).rewrite("t", [](const ObjectMeta& m) {
        BlobRewrite next{m.content_type, m.metadata, false};
        next.metadata["b"] = "2";
        return next;
    });
    ASSERT_TRUE(rec) << rec.error().message();
    auto got = store().get_object("open", "t");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "body");
    EXPECT_EQ(got->second.etag, "tag");
    EXPECT_EQ(got->second.created_at, "2020-01-01T00:00:00Z");
    EXPECT_EQ(got->second.metadata, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST_F(BlobBucketTest, TheListingNamesOnlyReadableBuckets) {
    auto as = [&](const Caller& who) {
        auto service = BlobService::open(who, *engine, Operation::Read);
        EXPECT_TRUE(service);
        return service->buckets();
    };
    using Names = std::vector<std::string>;
    // Created as open, locked, other but expected in name order; "locked" is missing here because
    // its read rule is false.
    EXPECT_EQ(as(account(Role::ReadWrite)), (Names{"open", "other"}));
    EXPECT_EQ(as(account(Role::Admin)), (Names{"locked", "open", "other"}));
    EXPECT_EQ(BlobService::open(Caller::anonymous(Door::Rest), *engine, Operation::Read).error().status, 401);
}

TEST_F(BlobBucketTest, LifecycleRulesAreTheBucketsOwnAndTheExpiryPassReadsThemAll) {
    base::Document rule(base::Object{{"days", base::Document::unsigned_integer(3)}});
    ASSERT_TRUE(bucket("open", Operation::Alter).set_lifecycle_rules({rule}));
    ASSERT_TRUE(bucket("other", Operation::Alter).set_lifecycle_rules({rule, rule}));
    auto open_rules = bucket("open", Operation::Read).lifecycle_rules();
    ASSERT_TRUE(open_rules);
    ASSERT_EQ(open_rules->size(), 1u);
    // The rule was given without a bucket; the name is added when it is stored or read.
    EXPECT_EQ((*open_rules)[0].as_object().find("bucket")->as_string(), "open");
    // Only the server's own pass reads every bucket's rules.
    auto pass = BlobService::open(blob_server_caller(), *engine, Operation::Delete);
    ASSERT_TRUE(pass);
    // One rule from "open" and two from "other": the same rule given twice is kept twice.
    EXPECT_EQ(pass->all_lifecycle_rules()->size(), 3u);
    EXPECT_FALSE(BlobService::open(account(Role::Admin), *engine, Operation::Read)->all_lifecycle_rules());
    ASSERT_TRUE(bucket("other", Operation::Alter).clear_lifecycle_rules());
    // The handle opened before the clearing now gives 3 - 2 = 1, so the rules are read at each
    // call.
    EXPECT_EQ(pass->all_lifecycle_rules()->size(), 1u);
}

}  // namespace
}  // namespace tavri::server::access
