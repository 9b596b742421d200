// The transaction commit log `_tx_commit_log` of one database: the ids of document
// transactions whose commit is durable. A dedicated committer thread "tavri-tx-commit" is the
// only reader and writer of the file after open; requests are batched (up to 512) so many
// commits share one append and one device flush (group commit).
//
// File (all little-endian): "TATX", u16 version 2, u16 reserved, then records, each
//   u32 CRC-32 of the rest of the record, u8 kind (1 = ids added, 2 = ids removed), u8 and u16
//   reserved 0, u32 count, count x u64 ids.
// A batch appends its records in place and flushes the data alone: the file is grown in zeroed
// steps ahead of the records, so an append changes no file metadata and costs the file system
// no journal commit. An all-zero record header ends the records. A torn last record (a kill
// during an append) is reported and cut off at open; the ids before it stay. The file is
// rewritten whole (through `_tx_commit_log.tmp` + flush + rename + directory flush) only when
// it is cleared, when it has grown well past its live ids, after a failed append, and the first
// time a version 1 file (u64 ids ascending after the header) or a headerless legacy file of u64
// ids is changed; both older forms are read.
//
// Callers: engine open (snapshot, clear), the commit path (submit), the sync thread
// (snapshot, forget) and the engine's shutdown pass (clear).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "doc/common/engine_error.h"

namespace tavri {

namespace tx_log_detail {
struct Shared;
struct Reply;
}

// One-shot reply of a submitted commit: blocks until the committer has persisted the batch.
class TxCommitReply {
public:
    TxCommitReply() = default;
    explicit TxCommitReply(std::shared_ptr<tx_log_detail::Reply> reply) : reply_(std::move(reply)) {}
    // Success once the id is durable; the batch's persist error (the id is then dropped from the
    // set, so no later rewrite makes it durable); or nothing when the committer ended without
    // answering (closed reply channel).
    std::optional<std::expected<void, EngineError>> wait();

private:
    std::shared_ptr<tx_log_detail::Reply> reply_;
};

class TxLog {
public:
    static constexpr uint16_t kVersion = 2;
    static constexpr size_t kMaxBatch = 512;

    // Creates the directory if needed, opens or creates the file, deletes a stale .tmp, reads the
    // ids and starts the committer. Fails on I/O errors and on an unsupported version.
    static std::expected<std::unique_ptr<TxLog>, EngineError> open(const std::filesystem::path& dir);

    // Stops the committer: Shutdown request, wait up to 5 s for its answer, then join.
    ~TxLog();
    TxLog(const TxLog&) = delete;
    TxLog& operator=(const TxLog&) = delete;

    // Hands the id to the committer; the caller then waits on the reply.
    // Io "tx_log committer thread is gone" when the committer has ended.
    std::expected<TxCommitReply, EngineError> submit(uint64_t tx_id);
    // The committed-id set as the committer holds it (reflects every earlier request).
    std::expected<std::set<uint64_t>, EngineError> snapshot();
    // Removes the ids (absent ids are no error) and persists.
    std::expected<void, EngineError> forget(std::vector<uint64_t> ids);
    // Empties the set and persists.
    std::expected<void, EngineError> clear();

    const std::filesystem::path& path() const;
    // Number of device flushes of the file so far (appends and rewrites): commits per flush for
    // benchmarks.
    uint64_t persist_count() const;
    // Number of whole rewrites of the file so far.
    uint64_t rewrite_count() const;

    // Test hook: ends the committer without the normal teardown, so later calls see it gone.
    void stop_committer_for_test();
    // Test hook: called before each device flush of an append; false makes that flush fail (EIO).
    void set_flush_hook_for_test(std::function<bool()> hook);

private:
    TxLog() = default;
    std::shared_ptr<tx_log_detail::Shared> shared_;
    std::filesystem::path path_;
};

}  // namespace tavri
