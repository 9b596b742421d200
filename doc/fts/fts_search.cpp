/*
 * Ranks the documents of a text index against a query with BM25, and separately cuts highlighted
 * HTML snippets out of a text. The two paths do not call each other: search returns ids and
 * scores, while build_snippets works on text its caller supplies. Both tokenize the query
 * themselves, so they agree on what a query term is. Nothing is kept between calls; the tuning
 * values and size limits are read from the settings functions each time.
 */
#include "doc/fts/fts_search.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "doc/fts/fts_settings.h"
#include "doc/fts/fts_text_index.h"
#include "doc/fts/fts_tokenizer.h"

namespace tavri::fts {

// Clamping df to n keeps the logarithm's argument above 1, so a term never lowers a score. For n =
// 3 and df = 5, d becomes 3 and the result is ln(0.5 / 3.5 + 1), about 0.13; for df = 1 it is
// about 0.98.
double bm25_idf(uint64_t n, uint64_t df) {
    double N = static_cast<double>(n);
    double d = static_cast<double>(std::min(df, n));
    return std::log(((N - d) + 0.5) / (d + 0.5) + 1.0);
}

// Goes term by term, rarest first, adding each posting's contribution to its document's sum. The
// order matters because of the score cap: documents holding rare terms claim the places before
// common terms can fill them.
std::vector<SearchHit> search(const TextIndex& index, std::string_view query, uint64_t limit) {
    auto terms = tokenize(query);
    uint64_t n = index.live_doc_count();
    if (terms.empty() || n == 0 || limit == 0) return {};
    std::vector<std::pair<uint64_t, std::string>> ordered;
    ordered.reserve(terms.size());
    for (auto& t : terms) {
        uint64_t df = index.doc_freq(t);
        // The frequency is fetched before the term is moved into the pair; afterwards `terms`
        // holds only moved-from strings.
        ordered.emplace_back(df, std::move(t));
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double avgdl = static_cast<double>(index.live_term_total()) / static_cast<double>(n);
    if (avgdl < 1.0) avgdl = 1.0;
    const double k1 = bm25_k1(), b = bm25_b();
    const uint64_t cap = score_cap();
    std::unordered_map<uint64_t, double> acc;
    uint64_t postings = 0;
    for (const auto& [df, term] : ordered) postings += df;
    // The sum of frequencies bounds how many documents can match, and the cap bounds how many are
    // kept, so the smaller is enough room.
    acc.reserve(static_cast<size_t>(std::min(postings, cap)));
    auto score = [&](double idf, uint64_t id, uint32_t tf, uint32_t dl) {
        double c = idf * ((k1 + 1) * tf) / (k1 * (1 - b + b * dl / avgdl) + tf);
        auto it = acc.find(id);
        if (it != acc.end()) it->second += c;
        else if (acc.size() < cap) acc.emplace(id, c);
    };
    const auto& file = index.file();
    for (const auto& [df, term] : ordered) {
        if (df == 0) continue;
        double idf = bm25_idf(n, df);
        if (file) {
            if (auto ei = file->find_term(term))
                if (auto e = file->term_entry(*ei))
                    file->for_each_posting(*e, [&](uint64_t id, uint32_t tf) {
                        // The mapped file keeps the postings of removed documents, so they are
                        // filtered out here; a document without a known length cannot be
                        // normalized and is skipped.
                        if (index.removed().contains(id)) return;
                        auto dl = file->doc_length(id);
                        if (!dl) return;
                        score(idf, id, tf, *dl);
                    });
        }
        if (auto it = index.postings().find(term); it != index.postings().end()) {
            for (const auto& p : it->second) {
                auto dl = index.resident_length(p.doc_id);
                if (!dl) continue;
                score(idf, p.doc_id, p.frequency, *dl);
            }
        }
    }
    std::vector<SearchHit> hits;
    hits.reserve(acc.size());
    for (const auto& [id, s] : acc) hits.push_back(SearchHit{id, s});
    // Only the best `limit` hits are ordered: the order is total (ties by id), so the first
    // `limit` are those a full sort would give.
    auto better = [](const SearchHit& a, const SearchHit& b) {
        if (a.score > b.score) return true;
        if (a.score < b.score) return false;
        return a.doc_id < b.doc_id;
    };
    if (hits.size() > limit) {
        auto mid = hits.begin() + static_cast<std::ptrdiff_t>(limit);
        std::partial_sort(hits.begin(), mid, hits.end(), better);
        hits.erase(mid, hits.end());
    } else {
        std::sort(hits.begin(), hits.end(), better);
    }
    return hits;
}

// Works in a single pass over the input, so the ampersands it writes are not escaped again. Bytes
// of multi-byte UTF-8 characters match none of the cases and are copied unchanged.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Splits the text into words, puts a window around each matching word, merges windows that meet,
// then renders and ranks them. The result is HTML: all text is escaped and only the mark tags are
// added raw.
std::vector<Snippet> build_snippets(std::string_view text, std::string_view query, uint64_t snippet_chars,
                                    uint64_t max_snippets) {
    uint64_t limit = max_highlight_bytes();
    if (text.size() > limit) {
        // Steps back over continuation bytes so that the cut does not split a UTF-8 character.
        size_t cut = static_cast<size_t>(limit);
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut);
    }
    auto qtokens = tokenize(query);
    std::set<std::string> qset(qtokens.begin(), qtokens.end());
    if (snippet_chars == 0 || max_snippets == 0 || qset.empty()) return {};

    struct Word {
        size_t start, end;
        bool match;
    };
    std::vector<Word> words;
    size_t i = 0, run_start = 0, run_chars = 0;
    bool in_run = false;
    // The word is lowercased, accent-folded, stop-word checked and stemmed before the lookup in
    // the query's tokens, so another form of a query word can match too. run_chars counts code
    // points, so a single accented letter of two bytes is still too short.
    auto close_run = [&](size_t end) {
        bool match = false;
        if (run_chars >= 2) {
            std::string folded = fold_accents(lowercase(text.substr(run_start, end - run_start)));
            match = !is_stop_word(folded) && qset.contains(stem(folded));
        }
        words.push_back(Word{run_start, end, match});
    };
    while (i < text.size()) {
        // next_code_point advances i, so the start of the character is saved first; it becomes the
        // start or the end of a run.
        size_t at = i;
        char32_t cp = next_code_point(text, i);
        if (is_word_char(cp)) {
            if (!in_run) {
                run_start = at;
                run_chars = 0;
                in_run = true;
            }
            ++run_chars;
        } else if (in_run) {
            close_run(at);
            in_run = false;
        }
    }
    // A word that reaches the end of the text has no separator after it to close it.
    if (in_run) close_run(text.size());

    auto is_boundary = [&](size_t p) {
        return p >= text.size() || (static_cast<unsigned char>(text[p]) & 0xC0) != 0x80;
    };
    // Used as a byte distance, which is why both window ends are then moved outward to a character
    // boundary. With snippet_chars = 160, a match at bytes 200 to 205 gets the window 120 to 285.
    const size_t half = static_cast<size_t>(snippet_chars / 2);
    std::vector<std::pair<size_t, size_t>> windows;
    for (const auto& w : words) {
        if (!w.match) continue;
        size_t s = 0;
        if (w.start > half) {
            s = w.start - half;
            while (s > 0 && !is_boundary(s)) --s;
        }
        size_t e;
        if (w.end + half < text.size()) {
            e = w.end + half;
            while (e < text.size() && !is_boundary(e)) ++e;
        } else {
            e = text.size();
        }
        windows.emplace_back(s, e);
    }
    if (windows.empty()) return {};
    std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<size_t, size_t>> merged;
    for (const auto& w : windows) {
        // Windows that overlap or just touch become one, so no passage is shown twice; 120 to 285
        // and 170 to 335 give 120 to 335. A merged snippet can therefore be longer than
        // snippet_chars.
        if (!merged.empty() && w.first <= merged.back().second) merged.back().second = std::max(merged.back().second, w.second);
        else merged.push_back(w);
    }

    std::vector<Snippet> out;
    for (const auto& [ws, we] : merged) {
        Snippet sn;
        sn.text.reserve(we - ws + 16);
        std::set<std::string> matched;
        size_t pos = ws;
        for (const auto& w : words) {
            if (!(w.end > ws && w.start < we)) continue;
            if (pos < w.start) sn.text += html_escape(text.substr(pos, w.start - pos));
            // Only words that do not match can be clipped at an edge: a matching word lies wholly
            // inside its own window, which is part of the merged one.
            size_t cs = std::max(w.start, ws), ce = std::min(w.end, we);
            std::string_view clipped = text.substr(cs, ce - cs);
            if (w.match) {
                sn.text += "<mark>";
                sn.text += html_escape(clipped);
                sn.text += "</mark>";
                // Counts distinct lowercased spellings, not stems: "Run" and "run" count once,
                // while "run" and "running" count as two when both match.
                matched.insert(lowercase(clipped));
            } else {
                sn.text += html_escape(clipped);
            }
            pos = ce;
        }
        if (pos < we) sn.text += html_escape(text.substr(pos, we - pos));
        sn.matches = matched.size();
        // A byte offset into the unescaped text, not into the snippet's HTML.
        sn.start = ws;
        out.push_back(std::move(sn));
    }
    // Ranking comes before the cut to max_snippets, so the snippets dropped are those with the
    // fewest distinct matches, and among equals the later ones.
    std::stable_sort(out.begin(), out.end(), [](const Snippet& a, const Snippet& b) {
        if (a.matches != b.matches) return a.matches > b.matches;
        return a.start < b.start;
    });
    if (out.size() > max_snippets) out.resize(static_cast<size_t>(max_snippets));
    return out;
}

}  // namespace tavri::fts
