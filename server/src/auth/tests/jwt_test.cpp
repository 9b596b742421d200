// JSON Web Tokens: the fixed checks and their order, constant-form base64url, HS256 issue and
// verify, ES256 with real P-256 keys and signatures, and the REST login over an engine.
#include "server/src/auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>

#include "base/json.h"
#include "server/src/auth/rest_auth.h"
#include "doc/engine/engine.h"

namespace tavri::server::jwt {
namespace {

// Whole seconds since the Unix epoch, the unit of iat and exp in the tokens.
uint64_t now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Encodes the text as it stands without parsing it, so a test can also pass something that is not
// JSON.
std::string part(std::string_view json) { return base64url_encode(json); }

TEST(Base64Url, RoundTripAndRefusals) {
    // Lengths 0 to 6 cover each remainder modulo 3 twice or more. The last string is given its
    // length because it contains a zero byte.
    for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00", 3)})
        EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
    // The 16 bits split into 111110, 111111 and 1111 padded to 111100: values 62, 63 and 60, which
    // are "-", "_" and "8".
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    EXPECT_FALSE(base64url_decode("Zg=="));   // padding refused
    // "h" is 33, or 100001, and its low four bits do not belong to a byte. Accepting them would
    // give "f" a second spelling besides "Zg".
    EXPECT_FALSE(base64url_decode("Zh"));     // leftover bits not zero
    EXPECT_FALSE(base64url_decode("a+b/"));   // standard alphabet refused
    // One character carries six bits, too few for a byte.
    EXPECT_FALSE(base64url_decode("a"));
}

TEST(Hs256, IssueVerifyAndRefusals) {
    // An issue time far in the past is no obstacle; the expiry time decides.
    Claims c{"alice", "read", 1000, now() + 100, std::nullopt};
    std::string tok = issue_hs256(c, "k");
    auto back = verify_hs256(tok, "k");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->sub, "alice");
    EXPECT_EQ(back->iat, 1000u);
    // The payload lies between the first and the last dot.
    std::string payload = *base64url_decode(tok.substr(tok.find('.') + 1, tok.rfind('.') - tok.find('.') - 1));
    // The member order is fixed by this text, and an unset db is left out instead of being written
    // as null.
    EXPECT_EQ(payload, R"({"sub":"alice","role":"read","iat":1000,"exp":)" + std::to_string(c.exp) + "}");
    EXPECT_EQ(verify_hs256(tok, "other").error(), "invalid signature");
    // A signature has one accepted spelling: adding padding to the right one makes it invalid.
    EXPECT_EQ(verify_hs256(tok + "=", "k").error(), "invalid signature");
    EXPECT_EQ(verify_hs256("a.b", "k").error(), "invalid token format");
    EXPECT_EQ(verify_hs256("a.b.c.d", "k").error(), "invalid token format");
    // Keeping the last dot leaves three parts with an empty signature, so this passes the format
    // check and fails at the signature.
    EXPECT_EQ(verify_hs256(tok.substr(0, tok.rfind('.') + 1), "k").error(), "invalid signature");
    // The header is signed: changing it breaks the signature.
    std::string other_header = part(R"({"alg":"none"})") + tok.substr(tok.find('.'));
    EXPECT_EQ(verify_hs256(other_header, "k").error(), "invalid signature");
    Claims db = c;
    db.db = "shop";
    EXPECT_EQ(verify_hs256(issue_hs256(db, "k"), "k")->db, "shop");
}

// Signs header.payload with HMAC like the issuer, so payload checks can be reached.
std::string signed_payload(std::string_view payload_json, std::string_view secret) {
    // These claims are thrown away. The token is issued only to borrow its header, so the header
    // matches the issuer's exactly.
    Claims c{"x", "read", 0, now() + 100, std::nullopt};
    std::string base = issue_hs256(c, secret);
    std::string header = base.substr(0, base.find('.'));
    std::string input = header + "." + part(payload_json);
    // Re-sign: verify_hs256 accepts exactly HMAC(secret, input); recover it through a token with
    // this payload by brute reuse of issue_hs256 is not possible, so compute it directly.
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = sizeof mac;
    // The call sets len to the real size, 32 bytes for SHA-256, and only that part of the larger
    // buffer is encoded.
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac, &len);
    return input + "." + base64url_encode(std::string_view(reinterpret_cast<char*>(mac), len));
}

TEST(Claims, ChecksInOrder) {
    std::string future = std::to_string(now() + 100);
    // An exp that is a string, a fraction, in exponent form or negative counts as missing, not as
    // malformed. A payload of [1] lacks both members and reports exp, so exp is checked before
    // sub. An exp of 1 is one second into 1970 and long past.
    struct Case {
        std::string payload;
        std::string error;  // empty: valid
    } cases[] = {
        {R"({"sub":"a","exp":1})", "token expired"},
        {R"({"sub":"a","exp":")" + future + R"("})", "missing exp"},
        {R"({"sub":"a","exp":)" + future + ".5}", "missing exp"},
        {R"({"sub":"a","exp":1e12})", "missing exp"},
        {R"({"sub":"a","exp":-1})", "missing exp"},
        {R"([1])", "missing exp"},
        {R"({"exp":)" + future + "}", "missing sub"},
        {R"({"sub":5,"exp":)" + future + "}", "missing sub"},
        {"not json", "invalid JSON"},
        {R"({"sub":"a","exp":)" + future + "}", ""},
    };
    for (const auto& c : cases) {
        // The signature is valid for every payload here, so the claim checks alone decide the
        // result.
        auto r = verify_hs256(signed_payload(c.payload, "s"), "s");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.payload;
            // The valid payload names neither role nor iat: the defaults are "read" and 0.
            EXPECT_EQ(r->role, "read");
            EXPECT_EQ(r->iat, 0u);
        } else {
            ASSERT_FALSE(r) << c.payload;
            EXPECT_EQ(r.error(), c.error) << c.payload;
        }
    }
}

