/*
 * Decodes an aws-chunked body with a state machine that accepts its input in pieces of any length.
 * write() gathers header and trailer lines in line_, hands chunk data straight to out_ or kept_,
 * and cycles through Header, Data and DataEnd until a chunk of size 0 leads to Trailer and then
 * Done. On a signed stream each chunk is hashed as it passes, and its verified signature feeds the
 * check of the next, so the bytes must come in order. After a fault write() ignores its input.
 * finish() belongs after the last write, as it detects a truncated body and checks the trailer's
 * signature and the announced length.
 */
#include "server/src/s3/chunked_body.h"

#include <openssl/evp.h>

#include "server/src/s3/helpers.h"

namespace tavri::s3 {

namespace {

// A chunk header or trailer line is short; a longer one is not aws-chunked framing.
constexpr size_t kMaxLine = 4096;

// The result is a view into the caller's line, so whatever must outlive that line is copied into a
// std::string.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// One context serves the whole stream: start() resets it for a chunk and hex() finalises it, so
// start() has to run again before the next update().
struct ChunkedBody::Sha {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Sha() { EVP_MD_CTX_free(ctx); }
    void start() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    void update(std::string_view b) { EVP_DigestUpdate(ctx, b.data(), b.size()); }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, out, &len);
        return auth::hex_encode(std::string_view(reinterpret_cast<char*>(out), len));
    }
};

ChunkedBody::ChunkedBody(std::optional<auth::StreamSigning> signing, bool signed_trailer, http::BodySink* out,
                         std::optional<uint64_t> decoded_length)
    : signing_(std::move(signing)), signed_trailer_(signed_trailer), out_(out), decoded_length_(decoded_length) {
    if (signing_) {
        previous_ = signing_->seed;
        sha_ = std::make_unique<Sha>();
        // Failing here leaves the state at Failed, so write() never reaches the null context and
        // finish() returns the 500.
        if (!sha_->ctx) fail(500, "InternalError", "out of memory");
    }
}

ChunkedBody::~ChunkedBody() = default;

void ChunkedBody::fail(int status, std::string code, std::string message) {
    // The first fault wins; a later one, such as a check in finish(), cannot replace its status
    // and message.
    if (state_ == State::Failed) return;
    state_ = State::Failed;
    fail_status_ = status;
    fail_code_ = std::move(code);
    fail_message_ = std::move(message);
}

void ChunkedBody::header_line(std::string_view line) {
    std::string_view size_text = trim(line.substr(0, line.find(';')));
    // Sixteen hex digits fill a uint64_t exactly, so this limit keeps the loop below from
    // overflowing.
    if (size_text.empty() || size_text.size() > 16) return fail(400, "IncompleteBody", "Invalid chunk size in the aws-chunked body");
    uint64_t size = 0;
    for (char c : size_text) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return fail(400, "IncompleteBody", "Invalid chunk size in the aws-chunked body");
        // For "1a" the size goes from 1 to 1 * 16 + 10 = 26.
        size = size * 16 + static_cast<uint64_t>(d);
    }
    // Cleared first so that a chunk without a signature is not compared with the one before it.
    chunk_signature_.clear();
    if (size_t semi = line.find(';'); semi != std::string_view::npos) {
        std::string_view ext = trim(line.substr(semi + 1));
        if (ext.starts_with("chunk-signature=")) chunk_signature_ = std::string(trim(ext.substr(16)));
    }
    if (signing_ && chunk_signature_.empty())
        return fail(403, "SignatureDoesNotMatch", "A chunk of the signed stream carries no chunk-signature");
    if (signing_) sha_->start();
    left_ = size;
    final_chunk_ = size == 0;
    if (final_chunk_) {
        // A chunk of size 0 has no data and never passes through DataEnd, so its signature, over
        // the hash of no bytes, is checked here. The state moves on only if that check did not
        // fail.
        end_of_chunk();
        if (state_ != State::Failed) state_ = State::Trailer;
        return;
    }
    state_ = State::Data;
}

void ChunkedBody::end_of_chunk() {
    if (!signing_) return;
    std::string expected = auth::chunk_signature(*signing_, previous_, sha_->hex());
    if (!auth::same_signature(expected, chunk_signature_))
        return fail(403, "SignatureDoesNotMatch",
                    "The request signature we calculated does not match the signature you provided (a chunk's signature)");
    // Advanced only after a match. After the final chunk it holds the signature that the trailer's
    // own signature is chained to.
    previous_ = std::move(expected);
}

