#include "server/src/tavmem/mirror_lock_set.h"

#include <gtest/gtest.h>

#include <bitset>
#include <random>
#include <vector>

namespace tavri::tavmem {
namespace {

using Bits = std::bitset<MirrorLockSet::kLocks>;

Bits bits_of(const MirrorLockSet& s) {
    Bits b;
    size_t last = 0;
    bool first = true;
    s.each([&](size_t i) {
        EXPECT_TRUE(first || i > last) << "locks walked out of index order";
        first = false;
        last = i;
        b.set(i);
    });
    return b;
}

// A set of `n` random locks (or every lock but `n` random ones), with its bits beside it.
std::pair<MirrorLockSet, Bits> random_set(std::mt19937& rng, size_t n, bool all_but) {
    MirrorLockSet s = all_but ? MirrorLockSet::all() : MirrorLockSet();
    Bits b;
    if (all_but) b.set();
    for (size_t k = 0; k < n; ++k) {
        // Clustered picks now and then, so that two sets share members.
        size_t i = rng() % 4 == 0 ? rng() % 64 : rng() % MirrorLockSet::kLocks;
        if (all_but) {
            s.remove([&] {
                MirrorLockSet one;
                one.add(i);
                return one;
            }());
            b.reset(i);
        } else {
            s.add(i);
            b.set(i);
        }
    }
    return {s, b};
}

// Every operation on sets of named locks and on holds of the whole keyspace (a flush's, with the
// locks the thread holds already left out) gives what the same operation on plain bits gives:
// small sets, sets past the inline room, and each mix of the two forms.
TEST(MirrorLockSet, OperationsAgreeWithPlainBitsForEveryMixOfForms) {
    std::mt19937 rng(7);
    const size_t sizes[] = {0, 1, 5, 31, 32, 33, 200};
    for (size_t na : sizes)
        for (size_t nb : sizes)
            for (int forms = 0; forms < 4; ++forms) {
                auto [a, abits] = random_set(rng, na, forms & 1);
                auto [b, bbits] = random_set(rng, nb, forms & 2);
                SCOPED_TRACE(testing::Message() << "sizes " << na << "," << nb << " forms " << forms);
                ASSERT_EQ(bits_of(a), abits);
                EXPECT_EQ(bits_of(a.without(b)), abits & ~bbits);
                MirrorLockSet u = a;
                u |= b;
                EXPECT_EQ(bits_of(u), abits | bbits);
                MirrorLockSet r = a;
                r.remove(b);
                EXPECT_EQ(bits_of(r), abits & ~bbits);
                EXPECT_EQ(a.empty(), abits.none());
                for (size_t probe = 0; probe < 64; ++probe) {
                    size_t i = rng() % MirrorLockSet::kLocks;
                    EXPECT_EQ(a.has(i), abits.test(i)) << i;
                }
            }
}

// A set made at once from a list in any order, with repeats, holds what adding them one by one
// gives: short lists, lists past the inline room, and lists of one lock many times.
TEST(MirrorLockSet, MadeFromAListAsFromEachLockAdded) {
    std::mt19937 rng(11);
    for (size_t n : {0u, 1u, 2u, 10u, 32u, 33u, 40u, 300u}) {
        for (size_t spread : {size_t{3}, size_t{64}, MirrorLockSet::kLocks}) {
            std::vector<uint16_t> list;
            MirrorLockSet added;
            for (size_t k = 0; k < n; ++k) {
                auto i = static_cast<uint16_t>(rng() % spread);
                list.push_back(i);
                added.add(i);
            }
            SCOPED_TRACE(testing::Message() << n << " locks of " << spread);
            MirrorLockSet made = MirrorLockSet::of(list);
            EXPECT_EQ(bits_of(made), bits_of(added));
            // It takes part in the other operations as a set built by add does.
            MirrorLockSet u = made;
            u |= added;
            EXPECT_EQ(bits_of(u), bits_of(added));
            made.remove(added);
            EXPECT_TRUE(made.empty());
        }
    }
}

// A hold's locks go into the thread's held set and come out again, nested as holds nest:
// what is left each time is exactly what the outer holds took, and adding a lock twice or in
// any order keeps one sorted entry.
TEST(MirrorLockSet, HeldLocksComeBackToWhatTheOuterHoldsTook) {
    MirrorLockSet held;
    MirrorLockSet outer;
    for (size_t i : {900u, 3u, 16000u, 3u, 77u}) outer.add(i);
    EXPECT_EQ(bits_of(outer).count(), 4u);
    held |= outer;
    MirrorLockSet whole = MirrorLockSet::all().without(held);
    EXPECT_FALSE(whole.has(3));
    EXPECT_TRUE(whole.has(4));
    held |= whole;
    EXPECT_EQ(bits_of(held).count(), MirrorLockSet::kLocks);
    held.remove(whole);
    EXPECT_EQ(bits_of(held), bits_of(outer));
    held.remove(outer);
    EXPECT_TRUE(held.empty());
}

}  // namespace
}  // namespace tavri::tavmem
