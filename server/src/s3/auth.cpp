/*
 * Rebuilds the text an S3 client signed, signs it again with the configured secret and compares
 * the result with the signature the request carries. Both request forms, header and presigned URL,
 * parse their own fields and check the time, then meet in check_signature, which does the
 * canonical text, the string to sign and the HMAC. A head can be checked before its body: the
 * declared digest is then signed material only, and payload_matches has to follow once the body is
 * hashed. A streaming head also yields a StreamSigning, from which the chunk and trailer
 * signatures are computed. The state kept between calls is OpenSSL algorithms shared by the
 * process, and contexts and one signing key per thread.
 */
#include "server/src/s3/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace tavri::s3::auth {

namespace {

// The digest and MAC run on every signed request: each thread keeps its fetched algorithm and
// context instead of looking them up per call.
std::string sha256(std::string_view data) {
    // The algorithm is fetched once for the process and shared, while the context holds a running
    // hash and so belongs to one thread. EVP_DigestInit_ex2 resets the context on each call, so
    // nothing carries over from the last digest, even one that failed midway.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> owned(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_MD_CTX* ctx = owned.get();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // If the fetch, the context or a step fails, the whole input is hashed again in one shot, so a
    // half-done digest is never returned.
    if (!md || !ctx || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out, &len) != 1)
        EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Returns the raw 32 bytes, not hex: signing_key feeds each result in as the next key, and callers
// that need text pass it to hex_encode.
std::string hmac(std::string_view key, std::string_view data) {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    thread_local std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> owned([] {
        EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        char digest[] = "SHA256";
        // The digest name is set once when the thread's context is made. Later EVP_MAC_init calls
        // pass only a new key and null parameters, which leaves that choice in place. The name
        // sits in a writable array because the OSSL_PARAM constructor takes a non-const pointer;
        // length 0 makes it measure the string itself.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
        if (c && EVP_MAC_CTX_set_params(c, params) != 1) {
            EVP_MAC_CTX_free(c);
            c = nullptr;
        }
        return c;
    }(), &EVP_MAC_CTX_free);
    EVP_MAC_CTX* ctx = owned.get();
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (ctx && EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
        EVP_MAC_final(ctx, out, &len, sizeof out) == 1)
        return std::string(reinterpret_cast<char*>(out), len);
    // Reached when the thread has no context or one of its steps failed: the one-shot HMAC starts
    // afresh from the same key and data.
    unsigned int ulen = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &ulen);
    return std::string(reinterpret_cast<char*>(out), ulen);
}

// Returns a view into the caller's text, so the result must not outlive it. Text that is all white
// space gives an empty view.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    // The length test comes first because CRYPTO_memcmp reads a.size() bytes from both sides. It
    // takes the same time wherever the bytes differ, so timing does not tell how much of a guessed
    // signature was right.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Reads decimal digits with one optional leading plus; empty text, a lone plus, any other
// character or a value above UINT64_MAX gives nothing.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit 5 gives
        // exactly UINT64_MAX and passes; for a 6 the limit drops to 1844674407370955160 and the
        // number is refused.
        if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// The pointer leads into the map and holds only while that entry stays there; null means the key
// is absent.
const std::string* find(const std::unordered_map<std::string, std::string>& m, const char* k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
}

