/*
 * Computes and checks the x-amz-checksum- values of uploads. requested_checksum reads from the
 * request's head which algorithm applies and where the expected value comes from; a Checksum is
 * then fed the body and finished to base64, and checksum_mismatch compares the two. CRC-32 goes
 * through zlib, CRC-32C and CRC-64/NVME through the code here, and the SHA kinds through OpenSSL.
 * For multipart uploads, multipart_checksum derives the whole object's value from the parts'
 * values without reading their bytes again.
 */
#include "server/src/s3/checksum.h"

#include <openssl/evp.h>

#include <array>

#include "base/base64.h"
#include "server/src/s3/helpers.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif
#include <zlib.h>

namespace tavri::s3 {

namespace {

// Slicing-by-8 tables of a reflected CRC: table[0] is the byte-at-a-time table, table[k] the
// effect of a byte followed by k zero bytes.
template <typename T>
std::array<std::array<T, 256>, 8> reflected_tables(T poly) {
    std::array<std::array<T, 256>, 8> t{};
    // Each byte value is run through eight single-bit steps. Bits are reflected, so the register
    // moves right and the polynomial is XORed in when a 1 drops out. For example, 128 shifts down
    // to 1 in seven steps and the eighth leaves the polynomial itself in t[0][128].
    for (unsigned i = 0; i < 256; ++i) {
        T c = static_cast<T>(i);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        t[0][i] = c;
    }
    // Adds one more zero byte to the entry of the table before, so t[0] must be complete before
    // this loop starts.
    for (unsigned i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

// Works on the raw register, with no inversion at either end; the callers complement before and
// after. Twenty bytes take two rounds of eight and then four single steps.
template <typename T>
T reflected_crc(const std::array<std::array<T, 256>, 8>& t, T crc, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    while (n >= 8) {
        uint64_t word = 0;
        // Assembled by shifts, so p[0] lands in the low byte whatever the machine's byte order or
        // the pointer's alignment.
        for (int i = 0; i < 8; ++i) word |= static_cast<uint64_t>(p[i]) << (8 * i);
        word ^= static_cast<uint64_t>(crc);
        // The register is folded into the first bytes, and each byte is looked up by how many
        // follow it in the word: p[0] has seven after it and uses t[7], p[7] has none and uses
        // t[0].
        crc = t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^ t[4][(word >> 24) & 0xFF] ^
              t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^ t[1][(word >> 48) & 0xFF] ^
              t[0][(word >> 56) & 0xFF];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
// The target attribute allows the SSE4.2 instructions in this function alone, so it may be called
// only after the CPU was found to have them. Like reflected_crc, it takes and returns the raw
// register.
__attribute__((target("sse4.2"))) uint32_t crc32c_hardware(uint32_t crc, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t word;
        // Copied because the data may start at an address that is not aligned for a 64-bit read.
        __builtin_memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}
#endif

// Keeps the low `bytes` bytes of the value, highest first: 0x1234 in four bytes gives 00 00 12 34.
std::string big_endian(uint64_t v, int bytes) {
    std::string out(static_cast<size_t>(bytes), '\0');
    for (int i = bytes - 1; i >= 0; --i) {
        out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
        v >>= 8;
    }
    return out;
}

// The CRC register after `len` more zero bytes, for a reflected CRC of `width` bits whose
// initial value equals its final XOR (all the kinds here): crc(A + B) is then
// shifted(crc(A), |B|) ^ crc(B). The shift is a matrix over GF(2), squared up to the length's bits.
uint64_t times(const std::array<uint64_t, 64>& m, uint64_t v) {
    // Column m[i] is what bit i turns into, so the product is the XOR of the columns whose bit is
    // set in v.
    uint64_t sum = 0;
    for (size_t i = 0; v; ++i, v >>= 1)
        if (v & 1) sum ^= m[i];
    return sum;
}

// Applies m to its own columns, which doubles the number of zeros it stands for. `out` must not be
// the same array as `m`, whose columns are still being read.
void square(std::array<uint64_t, 64>& out, const std::array<uint64_t, 64>& m, int width) {
    for (int n = 0; n < width; ++n) out[static_cast<size_t>(n)] = times(m, m[static_cast<size_t>(n)]);
}

uint64_t crc_combine(uint64_t crc1, uint64_t crc2, uint64_t len2, uint64_t poly, int width) {
    // An empty second piece changes nothing, and the loop below would apply its first matrix
    // before noticing the end.
    if (len2 == 0) return crc1;
    std::array<uint64_t, 64> odd{}, even{};
    odd[0] = poly;  // one zero bit
    // A zero bit moves every other bit one place down; bit 0 drops out and leaves the polynomial.
    for (int n = 1; n < width; ++n) odd[static_cast<size_t>(n)] = uint64_t{1} << (n - 1);
    square(even, odd, width);  // two zero bits
    square(odd, even, width);  // four
    while (true) {
        // The two arrays take turns holding the next power of two, and those matching a set bit of
        // the length are applied. For 5 bytes (binary 101), the one-byte matrix is applied, the
        // two-byte one skipped and the four-byte one applied.
        square(even, odd, width);  // one zero byte on the first round, then doubling
        if (len2 & 1) crc1 = times(even, crc1);
        len2 >>= 1;
        if (len2 == 0) break;
        square(odd, even, width);
        if (len2 & 1) crc1 = times(odd, crc1);
        len2 >>= 1;
        if (len2 == 0) break;
    }
    return crc1 ^ crc2;
}

// A CRC's value from its base64 big-endian form, or nothing when it is not `bytes` long.
std::optional<uint64_t> crc_value(std::string_view text, size_t bytes) {
    auto raw = base::base64_decode(text);
    // The exact length keeps a 4-byte CRC from passing as an 8-byte one. AAAAAQ== decodes to 00 00
    // 00 01, which gives 1.
    if (!raw || raw->size() != bytes) return std::nullopt;
    uint64_t v = 0;
    for (unsigned char c : *raw) v = (v << 8) | c;
    return v;
}

struct Named {
    ChecksumAlgorithm algorithm;
    std::string_view name;
};
// checksum_name indexes this with the enum's value, so the rows must keep the enum's order.
constexpr Named kNames[] = {{ChecksumAlgorithm::Crc32, "CRC32"},
                            {ChecksumAlgorithm::Crc32c, "CRC32C"},
                            {ChecksumAlgorithm::Crc64Nvme, "CRC64NVME"},
                            {ChecksumAlgorithm::Sha1, "SHA1"},
                            {ChecksumAlgorithm::Sha256, "SHA256"}};

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// may hold.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

http::Response invalid(const std::string& message, const std::string& resource) {
    return s3_helpers::error_response(400, "InvalidRequest", message, resource);
}

}  // namespace

// Case does not matter: crc32c and CRC32C name the same algorithm. An unknown name gives no value.
std::optional<ChecksumAlgorithm> checksum_algorithm(std::string_view name) {
    const std::string u = upper(name);
    for (const auto& n : kNames)
        if (u == n.name) return n.algorithm;
    return std::nullopt;
}

std::string_view checksum_name(ChecksumAlgorithm a) { return kNames[static_cast<size_t>(a)].name; }

std::string checksum_header(ChecksumAlgorithm a) {
    std::string out = "x-amz-checksum-";
    for (char c : checksum_name(a)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string checksum_lower_name(ChecksumAlgorithm a) {
    std::string out(checksum_name(a));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_crc(ChecksumAlgorithm a) {
    return a == ChecksumAlgorithm::Crc32 || a == ChecksumAlgorithm::Crc32c || a == ChecksumAlgorithm::Crc64Nvme;
}

std::optional<ChecksumType> checksum_type(std::string_view name) {
    const std::string u = upper(name);
    if (u == "COMPOSITE") return ChecksumType::Composite;
    if (u == "FULL_OBJECT") return ChecksumType::FullObject;
    return std::nullopt;
}

std::string_view checksum_type_name(ChecksumType t) { return t == ChecksumType::Composite ? "COMPOSITE" : "FULL_OBJECT"; }

ChecksumType default_checksum_type(ChecksumAlgorithm a) {
    return a == ChecksumAlgorithm::Crc64Nvme ? ChecksumType::FullObject : ChecksumType::Composite;
}

bool supports_type(ChecksumAlgorithm a, ChecksumType t) {
    // CRC-64/NVME parts have no composite form; SHA digests cannot be combined into the whole's.
    if (t == ChecksumType::Composite) return a != ChecksumAlgorithm::Crc64Nvme;
    return is_crc(a);
}

// `parts` must be in object order, since both forms depend on it. No value comes back when the
// algorithm does not support the type or a part's text cannot be decoded.
std::optional<std::string> multipart_checksum(ChecksumAlgorithm a, ChecksumType t, const std::vector<PartChecksum>& parts) {
    if (!supports_type(a, t)) return std::nullopt;
    if (t == ChecksumType::Composite) {
        // The composite form is a checksum of the parts' raw checksums, not of their base64 text,
        // followed by the part count: three parts end in "-3".
        Checksum sum(a);
        for (const auto& p : parts) {
            auto raw = base::base64_decode(p.value);
            if (!raw) return std::nullopt;
            sum.update(*raw);
        }
        return sum.finish() + "-" + std::to_string(parts.size());
    }
    const bool wide = a == ChecksumAlgorithm::Crc64Nvme;
    // The polynomials in reflected form, matching the right shifts in crc_combine.
    const uint64_t poly = a == ChecksumAlgorithm::Crc32    ? 0xEDB88320ull
                          : a == ChecksumAlgorithm::Crc32c ? 0x82F63B78ull
                                                           : 0x9A6C9329AC4BC9B5ull;
    // Zero is the CRC of no bytes, and shifting it leaves zero, so the first round yields the
    // first part's own CRC. Each round then needs the size of the part being added.
    uint64_t crc = 0;
    for (const auto& p : parts) {
        auto v = crc_value(p.value, wide ? 8 : 4);
        if (!v) return std::nullopt;
        crc = crc_combine(crc, *v, p.size, poly, wide ? 64 : 32);
    }
    return base::base64_encode(big_endian(crc, wide ? 8 : 4));
}

// `crc` is the finished value of the bytes so far, 0 at the start. The complement undoes the final
// inversion and the result is inverted again, so hashing A and then B in two calls equals hashing
// them in one.
uint32_t crc32c(uint32_t crc, std::string_view bytes) {
#if defined(__x86_64__)
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    if (hardware) return ~crc32c_hardware(~crc, bytes);
#endif
    static const auto tables = reflected_tables<uint32_t>(0x82F63B78u);
    return ~reflected_crc(tables, ~crc, bytes);
}

// Chains across calls in the same way as crc32c. The tables are built once, at first use.
uint64_t crc64nvme(uint64_t crc, std::string_view bytes) {
    static const auto tables = reflected_tables<uint64_t>(0x9A6C9329AC4BC9B5ull);
    return ~reflected_crc(tables, ~crc, bytes);
}

// Owns the OpenSSL context. Creating it can fail and leave null, which update and finish test for;
// freeing null does nothing.
struct Checksum::Digest {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Digest() { EVP_MD_CTX_free(ctx); }
};

Checksum::Checksum(ChecksumAlgorithm a) : algorithm_(a) {
    // The CRC kinds leave digest_ null and keep their state in crc_, so digest_ may be
    // dereferenced for the SHA kinds alone.
    if (a == ChecksumAlgorithm::Sha1 || a == ChecksumAlgorithm::Sha256) {
        digest_ = std::make_unique<Digest>();
        if (digest_->ctx) EVP_DigestInit_ex(digest_->ctx, a == ChecksumAlgorithm::Sha1 ? EVP_sha1() : EVP_sha256(), nullptr);
    }
}

// Defined here, where Digest is complete, because the owning pointer needs the full type to delete
// it.
Checksum::~Checksum() = default;

void Checksum::update(std::string_view bytes) {
    switch (algorithm_) {
        case ChecksumAlgorithm::Crc32: {
            // zlib takes at most 4 GiB at a time.
            while (!bytes.empty()) {
                // One GiB at most per call, so the length fits zlib's 32-bit uInt. A 2.5 GiB piece
                // takes three calls, each continuing from the last value.
                size_t n = std::min<size_t>(bytes.size(), 1u << 30);
                crc_ = ::crc32(static_cast<uLong>(crc_), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
                bytes.remove_prefix(n);
            }
            break;
        }
        case ChecksumAlgorithm::Crc32c: crc_ = crc32c(static_cast<uint32_t>(crc_), bytes); break;
        case ChecksumAlgorithm::Crc64Nvme: crc_ = crc64nvme(crc_, bytes); break;
        default:
            if (digest_->ctx) EVP_DigestUpdate(digest_->ctx, bytes.data(), bytes.size());
    }
}

// Finishing a SHA kind closes its context, so call this once, after the last update.
std::string Checksum::finish() {
    switch (algorithm_) {
        case ChecksumAlgorithm::Crc32:
        case ChecksumAlgorithm::Crc32c: return base::base64_encode(big_endian(crc_, 4));
        case ChecksumAlgorithm::Crc64Nvme: return base::base64_encode(big_endian(crc_, 8));
        default: {
            unsigned char out[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            if (digest_->ctx) EVP_DigestFinal_ex(digest_->ctx, out, &len);
            return base::base64_encode(std::string(reinterpret_cast<char*>(out), len));
        }
    }
}

// Three outcomes: an error response for a contradictory or unknown request, an empty optional when
// no checksum is asked for, or the one algorithm with its value, its trailer flag or neither.
std::expected<std::optional<ChecksumRequest>, http::Response> requested_checksum(const http::Request& head,
                                                                                 const std::string& resource) {
    std::optional<ChecksumRequest> out;
    // Merges one more mention of a checksum into `out`. All mentions must name the same algorithm,
    // and the expected value may have one source: a header value plus a trailer for SHA256 is
    // refused even though the algorithm agrees.
    auto take = [&](ChecksumAlgorithm a, std::optional<std::string> value, bool trailer) -> std::optional<http::Response> {
        if (out && out->algorithm != a) return invalid("Expecting a single x-amz-checksum- header", resource);
        if (out && (out->value || out->in_trailer) && (value || trailer))
            return invalid("Expecting a single x-amz-checksum- header", resource);
        if (!out) out = ChecksumRequest{a, std::nullopt, false};
        if (value) out->value = std::move(value);
        out->in_trailer |= trailer;
        return std::nullopt;
    };
    for (const auto& n : kNames)
        if (const std::string* v = head.header(checksum_header(n.algorithm)))
            if (auto bad = take(n.algorithm, *v, false)) return std::unexpected(std::move(*bad));
    if (const std::string* t = head.header("x-amz-trailer")) {
        std::string name = *t;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        while (!name.empty() && name.front() == ' ') name.erase(0, 1);
        // 15 is the length of "x-amz-checksum-"; what follows it is looked up as an algorithm
        // name.
        auto a = name.starts_with("x-amz-checksum-") ? checksum_algorithm(name.substr(15)) : std::nullopt;
        if (!a) return std::unexpected(invalid("The value specified in the x-amz-trailer header is not supported", resource));
        if (auto bad = take(*a, std::nullopt, true)) return std::unexpected(std::move(*bad));
    }
    // This header names an algorithm and brings no value. Alone, it asks for a checksum to be
    // computed with nothing to compare against; beside the others, it must agree with them.
    if (const std::string* s = head.header("x-amz-sdk-checksum-algorithm")) {
        auto a = checksum_algorithm(*s);
        if (!a) return std::unexpected(invalid("Value for x-amz-sdk-checksum-algorithm header is invalid.", resource));
        if (out && out->algorithm != *a)
            return std::unexpected(invalid("Value for x-amz-sdk-checksum-algorithm header is invalid.", resource));
        if (!out) out = ChecksumRequest{*a, std::nullopt, false};
    }
    return out;
}

// Returns nothing when the upload may stand, otherwise the 400 to send. `trailer` is null when
// none arrived.
std::optional<http::Response> checksum_mismatch(const ChecksumRequest& asked, const std::string& computed,
                                                const std::string* trailer, const std::string& resource) {
    const std::string* expected = asked.value ? &*asked.value : nullptr;
    // A promised trailer that is missing is an error, not a skipped check. requested_checksum
    // never sets both a value and the trailer flag, so no header value is overridden here.
    if (asked.in_trailer) {
        if (!trailer)
            return invalid("The trailing checksum " + checksum_header(asked.algorithm) + " was not sent", resource);
        expected = trailer;
    }
    // With no expected value there is nothing to compare. Otherwise the base64 texts must match
    // character for character.
    if (!expected || *expected == computed) return std::nullopt;
    return s3_helpers::error_response(400, "BadDigest",
                                      "The " + std::string(checksum_name(asked.algorithm)) +
                                          " you specified did not match the calculated checksum.",
                                      resource);
}

}  // namespace tavri::s3
