/*
 * Runs the server side of a SCRAM-SHA-256 login, on top of its own hash, HMAC and Base64 helpers.
 * derive_verifier turns a password into a salt and two keys; server_first answers the client's
 * opening message from such values and returns a state; server_final checks the client's proof
 * against that state and returns the server's signature and the role. The caller must carry the
 * state from the first step to the second, as nothing about a login is kept here. Both steps look
 * the user up, because the account may change in between.
 */
#include "server/src/auth/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

#include "server/src/auth/user_store.h"

namespace tavri::server::scram {

namespace {

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    // Throws on failure, since the string is still all zeros at that point and must not pass for a
    // salt, nonce or key.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("secure random generator failed");
    return out;
}

// Cuts a message at its commas and drops pieces under two characters, so "n=ann,,r=x" gives
// "n=ann" and "r=x". An attribute with an empty value, such as "n=", is kept. The views point into
// `msg`, which must outlive them.
std::vector<std::string_view> split_attrs(std::string_view msg) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t comma = msg.find(',', start);
        std::string_view piece = msg.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (piece.size() >= 2) out.push_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// A per-process secret so an unknown user always sees the same fake salt.
const std::string& fake_salt_secret() {
    static const std::string secret = random_bytes(32);
    return secret;
}

}  // namespace

std::string sha256(std::string_view data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Computes only the first PBKDF2 block, so the result is 32 octets, the size of one HMAC-SHA-256.
// The password is the HMAC key in each round.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, uint32_t iterations) {
    std::string block(salt);
    // The block number 1 as four big-endian octets; without the explicit length the literal would
    // end at its first zero octet.
    block += std::string("\0\0\0\x01", 4);
    std::string u = hmac_sha256(password, block);
    std::string result = u;
    // Starts at 1 because the HMAC above was the first round: 3 iterations run this loop twice.
    for (uint32_t i = 1; i < iterations; ++i) {
        u = hmac_sha256(password, u);
        for (size_t k = 0; k < result.size(); ++k) result[k] = static_cast<char>(result[k] ^ u[k]);
    }
    return result;
}

std::string random_salt() { return random_bytes(16); }

