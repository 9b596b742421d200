#include "sql/src/exec/window/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace sql::executor {
namespace {

// Polls `done` until it holds or ten seconds pass.
template <class F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// A reservation that does not fit beside the held ones waits for them, while smaller ones
// that fit go ahead; one larger than the whole budget takes all of it, so it waits until
// nothing else is held.
TEST(WindowBudget, WaitsUntilTheReservationFits) {
    struct Case {
        uint64_t held, wanted, beside;  // `beside` fits next to `held` and is taken while `wanted` waits
    };
    for (const Case c : {Case{80, 50, 20}, Case{10, 1000, 0}}) {
        WindowBudget budget(100);
        std::optional<WindowBudgetHold> first(std::in_place, budget, c.held);
        std::atomic<bool> got{false};
        std::thread waiter([&] {
            const WindowBudgetHold h(budget, c.wanted);
            got = true;
            EXPECT_LE(budget.held(), 100u);
        });
        ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; })) << c.wanted;
        {
            const WindowBudgetHold small(budget, c.beside);
            EXPECT_EQ(budget.held(), c.held + c.beside);
        }
        EXPECT_FALSE(got.load()) << c.wanted;
        first.reset();
        waiter.join();
        EXPECT_TRUE(got.load());
        EXPECT_EQ(budget.held(), 0u);
    }
}

}  // namespace
}  // namespace sql::executor
