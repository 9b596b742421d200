/*
 * Counts the working memory of a statement and fails it once a limit is passed. A scope puts the
 * statement's account in a thread-local slot, and a tally picks up whatever account is there when
 * it is constructed, so the scope has to come first. Tallies add their bytes to the account's
 * atomic counter and take them off when released, so threads sharing an account are held to one
 * limit together. A tally without an account checks only its own sum.
 */
#include "sql/src/exec/memory.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/settings.h"
#include "sql/src/exec/cancel.h"

namespace sql::executor {

namespace {

constexpr uint64_t kDefaultMiB = 256;

// A missing, unparsable or zero setting keeps the default of 256 MiB, and so does one too large to
// shift by 20 bits without overflow. A setting of 512 gives 536870912 bytes.
uint64_t read_limit() {
    uint64_t mib = kDefaultMiB;
    if (auto v = base::env("TAVRI_SQL_STATEMENT_MEMORY_MB")) {
        if (auto n = base::parse_u64(*v); n && *n > 0 && *n <= (UINT64_MAX >> 20)) mib = *n;
    }
    return mib << 20;
}

// 0 means no override, so an override of 0 bytes restores the configured limit.
std::atomic<uint64_t> g_limit_override{0};

}  // namespace

uint64_t statement_memory_limit() {
    if (const uint64_t o = g_limit_override.load(std::memory_order_relaxed)) return o;
    // Read once per process: later changes to the environment have no effect, while an override
    // applies from the next check.
    static const uint64_t limit = read_limit();
    return limit;
}

void set_statement_memory_limit(uint64_t bytes) { g_limit_override.store(bytes, std::memory_order_relaxed); }

size_t statement_row_id_limit() { return static_cast<size_t>(statement_memory_limit() / sizeof(uint32_t)); }

SqlError statement_memory_error() {
    return SqlError::make(SqlErrorKind::Evaluation,
                          "statement needs more than " + std::to_string(statement_memory_limit() >> 20) +
                              " MiB of working memory (TAVRI_SQL_STATEMENT_MEMORY_MB)");
}

namespace {
thread_local std::shared_ptr<StatementMemory> t_account;
}  // namespace

// A nested scope leaves the outer account in place, and only the scope that installed one clears
// it, so an inner scope's end cannot cut off the outer statement.
StatementMemoryScope::StatementMemoryScope(std::shared_ptr<StatementMemory> account) {
    if (t_account || !account) return;
    t_account = std::move(account);
    installed_ = true;
}
StatementMemoryScope::~StatementMemoryScope() {
    if (installed_) t_account.reset();
}

// Unlike the statement scope, this replaces whatever account the thread has, even with null, and
// puts the former one back at the end.
WorkerMemoryScope::WorkerMemoryScope(std::shared_ptr<StatementMemory> account) : outer_(std::move(t_account)) {
    t_account = std::move(account);
}
WorkerMemoryScope::~WorkerMemoryScope() { t_account = std::move(outer_); }

std::shared_ptr<StatementMemory> current_statement_memory() { return t_account; }

size_t statement_row_ids_left() {
    const uint64_t limit = statement_memory_limit();
    const uint64_t used = t_account ? t_account->used.load(std::memory_order_relaxed) : 0;
    // Already at or over the limit gives 0 instead of wrapping around.
    return static_cast<size_t>((used >= limit ? 0 : limit - used) / sizeof(uint32_t));
}

MemoryTally::MemoryTally() : account_(t_account) {}
MemoryTally::~MemoryTally() { release(); }
// charged_ is not copied: the copy knows the size but has charged nothing, so the bytes are given
// back once, by the original.
MemoryTally::MemoryTally(const MemoryTally& o) : used_(o.used_), account_(o.account_) {}
MemoryTally& MemoryTally::operator=(const MemoryTally& o) {
    if (this == &o) return *this;
    release();
    used_ = o.used_;
    account_ = o.account_;
    return *this;
}
// The source is zeroed so that its destructor does not give the same bytes back a second time.
MemoryTally::MemoryTally(MemoryTally&& o) noexcept
    : used_(std::exchange(o.used_, 0)), charged_(std::exchange(o.charged_, 0)), account_(o.account_) {}
MemoryTally& MemoryTally::operator=(MemoryTally&& o) noexcept {
    if (this == &o) return *this;
    release();
    used_ = std::exchange(o.used_, 0);
    charged_ = std::exchange(o.charged_, 0);
    account_ = o.account_;
    return *this;
}

// Takes off only what this tally charged and leaves used_ standing; clear() resets both.
void MemoryTally::release() noexcept {
    if (account_ && charged_) account_->used.fetch_sub(charged_, std::memory_order_relaxed);
    charged_ = 0;
}

void MemoryTally::clear() noexcept {
    release();
    used_ = 0;
}

void MemoryTally::keep_for_statement() noexcept {
    // The account goes with its statement; until then it counts what this held.
    charged_ = 0;
    used_ = 0;
}

// The charge then lives as long as the result: copies share the one tally, and the last to go
// gives the bytes back.
void charge_rows(StatementResult& out, MemoryTally held) {
    if (held.used() == 0) return;
    out.charge = std::make_shared<const MemoryTally>(std::move(held));
}

SqlResult<void> MemoryTally::add(uint64_t bytes) {
    // Every road that builds rows counts them here, so this is where it looks at the statement's
    // cancel token: none runs past a cancel or its time-out between its scan and its answer.
    if (auto c = poll_cancel(); !c) return c;
    // Counted before the check, so on failure the bytes remain charged until the tally is
    // released.
    used_ += bytes;
    if (!account_) {
        if (used_ > statement_memory_limit()) return std::unexpected(statement_memory_error());
        return {};
    }
    charged_ += bytes;
    const uint64_t total = account_->used.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (total > statement_memory_limit()) return std::unexpected(statement_memory_error());
    return {};
}

SqlResult<void> MemoryTally::absorb(MemoryTally&& o) {
    if (&o == this) return {};
    if (account_ && o.account_ == account_) {
        // Already charged to the statement: the charge changes holder.
        used_ += std::exchange(o.used_, 0);
        charged_ += std::exchange(o.charged_, 0);
        return {};
    }
    const uint64_t bytes = o.used_;
    // Cleared before adding, so bytes moving between accounts are not held twice. If the add
    // fails, `o` is already empty.
    o.clear();
    return add(bytes);
}

uint64_t MemoryTally::value_bytes(std::span<const Value> values) {
    uint64_t bytes = values.size() * sizeof(Value);
    // Capacity rather than length, since that is what the string has reserved.
    for (const Value& v : values)
        if (v.kind() == Value::Kind::Text || v.kind() == Value::Kind::Bytes) bytes += v.as_text().capacity();
    return bytes;
}

uint64_t MemoryTally::row_bytes(std::span<const Value> row) { return sizeof(Row) + value_bytes(row); }

SqlResult<void> MemoryTally::add_row(std::span<const Value> row) { return add(row_bytes(row)); }

}  // namespace sql::executor
