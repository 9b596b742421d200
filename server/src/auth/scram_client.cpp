/*
 * Runs the client half of the login as text in and text out, and sends nothing itself. ScramClient
 * fixes user, password and nonce at construction, and both of its messages depend on the same
 * first_bare_ text. client_final() reads the server-first message, answers with the proof and
 * stores the signature the server must show; until it has succeeded once, expected_signature() is
 * empty. verify_server_final() then compares the server's last message with that value, and
 * extract_payload() takes a message out of a JSON reply.
 */
#include "server/src/auth/scram_client.h"

#include <charconv>

#include "base/json.h"
#include "server/src/auth/scram.h"
#include "doc/links/links.h"

namespace tavri::server::scram_client {

std::string escape_name(std::string_view name) {
    std::string out;
    // Going character by character keeps the "=" of an inserted escape from being escaped again:
    // "a=b,c" becomes "a=3Db=2Cc".
    for (char ch : name) {
        if (ch == '=') out += "=3D";
        else if (ch == ',') out += "=2C";
        else out += ch;
    }
    return out;
}

ScramClient::ScramClient(std::string user, std::string password)
    : ScramClient(std::move(user), std::move(password), scram::base64_encode(scram::random_salt())) {}

ScramClient::ScramClient(std::string user, std::string password, std::string nonce)
    : user_(std::move(user)), password_(std::move(password)), nonce_(std::move(nonce)) {
    // Kept as a member because the same bytes are sent first and signed later in auth_message.
    first_bare_ = "n=" + escape_name(user_) + ",r=" + nonce_;
}

std::string ScramClient::client_first() const { return "n,," + first_bare_; }

std::expected<std::string, std::string> ScramClient::client_final(std::string_view server_first) {
    std::string combined, salt_text;
    uint32_t iterations = 0;
    std::string_view rest = server_first;
    // Attributes may come in any order; unknown ones are skipped, and a repeated one overwrites
    // the earlier value.
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view part = rest.substr(0, comma);
        if (part.size() >= 2) {
            std::string_view value = part.substr(2);
            if (part.starts_with("r=")) {
                combined = std::string(value);
            } else if (part.starts_with("s=")) {
                salt_text = std::string(value);
            } else if (part.starts_with("i=")) {
                // from_chars takes no leading plus, so one is removed: "+4096" reads as 4096,
                // "++1" fails.
                std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
                auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), iterations);
                if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size())
                    return std::unexpected("bad i= in server-first: " +
                                           std::string(ec == std::errc::result_out_of_range
                                                           ? "number too large to fit in target type"
                                                           : "invalid digit found in string"));
            }
        }
        // Must come before the remove_prefix: npos + 1 wraps to 0, and the loop would not end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // A zero count means either no i= or a literal "i=0"; both are refused here.
    if (combined.empty() || salt_text.empty() || iterations == 0)
        return std::unexpected("server-first missing one of r=/s=/i=: " + links::quoted_form(server_first));
    if (iterations > kMaxIterations)
        return std::unexpected("iteration count " + std::to_string(iterations) + " in server-first exceeds " +
                               std::to_string(kMaxIterations));
    if (!combined.starts_with(nonce_))
        return std::unexpected("server combined nonce does not extend client_nonce \xE2\x80\x94 possible MITM. "
                               "client_nonce=" + links::quoted_form(nonce_) +
                               " combined_nonce=" + links::quoted_form(combined));
    auto salt = scram::base64_decode(salt_text);
    if (!salt) return std::unexpected("decode salt: " + salt.error());
    std::string salted = scram::pbkdf2_sha256(password_, *salt, iterations);
    std::string client_key = scram::hmac_sha256(salted, "Client Key");
    std::string stored_key = scram::sha256(client_key);
    std::string without_proof = "c=biws,r=" + combined;
    // The server-first text goes in exactly as received, unknown attributes included, because the
    // server signs what it sent.
    std::string auth_message = first_bare_ + "," + std::string(server_first) + "," + without_proof;
    std::string signature = scram::hmac_sha256(stored_key, auth_message);
    std::string proof = client_key;
    // Both strings are 32-byte HMAC results. The server undoes the XOR with its own signature,
    // hashes the client key it gets and compares that with its stored key.
    for (size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ signature[i]);
    // Raw bytes, not Base64, which is the form verify_server_final() takes as expected.
    expected_signature_ = scram::hmac_sha256(scram::hmac_sha256(salted, "Server Key"), auth_message);
    return without_proof + ",p=" + scram::base64_encode(proof);
}

std::expected<std::string, std::string> extract_payload(const base::Document& reply, std::string_view step) {
    // Only a boolean true counts as success; "ok":1 or a reply that is no object ends in the
    // rejected branch.
    const base::Document* ok = reply.is_object() ? reply.get("ok") : nullptr;
    if (ok && ok->is_bool() && ok->as_bool()) {
        const auto* data = reply.get("data");
        const auto* payload = data && data->is_object() ? data->get("payload") : nullptr;
        if (payload && payload->is_string()) return payload->as_string();
        return std::unexpected(std::string(step) + " response missing data.payload: " + base::to_json(reply));
    }
    const auto* err = reply.is_object() ? reply.get("error") : nullptr;
    return std::unexpected(std::string(step) + " rejected by remote: " +
                           (err && err->is_string() ? err->as_string() : std::string("unknown error")));
}

std::expected<void, std::string> verify_server_final(std::string_view server_final, std::string_view expected) {
    if (server_final.size() < 2 || !server_final.starts_with("v="))
        return std::unexpected(std::string("server-final must start with v="));
    auto sig = scram::base64_decode(server_final.substr(2));
    if (!sig) return std::unexpected("decode server signature: " + sig.error());
    // Equal lengths keep the index below inside both strings.
    if (sig->size() != expected.size()) return std::unexpected(std::string("server signature length mismatch"));
    unsigned char diff = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>((*sig)[i] ^ expected[i]);
    if (diff != 0)
        return std::unexpected(std::string("server signature mismatch \xE2\x80\x94 possible MITM or wrong password on server"));
    return {};
}

}  // namespace tavri::server::scram_client
