/*
 * Turns text into the terms used for indexing. words lower-cases the text, folds accents, cuts it
 * into runs of letters and digits, and drops short runs and stop words; stem then reduces a word
 * to its term, and tokenize chains the two. The order matters, because the folding table and the
 * stop lists know only lower-case forms. The views from words point into the caller's buffer,
 * while stem returns its own string. The stemmer and its cache are per thread, so these functions
 * need no lock.
 */
#include "doc/fts/fts_tokenizer.h"

#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <memory>
#include <vector>

#include <libstemmer.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "doc/fts/fts_settings.h"

namespace tavri::fts {

namespace {

constexpr std::string_view kEnglishStop[] = {
    "a", "an", "and", "are", "as", "at", "be", "but", "by", "for", "from", "had", "has", "have", "he", "her", "his",
    "if", "in", "into", "is", "it", "its", "no", "not", "of", "on", "or", "she", "so", "that", "the", "this", "to",
    "was", "we", "with", "you"};
// Entries are in folded spelling, since words are folded before the lookup: "için" arrives as
// "icin". Both lists apply whatever language is configured.
constexpr std::string_view kTurkishStop[] = {
    "bir", "ve", "bu", "da", "de", "ile", "mi", "mu", "ne", "o", "ya", "ben", "sen", "biz", "siz", "ama",
    "her", "ki", "en", "var", "yok", "olan", "gibi", "daha", "icin", "kadar", "sonra", "once", "ise", "hem",
    "veya", "sadece"};

// Expects lower-case input; capitals pass through unchanged. The gaps in the ranges are deliberate
// in effect: U+00E6 and U+00F8 lie outside them and stay as they are.
char32_t fold(char32_t cp) {
    if (cp >= 0xE0 && cp <= 0xE5) return U'a';
    if (cp == 0xE7) return U'c';
    if (cp >= 0xE8 && cp <= 0xEB) return U'e';
    if ((cp >= 0xEC && cp <= 0xEF) || cp == 0x131) return U'i';
    if (cp == 0xF1) return U'n';
    if (cp >= 0xF2 && cp <= 0xF6) return U'o';
    if (cp >= 0xF9 && cp <= 0xFC) return U'u';
    if (cp == 0x11F) return U'g';
    if (cp == 0x15F) return U's';
    return cp;
}

void append_utf8(std::string& out, char32_t cp) { base::append_utf8(out, cp); }

// Snowball stemmers are not thread-safe: each thread keeps its own for the configured language.
struct StemmerDeleter {
    void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// The thread keeps ownership, so callers must not delete the pointer. It is null when the library
// has no stemmer under the configured name, and stem then returns words unchanged.
sb_stemmer* thread_stemmer() {
    thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(
        sb_stemmer_new(std::string(language_name(configured_language())).c_str(), "UTF_8"));
    return stemmer.get();
}

}  // namespace

// Needs i < s.size(). The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9 and move i by 2.
char32_t next_code_point(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A bad lead byte or a cut-off sequence moves on by just one byte, so a loop over the text
    // makes progress and a valid character right after it is still read.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += len;
    return cp;
}

// Underscores, hyphens and apostrophes split words. So does U+FFFD, which means malformed bytes
// end a run.
bool is_word_char(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    UChar32 u = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    int8_t gc = u_charType(u);
    return gc == U_DECIMAL_DIGIT_NUMBER || gc == U_LETTER_NUMBER || gc == U_OTHER_NUMBER;
}

std::string lowercase(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out(text);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // The root locale gives the same terms on every host. Lower-casing may change the byte length,
    // so offsets into the result need not fit the input.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string fold_accents(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t at = i;
        char32_t cp = next_code_point(text, i);
        char32_t f = fold(cp);
        // Unchanged characters are copied as their original bytes, so a malformed byte is kept
        // rather than replaced by U+FFFD.
        if (f == cp) out.append(text.substr(at, i - at));
        else append_utf8(out, f);
    }
    return out;
}

bool is_stop_word(std::string_view word) {
    // Both lists bucketed by length once; no entry is longer than 6 bytes.
    static const auto by_length = [] {
        // Indexed by byte length 0 to 6. A longer stop word needs a larger array here, or the
        // push_back below would go out of bounds.
        std::array<std::vector<std::string_view>, 7> b;
        for (auto w : kEnglishStop) b[w.size()].push_back(w);
        for (auto w : kTurkishStop) b[w.size()].push_back(w);
        return b;
    }();
    // Settles longer words without a search and keeps the index below in range.
    if (word.size() >= by_length.size()) return false;
    for (auto w : by_length[word.size()])
        if (w == word) return true;
    return false;
}

std::string stem(std::string_view word) {
    // Stemming dominates tokenizing; each thread remembers recent stems (bounded).
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    thread_local std::unordered_map<std::string, std::string, Hash, std::equal_to<>> cache;
    if (auto it = cache.find(word); it != cache.end()) return it->second;
    if (cache.size() >= 65536) cache.clear();
    sb_stemmer* s = thread_stemmer();
    // The word itself serves as its term when there is no stemmer or stemming fails; neither case
    // is cached.
    if (!s) return std::string(word);
    const sb_symbol* out = sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (!out) return std::string(word);
    // The stemmer owns the output and overwrites it on the next call, so it is copied out. The
    // length also refers to the latest call.
    std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(s)));
    cache.emplace(std::string(word), result);
    return result;
}

// The views in out are valid only while buffer lives unchanged. "The cats' 3 toys" yields "cats"
// and "toys": "the" is a stop word and "3" is too short. Order and repeats are kept.
void words(std::string_view text, std::string& buffer, std::vector<std::string_view>& out) {
    out.clear();
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        // The common case in one pass: lower-casing is per byte and nothing folds.
        buffer.assign(text);
        for (auto& c : buffer)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        std::string_view f(buffer);
        auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
        size_t i = 0;
        while (i < f.size()) {
            while (i < f.size() && !word(f[i])) ++i;
            size_t start = i;
            while (i < f.size() && word(f[i])) ++i;
            std::string_view run = f.substr(start, i - start);
            if (run.size() >= 2 && !is_stop_word(run)) out.push_back(run);
        }
        return;
    }
    // Lower-casing comes first because fold knows only lower-case letters: "É" becomes "é", then
    // "e".
    buffer = fold_accents(lowercase(text));
    std::string_view f(buffer);
    size_t i = 0, run_start = 0;
    bool in_run = false;
    auto flush = [&](size_t end) {
        std::string_view run = f.substr(run_start, end - run_start);
        // The minimum is two bytes, not two characters, so a single "ß" is kept while a single "x"
        // is dropped.
        if (run.size() >= 2 && !is_stop_word(run)) out.push_back(run);
    };
    while (i < f.size()) {
        // next_code_point moves i past the character, so its start is saved to mark where a run
        // begins or ends.
        size_t at = i;
        char32_t cp = next_code_point(f, i);
        if (is_word_char(cp)) {
            if (!in_run) {
                run_start = at;
                in_run = true;
            }
        } else if (in_run) {
            flush(at);
            in_run = false;
        }
    }
    // A run reaching the end of the text has no separator after it to flush it.
    if (in_run) flush(f.size());
}

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    tokens.reserve(4);
    std::string buffer;
    std::vector<std::string_view> runs;
    words(text, buffer, runs);
    // stem copies, so the tokens outlive the local buffer that the runs point into.
    for (auto run : runs) tokens.push_back(stem(run));
    return tokens;
}

}  // namespace tavri::fts