std::string base64_encode(std::string_view bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Written as i + 2 < size because size - 2 would wrap around for inputs of under two octets.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One octet left gives two characters and two '=': "M" (77) splits into 19 and 16, so "TQ==".
    if (bytes.size() - i == 1) {
        uint32_t v = b(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Padding is optional, and bits left after the last full octet are dropped: "QQ==" and "QQ" both
// give "A".
std::expected<std::string, std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '+') v = 62;
        else if (ch == '/') v = 63;
        else return std::unexpected(std::string("invalid base64 char: ") + ch);
        // `acc` is never cleared: old bits move out at the top, and at most the low 12 are read.
        // For "QQ" it holds 16 * 64 + 16 = 1040 with 12 bits pending, and 1040 >> 4 is 65, "A".
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

Verifier derive_verifier(std::string_view password) {
    std::string salt = random_salt();
    std::string salted = pbkdf2_sha256(password, salt, kIterations);
    std::string client_key = hmac_sha256(salted, "Client Key");
    // The verifier holds the hash of the client key and not the key itself: that is enough to
    // check a proof, but not to make one.
    std::string stored_key = sha256(client_key);
    std::string server_key = hmac_sha256(salted, "Server Key");
    return Verifier{base64_encode(salt), kIterations, base64_encode(stored_key), base64_encode(server_key)};
}

namespace {
// A SCRAM user name as sent: "=2C" stands for ",", "=3D" for "=".
std::string unescape_name(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Near the end substr returns fewer than three characters and simply does not match. Only
        // these two upper-case forms are replaced: "a=2Cb" becomes "a,b", while "a=2cb" stays as
        // it is.
        if (text[i] == '=' && text.substr(i, 3) == "=2C") {
            out += ',';
            i += 2;
        } else if (text[i] == '=' && text.substr(i, 3) == "=3D") {
            out += '=';
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}
}  // namespace

std::expected<std::pair<std::string, ScramServerState>, std::string> server_first(std::string_view client_first,
                                                                                   const UserStore& store) {
    // Only logins without channel binding and without a separate authorization name are taken, so
    // "p=..." and "n,a=bob," are refused here.
    if (client_first.size() < 3 || !(client_first.starts_with("n,,") || client_first.starts_with("y,,")))
        return std::unexpected(std::string("invalid client-first: must start with 'n,,' or 'y,,'"));
    std::string_view gs2 = client_first.substr(0, 3);
    std::string_view bare = client_first.substr(3);
    std::optional<std::string> user, nonce;
    // If an attribute is repeated, the last one counts.
    for (auto piece : split_attrs(bare)) {
        if (piece.starts_with("n=")) user = unescape_name(piece.substr(2));
        else if (piece.starts_with("r=")) nonce = std::string(piece.substr(2));
    }
    if (!user) return std::unexpected(std::string("missing username in client-first"));
    if (!nonce) return std::unexpected(std::string("missing nonce in client-first"));

    ScramServerState st;
    st.username = *user;
    st.client_nonce = *nonce;
    std::string salt_text;
    uint32_t iterations = kIterations;
    const UserRecord* rec = store.get(*user);
    if (rec == nullptr) {
        // Unknown users get a stable fake salt and the usual count, and fail at the final step,
        // so the first answer does not reveal whether an account exists.
        st.unknown_user = true;
        st.salt = hmac_sha256(fake_salt_secret(), *user).substr(0, 16);
        salt_text = base64_encode(st.salt);
        // 32 octets is the size of a real SHA-256 key, so server_final goes through the same
        // computation for an unknown user.
        st.stored_key = random_bytes(32);
        st.server_key = random_bytes(32);
    } else {
        if (!rec->scram_salt)
            return std::unexpected("user '" + *user +
                                   "' has no SCRAM verifier — update its password via `account passwd` so the verifier "
                                   "is generated");
        if (!rec->scram_iter_count) return std::unexpected(std::string("user has SCRAM salt but no iter_count"));
        if (!rec->scram_stored_key) return std::unexpected(std::string("user has SCRAM salt but no stored_key"));
        if (!rec->scram_server_key) return std::unexpected(std::string("user has SCRAM salt but no server_key"));
        auto salt = base64_decode(*rec->scram_salt);
        if (!salt) return std::unexpected("decode salt: " + salt.error());
        auto sk = base64_decode(*rec->scram_stored_key);
        if (!sk) return std::unexpected("decode stored_key: " + sk.error());
        auto svk = base64_decode(*rec->scram_server_key);
        if (!svk) return std::unexpected("decode server_key: " + svk.error());
        st.salt = std::move(*salt);
        st.stored_key = std::move(*sk);
        st.server_key = std::move(*svk);
        // The stored text is sent as it stands, not encoded again; the same text enters the auth
        // message below.
        salt_text = *rec->scram_salt;
        iterations = *rec->scram_iter_count;
        // server_final compares this id with that of the record it finds.
        st.account_id = rec->id;
    }
    std::string server_nonce = base64_encode(random_bytes(18));
    st.server_nonce = server_nonce;
    // The client's part comes first and the server adds 18 random octets, 24 characters without
    // padding, so each login signs a different message.
    st.combined_nonce = *nonce + server_nonce;
    std::string server_first_msg = "r=" + st.combined_nonce + ",s=" + salt_text + ",i=" + std::to_string(iterations);
    // Both sides sign this text, so it must match the client's octet for octet: its first message
    // as sent (the name still escaped), the server's reply, and the final message without its
    // proof. That last part is built here in advance; for "n,," it starts with "c=biws".
    st.auth_message = std::string(bare) + "," + server_first_msg + ",c=" + base64_encode(gs2) + ",r=" + st.combined_nonce;
    return std::pair{std::move(server_first_msg), std::move(st)};
}

std::expected<std::pair<std::string, Role>, std::string> server_final(const ScramServerState& st,
                                                                       std::string_view client_final,
                                                                       const UserStore& store) {
    std::optional<std::string_view> nonce, proof;
    for (auto piece : split_attrs(client_final)) {
        if (piece.starts_with("r=")) nonce = piece.substr(2);
        else if (piece.starts_with("p=")) proof = piece.substr(2);
    }
    if (!nonce) return std::unexpected(std::string("missing nonce in client-final"));
    if (!proof) return std::unexpected(std::string("missing proof in client-final"));
    if (*nonce != st.combined_nonce) return std::unexpected(std::string("nonce mismatch"));
    auto proof_bytes = base64_decode(*proof);
    if (!proof_bytes) return std::unexpected(proof_bytes.error());
    std::string client_sig = hmac_sha256(st.stored_key, st.auth_message);
    // Must come before the loop below, which indexes the proof by the signature's length.
    if (proof_bytes->size() != client_sig.size()) return std::unexpected(std::string("proof length mismatch"));
    std::string client_key(client_sig.size(), '\0');
    // The proof is the client key XORed with this signature, so a second XOR gives the key back,
    // and its hash must equal the stored key.
    for (size_t i = 0; i < client_sig.size(); ++i) client_key[i] = static_cast<char>((*proof_bytes)[i] ^ client_sig[i]);
    std::string computed = sha256(client_key);
    bool match = computed.size() == st.stored_key.size() &&
                 CRYPTO_memcmp(computed.data(), st.stored_key.data(), computed.size()) == 0;
    // The final message must carry exactly the channel binding and nonce the server expects.
    size_t c_pos = st.auth_message.rfind(",c=");
    // Leaves, for example, "c=biws,r=<nonce>". The last ",c=" is the right one: the client's first
    // message may contain another, but the nonce after it cannot hold a comma.
    std::string without_proof = st.auth_message.substr(c_pos + 1);
    // The proof must follow the nonce directly, so a message with further attributes in between is
    // refused.
    if (!client_final.starts_with(without_proof + ",p=")) match = false;
    // A wrong proof and an unknown user get the same text. The flag refuses the unknown user
    // whatever the comparison gave.
    if (!match || st.unknown_user) return std::unexpected(std::string("authentication failed"));
    // Lets the client check in turn that the server holds the account's server key.
    std::string server_sig = hmac_sha256(st.server_key, st.auth_message);
    const UserRecord* rec = store.get(st.username);
    // The proof is of the account the first step found; one made since under its name is not it.
    if (rec == nullptr || rec->id != st.account_id)
        return std::unexpected(std::string("user disappeared during auth"));
    // The role comes from the record just read, so a change made since the first step already
    // counts.
    return std::pair{"v=" + base64_encode(server_sig), rec->role};
}

}  // namespace tavri::server::scram
