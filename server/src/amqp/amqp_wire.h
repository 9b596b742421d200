// The AMQP 0-9-1 byte layer: frames, method argument readers and writers, the content header and
// the splitting of a message into content frames. Holds no state; used by the AMQP connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavri::amqp_wire {

inline constexpr std::string_view kProtocolHeader{"AMQP\x00\x00\x09\x01", 8};
inline constexpr uint8_t kFrameEnd = 0xCE;

struct WireError {
    std::string text;
};

struct ArgCursor {
    std::string_view data;
    size_t pos = 0;
};

std::expected<uint16_t, WireError> read_u16(ArgCursor& c);
std::expected<uint32_t, WireError> read_u32(ArgCursor& c);
std::expected<uint64_t, WireError> read_u64(ArgCursor& c);
std::expected<uint8_t, WireError> read_octet(ArgCursor& c);
inline std::expected<uint8_t, WireError> read_bits(ArgCursor& c) { return read_octet(c); }
// Invalid UTF-8 becomes U+FFFD.
std::expected<std::string, WireError> read_short_string(ArgCursor& c);
std::expected<std::string, WireError> read_long_string(ArgCursor& c);
std::expected<void, WireError> skip_table(ArgCursor& c);

// One entry of a received field table: its key, its type octet, and its value when that is an
// integer (every signed and unsigned width; booleans are not integers) or a long string. Other
// values (floats, decimals, timestamps, arrays, nested tables, void) are read past and carry
// neither.
struct FieldEntry {
    std::string key;
    char type = 0;
    std::optional<int64_t> integer;
    std::optional<std::string> text;
};
// Reads a field table; an unknown value type or a value running past the table fails.
std::expected<std::vector<FieldEntry>, WireError> read_table(ArgCursor& c);
// The reserved short some methods start with.
std::expected<void, WireError> skip_reserved(ArgCursor& c);

// "connection.start", "queue.delete", ... for the methods of AMQP 0-9-1; "" for an unknown pair.
std::string_view method_name(uint16_t class_id, uint16_t method_id);
// The reply text of a method the broker does not implement, naming it and its ids:
// "NOT_IMPLEMENTED - method queue.delete (50.40) is not implemented".
std::string not_implemented_text(uint16_t class_id, uint16_t method_id);

std::string begin_method(uint16_t class_id, uint16_t method_id);
void put_u16(std::string& out, uint16_t v);
void put_u32(std::string& out, uint32_t v);
void put_u64(std::string& out, uint64_t v);
void put_octet(std::string& out, uint8_t v);
// Longer input is cut to its first 255 bytes.
void put_short_string(std::string& out, std::string_view s);
void put_long_string(std::string& out, std::string_view s);

// Appends one whole frame.
void write_frame(std::string& out, uint8_t type, uint16_t channel, std::string_view payload);

struct ContentHeader {
    std::string properties;  // flags and property list, verbatim
    uint64_t body_size = 0;
    bool has_delivery_mode = false;
    uint8_t delivery_mode = 0;
    std::optional<std::string> expiration;  // the expiration property, as sent
};

std::expected<ContentHeader, WireError> parse_content_header(std::string_view payload);
// The same reading of a property block alone (flags and property list); body_size is 0.
std::expected<ContentHeader, WireError> parse_properties(std::string_view properties);

// Method frame, content header frame, then body frames of at most frame_max - 8 bytes.
void write_content(std::string& out, uint16_t channel, std::string_view method, std::string_view properties,
                   std::string_view body, uint32_t frame_max);

// Connection.Start, as this broker announces itself.
std::string connection_start();

}  // namespace tavri::amqp_wire
