// Process-wide full-text settings read from TAVRI_FTS_* (each once, cached), and the stemmer
// language. Used by the tokenizer, BM25 search, snippets, extraction and the object index
// threads. A value that does not parse or is out of range takes the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavri::fts {

enum class Language : uint8_t {
    Arabic, Danish, Dutch, English, Finnish, French, German, Greek, Hungarian, Italian, Norwegian, Portuguese,
    Romanian, Russian, Spanish, Swedish, Tamil, Turkish,
};

// Lower-case English name ("english"), shown in the start-up line.
std::string_view language_name(Language lang);
// The TAVRI_FTS_LANG mapping: trimmed, lower-cased, two/three-letter code or name; else English.
Language stemmer_language(std::optional<std::string_view> value);
// The configured language (TAVRI_FTS_LANG, read once).
Language configured_language();

double bm25_k1();                  // TAVRI_FTS_K1, > 0 and finite, default 1.2
double bm25_b();                   // TAVRI_FTS_B, within [0, 1], default 0.75
uint64_t score_cap();              // TAVRI_FTS_SCORE_CAP, default 200000; 0 = no limit (UINT64_MAX)
uint64_t max_highlight_bytes();    // TAVRI_FTS_MAX_HIGHLIGHT_BYTES, default 262144; 0 = no limit
uint64_t max_extract_bytes();      // TAVRI_FTS_MAX_EXTRACT_BYTES, default 4194304; 0 = no limit
// Read at every start of a database's object index.
uint64_t workers();                // TAVRI_FTS_WORKERS, default 1; 0 counts as 1
uint64_t flush_interval_ms();      // TAVRI_FTS_FLUSH_INTERVAL_MS, default 1000; 0 = no background flush

// The start-up line "FTS: lang=english k1=1.2 b=0.75 (BM25)" (without newline).
std::string startup_line();

// Parse rules, exposed for tests: digits with at most one leading '+', fitting 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text);
// Decimal floating-point syntax; nothing when it does not parse.
std::optional<double> parse_float(std::string_view text);

}  // namespace tavri::fts