void ChunkedBody::trailer_line(std::string_view line) {
    if (line.empty()) {
        state_ = State::Done;
        return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(400, "IncompleteBody", "Invalid trailer in the aws-chunked body");
    std::string name(trim(line.substr(0, colon)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value(trim(line.substr(colon + 1)));
    // Kept out of trailers_ because the signed text that finish() rebuilds must not contain the
    // signature itself.
    if (name == "x-amz-trailer-signature")
        trailer_signature_ = std::move(value);
    else
        trailers_.emplace_back(std::move(name), std::move(value));
}

void ChunkedBody::write(std::string_view bytes) {
    while (!bytes.empty()) {
        switch (state_) {
            case State::Failed: return;
            case State::Done:
                // Only line ends may follow the last empty line.
                if (bytes.find_first_not_of("\r\n") != std::string_view::npos)
                    return fail(400, "IncompleteBody", "Data after the final chunk of the aws-chunked body");
                return;
            case State::Header:
            case State::Trailer: {
                size_t nl = bytes.find('\n');
                std::string_view piece = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
                line_.append(piece);
                bytes.remove_prefix(piece.size());
                // Tested before the search result is used, so a line that never ends is refused
                // instead of growing with every write.
                if (line_.size() > kMaxLine) return fail(400, "IncompleteBody", "A chunk header of the aws-chunked body is too long");
                // The break leaves the switch only; bytes is empty by now, so the loop ends and
                // line_ keeps the partial line for the next call.
                if (nl == std::string_view::npos) break;
                if (line_.size() < 2 || line_[line_.size() - 2] != '\r')
                    return fail(400, "IncompleteBody", "A line of the aws-chunked body does not end with CRLF");
                std::string line = std::move(line_);
                line_.clear();
                line.resize(line.size() - 2);
                if (state_ == State::Header)
                    header_line(line);
                else
                    trailer_line(line);
                break;
            }
            case State::Data: {
                // The minimum is taken in 64 bits before narrowing. With left_ at 10 and 4 bytes
                // at hand, n is 4, left_ drops to 6 and the state stays Data.
                size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
                std::string_view data = bytes.substr(0, n);
                if (signing_) sha_->update(data);
                // Data leaves before its chunk's signature is checked in DataEnd, so the receiver
                // must not treat it as accepted until finish() returns nothing.
                if (out_)
                    out_->write(data);
                else
                    kept_.append(data);
                decoded_size_ += n;
                left_ -= n;
                bytes.remove_prefix(n);
                if (left_ == 0) state_ = State::DataEnd;
                break;
            }
            case State::DataEnd: {
                // The CR and LF may arrive in separate writes, so line_ collects up to two bytes
                // across calls. It is empty on entry because the header line was cleared.
                size_t n = std::min(bytes.size(), 2 - line_.size());
                line_.append(bytes.substr(0, n));
                bytes.remove_prefix(n);
                if (line_.size() < 2) break;
                if (line_ != "\r\n") return fail(400, "IncompleteBody", "A chunk of the aws-chunked body is longer than its size");
                line_.clear();
                end_of_chunk();
                if (state_ != State::Failed) state_ = State::Header;
                break;
            }
        }
    }
}

std::optional<http::Response> ChunkedBody::finish(const std::string& resource) {
    // A body that ends after the final chunk's line, with no trailer and no closing empty line,
    // is taken too: some clients end an unsigned stream there.
    if (state_ == State::Trailer && line_.empty() && trailers_.empty() && !signed_trailer_) state_ = State::Done;
    if (state_ != State::Done && state_ != State::Failed)
        fail(400, "IncompleteBody", "The aws-chunked body ended before its final chunk");
    // The signed text is each trailer in order of arrival as name, colon, value and newline:
    // trailers "a: 1" and "b: 2" give "a:1\nb:2\n". Names are already lower-case and values
    // trimmed.
    if (state_ == State::Done && signing_ && signed_trailer_) {
        std::string text;
        for (const auto& [name, value] : trailers_) text += name + ":" + value + "\n";
        if (trailer_signature_.empty() ||
            !auth::same_signature(auth::trailer_signature(*signing_, previous_, text), trailer_signature_))
            fail(403, "SignatureDoesNotMatch",
                 "The request signature we calculated does not match the signature you provided (the trailer's signature)");
    }
    // Compares data bytes only, without the framing, and refuses a surplus as well as a shortfall.
    if (state_ == State::Done && decoded_length_ && *decoded_length_ != decoded_size_)
        fail(400, "IncompleteBody", "You did not provide the number of bytes specified by the x-amz-decoded-content-length header.");
    if (state_ != State::Failed) return std::nullopt;
    return s3_helpers::error_response(static_cast<uint16_t>(fail_status_), fail_code_, fail_message_, resource);
}

// Names were lower-cased on arrival, so the match is exact; of duplicates the first wins. The
// pointer goes into trailers_, so a later write() that adds a trailer can invalidate it.
const std::string* ChunkedBody::trailer(const std::string& name) const {
    for (const auto& [n, v] : trailers_)
        if (n == name) return &v;
    return nullptr;
}

}  // namespace tavri::s3
