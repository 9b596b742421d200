// The memory the column road's statements hold at once. Each statement reserves what its typed
// columns and working arrays will take before it reads the table, and waits while the
// statements already running hold too much of the budget: many large window statements at once
// then run a few at a time instead of all filling their arrays together (the cores they share
// finish them no later either way). A statement needing more than the whole budget runs once
// nothing else holds any.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sql::executor {

class WindowBudget {
  public:
    explicit WindowBudget(uint64_t limit) : limit_(limit == 0 ? 1 : limit) {}

    // Blocks until `bytes` (at most the whole budget) fit beside what is held; answers what was
    // taken, to be handed back to release.
    uint64_t acquire(uint64_t bytes);
    void release(uint64_t taken);

    uint64_t held() const;
    size_t waiting() const;

    // The process's budget: a quarter of physical memory.
    static WindowBudget& process();

  private:
    const uint64_t limit_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    uint64_t held_ = 0;
    size_t waiting_ = 0;
};

// A reservation for the lifetime of the guard.
class WindowBudgetHold {
  public:
    WindowBudgetHold(WindowBudget& budget, uint64_t bytes) : budget_(budget), taken_(budget.acquire(bytes)) {}
    ~WindowBudgetHold() { budget_.release(taken_); }
    WindowBudgetHold(const WindowBudgetHold&) = delete;
    WindowBudgetHold& operator=(const WindowBudgetHold&) = delete;

  private:
    WindowBudget& budget_;
    const uint64_t taken_;
};

}  // namespace sql::executor
