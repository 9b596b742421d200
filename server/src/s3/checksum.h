// The object checksums S3 clients send and ask for (x-amz-checksum-crc32, -crc32c, -crc64nvme,
// -sha1, -sha256): the algorithms, computed as the bytes arrive, and what a request asks to be
// checked (a header, or a trailer of an aws-chunked body, and x-amz-sdk-checksum-algorithm).
// Used by the upload operations and the spool that hashes a body on its way to the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/src/request.h"
#include "http/src/response.h"

namespace tavri::s3 {

enum class ChecksumAlgorithm : uint8_t { Crc32, Crc32c, Crc64Nvme, Sha1, Sha256 };

// The algorithm of an S3 name ("CRC32", "crc64nvme", ...), or nothing.
std::optional<ChecksumAlgorithm> checksum_algorithm(std::string_view name);
// "CRC32", "CRC32C", "CRC64NVME", "SHA1", "SHA256".
std::string_view checksum_name(ChecksumAlgorithm a);
// "x-amz-checksum-crc32" and so on.
std::string checksum_header(ChecksumAlgorithm a);

// The CRCs from their definitions: CRC-32C (Castagnoli, reflected 0x82F63B78) and CRC-64/NVME
// (reflected 0x9A6C9329AC4BC9B5), both starting from all ones and inverted at the end; `crc` is
// the value so far (0 to start), so a body may be fed in pieces.
uint32_t crc32c(uint32_t crc, std::string_view bytes);
uint64_t crc64nvme(uint64_t crc, std::string_view bytes);

// "crc32", "crc64nvme", ...: the spelling S3's refusals use.
std::string checksum_lower_name(ChecksumAlgorithm a);
bool is_crc(ChecksumAlgorithm a);

// How a multipart object's checksum is made: of the parts' checksums (COMPOSITE, written
// "<base64>-<parts>"), or of the whole object's bytes (FULL_OBJECT, the CRC kinds only, combined
// from the parts' CRCs without reading the bytes again).
enum class ChecksumType : uint8_t { Composite, FullObject };
std::optional<ChecksumType> checksum_type(std::string_view name);
std::string_view checksum_type_name(ChecksumType t);
// The type a multipart upload gets when it names an algorithm and no type.
ChecksumType default_checksum_type(ChecksumAlgorithm a);
bool supports_type(ChecksumAlgorithm a, ChecksumType t);

// One part's checksum (base64, as S3 writes it) and its length in bytes.
struct PartChecksum {
    std::string value;
    uint64_t size = 0;
};
// The checksum of an object made of `parts` in order, of type `t` (which `a` must support), or
// nothing when a part's value is not a checksum of `a`.
std::optional<std::string> multipart_checksum(ChecksumAlgorithm a, ChecksumType t, const std::vector<PartChecksum>& parts);

// One running checksum of a body, fed in order.
class Checksum {
public:
    explicit Checksum(ChecksumAlgorithm a);
    ~Checksum();
    Checksum(const Checksum&) = delete;
    Checksum& operator=(const Checksum&) = delete;
    ChecksumAlgorithm algorithm() const { return algorithm_; }
    void update(std::string_view bytes);
    // The checksum as S3 writes it: base64 of the big-endian digest. Once.
    std::string finish();

private:
    ChecksumAlgorithm algorithm_;
    uint64_t crc_ = 0;
    struct Digest;
    std::unique_ptr<Digest> digest_;
};

// What an upload asks to be checked: the algorithm, and the value the client computed, given in
// its header or (`in_trailer`) in the trailer of its aws-chunked body.
struct ChecksumRequest {
    ChecksumAlgorithm algorithm;
    std::optional<std::string> value;
    bool in_trailer = false;
};
// Read from the head: an x-amz-checksum-* header, x-amz-trailer naming one, or
// x-amz-sdk-checksum-algorithm alone (the server then computes and keeps that checksum).
// Nothing when none is given; a 400 InvalidRequest for an unknown algorithm, two checksums, or
// headers that disagree.
std::expected<std::optional<ChecksumRequest>, http::Response> requested_checksum(const http::Request& head,
                                                                                 const std::string& resource);

// Checks `computed` against what was asked (the trailer's value from `trailer`, when it came
// there): nothing when they agree, else 400 BadDigest (or InvalidRequest for a missing trailer).
std::optional<http::Response> checksum_mismatch(const ChecksumRequest& asked, const std::string& computed,
                                                const std::string* trailer, const std::string& resource);

}  // namespace tavri::s3
