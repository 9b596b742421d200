/*
 * Exercises SnapshotVersions, which keeps the prior state of changed documents for as long as a
 * pinned sequence may need it. Writers call record_prior_version before the new state counts,
 * readers pin a sequence and ask version_as_of for it, and releasing or expiring pins prunes what
 * no pin needs. Client handles add a layer above: a handle owns one pin, and each read through it
 * takes another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "doc/storage/read_snapshot.h"

using namespace tavri;

TEST(ReadSnapshot, VersionsAreKeptOnlyWhilePinnedAndPrunedPastTheOldestPin) {
    auto reg = SnapshotVersions::create_with_lifetime(std::chrono::seconds(60));
    reg->record_prior_version("c", 1, std::string_view("before-pin"));
    EXPECT_EQ(reg->retained_versions(), 0u);  // nothing pinned: nothing recorded

    // From here on changes are recorded, each with the state it replaced.
    uint64_t s1 = snapshot::pin_read_snapshot(*reg);
    reg->record_prior_version("c", 1, std::string_view("v0"));
    reg->record_prior_version("c", 1, std::string_view("v1"));
    // A null payload says that the document had no earlier state, which differs from finding no
    // version at all.
    reg->record_prior_version("c", 2, std::nullopt);  // created after the pin
    uint64_t s2 = snapshot::pin_read_snapshot(*reg);
    // The sequence moved on because changes were recorded between the pins; without any, two pins
    // share one number, as the next test shows.
    EXPECT_GT(s2, s1);
    reg->record_prior_version("c", 1, std::string_view("v2"));

    auto v = snapshot::version_as_of(*reg, "c", 1, s1);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->payload, "v0");  // a document changed twice is seen in its state at the pin
    auto created = snapshot::version_as_of(*reg, "c", 2, s1);
    ASSERT_TRUE(created);
    EXPECT_FALSE(created->payload);  // did not exist at s1
    // The first change after s2 replaced "v2", so that is what s2 saw; v0 and v1 were replaced
    // before it.
    EXPECT_EQ(*snapshot::version_as_of(*reg, "c", 1, s2)->payload, "v2");
    // No version found means the document has not changed since the pin, so its current state
    // applies.
    EXPECT_FALSE(snapshot::version_as_of(*reg, "other", 1, s1));
    EXPECT_TRUE(reg->changed_since("c", s1));
    EXPECT_FALSE(reg->changed_since("d", s1));
    auto ids = snapshot::versioned_document_ids(*reg, "c");
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2}));

    // Of the four records only "v2" was made after s2, hence the single one left.
    snapshot::release_read_snapshot(*reg, s1);  // prunes everything at or below s2
    EXPECT_EQ(reg->retained_versions(), 1u);
    EXPECT_FALSE(snapshot::version_as_of(*reg, "c", 2, s1));
    snapshot::release_read_snapshot(*reg, s2);
    EXPECT_EQ(reg->retained_versions(), 0u);
    EXPECT_EQ(reg->open_pins(), 0u);
    snapshot::release_read_snapshot(*reg, s2);  // harmless
    EXPECT_EQ(reg->open_pins(), 0u);
}

TEST(ReadSnapshot, SharedSequenceCountsReferences) {
    auto reg = SnapshotVersions::create_with_lifetime(std::chrono::seconds(60));
    uint64_t a = snapshot::pin_read_snapshot(*reg);
    uint64_t b = snapshot::pin_read_snapshot(*reg);
    EXPECT_EQ(a, b);
    // Pins are counted by reference, not by distinct sequence.
    EXPECT_EQ(reg->open_pins(), 2u);
    snapshot::release_read_snapshot(*reg, a);
    EXPECT_TRUE(reg->is_pinned(a));
    snapshot::release_read_snapshot(*reg, b);
    EXPECT_FALSE(reg->is_pinned(a));
}

TEST(ReadSnapshot, ExpiryDropsPinsWhateverTheirReferences) {
    // With a lifetime of zero a pin is already too old at the next expiry call, so the test needs
    // no sleep.
    auto reg = SnapshotVersions::create_with_lifetime(std::chrono::seconds(0));
    uint64_t s = snapshot::pin_read_snapshot(*reg);
    snapshot::pin_read_snapshot(*reg);
    reg->record_prior_version("c", 1, std::string_view("x"));
    snapshot::expire_read_snapshots(*reg);
    EXPECT_FALSE(reg->is_pinned(s));
    EXPECT_EQ(reg->open_pins(), 0u);
    EXPECT_EQ(reg->retained_versions(), 0u);
}

// A read through a client handle holds its own reference: an expiry during the read keeps the
// versions it needs and refuses new reads; the versions go when the read ends.
TEST(ReadSnapshot, ReadInProgressOutlivesExpiry) {
    auto reg = SnapshotVersions::create_with_lifetime(std::chrono::seconds(0));
    uint64_t h = snapshot::open_client_snapshot(*reg);
    // Returns the pinned sequence and adds a reference to the one the handle holds.
    auto seq = snapshot::begin_client_read(*reg, h);
    ASSERT_TRUE(seq);
    reg->record_prior_version("c", 1, std::string_view("x"));
    // Takes away the handle and its reference; the read's own reference keeps the sequence pinned.
    snapshot::expire_read_snapshots(*reg);
    EXPECT_TRUE(reg->is_pinned(*seq));
    EXPECT_EQ(reg->retained_versions(), 1u);
    ASSERT_TRUE(snapshot::version_as_of(*reg, "c", 1, *seq));
    EXPECT_FALSE(snapshot::begin_client_read(*reg, h));
    EXPECT_FALSE(snapshot::client_snapshot_sequence(*reg, h));
    // Ends by sequence, not by handle, because the handle no longer exists.
    snapshot::end_client_read(*reg, *seq);
    EXPECT_FALSE(reg->is_pinned(*seq));
    EXPECT_EQ(reg->open_pins(), 0u);
    EXPECT_EQ(reg->retained_versions(), 0u);
}

TEST(ReadSnapshot, ClientHandlesAreUnguessableAndOwnTheirPin) {
    auto reg = SnapshotVersions::create_with_lifetime(std::chrono::seconds(60));
    uint64_t h1 = snapshot::open_client_snapshot(*reg);
    uint64_t h2 = snapshot::open_client_snapshot(*reg);
    EXPECT_NE(h1, h2);
    auto seq = snapshot::client_snapshot_sequence(*reg, h1);
    ASSERT_TRUE(seq);
    // The sequence itself is not a handle.
    EXPECT_FALSE(snapshot::client_snapshot_sequence(*reg, *seq) && *seq != h1 && *seq != h2);
    // A value one bit away from a real handle closes nothing.
    EXPECT_FALSE(snapshot::close_client_snapshot(*reg, h1 ^ 1));
    EXPECT_TRUE(snapshot::close_client_snapshot(*reg, h1));
    EXPECT_FALSE(snapshot::client_snapshot_sequence(*reg, h1));
    EXPECT_FALSE(snapshot::close_client_snapshot(*reg, h1));
    EXPECT_TRUE(snapshot::client_snapshot_sequence(*reg, h2));
    // The second close of h1 must not release another reference, or h2 would lose its pin.
    EXPECT_EQ(reg->open_pins(), 1u);
}

TEST(ReadSnapshot, LifetimeSetting) {
    struct Case { const char* value; int64_t want; };
    // Surrounding blanks and a plus sign are accepted and 0 is raised to 1; unset, empty, negative
    // or otherwise malformed values give 300.
    const Case cases[] = {{nullptr, 300}, {"0", 1}, {" 60 ", 60}, {"+60", 60}, {"-5", 300}, {"1e3", 300}, {"", 300}};
    for (const auto& c : cases) {
        if (c.value) ::setenv("TAVRI_SNAPSHOT_MAX_SECS", c.value, 1);
        else ::unsetenv("TAVRI_SNAPSHOT_MAX_SECS");
        // The variable is read at creation, so each case needs a new registry.
        auto reg = SnapshotVersions::create();
        EXPECT_EQ(reg->lifetime().count(), c.want) << (c.value ? c.value : "unset");
    }
    ::unsetenv("TAVRI_SNAPSHOT_MAX_SECS");
}
