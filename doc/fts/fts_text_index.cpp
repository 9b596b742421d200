/*
 * Maintains the inverted index and merges its two layers into a new file. Indexing a document
 * first removes its earlier version: resident postings are erased, while a document in the mapped
 * file is only marked in removed_, as the file is not edited in place. Counts then add the
 * resident layer to the file's share, and write_file folds everything into one file, maps it and
 * starts with an empty resident layer. Term lists and the word cache hold raw pointers to the
 * nodes of postings_, so a cached pointer must be dropped before its node is erased.
 */
#include "doc/fts/fts_text_index.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "doc/fts/fts_tokenizer.h"

namespace tavri {

TextIndex::TextIndex(std::vector<std::string> fields) : fields_(std::move(fields)) {}

TextIndex TextIndex::from_file(MmapTextIndex file, std::string path) {
    // The fields are copied out before the file is moved from.
    TextIndex idx(file.fields());
    idx.file_ = std::move(file);
    idx.path_ = std::move(path);
    return idx;
}

// For the path "author.name" the walk looks up "author", then "name" inside it. A missing key or a
// step into something that is not an object, arrays included, skips the field. The joining space
// keeps the last word of one value from running into the first word of the next.
std::string TextIndex::document_text(const base::Document& doc) const {
    std::string text;
    bool first = true;
    auto add = [&](const std::string& s) {
        if (!first) text.push_back(' ');
        text += s;
        first = false;
    };
    for (const auto& path : fields_) {
        const base::Document* cur = &doc;
        size_t pos = 0;
        while (cur) {
            size_t dot = path.find('.', pos);
            std::string_view key = std::string_view(path).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
            cur = cur->is_object() ? cur->as_object().find(key) : nullptr;
            if (dot == std::string::npos) break;
            pos = dot + 1;
        }
        if (!cur) continue;
        if (cur->is_string()) {
            add(cur->as_string());
        } else if (cur->is_array()) {
            for (const auto& el : cur->as_array())
                if (el.is_string()) add(el.as_string());
        }
    }
    return text;
}

void TextIndex::index_document(uint64_t doc_id, const base::Document& doc) { index_text(doc_id, document_text(doc)); }

// Different words may share a node: with English stemming "runs" and "running" both lead to "run".
// A new node starts with an empty posting list, which index_text fills before it returns, so no
// empty list stays behind.
TextIndex::TermNode& TextIndex::term_of(std::string_view word) {
    if (auto w = words_.find(word); w != words_.end()) return *w->second;
    std::string term = fts::stem(word);
    auto it = postings_.find(term);
    if (it == postings_.end()) it = postings_.emplace(std::move(term), std::vector<TextPosting>{}).first;
    // Bounded: a corpus with very many distinct words only loses the shortcut.
    if (words_.size() >= (1u << 18)) words_.clear();
    // A rehash of postings_ moves no nodes, so this pointer holds until the term is erased.
    words_.emplace(std::string(word), &*it);
    return *it;
}

void TextIndex::index_text(uint64_t doc_id, std::string_view text) {
    // Done before the empty check, so re-indexing a document whose text has lost its words leaves
    // it out of the index instead of keeping its old postings.
    remove_document(doc_id);
    // word_list_ holds views into text_buffer_, which must stay unchanged until the counting below
    // is done.
    fts::words(text, text_buffer_, word_list_);
    if (word_list_.empty()) return;
    // The length counts repeated words too: "runs running run" has length 3 although English
    // stemming gives it one term, with frequency 3.
    uint32_t length = static_cast<uint32_t>(std::min<size_t>(word_list_.size(), UINT32_MAX));
    // Distinct terms in first-seen order with their frequencies: a linear scan for the short
    // texts that are the common case, a hash map for long ones. Terms are compared as nodes.
    term_counts_.clear();
    if (word_list_.size() <= 64) {
        for (auto w : word_list_) {
            TermNode* t = &term_of(w);
            auto it = std::find_if(term_counts_.begin(), term_counts_.end(), [&](const auto& p) { return p.first == t; });
            if (it == term_counts_.end()) term_counts_.emplace_back(t, 1);
            else ++it->second;
        }
    } else {
        // Maps each term to its position in term_counts_. A fresh entry starts at 0 because the
        // increment below also runs for the first occurrence.
        std::unordered_map<TermNode*, size_t> at;
        for (auto w : word_list_) {
            TermNode* t = &term_of(w);
            auto [it, fresh] = at.try_emplace(t, term_counts_.size());
            if (fresh) term_counts_.emplace_back(t, 0);
            ++term_counts_[it->second].second;
        }
    }
    std::vector<TermNode*> terms;
    terms.reserve(term_counts_.size());
    for (auto [t, f] : term_counts_) {
        t->second.push_back(TextPosting{doc_id, f});
        terms.push_back(t);
    }
    // Remembering the terms lets remove_document visit just this document's posting lists.
    doc_terms_[doc_id] = std::move(terms);
    doc_lengths_[doc_id] = length;
    total_terms_ += length;
}

void TextIndex::remove_document(uint64_t doc_id) {
    // The removed_ test keeps a second removal from adding the length to removed_terms_ twice.
    // Only ids the file really holds enter the set, so its size can be subtracted from the file's
    // document count.
    if (file_ && !removed_.contains(doc_id)) {
        if (auto len = file_->doc_length(doc_id)) {
            removed_.insert(doc_id);
            removed_terms_ += *len;
        }
    }
    auto dl = doc_lengths_.find(doc_id);
    if (dl == doc_lengths_.end()) return;
    total_terms_ = total_terms_ >= dl->second ? total_terms_ - dl->second : 0;
    doc_lengths_.erase(dl);
    auto strip = [&](std::vector<TextPosting>& list) {
        list.erase(std::remove_if(list.begin(), list.end(), [&](const TextPosting& p) { return p.doc_id == doc_id; }),
                   list.end());
    };
    auto dt = doc_terms_.find(doc_id);
    if (dt == doc_terms_.end()) {
        for (auto it = postings_.begin(); it != postings_.end();) {
            strip(it->second);
            if (it->second.empty()) {
                drop_word_cache();
                it = postings_.erase(it);
            } else {
                ++it;
            }
        }
        return;
    }
    // The list is moved out first because erasing the entry destroys it.
    std::vector<TermNode*> terms = std::move(dt->second);
    doc_terms_.erase(dt);
    for (TermNode* t : terms) {
        strip(t->second);
        if (t->second.empty()) {
            // The cache may point at the node about to go. It is cleared whole, as several words
            // can lead to one term.
            drop_word_cache();
            // Erased through an iterator, since the key t->first lives in the node being
            // destroyed. The list holds each term once, so t is not used again.
            postings_.erase(postings_.find(t->first));
        }
    }
}

// An upper bound, because postings of removed file documents still count: a term in 5 file
// documents, one of them re-indexed with the same term, gives 6 until the next write_file.
uint64_t TextIndex::doc_freq(const std::string& term) const {
    uint64_t df = 0;
    if (auto it = postings_.find(term); it != postings_.end()) df += it->second.size();
    if (file_)
        if (auto i = file_->find_term(term))
            if (auto e = file_->term_entry(*i)) df += e->posting_count;
    return df;
}

// A re-indexed file document counts once: with 10 in the file, 1 removed and 1 resident, the
// result is 10 - 1 + 1 = 10. The min keeps the unsigned subtraction from wrapping.
uint64_t TextIndex::live_doc_count() const {
    uint64_t n = doc_lengths_.size();
    if (file_) n += file_->doc_count() - std::min<uint64_t>(removed_.size(), file_->doc_count());
    return n;
}

uint64_t TextIndex::live_term_total() const {
    uint64_t n = total_terms_;
    if (file_) n += file_->total_terms() - std::min(removed_terms_, file_->total_terms());
    return n;
}

std::expected<void, FtsIoError> TextIndex::write_file() {
    if (!path_) return {};
    std::error_code ec;
    // If the file has disappeared, for instance after a failed write removed it, it is written
    // again even with nothing changed. An error from exists reads as false and also leads to a
    // write.
    if (file_ && doc_lengths_.empty() && removed_.empty() && std::filesystem::exists(*path_, ec)) return {};

    auto attempt = [&]() -> std::expected<MmapTextIndex, FtsIoError> {
        uint64_t docs = live_doc_count();
        if (docs > UINT32_MAX) return std::unexpected(FtsIoError{EOVERFLOW, "too many documents for a text index file"});
        auto w = TextIndexFileWriter::create(*path_, fields_, live_term_total(), static_cast<uint32_t>(docs));
        if (!w) return std::unexpected(w.error());

        // The map has no order, so the resident documents are sorted by id to be merged with the
        // file's records. The merge relies on those being in ascending id order. An id in both
        // layers is in removed_, so it is pushed once, with its resident length.
        std::vector<std::pair<uint64_t, uint32_t>> resident(doc_lengths_.begin(), doc_lengths_.end());
        std::sort(resident.begin(), resident.end());
        size_t ri = 0;
        if (file_) {
            for (uint32_t i = 0; i < file_->doc_count(); ++i) {
                auto [id, len] = file_->doc_record(i);
                if (removed_.contains(id)) continue;
                for (; ri < resident.size() && resident[ri].first < id; ++ri)
                    if (auto r = w->push_doc(resident[ri].first, resident[ri].second); !r) return std::unexpected(r.error());
                if (auto r = w->push_doc(id, len); !r) return std::unexpected(r.error());
            }
        }
        for (; ri < resident.size(); ++ri)
            if (auto r = w->push_doc(resident[ri].first, resident[ri].second); !r) return std::unexpected(r.error());

        std::vector<const std::string*> terms;
        terms.reserve(postings_.size());
        for (const auto& [t, list] : postings_) terms.push_back(&t);
        // Terms are ordered by unsigned byte, so non-ASCII text sorts after ASCII. The merge with
        // the file's terms uses the same order and would misplace terms if the two differed.
        std::sort(terms.begin(), terms.end(), [](const std::string* a, const std::string* b) {
            return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
        });
        auto less = [](std::string_view a, std::string_view b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
        };
        // Joins one term's postings from both layers. File ids 2, 5, 9 with 5 removed and resident
        // ids 5, 12 give 2, 5, 9, 12, where 5 carries the resident frequency. A term left without
        // postings is not written.
        auto write_term = [&](std::string_view text, const MmapTextIndex::TermEntry* fe,
                              const std::vector<TextPosting>* res) -> std::expected<void, FtsIoError> {
            std::vector<TextPosting> list;
            if (fe) file_->for_each_posting(*fe, [&](uint64_t id, uint32_t tf) {
                if (!removed_.contains(id)) list.push_back(TextPosting{id, tf});
            });
            if (res) list.insert(list.end(), res->begin(), res->end());
            if (list.empty()) return {};
            // Resident postings are in indexing order, not id order: re-indexing document 3 after
            // 7 puts 3 last.
            std::sort(list.begin(), list.end(), [](const TextPosting& a, const TextPosting& b) { return a.doc_id < b.doc_id; });
            return w->push_term(text, list);
        };
        size_t ti = 0;
        if (file_) {
            for (uint32_t i = 0; i < file_->term_count(); ++i) {
                auto fe = file_->term_entry(i);
                if (!fe) continue;  // a corrupt entry is not carried over
                std::string_view ft = fe->text;
                for (; ti < terms.size() && less(*terms[ti], ft); ++ti)
                    if (auto r = write_term(*terms[ti], nullptr, &postings_.at(*terms[ti])); !r) return std::unexpected(r.error());
                const std::vector<TextPosting>* merged = nullptr;
                // Advancing ti consumes the resident term, so the loops do not write it a second
                // time.
                if (ti < terms.size() && *terms[ti] == ft) merged = &postings_.at(*terms[ti++]);
                if (auto r = write_term(ft, &*fe, merged); !r) return std::unexpected(r.error());
            }
        }
        for (; ti < terms.size(); ++ti)
            if (auto r = write_term(*terms[ti], nullptr, &postings_.at(*terms[ti])); !r) return std::unexpected(r.error());
        if (auto r = w->finish(); !r) return std::unexpected(r.error());
        return MmapTextIndex::open(*path_);
    };

    // On failure the function returns with both layers in memory as they were, so a later call can
    // try again.
    auto fresh = attempt();
    if (!fresh) {
        // The file at the path no longer holds what the index holds: remove it so that an open
        // that finds nothing to replay rebuilds the index instead of trusting a stale file.
        std::filesystem::remove(*path_, ec);
        return std::unexpected(fresh.error());
    }
    file_ = std::move(*fresh);
    // The cache goes before postings_ is replaced, as it points at that map's nodes. The file now
    // covers every document, so the removal marks and both counters start over with it.
    drop_word_cache();
    postings_ = {};
    doc_lengths_ = {};
    doc_terms_ = {};
    removed_ = {};
    total_terms_ = 0;
    removed_terms_ = 0;
    return {};
}

}  // namespace tavri
