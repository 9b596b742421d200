/*
 * Keeps transaction ids from repeating across restarts by storing an upper bound on disk before
 * ids below it are used. Opening reads the old bound, starts above it and writes a new one; cover
 * later moves the bound up when an id reaches it. Both go through the same write routine, which
 * builds a checksummed image and replaces the file.
 */
#include "doc/engine/engine_tx_seq.h"

#include <cstring>

#include "base/crc32.h"
#include "base/file.h"

namespace tavri {

namespace {

void put_u16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_seq_u64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The caller checks the length first. Going through unsigned char avoids sign extension; bytes 01
// 02 give 513.
uint64_t get_le(const std::string& s, size_t off, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[off + static_cast<size_t>(i)]);
    return v;
}

}  // namespace

std::expected<void, std::string> TxIdLease::write(const std::filesystem::path& path, uint64_t end) {
    std::string image = "TATQ";
    put_u16(image, 1);
    put_u16(image, 0);
    put_seq_u64(image, end);
    // The checksum is computed before the call appends to the image, so it covers just the 16
    // bytes before it.
    put_u32(image, base::crc32(image));
    auto r = base::atomic_write_file(path.string(), image);
    if (!r) return std::unexpected(r.error().text());
    return {};
}

std::expected<TxIdLease, std::string> TxIdLease::open(const std::filesystem::path& dir) {
    TxIdLease lease;
    lease.path_ = dir / "_tx_seq";
    uint64_t previous_end = 0;
    std::error_code ec;
    if (std::filesystem::exists(lease.path_, ec)) {
        auto bytes = base::read_file(lease.path_.string());
        if (!bytes) return std::unexpected(lease.path_.string() + ": " + bytes.error().text());
        const std::string& b = *bytes;
        if (b.size() != 20 || std::memcmp(b.data(), "TATQ", 4) != 0)
            return std::unexpected(lease.path_.string() + " is damaged; refusing to restart transaction ids");
        uint64_t version = get_le(b, 4, 2);
        if (version != 1)
            return std::unexpected("unsupported _tx_seq format version " + std::to_string(version) +
                                   "; this binary understands version 1");
        if (get_le(b, 16, 4) != base::crc32(std::string_view(b).substr(0, 16)))
            return std::unexpected(lease.path_.string() + " fails its checksum; refusing to restart transaction ids");
        previous_end = get_le(b, 8, 8);
    }
    // Ids left over from the old lease are skipped, used or not. A first open gives first 1 and
    // end 100001; the next gives first 100002 and end 200002.
    lease.first_ = previous_end + 1;
    lease.leased_end_ = lease.first_ + kLeaseSize;
    if (auto w = write(lease.path_, lease.leased_end_); !w) return std::unexpected(w.error());
    return lease;
}

std::expected<void, std::string> TxIdLease::cover(uint64_t id) {
    std::lock_guard lock(mutex_);
    // The end is exclusive: with an end of 100001, id 100000 needs no write, while id 100001 moves
    // the end to 200001.
    if (id < leased_end_) return {};
    uint64_t end = id + kLeaseSize;
    if (auto w = write(path_, end); !w) return std::unexpected(w.error());
    // Advanced only after the write succeeded, so a failed extension never makes an id look
    // covered.
    leased_end_ = end;
    return {};
}

}  // namespace tavri
