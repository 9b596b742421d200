#include "base/gzip_check.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

// One gzip member of `data`, as the backup writers make it.
std::string gzip(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string write_temp(const std::string& bytes) {
    char name[] = "/tmp/gzip_check_XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return name;
}

// The content of a gzip member, or nothing when it does not inflate with a matching trailer.
std::optional<std::string> gunzip(const std::string& bytes) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    std::string out, buf(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - z.avail_out);
    }
    const bool whole = r == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

// A flipped byte anywhere past the header: refused unless the stream still inflates to the very
// same bytes (a bit the format leaves unused, or a copy distance inside a run of zeros, which the
// tar padding is full of). The trailer's CRC and length are always caught.
TEST(GzipCheck, EveryFlipThatChangesTheContentIsRefused) {
    std::string data;
    for (int i = 0; i < 3000; ++i) data += "row " + std::to_string(i * 7919 % 1000) + "\n";
    data.append(10240, '\0');
    const std::string whole = gzip(data);
    {
        std::string path = write_temp(whole);
        EXPECT_TRUE(base::check_gzip_file(path)) << "the intact stream";
        std::remove(path.c_str());
    }
    size_t refused = 0;
    for (size_t pos = 10; pos < whole.size(); pos += (pos + 16 < whole.size() ? 7 : 1)) {
        std::string flipped = whole;
        flipped[pos] = static_cast<char>(flipped[pos] ^ 0x40);
        std::string path = write_temp(flipped);
        const bool accepted = static_cast<bool>(base::check_gzip_file(path));
        std::remove(path.c_str());
        if (!accepted) {
            ++refused;
            EXPECT_NE(gunzip(flipped), data) << "refused an intact stream, flip at " << pos;
            continue;
        }
        EXPECT_EQ(gunzip(flipped), data) << "accepted changed content, flip at " << pos << " of " << whole.size();
        EXPECT_LT(pos, whole.size() - 8) << "a flipped trailer byte accepted";
    }
    EXPECT_GT(refused, whole.size() / 7 / 2);

    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    };
    const Case cases[] = {
        {"cut in the body", whole.substr(0, whole.size() / 2), false},
        {"cut in the trailer", whole.substr(0, whole.size() - 3), false},
        {"bytes after the stream", whole + "x", false},
        {"a second member after it", whole + whole, false},
        {"not gzip: left to the archive reader", std::string("plain tar bytes"), true},
    };
    for (const Case& c : cases) {
        std::string path = write_temp(c.bytes);
        EXPECT_EQ(static_cast<bool>(base::check_gzip_file(path)), c.ok) << c.name;
        std::remove(path.c_str());
    }
    EXPECT_FALSE(base::check_gzip_file("/nonexistent/archive.tar.gz"));
}

}  // namespace
