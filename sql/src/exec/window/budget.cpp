/*
 * Counts the bytes in use under one mutex: acquire cuts a request to the limit and sleeps until it
 * fits, and release hands the bytes back and wakes the sleepers to test again.
 */
#include "sql/src/exec/window/budget.h"

#include <unistd.h>

#include <algorithm>

namespace sql::executor {

uint64_t WindowBudget::acquire(uint64_t bytes) {
    const uint64_t taken = std::min(bytes, limit_);
    std::unique_lock lock(mu_);
    ++waiting_;
    freed_.wait(lock, [&] { return held_ + taken <= limit_; });
    --waiting_;
    held_ += taken;
    return taken;
}

void WindowBudget::release(uint64_t taken) {
    {
        std::lock_guard lock(mu_);
        held_ -= taken;
    }
    // Waiters ask for different amounts, so all recheck; a single wake-up could go to one that
    // still does not fit.
    freed_.notify_all();
}

uint64_t WindowBudget::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

size_t WindowBudget::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
}

WindowBudget& WindowBudget::process() {
    static WindowBudget budget([] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
        const uint64_t physical = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page)
                                                        : uint64_t{8} << 30;
        return physical / 4;
    }());
    return budget;
}

}  // namespace sql::executor
