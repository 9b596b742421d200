/*
 * Turns an object's record into the JSON text of its sidecar and back, and holds small helpers for
 * tags, timestamps, content types and environment switches. Reading is strict and runs in stages:
 * the text must parse as an object, repeat no top-level name and hold the required members before
 * values are copied out. The first failure ends it with an error text and no record. Members that
 * writing leaves out when unset are optional on reading, so both directions must change together.
 */
#include "doc/blob/object_meta.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/utc_time.h"
#include "base/json.h"

namespace tavri {

base::Document ObjectMeta::to_json() const {
    base::Object o;
    o.push_back_unchecked("key", base::Document::string(key));
    o.push_back_unchecked("bucket", base::Document::string(bucket));
    o.push_back_unchecked("size", base::Document::unsigned_integer(size));
    o.push_back_unchecked("content_type", base::Document::string(content_type));
    o.push_back_unchecked("etag", base::Document::string(etag));
    o.push_back_unchecked("created_at", base::Document::string(created_at));
    // Written even when empty, because from_json refuses a sidecar without this member.
    base::Object md;
    for (const auto& [k, v] : metadata) md.push_back_unchecked(k, base::Document::string(v));
    o.push_back_unchecked("metadata", base::Document(std::move(md)));
    if (!headers.empty()) {
        base::Object h;
        for (const auto& [k, v] : headers) h.push_back_unchecked(k, base::Document::string(v));
        o.push_back_unchecked("headers", base::Document(std::move(h)));
    }
    if (storage_compression) o.push_back_unchecked("storage_compression", base::Document::string(*storage_compression));
    if (stored_size) o.push_back_unchecked("stored_size", base::Document::unsigned_integer(*stored_size));
    o.push_back_unchecked("format_version", base::Document::unsigned_integer(format_version));
    return base::Document(std::move(o));
}

std::string ObjectMeta::to_text() const { return base::to_json(to_json()); }

namespace {

// The names of the top-level members of a JSON object text, in order, duplicates kept: the
// document parser folds a repeated member into one, and a sidecar must refuse it instead.
// Only called after the text parsed as an object, so the scan may trust its shape.
std::vector<std::string> top_level_names(std::string_view text) {
    std::vector<std::string> names;
    int depth = 0;
    // Set by the outer brace and by commas at depth 1, cleared by the next string, so a string
    // value is not taken for a name. {"a":{"b":"c"},"a":"d"} yields a, a: b and c sit at depth 2,
    // and d comes after the flag was cleared.
    bool expect_name = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            // Ends on the closing quote. A backslash skips the character after it, so an escaped
            // quote does not end the string, and braces or commas inside strings never reach the
            // depth tests.
            size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            if (depth == 1 && expect_name) {
                if (auto s = base::parse_json(text.substr(i, j - i + 1)); s && s->is_string())
                    names.push_back(s->as_string());
                expect_name = false;
            }
            i = j;
        } else if (c == '{' || c == '[') {
            ++depth;
            if (depth == 1 && c == '{') expect_name = true;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expect_name = true;
        }
    }
    return names;
}

// A value that is not a number, does not read as unsigned or exceeds `max` gets the same error
// text.
std::expected<uint64_t, std::string> unsigned_member(const base::Document& v, const char* name, uint64_t max) {
    auto n = v.is_number() ? v.as_u64() : std::nullopt;
    if (!n || *n > max) return std::unexpected(std::string("invalid type for `") + name + "`: expected unsigned integer");
    return *n;
}

}  // namespace

