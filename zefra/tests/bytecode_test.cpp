/*
 * Builds portable files byte by byte and checks what read_portable makes of them, down to the
 * exact wording of a refusal. header and empty_file supply a well-formed start that the tests then
 * cut short, extend or alter, while the assembler's Module writes one complete file to be read
 * back. Byte offsets in the messages count from the start of the file, where the header takes 8
 * bytes.
 */
#include "zefra/src/bytecode.h"

#include <gtest/gtest.h>

#include "support/assembler.h"

using namespace zefra_bytecode;
using zefra_test::put_blob;
using zefra_test::put_u32;

namespace {

std::string header(uint8_t version = 1) {
    // The explicit length copies seven bytes whatever they are, a zero byte included; the version
    // then sits at index 7.
    std::string s(kMagic, 7);
    s.push_back(static_cast<char>(version));
    return s;
}

// A minimal file: empty code and tables, then `tail` before the end.
std::string empty_file(uint8_t version = 1) {
    std::string s = header(version);
    put_blob(s, "");
    for (int i = 0; i < 4; ++i) put_u32(s, 0);  // lines, constants, pairs, names
    // Version 2 has one more list after the names, and its count must be there even when the list
    // is empty.
    if (version == 2) put_u32(s, 0);
    return s;
}

std::string error_of(const std::string& bytes) {
    auto r = read_portable(bytes);
    return r ? "ok" : r.error();
}

TEST(PortableFile, RefusesBadMagicAndVersion) {
    const std::string bad = "not a portable compiled Zefra file (bad magic or version)";
    EXPECT_EQ(error_of(""), bad);
    EXPECT_EQ(error_of(std::string(kMagic, 7)), bad);
    std::string wrong_nul = "ZEFRAPX\x01";
    // The version byte here is a valid 1 but the seventh byte is wrong, so the message carries no
    // format detail: the magic is judged before the version.
    EXPECT_EQ(error_of(wrong_nul), bad);
    EXPECT_EQ(error_of(header(0)), bad + ": format v0, this VM reads v1..v2");
    EXPECT_EQ(error_of(header(3)), bad + ": format v3, this VM reads v1..v2");
}

TEST(PortableFile, TruncationNamesTheFieldStart) {
    EXPECT_EQ(error_of(header()), "corrupt portable file: truncated at byte 8");
    std::string s = header();
    // The length fills bytes 8 to 11 and promises 10 bytes, of which 3 follow. The offset reported
    // is 12, where the field starts, not where the data ends.
    put_u32(s, 10);
    s += "abc";
    EXPECT_EQ(error_of(s), "corrupt portable file: truncated at byte 12");
    // A table that announces four thousand million entries and ends.
    std::string big = header();
    put_blob(big, "");
    // The empty code takes bytes 8 to 11 and this count 12 to 15, so the first missing entry is at
    // 16. The count must not be believed before the entries are there.
    put_u32(big, 0xFFFFFFFFu);
    EXPECT_EQ(error_of(big), "corrupt portable file: truncated at byte 16");
}

TEST(PortableFile, ConstantTagsAndStrings) {
    for (int tag : {0, 5}) {
        std::string s = header();
        put_blob(s, "");
        put_u32(s, 0);
        put_u32(s, 1);
        // Nothing follows the tag, so it has to be refused before its payload is read, or the
        // error would be a truncation.
        s.push_back(static_cast<char>(tag));
        EXPECT_EQ(error_of(s), "corrupt portable file: unknown constant tag " + std::to_string(tag));
    }
    // The index counts bytes within the string. A sequence is "incomplete" if the text ends inside
    // it and "invalid" if a wrong byte follows: after f0 9f the 28 does not continue it, so 2
    // bytes are bad.
    struct Case {
        std::string bytes, detail;
    } cases[] = {
        {"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
        {"\xf0\x9f\x28", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (auto& c : cases) {
        std::string s = header();
        put_blob(s, "");
        put_u32(s, 0);
        put_u32(s, 1);
        s.push_back(3);
        put_blob(s, c.bytes);
        EXPECT_EQ(error_of(s), "corrupt portable file: bad utf-8: " + c.detail);
    }
}

TEST(PortableFile, VersionTwoExtraListAndTrailingBytes) {
    EXPECT_EQ(error_of(empty_file(1)), "ok");
    std::string v1 = empty_file(1);
    put_u32(v1, 1);
    put_blob(v1, "x");
    // The surplus is a count of 4 bytes, a length of 4 and one character: 9. Under version 2 the
    // same bytes are a valid extra list.
    EXPECT_EQ(error_of(v1), "corrupt portable file: 9 trailing bytes");
    std::string v2 = v1;
    v2[7] = 2;
    EXPECT_EQ(error_of(v2), "ok");
    std::string bad = empty_file(1);
    bad[7] = 2;
    put_u32(bad, 1);
    put_blob(bad, "\xc3");
    EXPECT_EQ(error_of(bad), "corrupt portable file: bad utf-8: incomplete utf-8 byte sequence from index 0");
}

TEST(PortableFile, ReadsEveryPart) {
    zefra_test::Module m;
    // Constants are numbered in the order they are added, which the indices 0 to 3 below rely on.
    m.int_const(-5);
    m.float_const(2.5);
    m.str_const("s\u00e9");
    zefra_test::Function f;
    f.name = "f";
    f.arity = 1;
    f.num_slots = 3;
    f.cell_slots = {0, 2};
    f.kind = "static";
    f.async_byte = 2;  // only 1 means async
    f.code.line(7).op(OpReturn);
    m.fn_const(f);
    m.global("run");
    m.string_pairs.push_back({"a", "b"});
    m.main.line(1).op(OpHalt);
    auto r = read_portable(m.file(2, {"extra"}));
    // Stops the test here on a failure, since the lines below dereference the result.
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->constants.size(), 4u);
    EXPECT_EQ(std::get<int64_t>(r->constants[0].value), -5);
    EXPECT_EQ(std::get<double>(r->constants[1].value), 2.5);
    EXPECT_EQ(std::get<std::string>(r->constants[2].value), "s\u00e9");
    const auto& p = std::get<FunctionProto>(r->constants[3].value);
    EXPECT_EQ(p.name, "f");
    EXPECT_EQ(p.arity, 1u);
    EXPECT_EQ(p.num_slots, 3u);
    EXPECT_EQ(p.cell_slots, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(p.kind, "static");
    EXPECT_FALSE(p.is_async);
    ASSERT_EQ(p.lines.size(), 1u);
    EXPECT_EQ(p.lines[0].line, 7u);
    EXPECT_EQ(r->global_names, std::vector<std::string>{"run"});
    EXPECT_EQ(r->string_pairs.size(), 1u);
    EXPECT_EQ(r->code, std::string(1, static_cast<char>(OpHalt)));
}

TEST(PortableFile, OpcodeNames) {
    EXPECT_EQ(opcode_name(0), "OpConstant");
    EXPECT_EQ(opcode_name(39), "OpImport");
    EXPECT_EQ(opcode_name(62), "OpBinStoreL");
    EXPECT_EQ(instruction_length(OpStruct), 7u);
    EXPECT_EQ(instruction_length(OpJumpNotLC), 7u);
    // The length includes the opcode byte itself, so an instruction without operands has length 1.
    EXPECT_EQ(instruction_length(OpHalt), 1u);
}

}  // namespace
