// BM25 search over a collection text index (both layers) and the highlighted snippets of a hit.
// Called by the engine's text_search commands under the store's read lock on the index, and by
// the object search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavri {
class TextIndex;
}

namespace tavri::fts {

struct SearchHit {
    uint64_t doc_id = 0;
    double score = 0;
};

// The best `limit` documents for the query, by score descending then id ascending. Never fails.
std::vector<SearchHit> search(const TextIndex& index, std::string_view query, uint64_t limit);

// The BM25 idf of a term: ln((N - df + 0.5) / (df + 0.5) + 1) with df taken at most N, so that a
// document frequency still counting removed file postings never makes the idf negative.
double bm25_idf(uint64_t n, uint64_t df);

struct Snippet {
    std::string text;      // the passage, HTML-escaped, matches wrapped in <mark>...</mark>
    uint64_t matches = 0;  // distinct matched words (lower-cased)
    uint64_t start = 0;    // byte offset of the passage in the text
};

// Passages of `text` around the words matching `query`, best first, at most `max_snippets`.
// `snippet_chars` is the byte budget around each match.
std::vector<Snippet> build_snippets(std::string_view text, std::string_view query, uint64_t snippet_chars,
                                    uint64_t max_snippets);

// Escapes &, <, >, " and ' for HTML text.
std::string html_escape(std::string_view text);

}  // namespace tavri::fts