// Writes one "name:value" line per signed header, in the order the client listed them, since that
// order is part of what it signed. A listed header the request lacks gives a line with an empty
// value.
std::string canonical_headers(const http::Request& r, std::string_view signed_headers) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t end = signed_headers.find(';', start);
        std::string name(signed_headers.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        auto it = r.headers.find(name);
        out += name + ":" + std::string(it == r.headers.end() ? std::string_view() : trim(it->second)) + "\n";
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// The signing key changes once a day per key and scope: each worker keeps the last one it derived
// instead of four HMACs per request. The entry is wiped when replaced.
const std::string& cached_signing_key(std::string_view secret, std::string_view date, std::string_view scope) {
    struct Entry {
        std::string secret, date, scope, key;
        ~Entry() {
            OPENSSL_cleanse(secret.data(), secret.size());
            OPENSSL_cleanse(key.data(), key.size());
        }
    };
    thread_local Entry last;
    // The secret is compared too, as two access keys can share a date and scope. An empty key
    // marks an entry that has not been filled yet. The returned reference points into this
    // thread's entry, and the next call with other inputs overwrites it, so a caller that keeps
    // the key must copy it.
    if (last.key.empty() || last.secret != secret || last.date != date || last.scope != scope) {
        OPENSSL_cleanse(last.secret.data(), last.secret.size());
        last.secret = std::string(secret);
        last.date = std::string(date);
        last.scope = std::string(scope);
        last.key = signing_key(secret, date, scope);
    }
    return last.key;
}

bool check_signature(const http::Request& r, bool presigned, std::string_view signed_headers,
                     std::string_view payload_hash, std::string_view date_text, std::string_view scope,
                     std::string_view signing_date, std::string_view secret, std::string_view provided) {
    // Field order and line breaks must match the client's byte for byte. canonical_headers already
    // ends in a line break, so the one added after it makes the blank line before the list of
    // signed headers. The query is taken raw, with its percent-encoding as sent.
    std::string canonical = r.method + "\n" + (r.path.empty() ? std::string("/") : r.path) + "\n" +
                            canonical_query(r.query, presigned) + "\n" + canonical_headers(r, signed_headers) + "\n" +
                            std::string(signed_headers) + "\n" + std::string(payload_hash);
    std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(date_text) + "\n" + std::string(scope) + "\n" +
                          hex_encode(sha256(canonical));
    // The scope counts twice, as a line of the signed text and through its region and service in
    // the key. The expected value is lower-case hex, so a signature sent in upper case does not
    // match.
    std::string expected = hex_encode(hmac(cached_signing_key(secret, signing_date, scope), to_sign));
    return equal_constant_time(expected, provided);
}

// Accepts upper-case digits as well, so callers lower-case the text before comparing it with
// hex_encode output.
bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// `check_body` false: only the head is known, so a declared digest is taken as the payload hash
// (payload_matches compares it with the body once read).
bool header_form(const http::Request& r, const S3Credentials& creds, int64_t now, bool check_body = true,
                 StreamSigning* stream = nullptr) {
    const std::string* auth = r.header("authorization");
    if (!auth || auth->size() < 16 || !auth->starts_with("AWS4-HMAC-SHA256")) return false;
    std::string_view v = *auth;
    size_t cred = v.find("Credential=");
    if (cred == std::string_view::npos) return false;
    // Steps over the 11 characters of "Credential="; the 10 and 14 below do the same for
    // "Signature=" and "SignedHeaders=".
    cred += 11;
    size_t slash = v.find('/', cred);
    std::string access(slash == std::string_view::npos ? std::string_view() : v.substr(cred, slash - cred));
    auto secret = creds.find(access);
    if (secret == creds.end()) return false;
    size_t sig = v.find("Signature=");
    if (sig == std::string_view::npos) return false;
    // Everything after "Signature=" is taken, so it has to be the last field of the header.
    std::string_view provided = trim(v.substr(sig + 10));
    size_t sh = v.find("SignedHeaders=");
    if (sh == std::string_view::npos) return false;
    sh += 14;
    std::string_view signed_headers = v.substr(sh, v.find(',', sh) == std::string_view::npos ? std::string_view::npos
                                                                                              : v.find(',', sh) - sh);
    // The scope runs from after the access key to the next comma.
    // "Credential=AK/20240102/us-east-1/s3/aws4_request, SignedHeaders=..." gives access key AK,
    // scope "20240102/us-east-1/s3/aws4_request" and signing date "20240102".
    size_t scope_start = slash == std::string_view::npos ? cred + 1 : slash + 1;
    if (scope_start > v.size()) scope_start = v.size();
    size_t comma = v.find(',', cred);
    std::string_view scope =
        comma == std::string_view::npos || comma < scope_start ? v.substr(scope_start) : v.substr(scope_start, comma - scope_start);
    std::string_view signing_date = scope.substr(0, scope.find('/'));

    // A streamed (aws-chunked) body carries a signature per chunk that this check cannot see:
    // only the streaming check, which hands the chain on to the chunk decoder, takes one.
    std::string payload;
    if (const std::string* h = r.header("x-amz-content-sha256")) {
        if (h->starts_with("STREAMING-") != (stream != nullptr)) return false;
        if (is_hex64(*h) && check_body) {
            std::string body_hash = hex_encode(sha256(r.body));
            std::string given = *h;
            std::transform(given.begin(), given.end(), given.begin(), [](unsigned char c) { return std::tolower(c); });
            if (given != body_hash) return false;
        }
        // The header's text is signed exactly as sent, upper case included; the lower-cased copy
        // above serves only the comparison with the body's hash. UNSIGNED-PAYLOAD also passes
        // through here, with no look at the body.
        payload = *h;
    } else {
        // Without the header the client signed the body's own hash, so the body must be complete
        // here. That is why authenticate_head answers NeedsBody before it gets this far.
        payload = hex_encode(sha256(r.body));
    }
    const std::string* date = r.header("x-amz-date");
    if (!date) return false;
    auto t = amz_time(*date);
    // Both ends are inclusive: a date 900 seconds off the clock is accepted, one 901 seconds off
    // is refused.
    if (!t || *t < now - kClockSkewSeconds || *t > now + kClockSkewSeconds) return false;
    if (!check_signature(r, false, signed_headers, payload, *date, scope, signing_date, secret->second, provided))
        return false;
    // Filled only after the signature has matched, so a refused head leaves the caller's object
    // untouched. The key is copied because the thread's cached one may be replaced before the last
    // chunk arrives.
    if (stream) {
        stream->key = cached_signing_key(secret->second, signing_date, scope);
        stream->date_time = *date;
        stream->scope = std::string(scope);
        stream->seed = std::string(provided);
    }
    return true;
}

// Parameters come from the decoded map, while check_signature signs the raw query. A missing
// credential becomes an empty view, which has no slash and is refused.
bool presigned_form(const http::Request& r, const std::unordered_map<std::string, std::string>& q,
                    const S3Credentials& creds, int64_t now) {
    const std::string* alg = find(q, "X-Amz-Algorithm");
    if (!alg || *alg != "AWS4-HMAC-SHA256") return false;
    const std::string* cred = find(q, "X-Amz-Credential");
    std::string_view c = cred ? std::string_view(*cred) : std::string_view();
    size_t slash = c.find('/');
    if (slash == std::string_view::npos) return false;
    auto secret = creds.find(std::string(c.substr(0, slash)));
    if (secret == creds.end()) return false;
    std::string_view scope = c.substr(slash + 1);
    std::string_view signing_date = scope.substr(0, scope.find('/'));
    const std::string* date = find(q, "X-Amz-Date");
    const std::string* sh = find(q, "X-Amz-SignedHeaders");
    const std::string* sig = find(q, "X-Amz-Signature");
    // A presigned URL must say how long it lives, at most seven days, and must not be dated
    // ahead of the clock: otherwise a leaked URL would work for ever.
    const std::string* expires = find(q, "X-Amz-Expires");
    auto lifetime = expires ? parse_unsigned(*expires) : std::nullopt;
    auto t = date ? amz_time(*date) : std::nullopt;
    // The cap has to be tested before the lifetime is cast and added to the date below: at most
    // 604800, it can neither turn negative nor overflow the sum.
    if (!lifetime || *lifetime > kMaxPresignedExpiry || !t) return false;
    if (*t > now + kClockSkewSeconds) return false;
    // The clock allowance applies to the start only. A URL dated 1000000 with a lifetime of 60
    // works from 999100 to 1000060, both included.
    if (now > *t + static_cast<int64_t>(*lifetime)) return false;
    // The body is not covered by this form, so a fixed text stands in the payload's place. A
    // missing signature is passed as empty and fails on length against the 64 expected digits.
    return check_signature(r, true, sh ? std::string_view(*sh) : std::string_view("host"), "UNSIGNED-PAYLOAD", *date,
                           scope, signing_date, secret->second, sig ? std::string_view(*sig) : std::string_view());
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Reading each byte as unsigned keeps both indexes within 0 to 15; a negative char would index
    // before the table. Byte 0xAF gives "af".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Chains four HMACs, each result being the key of the next: date, region, service, then a fixed
// ending. Region and service are the second and third parts of the scope; its first part is not
// read, as the date comes in as its own argument.
std::string signing_key(std::string_view secret, std::string_view date, std::string_view scope) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = scope.find('/', start);
        parts.push_back(scope.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::string_view region = parts.size() >= 2 ? parts[1] : "us-east-1";
    std::string_view service = parts.size() >= 3 ? parts[2] : "s3";
    std::string k = hmac("AWS4" + std::string(secret), date);
    k = hmac(k, region);
    k = hmac(k, service);
    return hmac(k, "aws4_request");
}

// The pairs are views into `raw`, sorted as sent, without decoding. A name with no "=" gets one:
// "b=2&a" becomes "a=&b=2".
std::string canonical_query(std::string_view raw, bool presigned) {
    if (raw.empty()) return "";
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    size_t start = 0;
    for (;;) {
        size_t end = raw.find('&', start);
        std::string_view piece = raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        // The signature cannot be part of the text it signs, so the presigned form drops it before
        // sorting.
        if (!(presigned && name == "X-Amz-Signature")) pairs.emplace_back(name, value);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += '&';
        out.append(pairs[i].first).append("=").append(pairs[i].second);
    }
    return out;
}

// Reads the fields at fixed offsets, skipping the separator at position 8, and needs at least 15
// characters.
std::optional<int64_t> amz_time(std::string_view s) {
    if (s.size() < 15) return std::nullopt;
    auto field = [&](size_t pos, size_t len) { return parse_unsigned(s.substr(pos, len)); };
    auto y = field(0, 4), mo = field(4, 2), d = field(6, 2), h = field(9, 2), mi = field(11, 2), se = field(13, 2);
    if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
    // Days of a common year that come before each month; from March on, a leap year adds one.
    static const int64_t before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int64_t year = static_cast<int64_t>(*y);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int64_t month_days = *mo >= 1 && *mo <= 12 ? before[*mo - 1] + (leap && *mo >= 3 ? 1 : 0) : 0;
    // The middle term counts the leap days of earlier years since 1970. For 20000301T000000Z the
    // sum is 730000 + 7 + 60 + 1 = 730068 days. The constant subtracted below is 719051 days, what
    // the same sum gives for 1 January 1970, which leaves 11017.
    int64_t days = year * 365 + (year - 1969) / 4 + month_days + static_cast<int64_t>(*d);
    return days * 86400 + static_cast<int64_t>(*h) * 3600 + static_cast<int64_t>(*mi) * 60 + static_cast<int64_t>(*se) -
           62126006400LL;
}

bool authenticate(const http::Request& request, const std::unordered_map<std::string, std::string>& query,
                  const S3Credentials& credentials, int64_t now) {
    // The signature parameter alone picks the form: a presigned request that fails is refused,
    // without trying its Authorization header.
    if (!query.empty() && query.contains("X-Amz-Signature")) return presigned_form(request, query, credentials, now);
    return header_form(request, credentials, now);
}

HeadAuth authenticate_head(const http::Request& head, const std::unordered_map<std::string, std::string>& query,
                           const S3Credentials& credentials, int64_t now) {
    if (!query.empty() && query.contains("X-Amz-Signature"))
        return presigned_form(head, query, credentials, now) ? HeadAuth::Accepted : HeadAuth::Refused;
    const std::string* declared = head.header("x-amz-content-sha256");
    if (!declared) return HeadAuth::NeedsBody;
    // A head declaring a STREAMING- payload is refused here, because no StreamSigning is passed;
    // such heads go through authenticate_streaming_head.
    return header_form(head, credentials, now, false) ? HeadAuth::Accepted : HeadAuth::Refused;
}

// Expects the body's digest in lower case, as hex_encode writes it; only the declared one is
// lower-cased here. A declared text that is no digest, such as UNSIGNED-PAYLOAD, leaves nothing to
// compare and passes.
bool payload_matches(const http::Request& head, const std::string& body_sha256_hex) {
    const std::string* h = head.header("x-amz-content-sha256");
    if (!h || !is_hex64(*h)) return true;
    std::string given = *h;
    std::transform(given.begin(), given.end(), given.begin(), [](unsigned char c) { return std::tolower(c); });
    return equal_constant_time(given, body_sha256_hex);
}

bool payload_matches(const http::Request& request) {
    // Tested first so that a body with no declared digest is not hashed for nothing.
    if (!declares_payload_digest(request)) return true;
    return payload_matches(request, hex_encode(sha256(request.body)));
}

// Each copy wipes its own key. The declared copy constructor and destructor rule out an implicit
// move, so handing the object on copies the key, and the source still wipes its own.
StreamSigning::~StreamSigning() { OPENSSL_cleanse(key.data(), key.size()); }

std::optional<StreamSigning> authenticate_streaming_head(const http::Request& head, const S3Credentials& credentials,
                                                         int64_t now) {
    StreamSigning s;
    if (!header_form(head, credentials, now, false, &s)) return std::nullopt;
    return s;
}

// For the first chunk `previous` is the head's signature in `seed`, afterwards the signature of
// the chunk before, so chunks must be checked in the order they arrive. The fifth line is the same
// for every chunk and is therefore computed once.
std::string chunk_signature(const StreamSigning& s, std::string_view previous, std::string_view chunk_sha256_hex) {
    static const std::string kEmpty = hex_encode(sha256(""));
    std::string to_sign = "AWS4-HMAC-SHA256-PAYLOAD\n" + s.date_time + "\n" + s.scope + "\n" + std::string(previous) +
                          "\n" + kEmpty + "\n" + std::string(chunk_sha256_hex);
    return hex_encode(hmac(s.key, to_sign));
}

// Unlike chunk_signature, this takes the text itself and hashes it here, and its signed text has
// five lines instead of six.
std::string trailer_signature(const StreamSigning& s, std::string_view previous, std::string_view trailer_text) {
    std::string to_sign = "AWS4-HMAC-SHA256-TRAILER\n" + s.date_time + "\n" + s.scope + "\n" + std::string(previous) +
                          "\n" + hex_encode(sha256(trailer_text));
    return hex_encode(hmac(s.key, to_sign));
}

bool same_signature(std::string_view a, std::string_view b) { return equal_constant_time(a, b); }

// False for UNSIGNED-PAYLOAD and the STREAMING- texts, which are not 64 hex digits.
bool declares_payload_digest(const http::Request& head) {
    const std::string* h = head.header("x-amz-content-sha256");
    return h && is_hex64(*h);
}

}  // namespace tavri::s3::auth
