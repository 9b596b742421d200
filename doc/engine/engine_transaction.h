// Document transactions of one engine: the open transaction with its read set and buffered
// writes, the table of open transactions and the set of ids rolled back for idleness.
// Used by `Engine` (begin, buffered operations, commit, expiry); the cluster server reads
// `TransactionWrite` when it replicates a commit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/document.h"

namespace tavri {

struct TransactionRead {
    std::string collection;
    uint64_t doc_id = 0;
    uint64_t version = 0;
};

struct TransactionInsert {
    std::string collection;
    std::optional<uint64_t> doc_id;
    base::Document document;
};
struct TransactionUpdate {
    std::string collection;
    base::Document query;
    base::Document update;
    bool single = false;  // update_one: at most the first match at commit
};
struct TransactionDelete {
    std::string collection;
    base::Document query;
    bool single = false;  // delete_one: at most the first match at commit
};
using TransactionWrite = std::variant<TransactionInsert, TransactionUpdate, TransactionDelete>;

const std::string& transaction_write_collection(const TransactionWrite& w);

struct Transaction {
    uint64_t id = 0;
    std::chrono::steady_clock::time_point last_used;
    std::vector<TransactionRead> reads;
    std::vector<TransactionWrite> writes;
    std::set<std::string> collections;
    // The wall-clock reading (µs since 1970) the commit's write-once checks use; the node's own
    // clock at commit when empty. A replicated write commits with the leader's reading.
    std::optional<uint64_t> clock_micros;
};

// Open transactions: each behind its own mutex, the map behind a reader-writer lock.
struct TransactionTable {
    struct Entry {
        std::mutex mutex;
        Transaction tx;
    };
    std::shared_mutex lock;
    std::unordered_map<uint64_t, std::shared_ptr<Entry>> map;
};

// Ids rolled back for idleness; keeps the 1024 highest.
struct ExpiredTransactionIds {
    static constexpr size_t kCapacity = 1024;
    std::mutex mutex;
    std::set<uint64_t> ids;
};

}  // namespace tavri
