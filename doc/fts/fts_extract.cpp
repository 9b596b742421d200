/*
 * Turns the bytes of a stored object into one plain text for indexing, choosing the reader by
 * content type. extract_text is the hub: it picks a branch and applies the size cut once at the
 * end, whichever branch produced the text. Markup goes through lossy_utf8 and then strip_markup,
 * while office documents first pass zip_member, which unpacks a single named member up to
 * member_limit. An unset optional carries "no text" from the helpers to the caller, so an
 * unreadable PDF and a PDF without text look the same to it.
 */
#include "doc/fts/fts_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <unicode/uchar.h>

#include <memory>

#include "base/json.h"
#include "doc/fts/fts_settings.h"
#include "doc/fts/fts_tokenizer.h"

namespace tavri::fts {

namespace {

// Strict check for plain text: one bad sequence refuses the whole string. An empty string passes.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t at = i;
        char32_t cp = next_code_point(s, i);
        // next_code_point reads a bad sequence as U+FFFD of one byte; a real U+FFFD is three.
        if (cp == 0xFFFD && i - at != 3) return false;
        // Surrogates and values above 0x10FFFF are not valid in UTF-8, even where the bits decode
        // to them.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        // Refuses overlong forms by comparing the length with the smallest value that needs it:
        // 0x2F read from two bytes fails, since it fits in one.
        if ((i - at == 2 && cp < 0x80) || (i - at == 3 && cp < 0x800) || (i - at == 4 && cp < 0x10000)) return false;
    }
    return true;
}

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t at = i;
        char32_t cp = next_code_point(s, i);
        // The same tests as valid_utf8; keep the two in step. i is already past the bad bytes, so
        // each bad sequence costs one U+FFFD.
        bool bad = (cp == 0xFFFD && i - at != 3) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF ||
                   (i - at == 2 && cp < 0x80) || (i - at == 3 && cp < 0x800) || (i - at == 4 && cp < 0x10000);
        if (bad) out += "\xEF\xBF\xBD";
        else out.append(s.substr(at, i - at));
    }
    return out;
}

std::string trim_unicode(std::string_view s) {
    // begin stays npos until a character that is not white space turns up; end is kept just past
    // the last such character. For "  a b " that gives begin 2 and end 5, so inner spaces survive.
    size_t begin = std::string::npos, end = 0, i = 0;
    while (i < s.size()) {
        size_t at = i;
        char32_t cp = next_code_point(s, i);
        if (u_isUWhiteSpace(static_cast<UChar32>(cp))) continue;
        if (begin == std::string::npos) begin = at;
        end = i;
    }
    if (begin == std::string::npos) return std::string();
    return std::string(s.substr(begin, end - begin));
}

uint64_t member_limit() {
    uint64_t lim = max_extract_bytes();
    // Saturates, because four times 2^62 would wrap to 0 and leave no room for any member.
    if (lim >= (1ULL << 62)) return UINT64_MAX;
    return lim * 4;
}

// The member's decompressed content, at most `limit` bytes; nothing when unreadable.
std::optional<std::string> zip_member(std::string_view content, const char* name) {
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    if (!a) return std::nullopt;
    archive_read_support_format_zip(a.get());
    archive_read_support_filter_all(a.get());
    // libarchive reads the caller's buffer in place, so content must stay valid until the reader
    // is freed.
    if (archive_read_open_memory(a.get(), content.data(), content.size()) != ARCHIVE_OK) return std::nullopt;
    archive_entry* e = nullptr;
    uint64_t limit = member_limit();
    while (true) {
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) return std::nullopt;
        // ARCHIVE_WARN still delivers a usable entry; other codes end the search.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::nullopt;
        const char* path = archive_entry_pathname(e);
        // The whole path must match, case included, and the first match wins. The next header call
        // skips the data of entries passed over.
        if (!path || std::string_view(path) != name) continue;
        std::string out;
        char buf[65536];
        while (out.size() < limit) {
            la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            // Keeps only what still fits, so a highly compressed member cannot grow out beyond
            // limit. Reaching the limit is no error: the truncated content is returned.
            size_t take = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), limit - out.size()));
            out.append(buf, take);
        }
        return out;
    }
}

std::optional<std::string> pdf_text(std::string_view content) {
    // poppler wants a mutable vector that it can take the data from, hence the copy.
    std::vector<char> bytes(content.begin(), content.end());
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&bytes));
    // A locked document needs a password and counts as unreadable.
    if (!doc || doc->is_locked()) return std::nullopt;
    std::string text;
    for (int i = 0; i < doc->pages(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        auto utf8 = page->text().to_utf8();
        // The separator keeps the last word of one page from joining the first word of the next.
        if (!text.empty()) text.push_back('\n');
        text.append(utf8.begin(), utf8.end());
    }
    std::string t = trim_unicode(text);
    if (t.empty()) return std::nullopt;
    return t;
}

