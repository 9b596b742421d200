#include "sql/src/exec/cancel.h"

namespace sql {

namespace {

thread_local const CancelToken* t_token = nullptr;

}  // namespace

std::optional<SqlError> CancelToken::check() const {
    if (requested_.load(std::memory_order_relaxed))
        return SqlError::make(SqlErrorKind::Canceled, "canceling statement due to user request");
    if (deadline_ && Clock::now() >= *deadline_)
        return SqlError::make(SqlErrorKind::Canceled, "canceling statement due to statement timeout");
    return std::nullopt;
}

CancelScope::CancelScope(const CancelToken* token) : outer_(t_token) {
    t_token = token;
    // The first poll of the call looks at once.
    cancel_detail::countdown = 1;
}

CancelScope::~CancelScope() { t_token = outer_; }

const CancelToken* current_cancel_token() { return t_token; }

namespace cancel_detail {

SqlResult<void> look() {
    countdown = kCancelPollSteps;
    if (t_token == nullptr) return {};
    if (auto e = t_token->check()) return std::unexpected(std::move(*e));
    return {};
}

}  // namespace cancel_detail

}  // namespace sql
