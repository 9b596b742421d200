// The REST door's calls into the layer, without the router in front: each decides for its caller
// before the engine is reached, so a refused call leaves the engine as it was (no index, no
// dropped collection, no stored procedure or rule set, no archive), and reads under a row rule
// keep only what the rule admits.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

#include "base/json.h"
#include "server/src/access/admin_backup.h"
#include "server/src/access/admin_collections.h"
#include "server/src/access/admin_rules.h"
#include "server/src/access/automation_records.h"
#include "server/src/access/metrics_counts.h"
#include "doc/engine/engine.h"

namespace tavri::server::access {
namespace {

// Calls the REST layer's functions directly with callers built by hand and compares the status
// each outcome would carry. The fixture fills an in-memory engine and then sets rules on some
// collections, so every test starts from the same mix of open, restricted and owner-filtered data.
// Refusals are followed by a look at the state, read from the engine or as the administrator, to
// prove that nothing was changed.
base::Document json(std::string_view text) { return *base::parse_json(text); }

// Reader and writer share one user name, so the owner rule on "owned" treats them alike and only
// the role tells them apart.
Caller reader() { return Caller::with_role(Door::Rest, "mallory", Role::Read, "read"); }
Caller writer() { return Caller::with_role(Door::Rest, "mallory", Role::ReadWrite, "readwrite"); }
Caller admin() { return Caller::with_role(Door::Rest, "root", Role::Admin, "admin"); }

// "plain" without rules; "guarded" readable by all and written by nobody but the admin;
// "hidden" read by nobody; "owned" read by each document's owner.
struct RestRoads : ::testing::Test {
    std::shared_ptr<Engine> engine = *Engine::open_in_memory();
    void SetUp() override {
        for (const char* c : {"plain", "guarded", "hidden"})
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(engine->insert_one(c, json(R"({"n":1,"t":"word"})")));
        // Both texts contain "word", so a search matches both documents and only the read rule can
        // separate them.
        EXPECT_TRUE(engine->insert_one("owned", json(R"({"owner":"mallory","t":"word mine"})")));
        EXPECT_TRUE(engine->insert_one("owned", json(R"({"owner":"root","t":"word theirs"})")));
        set("guarded", R"({"read":"true","create":"false","update":"false","delete":"false"})");
        set("hidden", R"({"read":"false"})");
        set("owned", R"({"read":"doc.owner == auth.username"})");
        // `text_search` on "owned" relies on this index, which the administrator creates after the
        // rules are in place.
        ASSERT_TRUE(rest_admin::create_text_index(admin(), *engine, "owned", {"t"}));
    }
    // Sets rules as the administrator, the role that keeps this right in the tests below. A failed
    // assertion here leaves only this helper, while the test is still marked as failed.
    void set(std::string_view name, std::string_view body) {
        ASSERT_TRUE(rest_rules::set_rules(admin(), *engine, name, body));
    }
    size_t indexes_of(std::string_view c) { return rest_admin::list_indexes(admin(), *engine, c)->size(); }
};

// Folds an outcome into one number: 200 for success, 500 when the engine failed, otherwise the
// status of the decision. Keeping the engine's failures apart matters, as an expected 403 then
// cannot be met by a call that was let through and broke later.
template <typename T>
uint16_t status_of(const RestOutcome<T>& r) {
    if (r) return 200;
    return r.error().engine ? 500 : r.error().decision.status;
}

TEST_F(RestRoads, EachCallDecidesBeforeTheEngine) {
    using Spec = rest_admin::IndexSpec;
    Spec ttl{Spec::Kind::Ttl, "n", {}, 0};
    Spec unique{Spec::Kind::Unique, "n", {}, 0};
    Spec field{Spec::Kind::Field, "n", {}, 0};
    // The rows run in order on one engine, and the last ones do create indexes that the checks
    // after the loop count. Rights on one road do not carry over to another: the writer may search
    // "owned", where hits are filtered one by one, but may not aggregate it, even with an empty
    // pipeline.
    struct Case {
        const char* what;
        std::function<uint16_t()> call;
        uint16_t status;
    } cases[] = {
        // A TTL index deletes and a unique index refuses inserts: not the rights "guarded" gives.
        {"writer ttl on guarded", [&] { return status_of(rest_admin::create_index(writer(), *engine, "guarded", ttl)); }, 403},
        {"writer unique on guarded", [&] { return status_of(rest_admin::create_index(writer(), *engine, "guarded", unique)); }, 403},
        {"reader index on plain", [&] { return status_of(rest_admin::create_index(reader(), *engine, "plain", field)); }, 403},
        {"writer text index on guarded",
         [&] { return status_of(rest_admin::create_text_index(writer(), *engine, "guarded", {"t"})); }, 403},
        {"writer indexes of hidden", [&] { return status_of(rest_admin::list_indexes(writer(), *engine, "hidden")); }, 403},
        {"writer drops plain", [&] { return status_of(rest_admin::drop_collection(writer(), *engine, "plain")); }, 403},
        {"writer makes a system collection",
         [&] { return status_of(rest_admin::create_collection(writer(), *engine, "_mine", nullptr)); }, 403},
        {"anonymous lists collections",
         [&] { return status_of(rest_admin::collection_names(Caller::anonymous(Door::Rest), *engine)); }, 401},
        {"writer aggregates owned",
         [&] { return status_of(rest_admin::aggregate(writer(), *engine, "owned", json("[]"))); }, 403},
        {"writer looks up the accounts",
         [&] {
             // The writer may read "plain"; the refusal is for the collection that `from` names.
             return status_of(rest_admin::aggregate(
                 writer(), *engine, "plain",
                 json(R"([{"$lookup":{"from":"_auth_users","localField":"n","foreignField":"n","as":"u"}}])")));
         }, 403},
        {"writer searches hidden objects",
         [&] { return status_of(rest_admin::search_objects(writer(), *engine, "hidden", "x", 10, {})); }, 403},
        {"writer reads the rules", [&] { return status_of(rest_rules::get_rules(writer(), *engine, "guarded")); }, 403},
        {"writer opens guarded", [&] { return status_of(rest_rules::set_rules(writer(), *engine, "guarded", "{}")); }, 403},
        {"writer drops the rules", [&] { return status_of(rest_rules::delete_rules(writer(), *engine, "hidden")); }, 403},
        // What the same caller may do still runs.
        {"writer index on plain", [&] { return status_of(rest_admin::create_index(writer(), *engine, "plain", field)); }, 200},
        {"reader indexes of plain", [&] { return status_of(rest_admin::list_indexes(reader(), *engine, "plain")); }, 200},
        {"admin index on guarded", [&] { return status_of(rest_admin::create_index(admin(), *engine, "guarded", field)); }, 200},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.status) << c.what;
    // Nothing a refused call asked for happened.
    EXPECT_EQ(*engine->count("guarded", base::Document::object()), 3u);
    // The one index is the administrator's from the last row. Had the writer's TTL, unique or text
    // index been made, there would be more.
    EXPECT_EQ(indexes_of("guarded"), 1u);
    EXPECT_EQ(indexes_of("plain"), 1u);
    auto names = engine->list_collection_names();
    // "plain" outlived the refused drop, and "_mine" was never created.
    EXPECT_NE(std::find(names.begin(), names.end(), "plain"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "_mine"), names.end());
    // Had the writer's empty rule set been stored, the "false" for `create` would be gone.
    EXPECT_EQ(rest_rules::get_rules(admin(), *engine, "guarded")->create, "false");
    EXPECT_EQ(rest_rules::get_rules(admin(), *engine, "hidden")->read, "false");
}

TEST_F(RestRoads, TextSearchKeepsTheHitsTheReadRuleAdmits) {
    // The limit of 10 is well above the two matching documents, so a single hit is the work of the
    // rule and not of the limit.
    auto mine = rest_admin::text_search(writer(), *engine, "owned", "word", 10, {});
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->size(), 1u);
    EXPECT_EQ((*mine)[0].get("owner")->as_string(), "mallory");
    // The rule admits only one of the two documents for the name "root"; the administrator gets
    // both because the rule does not bind that role.
    auto all = rest_admin::text_search(admin(), *engine, "owned", "word", 10, {});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
}

TEST_F(RestRoads, AutomationRecordsAreTheAdministrators) {
    auto defn = json(R"({"name":"p","params":[],"steps":[{"op":"noop"}]})");
    // "plain" holds 3 documents, far below the threshold of 1000000, so the condition is not met
    // during the test.
    auto alert = json(R"({"name":"a","collection":"plain","condition":{"type":"count_threshold","threshold":1000000},
                          "actions":[{"type":"webhook","url":"http://127.0.0.1:9/?token=s"}]})");
    // Stored before the loop, so the refused `get_alert` and `delete_alert` calls are aimed at a
    // record that exists.
    ASSERT_TRUE(rest_automation::create_alert(admin(), *engine, "a", alert));
    for (const Caller& who : {reader(), writer()}) {
        EXPECT_EQ(status_of(rest_automation::list_alerts(who, *engine)), 403);
        EXPECT_EQ(status_of(rest_automation::get_alert(who, *engine, "a")), 403);
        EXPECT_EQ(status_of(rest_automation::list_alert_history(who, *engine)), 403);
        EXPECT_EQ(status_of(rest_automation::list_retentions(who, *engine)), 403);
        EXPECT_EQ(status_of(rest_automation::set_retention(who, *engine, "plain", 1)), 403);
        EXPECT_EQ(status_of(rest_automation::create_procedure(who, *engine, "p", defn)), 403);
        // The text is no valid script, yet the answer is 403: the caller is decided before the
        // script is looked at.
        EXPECT_EQ(status_of(rest_automation::create_procedure_from_script(who, *engine, "not a script")), 403);
        // No procedure "p" exists at this point, and the answer is still the refusal, so it does
        // not give away whether the name is taken.
        EXPECT_EQ(status_of(rest_automation::call_procedure(who, *engine, "p", base::Document::object())), 403);
        EXPECT_EQ(status_of(rest_automation::delete_alert(who, *engine, "a")), 403);
        EXPECT_EQ(status_of(rest_automation::list_procedures(who, *engine)), 200);
    }
    // Read as the administrator after both rounds: no procedure and no retention was stored, and
    // the alert survived two attempts to delete it.
    EXPECT_EQ(rest_automation::list_procedures(admin(), *engine)->size(), 0u);
    EXPECT_EQ(rest_automation::list_retentions(admin(), *engine)->size(), 0u);
    ASSERT_TRUE(rest_automation::get_alert(admin(), *engine, "a"));
    ASSERT_TRUE(rest_automation::create_procedure(admin(), *engine, "p", defn));
    EXPECT_EQ(rest_automation::list_procedures(reader(), *engine)->size(), 1u);
}

