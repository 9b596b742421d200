/*
 * Checks the AMQP wire readers and writers against byte strings written out by hand, so a change
 * of layout shows up as a different value, size or error text. The readers move an ArgCursor over
 * the input, and the field table test also checks where it stops. The frame test goes the other
 * way: it writes a whole message and walks the resulting frames with the same readers.
 */
#include "server/src/amqp/amqp_wire.h"

#include <gtest/gtest.h>

namespace tavri::amqp_wire {
namespace {

TEST(AmqpWire, ContentHeaderKeepsPropertiesAndFindsDeliveryMode) {
    // The fixed part takes 12 bytes: class, weight and a 64-bit body size. Two flag bytes must
    // follow, so 13 bytes still fail.
    EXPECT_EQ(parse_content_header(std::string(12, '\0')).error().text, "short method arguments");
    EXPECT_FALSE(parse_content_header(std::string(13, '\0')));
    auto h = parse_content_header(std::string("\x00\x3C\x00\x00\0\0\0\0\0\0\0\x05\x00\x00", 14));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->properties, std::string(2, '\0'));
    EXPECT_EQ(h->body_size, 5u);
    EXPECT_FALSE(h->has_delivery_mode);
    // content-type "a", then delivery mode 2.
    std::string p("\x00\x3C\x00\x00\0\0\0\0\0\0\0\x01\x90\x00\x01" "a\x02", 17);
    h = parse_content_header(p);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->has_delivery_mode);
    EXPECT_EQ(h->delivery_mode, 2);
    // The stored properties begin at the flags, offset 12, so 5 of the 17 bytes are kept: 90 00 01
    // 61 02.
    EXPECT_EQ(h->properties, p.substr(12));
    // A content-type longer than what is left.
    EXPECT_FALSE(parse_content_header(std::string("\x00\x3C\x00\x00\0\0\0\0\0\0\0\x01\x80\x00\x09" "a", 16)));
}

TEST(AmqpWire, FieldTablesYieldIntegersAndStrings) {
    auto entry = [](std::string key, char type, std::string value) {
        std::string e(1, static_cast<char>(key.size()));
        return e + key + type + value;
    };
    std::string body = entry("a", 'b', "\xFF") + entry("b", 'B', "\xFF") + entry("c", 's', "\xFF\xFE") +
                       entry("d", 'I', std::string("\xFF\xFF\xFF\x9C", 4)) +
                       entry("e", 'i', std::string("\xFF\xFF\xFF\x9C", 4)) +
                       entry("f", 'l', std::string("\0\0\0\0\0\0\x03\xE8", 8)) +
                       entry("g", 'S', std::string("\0\0\0\x02hi", 6)) + entry("h", 't', "\x01") +
                       entry("i", 'F', std::string("\0\0\0\x03xyz", 7)) + entry("j", 'V', "") +
                       entry("k", 'd', std::string(8, '\0'));
    std::string table(4, '\0');
    // Only the lowest of the four big-endian length bytes is set, so body must stay below 256
    // bytes; it has 75 now.
    table[3] = static_cast<char>(body.size());
    std::string data = table + body + "rest";
    ArgCursor c{data, 0};
    auto t = read_table(c);
    ASSERT_TRUE(t) << t.error().text;
    EXPECT_EQ(c.pos, 4 + body.size());
    ASSERT_EQ(t->size(), 11u);
    std::vector<std::optional<int64_t>> ints;
    for (const auto& e : *t) ints.push_back(e.integer);
    // The same bytes FF FF FF 9C give -100 as 'I' and 4294967196 as 'i'. The boolean "h" yields no
    // integer.
    EXPECT_EQ(ints, (std::vector<std::optional<int64_t>>{-1, 255, -2, -100, 4294967196, 1000, std::nullopt,
                                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ((*t)[6].text, "hi");
    EXPECT_EQ((*t)[9].key, "j");
    // An unknown value type, and a value that runs past its table.
    std::string unknown("\0\0\0\x03\x01aZ", 7), cut = std::string("\0\0\0\x04\x01aI\0", 8) + "\0\0\0";
    // The buffer of cut holds all four bytes of its integer, but the table length of 4 leaves room
    // for one. The read must therefore be bounded by the table, not by the buffer.
    ArgCursor c1{unknown, 0}, c2{cut, 0};
    EXPECT_FALSE(read_table(c1));
    EXPECT_FALSE(read_table(c2));
}

TEST(AmqpWire, BodiesSplitByFrameMax) {
    // Each frame spends 8 bytes on its head and end octet: 131072 leaves 131064, and 300000 - 2 *
    // 131064 = 37872. A limit of 8 leaves nothing, yet one byte per frame is expected, so the
    // split still advances.
    struct Case {
        uint32_t frame_max;
        size_t body;
        std::vector<size_t> frames;
    } cases[] = {{131072, 300000, {131064, 131064, 37872}}, {8, 3, {1, 1, 1}}, {131072, 0, {}}};
    for (const auto& c : cases) {
        std::string out;
        write_content(out, 1, begin_method(60, 60), "", std::string(c.body, 'x'), c.frame_max);
        ArgCursor cur{out, 0};
        std::vector<size_t> bodies;
        std::string header;
        while (cur.pos < out.size()) {
            uint8_t type = *read_octet(cur);
            (void)read_u16(cur);
            uint32_t n = *read_u32(cur);
            if (type == 3) bodies.push_back(n);
            if (type == 2) header = out.substr(cur.pos, n);
            // n counts the payload alone; the extra 1 steps over the end octet.
            cur.pos += n + 1;
        }
        EXPECT_EQ(bodies, c.frames) << c.frame_max << " " << c.body;
        // An empty stored property block goes out as flags 0.
        EXPECT_EQ(header.substr(12), std::string(2, '\0'));
    }
}

TEST(AmqpWire, ShortStringsAreCutAndRepaired) {
    std::string out;
    put_short_string(out, std::string(300, 'k'));
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 255);
    EXPECT_EQ(out.size(), 256u);
    std::string bad("\x02\xC3\x28", 3);
    ArgCursor c{bad, 0};
    // C3 opens a two-byte sequence that 28 cannot continue, so C3 becomes U+FFFD and 28 stays as
    // "(".
    EXPECT_EQ(read_short_string(c).value(), "\xEF\xBF\xBD(");
    ArgCursor s{std::string_view("\x05" "ab", 3), 0};
    EXPECT_EQ(read_short_string(s).error().text, "short method arguments");
    EXPECT_EQ(connection_start().size(), 98u);
}

}  // namespace
}  // namespace tavri::amqp_wire
