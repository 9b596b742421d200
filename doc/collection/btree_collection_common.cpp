// Helpers shared by the collection operations: numbers, clocks, the unique test and the paged
// ascending id scan.
#include <algorithm>
#include <chrono>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "doc/collection/btree_collection_detail.h"
#include "doc/storage/btree_storage.h"
#include "doc/storage/btree_storage_indexes.h"
#include "doc/common/doc_codec.h"
#include "doc/common/document_path.h"
#include "doc/index/paged_field_index.h"

namespace tavri::btree_collection {

// Reads plain decimal digits with at most one leading '+'. An empty text, a lone '+', a minus
// sign, a fraction or an exponent gives nothing, as does a number beyond 64 bits.
std::optional<uint64_t> parse_u64(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161, the digit 5 passes
        // and gives UINT64_MAX, while the digit 6 lowers the bound to 1844674407370955160 and is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Versions restart at 1 when the document is no object, or its "_version" is missing, not a number
// or not a whole unsigned one: 7 gives 8, 2.5 gives 1.
uint64_t next_version_of(const base::Document& doc) {
    const base::Document* v = doc.is_object() ? doc.get("_version") : nullptr;
    if (!v || !v->is_number()) return 1;
    auto u = parse_u64(v->number_text());
    // The largest value also falls back to 1, since adding to it would wrap to 0.
    return u && *u != UINT64_MAX ? *u + 1 : 1;
}

uint64_t now_micros() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us < 0 ? 0 : static_cast<uint64_t>(us);
}

std::expected<void, EngineError> check_unique_constraints(const FieldIndexTable& table, const base::Document& doc,
                                                          std::optional<uint64_t> ignore) {
    for (const auto& [key, index] : table) {
        // Only uniqueness is tested here, so a unique index that is still staging is enforced too,
        // although indexed_paths leaves it out for reads.
        if (!index.unique()) continue;
        const base::Document* v = document::get_path(doc, index.field_path());
        if (!v) continue;
        if (index.key_in_use(IndexValue::from_json(*v), ignore))
            return std::unexpected(EngineError::unique_violation(index.field_path()));
    }
    return {};
}

// The paths that queries may rely on. Find-one and count pass this set to index_eligible to decide
// whether index answers need checking against the documents, so a staging index must not appear in
// it.
std::unordered_set<std::string> indexed_paths(const FieldIndexTable& table) {
    std::unordered_set<std::string> out;
    for (const auto& [key, index] : table)
        if (!index.staging()) out.insert(index.field_path());
    return out;
}

std::expected<DocumentPtr, EngineError> scan_document(const BtreeStorage& store, uint64_t id,
                                                      std::string_view payload) {
    // A cached document saves the decode. On a miss the payload is decoded for this caller alone
    // and is not put into the cache here.
    if (auto cached = store.cached_document(id)) return cached;
    auto decoded = doc_codec::decode(payload);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::make_shared<const base::Document>(std::move(*decoded));
}

std::expected<void, EngineError> paged_scan(const BtreeStorage& store,
                                            const std::function<std::expected<bool, EngineError>(uint64_t)>& step) {
    const uint64_t n = store.live_count();
    // Pages grow eightfold up to a quarter of the live count, but never below 4096. With 1,000,000
    // documents the sizes run 4096, 32768, 250000 and then stay there.
    const uint64_t cap = std::max<uint64_t>(4096, n / 4);
    uint64_t page = 4096;
    std::optional<uint64_t> lower;
    std::optional<uint64_t> upper;
    while (true) {
        auto [ids, max_seen] = store.id_page(lower, upper, static_cast<size_t>(page));
        // The first page fixes the upper end, so documents inserted during the scan cannot keep
        // extending it.
        if (!upper) upper = max_seen;
        for (uint64_t id : ids) {
            auto go = step(id);
            if (!go) return std::unexpected(std::move(go.error()));
            if (!*go) return {};
        }
        // A short page is the last one. Leaving here also keeps back() below from being called on
        // an empty list, as page is at least 4096.
        if (ids.size() < page) return {};
        lower = ids.back();
        page = std::min(cap, page * 8);
    }
}

std::expected<void, EngineError> payload_scan(
    const BtreeStorage& store, const std::function<std::expected<bool, EngineError>(uint64_t, std::string_view)>& step) {
    // A page of size 0 is requested only for its second member, the highest id, which then bounds
    // the scan as in paged_scan.
    const uint64_t upto = store.id_page(std::nullopt, std::nullopt, 0).second;
    std::optional<EngineError> failed;
    auto r = store.scan_payloads(
        [&](uint64_t id, std::string_view payload) -> EngineResult<bool> {
            auto go = step(id, payload);
            if (!go) {
                // The step's error is kept aside and the scan merely told to stop. It is looked at
                // before the scan's own result, which need not show that the stop came from an
                // error.
                failed = std::move(go.error());
                return false;
            }
            return *go;
        },
        0, upto);
    if (failed) return std::unexpected(std::move(*failed));
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Calls prepare once, before any visit and even for zero chunks, so the caller can size one slot
// per chunk. Visits of different chunks may run at the same time, but one chunk is handled by a
// single task, so a slot used by its own chunk alone needs no lock.
void parallel_payload_scan(const BtreeStorage& store, const std::function<void(size_t)>& prepare,
                           const std::function<void(size_t, uint64_t, std::string_view)>& visit) {
    // Chunk bounds from the live ids, so that sparse ids still give even chunks.
    constexpr size_t kChunk = 8192;
    const std::vector<uint64_t> ids = store.all_ids();
    // Rounds up: 20,000 ids give 3 chunks, the last one covering positions 16384 to 19999.
    const size_t chunks = (ids.size() + kChunk - 1) / kChunk;
    prepare(chunks);
    if (chunks == 0) return;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t c = r.begin(); c != r.end(); ++c) {
            const uint64_t lo = ids[c * kChunk];
            const uint64_t hi = ids[std::min(ids.size(), (c + 1) * kChunk) - 1];
            (void)store.scan_payloads(
                [&](uint64_t id, std::string_view payload) -> EngineResult<bool> {
                    visit(c, id, payload);
                    return true;
                },
                lo, hi);
        }
    });
}

}  // namespace tavri::btree_collection
