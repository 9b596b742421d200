// The native port's handles to the document engine and the blob store: what the handle was
// admitted for is all it runs without asking again; any other operation, collection or pipeline
// is decided for the same caller before the engine is touched, and a refusal changes nothing.
#include "server/src/access/native_docs.h"
#include "server/src/access/native_blob.h"
#include "server/src/access/native_records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "doc/automation/procedure.h"
#include "doc/engine/engine.h"

namespace tavri::server::access {
namespace {

// Runs the native port's handles for documents, buckets and records as callers of different roles,
// against a real in-memory engine. Each test gets its own engine from the fixture, seeded with one
// document in an ordinary collection and one in a system collection. A typical test takes a handle
// for a role, tries calls inside and beyond its rights, then looks at what is stored to see that
// the refused ones left no trace.
Caller native_account(Role r) {
    return Caller::with_role(Door::Native, "u", r, std::string(role::stored_name(r)));
}

// Text that does not parse fails the test here and yields an empty document, so the caller still
// has a value to go on with.
base::Document json(std::string_view text) {
    auto d = base::parse_json(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d ? std::move(*d) : base::Document();
}

class NativeHandles : public ::testing::Test {
  protected:
    void SetUp() override {
        auto e = Engine::open_in_memory();
        ASSERT_TRUE(e.has_value());
        engine = *e;
        // Inserted straight through the engine, where no caller is decided. Later counts build on
        // this single document and its `n` of 1.
        ASSERT_TRUE(engine->insert_one("plain", json(R"({"owner":"ann","n":1})")).has_value());
        ASSERT_TRUE(engine->insert_one("_auth_users", json(R"({"username":"ann","hash":"h"})")).has_value());
    }
    void TearDown() override { engine->shutdown(); }

    // For tests that take the admission as given and examine what the handle does afterwards. The
    // default request names no pipeline, so only role, collection and operation count.
    NativeDocs admitted(const Caller& caller, std::string collection, Operation op,
                        std::string_view request = "{}") const {
        auto d = NativeDocs::admit(caller, engine, std::move(collection), op, json(request));
        EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text);
        return std::move(*d);
    }
    // Asks the engine itself, past any handle, so the answer does not depend on a caller's rights.
    // A count that fails reads as 0, which none of the expected totals equals.
    uint64_t stored(std::string_view collection) const {
        return engine->count(collection, json("{}")).value_or(0);
    }

    std::shared_ptr<Engine> engine;
};

// Each row is put to both `admit` and `decide_command`, and the two must agree; a change to one
// that misses the other shows up here.
TEST_F(NativeHandles, AdmissionIsTheCommandsDecision) {
    struct Case {
        const char* what;
        Caller caller;
        std::optional<std::string> collection;
        Operation op;
        const char* request;
        bool admitted;
    };
    // The operation alone does not settle a row: the `$lookup` and `$out` requests are reads of
    // "plain", which this role may do, and are refused for the system collection named inside the
    // pipeline. An administrator, or any caller with authentication off, passes even for a drop
    // there.
    const Case cases[] = {
        {"reader reads", native_account(Role::Read), "plain", Operation::Read, "{}", true},
        {"writer writes", native_account(Role::ReadWrite), "plain", Operation::Update, "{}", true},
        {"reader may not write", native_account(Role::Read), "plain", Operation::Insert, "{}", false},
        {"writer may not drop", native_account(Role::ReadWrite), "plain", Operation::Drop, "{}", false},
        {"system collection", native_account(Role::ReadWrite), "_auth_users", Operation::Read, "{}", false},
        {"lookup of a system collection", native_account(Role::ReadWrite), "plain", Operation::Read,
         R"({"pipeline":[{"$lookup":{"from":"_auth_users","localField":"owner","foreignField":"username","as":"u"}}]})",
         false},
        {"$out into a system collection", native_account(Role::ReadWrite), "plain", Operation::Read,
         R"({"pipeline":[{"$out":"_security_rules"}]})", false},
        {"no collection named", native_account(Role::Read), std::nullopt, Operation::Read, "{}", true},
        {"admin", native_account(Role::Admin), "_auth_users", Operation::Drop, "{}", true},
        {"authentication off", Caller::open(Door::Native), "_auth_users", Operation::Drop, "{}", true},
    };
    for (const auto& c : cases) {
        auto d = NativeDocs::admit(c.caller, engine, c.collection, c.op, json(c.request));
        EXPECT_EQ(d.has_value(), c.admitted) << c.what;
        Decision same = NativeDocs::decide_command(c.caller, c.collection, c.op, json(c.request));
        EXPECT_EQ(!same.refused(), c.admitted) << c.what;
    }
}

TEST_F(NativeHandles, AnOperationBeyondTheAdmittedOneIsDecidedAgain) {
    NativeDocs reader = admitted(native_account(Role::Read), "plain", Operation::Read);
    ASSERT_TRUE(reader.count(json("{}")).has_value());
    auto ins = reader.insert_one(json(R"({"n":2})"));
    ASSERT_FALSE(ins.has_value());
    // The exact wording is compared, so rewording the refusal breaks this test and the bucket test
    // below, which expects the same sentence.
    EXPECT_EQ(ins.error().message(), "permission denied: insufficient privileges for this operation");
    EXPECT_FALSE(reader.delete_matching(json("{}"), std::nullopt).has_value());
    EXPECT_FALSE(reader.create_ttl_index("ts", 1).has_value());
    EXPECT_FALSE(reader.drop_collection().has_value());
    // Still the one seeded document: neither the insert nor the delete, whose empty filter matches
    // everything, got through.
    EXPECT_EQ(stored("plain"), 1u);

    // A writer's update may upsert: the insert is the writer's too; dropping is not.
    NativeDocs writer = admitted(native_account(Role::ReadWrite), "plain", Operation::Update);
    // The filter asks for `n` 9 while the seeded document has 1, so nothing matches and the update
    // inserts instead. That makes 1 + 1 = 2 documents, the total expected after the refused drop.
    auto up = writer.update(json(R"({"n":9})"), json(R"({"$set":{"m":1}})"), false, true, std::nullopt);
    ASSERT_TRUE(up.has_value()) << up.error().message();
    EXPECT_TRUE(up->upserted_id.has_value());
    EXPECT_FALSE(writer.drop_collection().has_value());
    EXPECT_EQ(stored("plain"), 2u);
}

TEST_F(NativeHandles, ThePipelineThatRunsIsDecidedNotOnlyTheAdmittedOne) {
    // Admitted with a harmless `$match`, so a refusal below can only come from looking at the
    // pipeline handed to the call itself.
    NativeDocs writer = admitted(native_account(Role::ReadWrite), "plain", Operation::Read,
                                 R"({"pipeline":[{"$match":{}}]})");
    const char* reaches[] = {
        R"([{"$lookup":{"from":"_auth_users","localField":"owner","foreignField":"username","as":"u"}}])",
        R"([{"$out":"_auth_users"}])",
    };
    // Explaining a pipeline and running it over documents supplied by the caller are held to the
    // same decision as running it on the collection.
    for (const char* p : reaches) {
        EXPECT_FALSE(writer.aggregate(json(p)).has_value()) << p;
        EXPECT_FALSE(writer.explain_aggregate(json(p)).has_value()) << p;
        EXPECT_FALSE(writer.aggregate_documents(json(p), {json(R"({"owner":"ann"})")}).has_value()) << p;
    }
    EXPECT_EQ(stored("_auth_users"), 1u);
    // The refusals above do not use the handle up: a pipeline that stays in "plain" runs on it
    // afterwards and finds the seeded document.
    auto plain = writer.aggregate(json(R"([{"$match":{"n":1}}])"));
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(plain->size(), 1u);
}

TEST_F(NativeHandles, AnotherCollectionAndTheConnectionsOwnRoadsAreDecided) {
    NativeDocs writer = admitted(native_account(Role::ReadWrite), "plain", Operation::Read);
    // A handle for one collection is no pass to the next: `other` decides anew for the same
    // caller, and the administrator's handle below gets what this one is refused.
    EXPECT_FALSE(writer.other("_auth_users", Operation::Read).has_value());
    auto plain = writer.other("plain", Operation::Read);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->count_planned(json("{}")).has_value());
    NativeDocs admin = admitted(native_account(Role::Admin), "plain", Operation::Read);
    EXPECT_TRUE(admin.other("_auth_users", Operation::Read).has_value());

