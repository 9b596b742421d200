/*
 * Converts between AMQP 0-9-1 bytes and C++ values. Reading goes through an ArgCursor owned by the
 * caller: a reader checks the remaining length, takes its bytes and moves pos on, so calls must
 * follow the order of the fields on the wire. After a WireError the cursor may stand partway
 * through a field, so the payload cannot be read further. Writing appends to a string:
 * begin_method starts a payload, the put functions add arguments in order, and write_frame or
 * write_content wraps the result for sending.
 */
#include "server/src/amqp/amqp_wire.h"

#include "base/utf8.h"

namespace tavri::amqp_wire {

namespace {

std::unexpected<WireError> short_args() { return std::unexpected(WireError{"short method arguments"}); }

// Reads sizeof(T) bytes, most significant first: bytes 01 02 as uint16_t give 0x0102, or 258. On
// short input the cursor stays where it was.
template <typename T>
std::expected<T, WireError> read_be(ArgCursor& c) {
    // The first test guards the subtraction, which is unsigned and would wrap to a huge count if
    // pos were past the end.
    if (c.pos > c.data.size() || c.data.size() - c.pos < sizeof(T)) return short_args();
    T v = 0;
    // The cast to uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to -1
    // and overwrite the higher bits already gathered.
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | static_cast<uint8_t>(c.data[c.pos + i]));
    c.pos += sizeof(T);
    return v;
}

// The mirror of read_be; 258 as uint16_t appends 01 02. T also fixes how many bytes go out, so
// callers cast to the exact wire width.
template <typename T>
void put_be(std::string& out, T v) {
    // The index is a signed int because the loop ends by reaching -1, which an unsigned one never
    // could.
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
    // read_octet succeeded, so pos is within the data and this subtraction cannot wrap; the same
    // holds after read_u32 in the readers below.
    if (c.data.size() - c.pos < *n) return short_args();
    std::string s = base::lossy_utf8(c.data.substr(c.pos, *n));
    // Moves by the length on the wire, not by s.size(), because replacing invalid UTF-8 can change
    // the length of the text.
    c.pos += *n;
    return s;
}

std::expected<std::string, WireError> read_long_string(ArgCursor& c) {
    auto n = read_u32(c);
    if (!n) return std::unexpected(n.error());
    if (c.data.size() - c.pos < *n) return short_args();
    // Bytes are kept as they came, with no UTF-8 repair, so embedded NULs survive; the login
    // response in the handshake depends on that.
    std::string s(c.data.substr(c.pos, *n));
    c.pos += *n;
    return s;
}

// Uses the table's length prefix to jump over it, so malformed entries inside go unnoticed.
std::expected<void, WireError> skip_table(ArgCursor& c) {
    auto n = read_u32(c);
    if (!n) return std::unexpected(n.error());
    if (c.data.size() - c.pos < *n) return short_args();
    c.pos += *n;
    return {};
}

// Decodes the entries through a second cursor confined to the table, so no value can reach into
// the arguments after it. The outer cursor is moved past the whole table before the first entry is
// looked at. An empty table gives an empty vector, and duplicate keys give separate entries in
// wire order.
std::expected<std::vector<FieldEntry>, WireError> read_table(ArgCursor& outer) {
    auto n = read_u32(outer);
    if (!n) return std::unexpected(n.error());
    if (outer.data.size() - outer.pos < *n) return short_args();
    ArgCursor c{outer.data.substr(outer.pos, *n), 0};
    outer.pos += *n;
    std::vector<FieldEntry> out;
    auto skip = [&](size_t k) -> bool {
        if (c.data.size() - c.pos < k) return false;
        c.pos += k;
        return true;
    };
    // A big-endian integer of `k` bytes, sign-extended when `is_signed`.
    auto integer = [&](size_t k, bool is_signed) -> std::optional<int64_t> {
        if (c.data.size() - c.pos < k) return std::nullopt;
        uint64_t v = 0;
        for (size_t i = 0; i < k; ++i) v = (v << 8) | static_cast<uint8_t>(c.data[c.pos + i]);
        c.pos += k;
        // Sign extension fills the bits above the value when its top bit is set: the single byte
        // FE gives v = 254, bit 7 is set, and OR with ones from bit 8 up makes it -2. Eight-byte
        // values already fill v, and shifting by 64 would be undefined, hence k < 8.
        if (is_signed && k < 8 && (v >> (8 * k - 1)) & 1) v |= ~uint64_t{0} << (8 * k);
        return static_cast<int64_t>(v);
    };
    while (c.pos < c.data.size()) {
        FieldEntry e;
        auto key = read_short_string(c);
        if (!key) return std::unexpected(key.error());
        e.key = std::move(*key);
        auto t = read_octet(c);
        if (!t) return std::unexpected(t.error());
        e.type = static_cast<char>(*t);
        bool ok = true;
        switch (e.type) {
            case 'b': ok = (e.integer = integer(1, true)).has_value(); break;
            case 'B': ok = (e.integer = integer(1, false)).has_value(); break;
            case 's': ok = (e.integer = integer(2, true)).has_value(); break;
            case 'u': ok = (e.integer = integer(2, false)).has_value(); break;
            case 'I': ok = (e.integer = integer(4, true)).has_value(); break;
            case 'i': ok = (e.integer = integer(4, false)).has_value(); break;
            case 'l': ok = (e.integer = integer(8, true)).has_value(); break;
            case 'L': {
                // A value of 2^63 or more comes back negative from the conversion to int64_t,
                // which is how the test below recognises it. The entry is still returned, with its
                // type but no integer.
                auto v = integer(8, false);
                ok = v.has_value();
                if (v && *v >= 0) e.integer = v;  // above the signed range: not an integer we use
                break;
            }
            case 't': ok = skip(1); break;
            case 'f': ok = skip(4); break;
            case 'd': case 'T': ok = skip(8); break;
            // A decimal is one scale octet followed by a four-byte number.
            case 'D': ok = skip(5); break;
            case 'V': break;
            case 'S': {
                auto s = read_long_string(c);
                if (!s) return std::unexpected(s.error());
                e.text = std::move(*s);
                break;
            }
            // These values carry their own byte length, so nested tables and arrays are stepped
            // over without recursion, however deep they go.
            case 'x': case 'A': case 'F': {
                auto len = read_u32(c);
                if (!len) return std::unexpected(len.error());
                ok = skip(*len);
                break;
            }
            // Without knowing the type there is no way to tell where its value ends, so the
            // entries after it cannot be found either.
            default: return std::unexpected(WireError{"unknown field table value type"});
        }
        if (!ok) return short_args();
        out.push_back(std::move(e));
    }
    return out;
}

// The value itself is ignored; just its two bytes have to be present.
std::expected<void, WireError> skip_reserved(ArgCursor& c) {
    auto r = read_u16(c);
    if (!r) return std::unexpected(r.error());
    return {};
}

// Class id and method id are the first four bytes of a method payload. Arguments must be appended
// after them in protocol order, and the result then goes into a frame of type 1.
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
    // The length is sent in one octet, so 255 is the largest that can be announced; a longer text
    // would send a length that disagrees with its bytes.
    if (s.size() > 255) s = s.substr(0, 255);
    out.push_back(static_cast<char>(s.size()));
    out.append(s);
}

