// The reader-writer lock of one keyspace stripe (and of a script key stripe): one 32-bit word
// taken by compare-and-swap, spinning a little before it sleeps on a futex. A stripe's critical
// sections are one map operation or one short run, so a waiter nearly always gets the lock
// within the spin; a lock that sleeps at once (pthread's) turns a hot key into a queue of
// sleeps and wake-ups, and the key then runs at the scheduler's pace. Readers are preferred, as
// with the default pthread lock, so a thread may take a stripe it already reads again.
// Same member names as std::shared_mutex, for std::unique_lock and std::shared_lock.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace tavri::tavmem {

class StripeLock {
public:
    StripeLock() = default;
    StripeLock(const StripeLock&) = delete;
    StripeLock& operator=(const StripeLock&) = delete;

    void lock() {
        uint32_t v = 0;
        if (word_.compare_exchange_weak(v, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
        lock_slow();
    }
    bool try_lock() {
        uint32_t v = word_.load(std::memory_order_relaxed);
        if ((v & (kWriter | kReaders)) != 0) return false;
        return word_.compare_exchange_strong(v, kWriter | (v & kSleepers), std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    void unlock() {
        // A writer holds it alone: the word is kWriter and perhaps kSleepers.
        if (word_.exchange(0, std::memory_order_release) & kSleepers) wake_all();
    }
    void lock_shared() {
        uint32_t v = word_.load(std::memory_order_relaxed);
        if (!(v & kWriter) &&
            word_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        lock_shared_slow();
    }
    bool try_lock_shared() {
        uint32_t v = word_.load(std::memory_order_relaxed);
        while (!(v & kWriter))
            if (word_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return false;
    }
    void unlock_shared() {
        uint32_t prev = word_.fetch_sub(1, std::memory_order_release);
        if ((prev & kReaders) == 1 && (prev & kSleepers)) {
            word_.fetch_and(~kSleepers, std::memory_order_relaxed);
            wake_all();
        }
    }

private:
    static constexpr uint32_t kWriter = 1u << 31;
    static constexpr uint32_t kSleepers = 1u << 30;  // someone sleeps on the word: wake on release
    static constexpr uint32_t kReaders = kSleepers - 1;
    static constexpr int kSpins = 200;

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    void wake_all() {
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
    // Sleeps while the word still reads `v` with the sleepers bit set (marking it first).
    void sleep_on(uint32_t v) {
        uint32_t marked = v | kSleepers;
        if (v != marked &&
            !word_.compare_exchange_strong(v, marked, std::memory_order_relaxed, std::memory_order_relaxed))
            return;  // changed meanwhile: look again
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, marked, nullptr, nullptr, 0);
    }
    void lock_slow() {
        for (int spin = 0;; ++spin) {
            uint32_t v = word_.load(std::memory_order_relaxed);
            if ((v & (kWriter | kReaders)) == 0) {
                // Free. The sleepers bit stays, so this holder's release wakes them.
                if (word_.compare_exchange_weak(v, v | kWriter, std::memory_order_acquire, std::memory_order_relaxed))
                    return;
                continue;
            }
            if (spin < kSpins) {
                pause();
                continue;
            }
            sleep_on(v);
        }
    }
    void lock_shared_slow() {
        for (int spin = 0;; ++spin) {
            uint32_t v = word_.load(std::memory_order_relaxed);
            if (!(v & kWriter)) {
                if (word_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed))
                    return;
                continue;
            }
            if (spin < kSpins) {
                pause();
                continue;
            }
            sleep_on(v);
        }
    }

    std::atomic<uint32_t> word_{0};
};

}  // namespace tavri::tavmem
