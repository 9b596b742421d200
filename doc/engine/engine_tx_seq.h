// Transaction-id lease of a database with point-in-time archiving. Archived log segments stay
// in the database directory and are replayed at every open against the commit log, so an id
// must never be handed out twice for that directory: an uncommitted entry of an old id would
// otherwise be applied once a new transaction with the same id commits.
//
// File "_tx_seq": "TATQ", u16 version 1, u16 reserved 0, u64 leased end, u32 CRC-32 of the
// first 16 bytes (all little-endian). Replaced atomically; a lease covers 100000 ids, so the
// file is rewritten (and flushed) once per 100000 transactions.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

namespace tavri {

class TxIdLease {
public:
    static constexpr uint64_t kLeaseSize = 100000;

    // Reads the lease (absent: ids start at 1), writes a new lease above it and gives the handle.
    // An unreadable, short or damaged file is refused: restarting ids could revive old entries.
    static std::expected<TxIdLease, std::string> open(const std::filesystem::path& dir);

    TxIdLease(TxIdLease&& o) noexcept : path_(std::move(o.path_)), first_(o.first_), leased_end_(o.leased_end_) {}

    // The first id this open may use.
    uint64_t first_id() const { return first_; }
    // Makes sure `id` is covered by a durable lease (extending it when needed).
    std::expected<void, std::string> cover(uint64_t id);

private:
    TxIdLease() = default;
    static std::expected<void, std::string> write(const std::filesystem::path& path, uint64_t end);

    std::filesystem::path path_;
    uint64_t first_ = 1;
    uint64_t leased_end_ = 0;
    std::mutex mutex_;
};

}  // namespace tavri