    // Watching every collection sees the system collections change: an administrator's.
    EXPECT_FALSE(
        NativeDocs::watch(native_account(Role::ReadWrite), *engine, std::nullopt, std::nullopt).has_value());
    EXPECT_FALSE(
        NativeDocs::watch(native_account(Role::ReadWrite), *engine, "_auth_users", std::nullopt).has_value());
    auto sub = NativeDocs::watch(native_account(Role::ReadWrite), *engine, "plain", std::nullopt);
    ASSERT_TRUE(sub.has_value()) << sub.error();
    // Ends the subscription before the fixture shuts the engine down.
    NativeDocs::unwatch(*engine, sub->id);
}

TEST_F(NativeHandles, BucketOperationsAreDecidedForTheCaller) {
    NativeBuckets admin(native_account(Role::Admin), engine);
    ASSERT_TRUE(admin.create_bucket("docs").has_value());
    ASSERT_TRUE(admin.put_object("docs", "k", "v1", "text/plain", {}).has_value());

    NativeBuckets reader(native_account(Role::Read), engine);
    EXPECT_FALSE(reader.put_object("docs", "k", "v2", "text/plain", {}).has_value());
    EXPECT_FALSE(reader.delete_object("docs", "k").has_value());
    EXPECT_FALSE(reader.create_bucket("more").has_value());
    // One read answers for both refused calls: the object is still there, so it was not deleted,
    // and still holds "v1", so it was not overwritten.
    auto got = reader.get_object("docs", "k");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->first, "v1");

