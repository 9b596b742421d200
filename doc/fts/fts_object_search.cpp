// BM25 search over the object full-text index: the memory-mapped file's postings read in place,
// then the resident (not yet flushed) documents, rarest terms first so that under the score cap
// the documents holding the rare terms are the ones admitted.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "doc/fts/fts_object_index.h"
#include "doc/fts/fts_settings.h"
#include "doc/fts/fts_tokenizer.h"

namespace tavri {

// Document frequencies, the live count and the average length cover the whole database even when
// `bucket` is given; the filter decides which documents are scored, not the statistics behind the
// scores. The pending maps are read in place, so the read lock has to last for the whole call.
std::vector<FtsIndex::Hit> FtsIndex::search(const std::optional<std::string>& bucket, std::string_view query,
                                            uint64_t limit) const {
    std::vector<std::string> terms = fts::tokenize(query);
    const uint64_t file_docs = file_ ? file_->doc_count() : 0;
    const uint64_t all = file_docs + pending_docs_.size();
    // Removed documents still take up numbers in the file, so they are subtracted here; min keeps
    // the unsigned subtraction from wrapping. With 100 file documents, 5 resident and 3 removed, n
    // is 102.
    const uint64_t n = all - std::min<uint64_t>(all, removed_.size());
    if (n == 0 || terms.empty() || limit == 0) return {};

    std::vector<std::pair<uint64_t, size_t>> order;  // (document frequency, query position)
    order.reserve(terms.size());
    for (size_t i = 0; i < terms.size(); ++i) order.emplace_back(document_frequency(terms[i]), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    const uint64_t term_total = (file_ ? file_->term_total() : 0) + pending_total_terms_;
    const double avgdl =
        std::max(1.0, static_cast<double>(term_total - std::min(term_total, removed_total_terms_)) / static_cast<double>(n));
    const double k1 = fts::bm25_k1(), b = fts::bm25_b();
    const uint64_t cap = fts::score_cap();

    // Resident documents are numbered after the file's.
    std::unordered_map<std::string_view, uint64_t> resident_number;
    // Maps a number back to its document: with file_docs at 100, the third resident document gets
    // number 102 and sits at index 2. The views and pointers refer into pending_docs_, so they
    // hold only while that map is unchanged.
    std::vector<const DocInfo*> resident;
    resident_number.reserve(pending_docs_.size());
    resident.reserve(pending_docs_.size());
    for (const auto& [id, info] : pending_docs_) {
        resident_number.emplace(id, file_docs + resident.size());
        resident.push_back(&info);
    }

    std::unordered_map<uint64_t, double> scores;
    // At the cap new documents are turned away, but those already admitted keep collecting
    // contributions from the remaining terms.
    auto accumulate = [&](uint64_t doc, double contribution) {
        if (auto it = scores.find(doc); it != scores.end()) {
            it->second += contribution;
            return;
        }
        if (scores.size() < cap) scores.emplace(doc, contribution);
    };
    // Repeats of a term count for less and less, and long documents are damped. With k1 = 1.2, b =
    // 0.75 and dl equal to avgdl, tf 1 gives 1.0 * idf and tf 2 gives 1.375 * idf.
    auto bm25 = [&](double idf, uint32_t tf, double dl) {
        return idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * dl / avgdl));
    };
    for (const auto& [df, pos] : order) {
        if (df == 0) continue;
        const std::string& term = terms[pos];
        const double idf = std::log((static_cast<double>(n) - static_cast<double>(df) + 0.5) /
                                        (static_cast<double>(df) + 0.5) +
                                    1.0);
        if (file_) {
            if (auto ti = file_->find_term(term))
                if (auto te = file_->term_entry(*ti))
                    file_->for_each_posting(*te, [&](uint32_t doc, uint32_t tf) {
                        // A number at or above file_docs would collide with the numbers given to
                        // resident documents.
                        if (removed_.contains(doc) || doc >= file_docs) return;
                        auto entry = file_->doc_entry(doc);
                        if (bucket && entry.bucket != *bucket) return;
                        accumulate(doc, bm25(idf, tf, entry.total_terms));
                    });
        }
        if (auto it = pending_postings_.find(term); it != pending_postings_.end()) {
            for (const auto& posting : it->second) {
                // A posting counts only if its document is in pending_docs_, which also supplies
                // the length and bucket.
                auto num = resident_number.find(posting.doc_id);
                if (num == resident_number.end()) continue;
                const DocInfo& info = *resident[num->second - file_docs];
                if (bucket && info.bucket != *bucket) continue;
                accumulate(num->second, bm25(idf, posting.frequency, info.total_terms));
            }
        }
    }

    std::vector<Hit> hits;
    hits.reserve(scores.size());
    for (const auto& [doc, score] : scores) {
        if (doc < file_docs) {
            auto entry = file_->doc_entry(static_cast<uint32_t>(doc));
            hits.push_back(Hit{std::string(entry.bucket), std::string(entry.key), score});
        } else {
            const DocInfo& info = *resident[doc - file_docs];
            hits.push_back(Hit{info.bucket, info.key, score});
        }
    }
    // The map yields documents in no useful order; the bucket and key tie-breaks make the result
    // repeatable when scores are equal.
    std::sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
        if (x.score != y.score) return x.score > y.score;
        if (x.bucket != y.bucket) return x.bucket < y.bucket;
        return x.key < y.key;
    });
    if (hits.size() > limit) hits.resize(limit);
    return hits;
}

}  // namespace tavri