// The length goes out as 32 bits, so the input has to be shorter than 4 GiB.
void put_long_string(std::string& out, std::string_view s) {
    put_be(out, static_cast<uint32_t>(s.size()));
    out.append(s);
}

// Type (1), channel (2), size (4) and the end octet (1) add 8 bytes around the payload, and the
// size field counts the payload alone. write_content subtracts the same 8 from frame_max.
void write_frame(std::string& out, uint8_t type, uint16_t channel, std::string_view payload) {
    out.push_back(static_cast<char>(type));
    put_be(out, channel);
    put_be(out, static_cast<uint32_t>(payload.size()));
    out.append(payload);
    out.push_back(static_cast<char>(kFrameEnd));
}

std::expected<ContentHeader, WireError> parse_content_header(std::string_view payload) {
    // 14 is class id (2), weight (2), body size (8) and property flags (2). It also guarantees
    // that the read_u64 below succeeds, so its result is dereferenced unchecked.
    if (payload.size() < 14) return short_args();
    // Starts at 4 to pass over class id and weight, neither of which is checked.
    ArgCursor c{payload, 4};
    uint64_t body_size = *read_u64(c);
    auto h = parse_properties(payload.substr(12));
    if (h) h->body_size = body_size;
    return h;
}

// Flag bits run from 0x8000 downwards in the order the properties are stored, and an absent
// property takes no bytes, so those ahead of a wanted one must be read to find it. Flags of
// 0x1100, for example, mean one delivery-mode octet followed directly by the expiration string.
// Reading stops after the expiration; later properties survive in the verbatim copy.
std::expected<ContentHeader, WireError> parse_properties(std::string_view properties) {
    ContentHeader h;
    h.properties = std::string(properties);
    ArgCursor c{properties, 0};
    auto f = read_u16(c);
    if (!f) return std::unexpected(f.error());
    uint16_t flags = *f;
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
    // Priority, correlation-id and reply-to stand before the expiration.
    if (flags & 0x0800)
        if (auto s = read_octet(c); !s) return std::unexpected(s.error());
    for (uint16_t bit : {uint16_t{0x0400}, uint16_t{0x0200}})
        if (flags & bit)
            if (auto s = read_short_string(c); !s) return std::unexpected(s.error());
    if (flags & 0x0100) {
        auto s = read_short_string(c);
        if (!s) return std::unexpected(s.error());
        h.expiration = std::move(*s);
    }
    return h;
}

