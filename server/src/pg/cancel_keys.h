// The cancel keys of the PostgreSQL connections. Every session gets a secret key at start-up
// (sent with the process id in BackendKeyData) and registers a CancelSlot under it; the slot
// holds the token of the statement the session runs at the moment, if any. A CancelRequest on
// another connection with the process id and a live key trips that token; any other pair, or a
// session running nothing, changes nothing. Shared by the start-up code and the sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "sql/src/db/statements.h"

namespace tavri::pg {

// One session's cancel target; the session thread sets and clears the running token at every
// statement, so neither takes a lock: clear() waits only while a cancel() is reading the token.
class CancelSlot {
  public:
    // The token stays the slot's until clear(); it must outlive that call.
    void set(sql::CancelToken* token);
    // Once it returns, no cancel() touches the token any more.
    void clear();
    // Trips the running statement's token; nothing when none runs.
    void cancel();

  private:
    std::atomic<sql::CancelToken*> running_{nullptr};
    // The cancel() calls between their look at running_ and their last touch of the token.
    std::atomic<uint32_t> cancelling_{0};
};

// A session's registration: its key, dropped from the registry when the registration goes.
class CancelKey {
  public:
    CancelKey() = default;
    CancelKey(int32_t secret, std::shared_ptr<CancelSlot> slot) : secret_(secret), slot_(std::move(slot)) {}
    ~CancelKey();
    CancelKey(CancelKey&& o) noexcept;
    CancelKey& operator=(CancelKey&& o) noexcept;
    CancelKey(const CancelKey&) = delete;
    CancelKey& operator=(const CancelKey&) = delete;

    int32_t secret() const { return secret_; }

  private:
    int32_t secret_ = 0;
    std::shared_ptr<CancelSlot> slot_;
};

// Registers `slot` under a fresh secret: random, never 0, unique among the live registrations.
CancelKey register_cancel_slot(std::shared_ptr<CancelSlot> slot);

// A CancelRequest: trips the running statement of the session registered under (pid, secret)
// when `pid` is this process's and the secret is live; otherwise nothing. True when a session
// matched (whether or not it was running anything).
bool cancel_request(int32_t pid, int32_t secret);

}  // namespace tavri::pg