std::expected<ObjectMeta, std::string> ObjectMeta::from_json(std::string_view text) {
    auto doc = base::parse_json(text);
    if (!doc) return std::unexpected(doc.error().message);
    if (!doc->is_object()) return std::unexpected(std::string("invalid type: expected a sidecar object"));
    std::set<std::string> seen;
    for (auto& n : top_level_names(text))
        if (!seen.insert(n).second) return std::unexpected("duplicate field `" + n + "`");
    const auto& obj = doc->as_object();
    // This check lets the lookups of these members below use the result of find without a null
    // test; a new required member read that way belongs in this list.
    for (const char* req : {"key", "bucket", "size", "content_type", "etag", "created_at", "metadata"})
        if (!obj.find(req)) return std::unexpected(std::string("missing field `") + req + "`");
    ObjectMeta m;
    auto text_member = [&](const char* name, std::string& out) -> std::expected<void, std::string> {
        const auto* v = obj.find(name);
        if (!v->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`: expected a string");
        out = v->as_string();
        return {};
    };
    for (auto [name, out] : {std::pair{"key", &m.key}, {"bucket", &m.bucket}, {"content_type", &m.content_type},
                             {"etag", &m.etag}, {"created_at", &m.created_at}})
        if (auto r = text_member(name, *out); !r) return std::unexpected(r.error());
    auto size = unsigned_member(*obj.find("size"), "size", UINT64_MAX);
    if (!size) return std::unexpected(size.error());
    m.size = *size;
    const auto* md = obj.find("metadata");
    if (!md->is_object()) return std::unexpected(std::string("invalid type for `metadata`: expected a map"));
    // The duplicate check covers top-level names only; a name repeated inside this map has already
    // been folded by the parser.
    for (const auto& [k, v] : md->as_object()) {
        if (!v.is_string()) return std::unexpected("invalid type for `metadata." + k + "`: expected a string");
        m.metadata[k] = v.as_string();
    }
    // A null counts as absent here, as it does for the next two optional members.
    if (const auto* h = obj.find("headers"); h && !h->is_null()) {
        if (!h->is_object()) return std::unexpected(std::string("invalid type for `headers`: expected a map"));
        for (const auto& [k, v] : h->as_object()) {
            if (!v.is_string()) return std::unexpected("invalid type for `headers." + k + "`: expected a string");
            m.headers[k] = v.as_string();
        }
    }
    if (const auto* c = obj.find("storage_compression"); c && !c->is_null()) {
        if (!c->is_string()) return std::unexpected(std::string("invalid type for `storage_compression`: expected a string"));
        m.storage_compression = c->as_string();
    }
    if (const auto* s = obj.find("stored_size"); s && !s->is_null()) {
        auto n = unsigned_member(*s, "stored_size", UINT64_MAX);
        if (!n) return std::unexpected(n.error());
        m.stored_size = *n;
    }
    // Null is an error here, since it is not a number. When absent, the field keeps the value a
    // new ObjectMeta starts with.
    if (const auto* f = obj.find("format_version")) {
        // The 32-bit limit keeps the cast below from truncating: 4294967296 is refused instead of
        // becoming 0.
        auto n = unsigned_member(*f, "format_version", UINT32_MAX);
        if (!n) return std::unexpected(n.error());
        m.format_version = static_cast<uint32_t>(*n);
    }
    // Members with other names are ignored, but repeating one has already been refused above.
    return m;
}

namespace blob {

std::string md5_etag(std::string_view data) {
    // Sized for the largest digest the library can produce; `len` receives the bytes really
    // written, and only those are turned into text.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: byte 0xaf gives index 10, then 15, so "af". The 16 bytes of an MD5
        // digest make 32 lowercase characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string utc_timestamp(int64_t secs) { return base::utc_timestamp(secs); }

std::string utc_timestamp_now() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // The cast drops the fraction, so 12.9 seconds becomes 12.
    return utc_timestamp(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

bool is_compressed_content_type(std::string_view content_type) {
    std::string t(content_type);
    // The comparisons below are case-sensitive, so their entries must be lowercase; "Image/PNG"
    // matches as "image/png". The unsigned cast is needed because tolower is undefined for
    // negative char values other than EOF.
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t.starts_with("image/") || t.starts_with("video/") || t.starts_with("audio/")) return true;
    if (t.starts_with("application/vnd.openxmlformats-officedocument.") ||
        t.starts_with("application/vnd.oasis.opendocument."))
        return true;
    // Built once, on the first call that gets past the prefixes; the transparent comparator lets
    // lookups take other string types.
    static const std::set<std::string, std::less<>> exact = {
        "application/pdf",      "application/zip",     "application/gzip",          "application/x-xz",
        "application/zstd",     "application/x-tar",   "application/x-gzip",        "application/x-bzip2",
        "application/x-7z-compressed", "application/x-zip-compressed", "application/x-rar-compressed"};
    return exact.contains(t);
}

// An unset variable is false, and so is any text other than 1, true or on: "TRUE" and "On" enable,
// "yes" and "0" do not. The environment is read on each call.
bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return false;
    std::string s(v);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::string_view(v) == "1" || s == "true" || s == "on";
}

}  // namespace blob
}  // namespace tavri