// With frame_max 131072 a chunk is 131064 bytes, so a body of 200000 goes out as frames of 131064
// and 68936. An empty body produces no body frame, as the size of 0 in the header already tells
// the receiver.
void write_content(std::string& out, uint16_t channel, std::string_view method, std::string_view properties,
                   std::string_view body, uint32_t frame_max) {
    write_frame(out, 1, channel, method);
    std::string header;
    header.reserve(14 + properties.size());
    put_be(header, uint16_t{60});
    put_be(header, uint16_t{0});
    put_be(header, static_cast<uint64_t>(body.size()));
    // Even a message without properties needs its two flag bytes, here zero, or the header would
    // be shorter than the 14 bytes a reader expects.
    if (properties.empty())
        header.append(2, '\0');
    else
        header.append(properties);
    write_frame(out, 2, channel, header);
    // For a limit below 9 the subtraction would give 0 or wrap around; a step of 1 keeps the loop
    // moving forward.
    size_t chunk = frame_max >= 9 ? frame_max - 8 : 1;
    for (size_t off = 0; off < body.size(); off += chunk) write_frame(out, 3, channel, body.substr(off, chunk));
}

// Built from the inside out, because a table is preceded by its byte length: first the
// capabilities, then the properties holding them, then the method.
std::string connection_start() {
    std::string caps;
    put_short_string(caps, "publisher_confirms");
    // A field value is its type octet and its data: t for boolean, then 1 for true.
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

// Scans the table in order. The returned view points at string literals, so it stays valid for the
// whole run.
std::string_view method_name(uint16_t class_id, uint16_t method_id) {
    struct Row {
        uint16_t cls, mth;
        std::string_view name;
    };
    // Names protocol methods whether or not the connection handles them; a row here affects the
    // reply text and does not enable a method.
    static constexpr Row kMethods[] = {
        {10, 10, "connection.start"},   {10, 11, "connection.start-ok"}, {10, 20, "connection.secure"},
        {10, 21, "connection.secure-ok"}, {10, 30, "connection.tune"},   {10, 31, "connection.tune-ok"},
        {10, 40, "connection.open"},    {10, 41, "connection.open-ok"},  {10, 50, "connection.close"},
        {10, 51, "connection.close-ok"}, {20, 10, "channel.open"},       {20, 11, "channel.open-ok"},
        {20, 20, "channel.flow"},       {20, 21, "channel.flow-ok"},     {20, 40, "channel.close"},
        {20, 41, "channel.close-ok"},   {40, 10, "exchange.declare"},    {40, 11, "exchange.declare-ok"},
        {40, 20, "exchange.delete"},    {40, 21, "exchange.delete-ok"},  {40, 30, "exchange.bind"},
        {40, 31, "exchange.bind-ok"},   {40, 40, "exchange.unbind"},     {40, 51, "exchange.unbind-ok"},
        {50, 10, "queue.declare"},      {50, 11, "queue.declare-ok"},    {50, 20, "queue.bind"},
        {50, 21, "queue.bind-ok"},      {50, 30, "queue.purge"},         {50, 31, "queue.purge-ok"},
        {50, 40, "queue.delete"},       {50, 41, "queue.delete-ok"},     {50, 50, "queue.unbind"},
        {50, 51, "queue.unbind-ok"},    {60, 10, "basic.qos"},           {60, 11, "basic.qos-ok"},
        {60, 20, "basic.consume"},      {60, 21, "basic.consume-ok"},    {60, 30, "basic.cancel"},
        {60, 31, "basic.cancel-ok"},    {60, 40, "basic.publish"},       {60, 50, "basic.return"},
        {60, 60, "basic.deliver"},      {60, 70, "basic.get"},           {60, 71, "basic.get-ok"},
        {60, 72, "basic.get-empty"},    {60, 80, "basic.ack"},           {60, 90, "basic.reject"},
        {60, 100, "basic.recover-async"}, {60, 110, "basic.recover"},    {60, 111, "basic.recover-ok"},
        {60, 120, "basic.nack"},        {85, 10, "confirm.select"},      {85, 11, "confirm.select-ok"},
        {90, 10, "tx.select"},          {90, 11, "tx.select-ok"},        {90, 20, "tx.commit"},
        {90, 21, "tx.commit-ok"},       {90, 30, "tx.rollback"},         {90, 31, "tx.rollback-ok"},
    };
    for (const Row& r : kMethods)
        if (r.cls == class_id && r.mth == method_id) return r.name;
    return {};
}

// An id pair without a name, such as 50.99, gives "NOT_IMPLEMENTED - method 50.99 is not
// implemented".
std::string not_implemented_text(uint16_t class_id, uint16_t method_id) {
    std::string_view name = method_name(class_id, method_id);
    std::string ids = std::to_string(class_id) + "." + std::to_string(method_id);
    if (name.empty()) return "NOT_IMPLEMENTED - method " + ids + " is not implemented";
    return "NOT_IMPLEMENTED - method " + std::string(name) + " (" + ids + ") is not implemented";
}

}  // namespace tavri::amqp_wire