TEST_F(RestRoads, MetricsCountOnlyWhatTheCallerReadsWhole) {
    auto counted = [&](const Caller& who) {
        std::vector<std::string> names;
        auto counts = rest_metrics::collection_counts(who, *engine);
        for (const auto& c : counts->counted) names.push_back(c.name);
        return names;
    };
    // "hidden" admits no one and "owned" only some documents, so neither gets a count; "guarded"
    // does, its read rule being plainly true. The comparison also fixes the order of the names.
    EXPECT_EQ(counted(reader()), (std::vector<std::string>{"guarded", "plain"}));
    auto everything = counted(admin());
    for (const char* name : {"_security_rules", "guarded", "hidden", "owned", "plain"})
        EXPECT_NE(std::find(everything.begin(), everything.end(), name), everything.end()) << name;
    // Every collection is counted in the total, whoever asks: names are any reader's to list.
    EXPECT_EQ(rest_metrics::collection_counts(reader(), *engine)->collections, everything.size());
    // A caller without a login gets 401, while a known one lacking the right gets 403 elsewhere in
    // these tests.
    EXPECT_EQ(status_of(rest_metrics::collection_counts(Caller::anonymous(Door::Rest), *engine)), 401);
}

TEST_F(RestRoads, BackupIsTheAdministrators) {
    // The process id keeps test runs side by side from sharing a path. Removing a leftover file
    // first means that one found after the call could only come from the refused export.
    auto path = std::filesystem::temp_directory_path() / ("tavri-rest-roads-" + std::to_string(::getpid()) + ".tar.gz");
    std::filesystem::remove(path);
    EXPECT_EQ(status_of(rest_backup::export_archive(writer(), *engine, path.string())), 403);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tavri::server::access
