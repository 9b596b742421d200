// The MQTT 3.1.1 byte layer and topic filters: remaining-length and string fields, packet
// framing, the fixed-header rules, and the anchored matchers of subscription filters. Holds no state;
// used by the connection task, the session store and the ingest routes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace re2 {
class RE2;
}

namespace tavri::mqtt {

// Error of a field read; the text is never shown to a client.
struct CodecError {
    enum class Kind { InvalidData, UnexpectedEnd } kind;
    std::string text;
};

// Decodes the remaining-length field one byte at a time: seven bits per byte, least significant
// group first; at most four bytes ("malformed remaining length" when the fourth still continues).
class LengthDecoder {
public:
    enum class Step { More, Done, Malformed };
    Step feed(uint8_t b);
    uint32_t value() const { return value_; }

private:
    uint32_t value_ = 0;
    int count_ = 0;
};

// Appends the remaining-length encoding of `n` (as many groups as it needs).
void put_remaining_length(std::string& out, uint64_t n);

// Bytes as text: every ill-formed sequence becomes U+FFFD.
using base::lossy_utf8;

// A u16 big-endian count then the bytes, which must be well-formed UTF-8 without U+0000 (a
// surrogate's encoding is ill-formed): MQTT makes any other text a protocol error. `pos` moves
// past the field on success and stays on failure ("short string length", "short string data",
// InvalidData "malformed UTF-8 string", "string holds U+0000").
std::expected<std::string, CodecError> read_string(std::string_view body, size_t& pos);

// Whether a packet's first byte is one a client may send with those flags: CONNECT, PUBLISH (any
// DUP and retain, QoS 0 to 2, DUP clear at QoS 0), PUBACK, PUBREC, PUBCOMP, PINGREQ and
// DISCONNECT with flags 0, PUBREL, SUBSCRIBE and UNSUBSCRIBE with flags 0x2. Types 0 and 15,
// the server's own packets and other flags are protocol errors that close the connection.
bool valid_client_header(uint8_t first);

// Appends the u16 count and the bytes; the caller keeps `s` under 65,536 bytes.
void put_string(std::string& out, std::string_view s);

// The whole packet: first byte (type << 4 | flags), remaining length, payload.
std::string packet(uint8_t type, uint8_t flags, std::string_view payload);

// True when some level is exactly "+" or "#".
bool is_wildcard_filter(std::string_view filter);
// A topic filter MQTT 3.1.1 allows: not empty, "+" and "#" only as a whole level, "#" only last.
bool valid_topic_filter(std::string_view filter);
// A topic name a PUBLISH may carry: not empty and without a wildcard character.
bool valid_topic_name(std::string_view topic);
// A topic this broker may send to a client: a valid topic name that fits a string field and is
// UTF-8 text without U+0000. A channel of another protocol (TavMem, AMQP) may be none; a message
// on it is not delivered, since the client would have to close the connection.
bool deliverable_topic(std::string_view topic);
// The expression text of a filter, or nothing when "#" stands before the last level.
std::optional<std::string> filter_regex_text(std::string_view filter);
// The compiled matcher; nothing for a refused filter or one that does not compile.
std::shared_ptr<const re2::RE2> filter_to_regex(std::string_view filter);

// Level-by-level matching of route filters: "#" also matches the parent level, "+" any level
// (the empty one included).
bool route_matches(std::string_view filter, std::string_view topic);

}  // namespace tavri::mqtt
