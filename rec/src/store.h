// RecEngine: the recommendation engine of one database. Counts baskets into its models, logs each
// counted basket, checkpoints into a new snapshot generation, and answers related-item queries.
// It has no lock: the caller (the command bridge) serialises every call on one engine.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/document.h"
#include "rec/src/model.h"
#include "rec/src/persist.h"

namespace rec {

inline constexpr uint64_t kDefaultBucketSecs = 2592000;
inline constexpr uint64_t kDefaultMaxBasket = 50;
inline constexpr uint64_t kDefaultCheckpointBytes = 8388608;

class RecEngine {
  public:
    // An engine kept in memory only: nothing is logged and checkpoints only prune.
    RecEngine(uint64_t bucket_secs = kDefaultBucketSecs, uint64_t max_basket = kDefaultMaxBasket)
        : bucket_secs_(bucket_secs), max_basket_(max_basket) {}

    // Loads the directory's snapshot, replays its log and keeps the log open for appending.
    static std::expected<RecEngine, std::string> open(const std::string& dir, uint64_t bucket_secs,
                                                      uint64_t max_basket, uint64_t checkpoint_bytes);

    // Counts one basket; false when refused (no items, too many distinct items, basket id seen).
    bool track(std::string_view model, uint64_t basket_id, const std::vector<std::string>& items,
               uint64_t ts_secs);
    // Counts and logs one basket, checkpointing when the log has grown past checkpoint_bytes. The
    // log line is written before the counters change, so a basket whose line could not be written
    // is not counted and the failure is returned.
    std::expected<bool, std::string> track_and_log(std::string_view model, uint64_t basket_id,
                                                   const std::vector<std::string>& items, uint64_t ts_secs);
    // Drops rows too old to count, ages the seen sets and writes the next generation.
    std::expected<void, std::string> checkpoint(uint64_t now_secs);

    std::expected<std::vector<Recommendation>, std::string> related(std::string_view model, std::string_view anchor,
                                                                    uint64_t ts_secs, const QueryOptions& opts) const;
    std::expected<std::vector<Recommendation>, std::string> for_basket(std::string_view model,
                                                                       const std::vector<std::string>& items,
                                                                       const std::vector<std::string>& exclude,
                                                                       uint64_t ts_secs, const QueryOptions& opts) const;
    base::Document stats() const;

    const Interner& interner() const { return interner_; }
    const Store& store() const { return store_; }
    uint64_t bucket_secs() const { return bucket_secs_; }
    const Persist* persist() const { return persist_ ? &*persist_ : nullptr; }

  private:
    // Steps before any counter changes: the model is created, names interned, seen sets aged.
    // Gives the model and the sorted distinct ids when the basket is to be counted.
    Model* admit(std::string_view model, uint64_t basket_id, const std::vector<std::string>& items, uint32_t e,
                 std::vector<uint32_t>& ids);
    void count(Model& m, uint64_t basket_id, const std::vector<uint32_t>& ids, uint32_t e);

    Interner interner_;
    Store store_;
    uint64_t bucket_secs_;
    uint64_t max_basket_;
    uint64_t checkpoint_bytes_ = kDefaultCheckpointBytes;
    std::optional<Persist> persist_;
};

}  // namespace rec
