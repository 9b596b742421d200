// The run-time parameters SET may change in a PostgreSQL session, each with the values the
// session honours: a name the server does not know is refused as PostgreSQL refuses it (42704),
// a value it cannot read with 22023, and a value it would not honour (a date style, encoding or
// schema it does not have) with 0A000, so that nothing is accepted and then ignored. Used by the
// SET and SHOW handling of session_command; the session reads lock_timeout and
// client_min_messages back when it runs a statement.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/src/pg/outcome.h"

namespace tavri::pg {

class PgSession;

// The text to store for `name` (lower case) set to `value` (quotes removed), or the refusal.
// timezone, statement_timeout and the transaction characteristics are read by their own rules
// before this is asked.
std::expected<std::string, PgError> accept_setting(std::string_view name, std::string_view value);

// What SHOW answers for an accepted name that was never set (PostgreSQL's default), else nothing.
std::optional<std::string> setting_default(std::string_view name);

// The settings a session stored by SET (and the start-up packet): lower-case name to the text
// SHOW answers. The ones the session reads at every statement (statement_timeout, lock_timeout,
// client_min_messages) are read once, when they change, never per statement; every change goes
// through set, erase or clear, so what is kept read follows each one.
class SessionSettings {
  public:
    // The stored text of `name`, or null when it was never set (or was reset).
    const std::string* find(const std::string& name) const;
    // `value` is already what accept_setting (or the time-out's own rule) made of it.
    void set(const std::string& name, std::string value);
    void erase(const std::string& name);
    void clear();
    bool empty() const { return values_.empty(); }

    // Milliseconds, 0 when off.
    uint64_t statement_timeout_ms() const { return statement_timeout_ms_; }
    uint64_t lock_timeout_ms() const { return lock_timeout_ms_; }
    bool wants_notices() const { return wants_notices_; }

  private:
    // Reads `name`'s stored text (or its absence) into the kept value it drives, if any.
    void derive(const std::string& name);

    std::unordered_map<std::string, std::string> values_;
    uint64_t statement_timeout_ms_ = 0;
    uint64_t lock_timeout_ms_ = 0;
    bool wants_notices_ = true;
};

// The session's lock_timeout, nothing when unset or 0 (the database's own wait then applies).
std::optional<std::chrono::milliseconds> session_lock_timeout(const PgSession& session);

// False when the session's client_min_messages keeps NOTICE messages from the client.
bool session_wants_notices(const PgSession& session);

}  // namespace tavri::pg