std::optional<std::string> spreadsheet_text(const std::string& xml) {
    std::vector<std::string> kept;
    size_t pos = 0;
    bool first = true;
    while (pos <= xml.size()) {
        size_t next = xml.find("<t", pos);
        // The XML is cut at each "<t". A piece therefore starts just after that mark, with any
        // attributes, and the text runs from its first '>' to the closing tag.
        std::string_view piece = std::string_view(xml).substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        // The first piece is what precedes the first mark; it is skipped when the XML opens with
        // the mark, as it is then empty.
        if (!first || next != 0) {
            size_t gt = piece.find('>');
            if (gt != std::string_view::npos) {
                std::string_view rest = piece.substr(gt + 1);
                size_t close = rest.find("</t>");
                if (close != std::string_view::npos) {
                    std::string t = trim_unicode(rest.substr(0, close));
                    if (!t.empty()) kept.push_back(std::move(t));
                }
            }
        }
        first = false;
        if (next == std::string::npos) break;
        pos = next + 2;
    }
    if (kept.empty()) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out.push_back(' ');
        out += kept[i];
    }
    return out;
}

}  // namespace

std::string strip_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_tag = false;
    for (char c : text) {
        if (c == '<') {
            // A '<' that is not closed drops the rest of the text. With a closing '>' the space
            // keeps neighbours apart: "x<y>z" becomes "x z".
            in_tag = true;
        } else if (c == '>') {
            out.push_back(' ');
            in_tag = false;
        } else if (!in_tag) {
            out.push_back(c);
        }
    }
    return out;
}

void collect_json_strings(const base::Document& v, std::vector<std::string>& out) {
    if (v.is_string()) {
        out.push_back(v.as_string());
    } else if (v.is_array()) {
        for (const auto& e : v.as_array()) collect_json_strings(e, out);
    } else if (v.is_object()) {
        for (const auto& [k, e] : v.as_object()) collect_json_strings(e, out);
    }
}

// Must accept the same types as extract_text: the index worker skips an object refused here
// without reading it.
bool has_extractor(std::string_view content_type) {
    std::string type = lowercase(content_type);
    return type.starts_with("text/") || type == "application/xml" || type == "application/json" ||
           type == "application/pdf" || type == "application/vnd.openxmlformats-officedocument.wordprocessingml.document" ||
           type == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
}

std::optional<std::string> extract_text(std::string_view content, std::string_view content_type) {
    std::string type = lowercase(content_type);
    std::optional<std::string> text;
    if (type.starts_with("text/html") || type == "text/xml" || type == "application/xml") {
        text = strip_markup(lossy_utf8(content));
    } else if (type.starts_with("text/")) {
        // Unlike markup, plain text is not repaired: one invalid byte leaves text unset.
        if (valid_utf8(content)) text = std::string(content);
    } else if (type == "application/json") {
        auto doc = base::parse_json(content);
        if (doc) {
            std::vector<std::string> strings;
            collect_json_strings(*doc, strings);
            // JSON without a string value, such as a bare number, yields nothing.
            if (!strings.empty()) {
                std::string joined;
                for (size_t i = 0; i < strings.size(); ++i) {
                    if (i) joined.push_back(' ');
                    joined += strings[i];
                }
                text = std::move(joined);
            }
        }
    } else if (type == "application/pdf") {
        text = pdf_text(content);
    } else if (type == "application/vnd.openxmlformats-officedocument.wordprocessingml.document") {
        if (auto m = zip_member(content, "word/document.xml")) {
            std::string t = trim_unicode(strip_markup(lossy_utf8(*m)));
            if (!t.empty()) text = std::move(t);
        }
    } else if (type == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet") {
        if (auto m = zip_member(content, "xl/sharedStrings.xml")) text = spreadsheet_text(lossy_utf8(*m));
    }
    if (!text) return std::nullopt;
    uint64_t limit = max_extract_bytes();
    if (text->size() > limit) {
        // The byte at cut exists because the text is longer than limit. Moving back over
        // continuation bytes avoids half a character: with limit 5, "abcd" plus a two-byte
        // character is cut to 4 bytes.
        size_t cut = static_cast<size_t>(limit);
        while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
        text->resize(cut);
    }
    return text;
}

}  // namespace tavri::fts
