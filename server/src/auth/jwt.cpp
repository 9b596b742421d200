#include "server/src/auth/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/document.h"
#include "base/json.h"

namespace tavri::server::jwt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

struct Parts {
    std::string_view header, payload, signature, signing_input;
};

std::optional<Parts> split(std::string_view token) {
    size_t a = token.find('.');
    if (a == std::string_view::npos) return std::nullopt;
    size_t b = token.find('.', a + 1);
    if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
    return Parts{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1), token.substr(0, b)};
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// A JSON number whose text is an unsigned decimal integer within 64 bits.
std::optional<uint64_t> unsigned_claim(const base::Document* v) {
    if (!v || !v->is_number()) return std::nullopt;
    std::string_view t = v->number_text();
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.size() > 20) return std::nullopt;
    uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

uint64_t now_secs() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// The uncompressed form of a SEC1 P-256 point, or nothing when the key is not one.
std::optional<std::string> p256_point(const EC_GROUP* group, std::string_view key) {
    if (key.empty()) return std::nullopt;
    unsigned char tag = static_cast<unsigned char>(key[0]);
    size_t want = tag == 0x00 ? 1 : (tag == 0x02 || tag == 0x03 || tag == 0x05) ? 33 : tag == 0x04 ? 65 : 0;
    if (want == 0 || key.size() != want || tag == 0x00) return std::nullopt;
    PointPtr point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                                     nullptr) != 1)
        return std::nullopt;
    if (EC_POINT_is_at_infinity(group, point.get()) || EC_POINT_is_on_curve(group, point.get(), nullptr) != 1)
        return std::nullopt;
    std::string out(65, '\0');
    if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(out.data()),
                           out.size(), nullptr) != 65)
        return std::nullopt;
    return out;
}

PkeyPtr p256_public_key(const std::string& uncompressed) {
    std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, uncompressed.data(), uncompressed.size());
    std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
    return PkeyPtr(key);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                     static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = url_value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // leftover bits must be zero
    return out;
}

std::expected<Claims, std::string> parse_claims(std::string_view payload_part) {
    auto bytes = base64url_decode(payload_part);
    if (!bytes) return std::unexpected(std::string("invalid base64"));
    auto doc = base::parse_json(*bytes);
    if (!doc) return std::unexpected(std::string("invalid JSON"));
    if (!doc->is_object()) return std::unexpected(std::string("missing exp"));
    auto exp = unsigned_claim(doc->get("exp"));
    if (!exp) return std::unexpected(std::string("missing exp"));
    if (*exp < now_secs()) return std::unexpected(std::string("token expired"));
    // A token may name the time it starts to count from; before it, it is no token yet.
    if (const base::Document* nbf = doc->get("nbf")) {
        auto from = unsigned_claim(nbf);
        if (!from) return std::unexpected(std::string("invalid token format"));
        if (*from > now_secs()) return std::unexpected(std::string("token not yet valid"));
    }
    const base::Document* sub = doc->get("sub");
    if (!sub || !sub->is_string()) return std::unexpected(std::string("missing sub"));
    Claims c;
    c.sub = sub->as_string();
    const base::Document* role = doc->get("role");
    c.role = role && role->is_string() ? role->as_string() : "read";
    c.iat = unsigned_claim(doc->get("iat")).value_or(0);
    c.exp = *exp;
    if (const base::Document* db = doc->get("db"); db && db->is_string()) c.db = db->as_string();
    if (const base::Document* acct = doc->get("acct"); acct && acct->is_bool()) c.account = acct->as_bool();
    c.account_id = unsigned_claim(doc->get("aid"));
    return c;
}

std::expected<Claims, std::string> verify_hs256(std::string_view token, std::string_view secret) {
    auto parts = split(token);
    if (!parts) return std::unexpected(std::string("invalid token format"));
    std::string expected = base64url_encode(hmac_sha256(secret, parts->signing_input));
    if (parts->signature.size() != expected.size() ||
        CRYPTO_memcmp(parts->signature.data(), expected.data(), expected.size()) != 0)
        return std::unexpected(std::string("invalid signature"));
    return parse_claims(parts->payload);
}

std::expected<Claims, std::string> verify_es256(std::string_view token, std::string_view public_key) {
    auto parts = split(token);
    if (!parts) return std::unexpected(std::string("invalid token format"));
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) return std::unexpected(std::string("bad public key"));
    auto point = p256_point(group.get(), public_key);
    if (!point) return std::unexpected(std::string("bad public key"));
    PkeyPtr key = p256_public_key(*point);
    if (!key) return std::unexpected(std::string("bad public key"));
    auto sig = base64url_decode(parts->signature);
    if (!sig) return std::unexpected(std::string("invalid base64"));
    if (sig->size() != 64) return std::unexpected(std::string("invalid signature"));
    BnPtr r(BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), 32, nullptr));
    BnPtr s(BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data() + 32), 32, nullptr));
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    if (!r || !s || BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), order) >= 0 ||
        BN_cmp(s.get(), order) >= 0)
        return std::unexpected(std::string("invalid signature"));
    SigPtr ecdsa(ECDSA_SIG_new());
    if (!ecdsa || ECDSA_SIG_set0(ecdsa.get(), r.get(), s.get()) != 1) return std::unexpected(std::string("invalid signature"));
    r.release();
    s.release();
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(ecdsa.get(), &der);
    if (der_len <= 0) return std::unexpected(std::string("invalid signature"));
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });
    MdCtxPtr md(EVP_MD_CTX_new());
    bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len),
                               reinterpret_cast<const unsigned char*>(parts->signing_input.data()),
                               parts->signing_input.size()) == 1;
    if (!ok) return std::unexpected(std::string("invalid signature"));
    return parse_claims(parts->payload);
}

std::string issue_hs256(const Claims& claims, std::string_view secret) {
    std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
    base::Document payload = base::Document::object();
    payload.set("sub", base::Document::string(claims.sub));
    payload.set("role", base::Document::string(claims.role));
    payload.set("iat", base::Document::unsigned_integer(claims.iat));
    payload.set("exp", base::Document::unsigned_integer(claims.exp));
    if (claims.db) payload.set("db", base::Document::string(*claims.db));
    if (claims.account) payload.set("acct", base::Document(true));
    if (claims.account_id) payload.set("aid", base::Document::unsigned_integer(*claims.account_id));
    std::string input = header + "." + base64url_encode(base::to_json(payload));
    return input + "." + base64url_encode(hmac_sha256(secret, input));
}

}  // namespace tavri::server::jwt
