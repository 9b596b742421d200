// Layer doc/fts: full text: tokenizing and stemming, text extraction from files, a collection's
// text index and its mapped file, the search over it, the object text index. May call doc/common
// and base/.
//
// The text index of one collection: an inverted index from terms to (document id, frequency)
// postings with every document's length, in two layers: the mapped "TATI" file as last written
// and a resident layer of what changed since (plus the file documents that no longer count).
//
// Owned by the collection store in a slot behind a reader-writer lock: index_document,
// remove_document and write_file run under the write lock; fts::search and doc_freq under the
// read lock. The index takes no lock of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/document.h"
#include "doc/fts/mmap_text_index.h"

namespace tavri {

// Hash of term strings that also takes string views (lookups without a copy).
struct TermHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};
using TermPostings = std::unordered_map<std::string, std::vector<TextPosting>, TermHash, std::equal_to<>>;

class TextIndex {
public:
    // An index over the given dotted field paths, memory only until `path` is set.
    explicit TextIndex(std::vector<std::string> fields);
    // Moves keep the resident maps' nodes, which the term lists and the word cache point at;
    // a copy would not, so there is none.
    TextIndex(TextIndex&&) = default;
    TextIndex& operator=(TextIndex&&) = default;
    TextIndex(const TextIndex&) = delete;
    TextIndex& operator=(const TextIndex&) = delete;
    // The index that is the file alone (fields from the file, empty resident layer).
    static TextIndex from_file(MmapTextIndex file, std::string path);

    // Indexes (or re-indexes) one document; a document without tokens is left out.
    void index_document(uint64_t doc_id, const base::Document& doc);
    // The same with the document's text already joined (see document_text).
    void index_text(uint64_t doc_id, std::string_view text);
    // Removes a document; removing one that is not indexed does nothing.
    void remove_document(uint64_t doc_id);
    // Resident postings of the term plus the file entry's posting count.
    uint64_t doc_freq(const std::string& term) const;

    // Writes the file at `path` merging both layers, maps it and empties the resident layer.
    // Does nothing without a path, or when nothing changed and the file still exists. On a
    // failed write the stale file is removed, so that it is never trusted at the next open.
    std::expected<void, FtsIoError> write_file();

    // The joined text of the indexed fields (strings, and string elements of arrays).
    std::string document_text(const base::Document& doc) const;

    uint64_t live_doc_count() const;
    uint64_t live_term_total() const;
    size_t resident_doc_count() const { return doc_lengths_.size(); }

    const std::vector<std::string>& fields() const { return fields_; }
    const std::optional<std::string>& path() const { return path_; }
    void set_path(std::string p) { path_ = std::move(p); }
    const std::optional<MmapTextIndex>& file() const { return file_; }
    const TermPostings& postings() const { return postings_; }
    // The resident length of a document, or nothing when it is not resident.
    std::optional<uint32_t> resident_length(uint64_t doc_id) const {
        auto it = doc_lengths_.find(doc_id);
        return it == doc_lengths_.end() ? std::nullopt : std::optional<uint32_t>(it->second);
    }
    const std::unordered_set<uint64_t>& removed() const { return removed_; }
    uint64_t total_terms() const { return total_terms_; }
    uint64_t removed_terms() const { return removed_terms_; }

private:
    using TermNode = TermPostings::value_type;
    // The resident term of a folded word: stemmed once, then found by the word itself.
    TermNode& term_of(std::string_view word);
    // Forgets the word cache (a term it points at is going away).
    void drop_word_cache() { words_.clear(); }

    std::vector<std::string> fields_;
    std::optional<MmapTextIndex> file_;
    std::optional<std::string> path_;
    // The key strings of `postings_` are the shared term texts; `doc_terms_` and `words_` point
    // at its nodes, which stay put until the term is erased.
    TermPostings postings_;
    std::unordered_map<uint64_t, uint32_t> doc_lengths_;
    std::unordered_map<uint64_t, std::vector<TermNode*>> doc_terms_;
    std::unordered_map<std::string, TermNode*, TermHash, std::equal_to<>> words_;
    // Scratch of index_text, kept to reuse their storage.
    std::string text_buffer_;
    std::vector<std::string_view> word_list_;
    std::vector<std::pair<TermNode*, uint32_t>> term_counts_;
    std::unordered_set<uint64_t> removed_;
    uint64_t total_terms_ = 0;
    uint64_t removed_terms_ = 0;
};

}  // namespace tavri