// A fresh key pair for signing test tokens. The struct owns the key and frees it, so it is not to
// be copied: both copies would free the same key.
struct P256 {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ~P256() { EVP_PKEY_free(key); }
    std::string public_point() const {
        // An uncompressed point: the byte 0x04 followed by two 32-byte coordinates.
        unsigned char buf[65];
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len);
        return std::string(reinterpret_cast<char*>(buf), len);
    }
    // header.payload.signature with r||s.
    std::string token(std::string_view payload_json) const {
        std::string input = part(R"({"alg":"ES256"})") + "." + part(payload_json);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
        size_t len = 0;
        // With no output buffer the call only reports the largest size the signature can have.
        EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        std::string der(len, '\0');
        // The second call sets len to the actual size, which can be smaller than the buffer. The
        // parse below therefore uses len and not der.size().
        EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        EVP_MD_CTX_free(md);
        // d2i_ECDSA_SIG moves the pointer it is given, so it gets one of its own.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
        unsigned char rs[64];
        // DER stores the two numbers without leading zeros, while the token needs 32 bytes for
        // each. The padded form fills up on the left, so a 31-byte value gets one zero byte in
        // front.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
        // The get0 calls only lend the numbers, so sig can be freed only after both are copied.
        ECDSA_SIG_free(sig);
        return input + "." + base64url_encode(std::string_view(reinterpret_cast<char*>(rs), 64));
    }
};

TEST(Es256, VerifiesRealSignaturesAndRefusesBadKeysFirst) {
    P256 k;
    std::string key = k.public_point();
    ASSERT_EQ(key.size(), 65u);
    std::string payload = R"({"sub":"p","role":"readwrite","exp":)" + std::to_string(now() + 100) + "}";
    std::string tok = k.token(payload);
    auto ok = verify_es256(tok, key);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->role, "readwrite");
    P256 other;
    // A valid key from another pair fails at the signature, not as a bad key.
    EXPECT_EQ(verify_es256(tok, other.public_point()).error(), "invalid signature");
    // In turn: one byte too short, a prefix other than 0x04, the one-byte encoding of the point at
    // infinity, and coordinates that are not on the curve. The token "a.b.c" could not verify
    // either, so the error shows that the key is checked first.
    for (std::string bad : std::vector<std::string>{std::string(64, '\x04'), std::string("\x06") + key.substr(1), std::string(1, '\0'),
                            std::string("\x04") + std::string(64, '\x01')})
        EXPECT_EQ(verify_es256("a.b.c", bad).error(), "bad public key");
    std::string head = tok.substr(0, tok.rfind('.') + 1);
    EXPECT_EQ(verify_es256(head, key).error(), "invalid signature");
    // Unlike the HS256 check, this one decodes the signature and reports text it cannot decode
    // separately.
    EXPECT_EQ(verify_es256(head + "a+b=", key).error(), "invalid base64");
    EXPECT_EQ(verify_es256(head + base64url_encode(std::string(63, '\x01')), key).error(), "invalid signature");
    // The length is right, but both numbers are zero, and a valid signature needs them to be at
    // least 1.
    EXPECT_EQ(verify_es256(head + base64url_encode(std::string(64, '\0')), key).error(), "invalid signature");
    // r = n, the group order, is out of range.
    std::string n = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xBC\xE6\xFA\xAD\xA7\x17\x9E\x84\xF3\xB9\xCA\xC2\xFC\x63\x25\x51";
    EXPECT_EQ(verify_es256(head + base64url_encode(n + std::string(31, '\0') + "\x01"), key).error(), "invalid signature");
}

TEST(RestLogin, TokensForValidCredentialsOnly) {
    auto engine = *Engine::open_in_memory();
    std::string salt = rest_auth::new_salt();
    // The caller supplies the salt here and stores it in the user document beside the hash.
    auto hash = rest_auth::hash_password("pw", salt);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    // The document has no role member, which is why the token below carries "read".
    auto user = *base::parse_json(R"({"username":"ann"})");
    user.set("password_hash", base::Document::string(*hash));
    user.set("salt", base::Document::string(salt));
    ASSERT_TRUE(engine->insert_one("_auth_users", user));
    // The hash is a number instead of a string, to show how login treats a damaged record.
    auto broken = *base::parse_json(R"({"username":"bob","password_hash":5,"salt":"x"})");
    ASSERT_TRUE(engine->insert_one("_auth_users", broken));
    auto tok = rest_auth::login(*engine, "ann", "pw", "s", "tavri");
    ASSERT_TRUE(tok) << tok.error();
    auto claims = verify_hs256(*tok, "s");
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->role, "read");
    // A token lasts one hour from its issue time.
    EXPECT_EQ(claims->exp, claims->iat + 3600);
    EXPECT_EQ(claims->db, "tavri");
    // A wrong password and an unknown name get the same text, so the answer does not tell which
    // names exist.
    EXPECT_EQ(rest_auth::login(*engine, "ann", "bad", "s", "tavri").error(), "invalid credentials");
    EXPECT_EQ(rest_auth::login(*engine, "nobody", "pw", "s", "tavri").error(), "invalid credentials");
    EXPECT_EQ(rest_auth::login(*engine, "bob", "pw", "s", "tavri").error(), "corrupt user record");
}

}  // namespace
}  // namespace tavri::server::jwt
