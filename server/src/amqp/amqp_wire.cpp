#include "server/src/amqp/amqp_wire.h"

#include "base/utf8.h"

namespace tavri::amqp_wire {

namespace {

std::unexpected<WireError> short_args() { return std::unexpected(WireError{"short method arguments"}); }

template <typename T>
std::expected<T, WireError> read_be(ArgCursor& c) {
    if (c.pos > c.data.size() || c.data.size() - c.pos < sizeof(T)) return short_args();
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | static_cast<uint8_t>(c.data[c.pos + i]));
    c.pos += sizeof(T);
    return v;
}

template <typename T>
void put_be(std::string& out, T v) {
    for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::expected<uint16_t, WireError> read_u16(ArgCursor& c) { return read_be<uint16_t>(c); }
std::expected<uint32_t, WireError> read_u32(ArgCursor& c) { return read_be<uint32_t>(c); }
std::expected<uint64_t, WireError> read_u64(ArgCursor& c) { return read_be<uint64_t>(c); }
std::expected<uint8_t, WireError> read_octet(ArgCursor& c) { return read_be<uint8_t>(c); }

std::expected<std::string, WireError> read_short_string(ArgCursor& c) {
    auto n = read_octet(c);
    if (!n) return std::unexpected(n.error());
    if (c.data.size() - c.pos < *n) return short_args();
    std::string s = base::lossy_utf8(c.data.substr(c.pos, *n));
    c.pos += *n;
    return s;
}

std::expected<std::string, WireError> read_long_string(ArgCursor& c) {
    auto n = read_u32(c);
    if (!n) return std::unexpected(n.error());
    if (c.data.size() - c.pos < *n) return short_args();
    std::string s(c.data.substr(c.pos, *n));
    c.pos += *n;
    return s;
}

std::expected<void, WireError> skip_table(ArgCursor& c) {
    auto n = read_u32(c);
    if (!n) return std::unexpected(n.error());
    if (c.data.size() - c.pos < *n) return short_args();
    c.pos += *n;
    return {};
}

std::expected<void, WireError> skip_reserved(ArgCursor& c) {
    auto r = read_u16(c);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::string begin_method(uint16_t class_id, uint16_t method_id) {
    std::string s;
    s.reserve(32);
    put_be(s, class_id);
    put_be(s, method_id);
    return s;
}

void put_u16(std::string& out, uint16_t v) { put_be(out, v); }
void put_u32(std::string& out, uint32_t v) { put_be(out, v); }
void put_u64(std::string& out, uint64_t v) { put_be(out, v); }
void put_octet(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

void put_short_string(std::string& out, std::string_view s) {
    if (s.size() > 255) s = s.substr(0, 255);
    out.push_back(static_cast<char>(s.size()));
    out.append(s);
}

void put_long_string(std::string& out, std::string_view s) {
    put_be(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

void write_frame(std::string& out, uint8_t type, uint16_t channel, std::string_view payload) {
    out.push_back(static_cast<char>(type));
    put_be(out, channel);
    put_be(out, static_cast<uint32_t>(payload.size()));
    out.append(payload);
    out.push_back(static_cast<char>(kFrameEnd));
}

std::expected<ContentHeader, WireError> parse_content_header(std::string_view payload) {
    if (payload.size() < 14) return short_args();
    ContentHeader h;
    ArgCursor c{payload, 4};
    h.body_size = *read_u64(c);
    h.properties = std::string(payload.substr(12));
    uint16_t flags = *read_u16(c);
    if (flags & 0x8000)
        if (auto s = read_short_string(c); !s) return std::unexpected(s.error());
    if (flags & 0x4000)
        if (auto s = read_short_string(c); !s) return std::unexpected(s.error());
    if (flags & 0x2000)
        if (auto s = skip_table(c); !s) return std::unexpected(s.error());
    if (flags & 0x1000) {
        auto m = read_octet(c);
        if (!m) return std::unexpected(m.error());
        h.has_delivery_mode = true;
        h.delivery_mode = *m;
    }
    return h;
}

void write_content(std::string& out, uint16_t channel, std::string_view method, std::string_view properties,
                   std::string_view body, uint32_t frame_max) {
    write_frame(out, 1, channel, method);
    std::string header;
    header.reserve(14 + properties.size());
    put_be(header, uint16_t{60});
    put_be(header, uint16_t{0});
    put_be(header, static_cast<uint64_t>(body.size()));
    if (properties.empty())
        header.append(2, '\0');
    else
        header.append(properties);
    write_frame(out, 2, channel, header);
    size_t chunk = frame_max >= 9 ? frame_max - 8 : 1;
    for (size_t off = 0; off < body.size(); off += chunk) write_frame(out, 3, channel, body.substr(off, chunk));
}

std::string connection_start() {
    std::string caps;
    put_short_string(caps, "publisher_confirms");
    caps += "t\x01";
    put_short_string(caps, "basic.nack");
    caps += "t\x01";
    std::string props;
    put_short_string(props, "product");
    props += 'S';
    put_long_string(props, "Tavri");
    put_short_string(props, "capabilities");
    props += 'F';
    put_long_string(props, caps);
    std::string m = begin_method(10, 10);
    put_octet(m, 0);
    put_octet(m, 9);
    put_long_string(m, props);
    put_long_string(m, "PLAIN");
    put_long_string(m, "en_US");
    return m;
}

}  // namespace tavri::amqp_wire
