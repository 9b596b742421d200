// The reader-writer lock of one keyspace stripe (and of a script key stripe): one 32-bit word
// taken by compare-and-swap, spinning before it sleeps on a futex. A stripe's critical sections
// are one map operation or one pipelined run (up to a batch of scripts on one key, tens of
// microseconds), and the spin outlasts such a run: a waiter that sleeps is woken only after the
// release, and the lock stands idle for the length of that wake-up, so a hot key whose waiters
// sleep runs at the scheduler's pace (a lock that sleeps at once, as pthread's does, is the
// extreme of that). Readers are preferred, as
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
        uint32_t v = 0;
        return word_.compare_exchange_strong(v, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
        // A writer holds it alone: the word is exactly kWriter.
        word_.store(0, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) wake_one();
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
        uint32_t prev = word_.fetch_sub(1, std::memory_order_seq_cst);
        if (prev == 1 && sleepers_.load(std::memory_order_seq_cst) != 0) wake_one();
    }

private:
    static constexpr uint32_t kWriter = 1u << 31;
    // About 40 microseconds of pause instructions: a pipelined run of scripts on one key holds
    // its stripe about that long, and with a shorter spin most waiters for a hot key slept.
    static constexpr int kSpins = 2000;

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    // One sleeper at a time is woken: every release that finds a sleeper wakes one, so none is
    // left behind, and a release does not set a herd of threads racing for one lock.
    void wake_one() {
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    // Sleeps while the word still shows `busy(word)`. The sleeper is counted before it looks
    // again, and a releaser changes the word before it reads the count: either the releaser sees
    // the sleeper and wakes it, or the sleeper sees the release and does not sleep.
    template <typename Busy>
    void sleep_while(Busy busy) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        uint32_t v = word_.load(std::memory_order_seq_cst);
        if (busy(v))
            ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
    void lock_slow() {
        for (int spin = 0;; ++spin) {
            uint32_t v = word_.load(std::memory_order_relaxed);
            if (v == 0) {
                if (word_.compare_exchange_weak(v, kWriter, std::memory_order_acquire, std::memory_order_relaxed))
                    return;
                continue;
            }
            if (spin < kSpins) {
                pause();
                continue;
            }
            sleep_while([](uint32_t w) { return w != 0; });
            spin = kSpins / 2;  // woken: a short spin before sleeping again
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
            sleep_while([](uint32_t w) { return (w & kWriter) != 0; });
            spin = kSpins / 2;
        }
    }

    std::atomic<uint32_t> word_{0};     // kWriter, or the number of readers
    std::atomic<uint32_t> sleepers_{0};  // threads in or about to enter a futex wait on word_
};

}  // namespace tavri::tavmem
