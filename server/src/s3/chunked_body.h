// ChunkedBody: the decoder of an upload sent in aws-chunked framing (the default of today's AWS
// SDKs), fed by the request reader as the bytes arrive: each chunk's data goes on to the upload's
// spool (or is kept in memory when the object is not stored as sent) and is never gathered whole
// here. With a signed stream every chunk's signature is checked against the SigV4 chain, and the
// trailer's (x-amz-checksum-* and x-amz-trailer-signature) against the last chunk's.
//
// A fault (bad framing, a wrong signature, a size that disagrees) stops the decoding; the bytes
// after it are dropped and finish() gives the reply. The operation then stores nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/src/body_sink.h"
#include "http/src/response.h"
#include "server/src/s3/auth.h"

namespace tavri::s3 {

class ChunkedBody final : public http::BodySink {
public:
    // `signing`: the chain of a signed stream, or nothing for STREAMING-UNSIGNED-PAYLOAD-TRAILER
    // (and aws-chunked bodies on an open service); `signed_trailer`: the trailer carries
    // x-amz-trailer-signature. `out` takes the decoded bytes (null: kept, see decoded()).
    // `decoded_length`: the x-amz-decoded-content-length the head announced, when it did.
    ChunkedBody(std::optional<auth::StreamSigning> signing, bool signed_trailer, http::BodySink* out,
                std::optional<uint64_t> decoded_length);
    ~ChunkedBody() override;
    ChunkedBody(const ChunkedBody&) = delete;
    ChunkedBody& operator=(const ChunkedBody&) = delete;

    void write(std::string_view bytes) override;

    // Once the whole body was read: nothing when it was complete and every signature held, else
    // the reply (IncompleteBody, SignatureDoesNotMatch, InvalidRequest).
    std::optional<http::Response> finish(const std::string& resource);
    // The decoded bytes when there is no `out`.
    std::string& decoded() { return kept_; }
    uint64_t decoded_size() const { return decoded_size_; }
    // A trailing header by its lower-case name, or null.
    const std::string* trailer(const std::string& name) const;

private:
    enum class State { Header, Data, DataEnd, Trailer, Done, Failed };
    void fail(int status, std::string code, std::string message);
    void header_line(std::string_view line);
    void trailer_line(std::string_view line);
    void end_of_chunk();

    std::optional<auth::StreamSigning> signing_;
    bool signed_trailer_;
    http::BodySink* out_;
    std::optional<uint64_t> decoded_length_;
    State state_ = State::Header;
    std::string line_;              // the header or trailer line being read
    uint64_t left_ = 0;             // data bytes of the current chunk still to come
    std::string chunk_signature_;   // the current chunk's signature
    std::string previous_;          // the last signature of the chain
    struct Sha;
    std::unique_ptr<Sha> sha_;      // SHA-256 of the current chunk (signed streams)
    std::string kept_;
    uint64_t decoded_size_ = 0;
    std::vector<std::pair<std::string, std::string>> trailers_;
    std::string trailer_signature_;
    bool final_chunk_ = false;
    int fail_status_ = 0;
    std::string fail_code_, fail_message_;
};

}  // namespace tavri::s3