    // Dropping a bucket with everything in it is an administrator's act.
    NativeBuckets writer(native_account(Role::ReadWrite), engine);
    auto drop = writer.delete_bucket("docs");
    ASSERT_FALSE(drop.has_value());
    EXPECT_EQ(drop.error(), "permission denied: insufficient privileges for this operation");
    // This write succeeds only because the bucket outlived the refused drop. With "k" from the
    // start and "w" from here, the administrator then lists 2 objects.
    EXPECT_TRUE(writer.put_object("docs", "w", "by the writer", "text/plain", {}).has_value());
    EXPECT_EQ(admin.list_objects("docs", std::nullopt, std::nullopt)->size(), 2u);
}

TEST_F(NativeHandles, RecordsAreReadByAccountsAndDefinedByTheAdministrator) {
    // Comes before the first `call_procedure`, because the steps of "peek" are really run in this
    // test.
    procedure::install_procedure_runner();
    NativeRecords admin(native_account(Role::Admin), engine);
    // The procedure reads a system collection on purpose: the administrator's call succeeds, so
    // when the same call fails for an account, the cause is the caller's rights and not the
    // definition.
    auto made = admin.create_procedure("peek", json(R"({"name":"peek","steps":[
        {"step":"find","collection":"_auth_users","as":"u"},{"step":"return","value":"$u"}]})"));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    auto ran = admin.call_procedure("peek", json("{}"));
    ASSERT_TRUE(ran.has_value()) << ran.error().message();

    for (Role r : {Role::Read, Role::ReadWrite}) {
        NativeRecords account(native_account(r), engine);
        auto listed = account.list_procedures();
        ASSERT_TRUE(listed.has_value()) << listed.error().message();
        // The comparison is exact, so the second round also shows that the first round's refused
        // create and delete left the list as it was.
        EXPECT_EQ(*listed, std::vector<std::string>{"peek"});
        EXPECT_TRUE(account.get_procedure("peek").has_value());
        // A call runs its steps with the caller's rights, so the system collection stays closed.
        auto called = account.call_procedure("peek", json("{}"));
        ASSERT_FALSE(called.has_value());
        // Looks for the step's own reason, to tell a call stopped at its `find` from one refused
        // outright.
        EXPECT_NE(called.error().message().find("'_auth_users' is a system collection"), std::string::npos)
            << called.error().message();
        // Defining, deleting, retention, alerts, links and backups are the administrator's.
        EXPECT_FALSE(account.create_procedure("mine", json(R"({"steps":[]})")).has_value());
        EXPECT_FALSE(account.delete_procedure("peek").has_value());
        EXPECT_FALSE(account.set_retention("plain", 1).has_value());
        EXPECT_FALSE(account.list_alerts().has_value());
        EXPECT_FALSE(account.list_links().has_value());
        EXPECT_FALSE(account.export_archive("/nonexistent/x.tar").has_value());
    }
    EXPECT_TRUE(admin.get_procedure("peek").has_value());
    // The administrator gets an answer from the same call, so the accounts' refusal above comes
    // from their role.
    EXPECT_TRUE(admin.list_links().has_value());
}

}  // namespace
}  // namespace tavri::server::access
