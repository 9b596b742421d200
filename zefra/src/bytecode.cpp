// Reader of the portable compiled file and the table of instruction layouts.
#include "zefra/src/bytecode.h"

#include <bit>
#include <cstring>

#include "zefra/src/text.h"

namespace zefra_bytecode {

namespace {

// The offset is the cursor position when a read fails, not the end of the file. A blob whose
// payload is too short therefore reports the byte just after its length prefix.
std::string truncated(size_t at) { return "corrupt portable file: truncated at byte " + std::to_string(at); }

// Indexed by opcode number, so the order must match enum Op exactly. A surplus name fails to
// compile, but a missing one leaves an empty name at the end, and a swapped pair mislabels both
// opcodes without any error.
constexpr std::array<std::string_view, kOpcodeCount> kNames = {
    "OpConstant", "OpPop", "OpTrue", "OpFalse", "OpNull", "OpBinary", "OpPrefix", "OpDup", "OpJump",
    "OpJumpNotTruthy", "OpJumpTruthy", "OpSetGlobal", "OpGetGlobal", "OpSetLocal", "OpGetLocal",
    "OpGetBuiltin", "OpClosure", "OpGetFree", "OpSetFree", "OpCurrentClosure", "OpList", "OpDict",
    "OpIndex", "OpSlice", "OpSetIndex", "OpCall", "OpReturnValue", "OpReturn", "OpMethodCall",
    "OpIterNew", "OpIterNext", "OpTryBegin", "OpTryEnd", "OpThrow", "OpStruct", "OpGetProperty",
    "OpSetProperty", "OpFinallyBegin", "OpEndFinally", "OpImport", "OpHalt", "OpAwait",
    "OpLocalConstBin", "OpSuperCall", "OpFromImport", "OpStr", "OpDestructure", "OpGetLocalBox",
    "OpSetLocalBox", "OpGetLocalCell", "OpGetFreeCell", "OpLocalBoxConstBin", "OpGetLocalProp",
    "OpSetLocalProp", "OpLocalLocalBin", "OpIndexLL", "OpJumpNotLL", "OpJumpNotLC", "OpLLBinStore",
    "OpLCBinStore", "OpConstBin", "OpConstBinRev", "OpBinStoreL",
};

// The plain numbers are the values of enum Op, so renumbering an opcode means changing this table
// and the name table too. The array has 256 entries so that an arbitrary byte can index it.
// Opcodes not listed, such as OpPop (1) and everything from 63 up, keep a count of 0.
std::array<OperandLayout, 256> make_layouts() {
    std::array<OperandLayout, 256> t{};
    auto set = [&t](std::initializer_list<int> ops, std::initializer_list<uint8_t> widths) {
        for (int op : ops) {
            OperandLayout& l = t[static_cast<size_t>(op)];
            l.count = 0;
            for (uint8_t w : widths) l.widths[l.count++] = w;
        }
    };
    set({0, 8, 9, 10, 11, 12, 20, 21, 30, 31, 35, 36, 37}, {2});
    set({5, 6, 13, 14, 15, 17, 18, 25, 46, 47, 48, 49, 50}, {1});
    set({16, 28, 43, 60, 61}, {2, 1});
    set({34}, {2, 1, 1, 1, 1});
    set({42, 51}, {1, 2, 1});
    set({52, 53}, {1, 2});
    set({54}, {1, 1, 1});
    set({55, 62}, {1, 1});
    set({56}, {1, 1, 1, 2});
    set({57}, {1, 2, 1, 2});
    set({58}, {1, 1, 1, 1});
    set({59}, {1, 1, 2, 1});
    return t;
}

// Filled during static initialization, so initializers of globals in other source files cannot
// count on it being ready.
const std::array<OperandLayout, 256> kLayouts = make_layouts();

}  // namespace

const OperandLayout& operand_layout(uint8_t opcode) { return kLayouts[opcode]; }

// For OpJumpNotLC (57) the widths 1, 2, 1, 2 give 7 bytes with the opcode. An undefined opcode
// yields 1, so a length alone does not show that the opcode exists.
size_t instruction_length(uint8_t opcode) {
    const OperandLayout& l = kLayouts[opcode];
    size_t n = 1;
    for (uint8_t i = 0; i < l.count; ++i) n += l.widths[i];
    return n;
}

std::string_view opcode_name(uint8_t opcode) { return opcode < kOpcodeCount ? kNames[opcode] : "?"; }

std::expected<uint8_t, std::string> read_u8(Cursor& c) {
    // Subtracting from the size, rather than adding to the position, cannot overflow, but it
    // relies on pos never passing the end. Every reader keeps that by advancing only after its
    // check succeeds.
    if (c.data.size() - c.pos < 1) return std::unexpected(truncated(c.pos));
    return static_cast<uint8_t>(c.data[c.pos++]);
}

// Little-endian whatever the host: the loop starts at the last byte and shifts it up, so bytes 44,
// 1, 0, 0 give 1 * 256 + 44 = 300.
std::expected<uint32_t, std::string> read_u32(Cursor& c) {
    if (c.data.size() - c.pos < 4) return std::unexpected(truncated(c.pos));
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(c.data[c.pos + static_cast<size_t>(i)]);
    c.pos += 4;
    return v;
}

std::expected<uint64_t, std::string> read_u64(Cursor& c) {
    if (c.data.size() - c.pos < 8) return std::unexpected(truncated(c.pos));
    uint64_t v = 0;
    // The cast to uint8_t matters where char is signed: a byte of 128 or more would otherwise be
    // sign-extended and overwrite the higher bits with ones.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(c.data[c.pos + static_cast<size_t>(i)]);
    c.pos += 8;
    return v;
}

// A u32 length followed by that many raw bytes, zeros included. The length is compared with what
// remains before the copy, so a huge claimed length in a short file fails without a large
// allocation.
std::expected<std::string, std::string> read_blob(Cursor& c) {
    auto len = read_u32(c);
    if (!len) return std::unexpected(len.error());
    if (c.data.size() - c.pos < *len) return std::unexpected(truncated(c.pos));
    std::string out(c.data.substr(c.pos, *len));
    c.pos += *len;
    return out;
}

// A blob that must also be valid UTF-8. Instruction bytes go through read_blob instead, because
// they need not form text.
std::expected<std::string, std::string> read_string(Cursor& c) {
    auto s = read_blob(c);
    if (!s) return s;
    if (auto err = zefra_text::utf8_error(*s)) return std::unexpected("corrupt portable file: bad utf-8: " + *err);
    return s;
}

std::expected<std::vector<LineEntry>, std::string> read_line_table(Cursor& c) {
    auto count = read_u32(c);
    if (!count) return std::unexpected(count.error());
    std::vector<LineEntry> out;
    // The count comes from the file and is unproven until the entries are read, so the reservation
    // is capped. Larger genuine tables still load and simply grow as entries arrive.
    out.reserve(*count < 4096 ? *count : 4096);
    for (uint32_t i = 0; i < *count; ++i) {
        auto off = read_u32(c);
        if (!off) return std::unexpected(off.error());
        auto line = read_u32(c);
        if (!line) return std::unexpected(line.error());
        out.push_back({*off, *line});
    }
    return out;
}

namespace {

// The order of these reads is the file format and differs from the member order of FunctionProto,
// so it must not be rearranged to match the struct. A function carries no constants of its own, so
// reading one never recurses.
std::expected<FunctionProto, std::string> read_function(Cursor& c) {
    FunctionProto f;
    auto code = read_blob(c);
    if (!code) return std::unexpected(code.error());
    f.code = std::move(*code);
    auto lines = read_line_table(c);
    if (!lines) return std::unexpected(lines.error());
    f.lines = std::move(*lines);
    auto slots = read_u32(c);
    if (!slots) return std::unexpected(slots.error());
    f.num_slots = *slots;
    auto arity = read_u32(c);
    if (!arity) return std::unexpected(arity.error());
    f.arity = *arity;
    auto name = read_string(c);
    if (!name) return std::unexpected(name.error());
    f.name = std::move(*name);
    auto async = read_u8(c);
    if (!async) return std::unexpected(async.error());
    // Only the byte 1 means async; any other value reads as false and is not an error.
    f.is_async = *async == 1;
    auto ncells = read_u32(c);
    if (!ncells) return std::unexpected(ncells.error());
    for (uint32_t i = 0; i < *ncells; ++i) {
        auto s = read_u32(c);
        if (!s) return std::unexpected(s.error());
        f.cell_slots.push_back(*s);
    }
    auto kind = read_string(c);
    if (!kind) return std::unexpected(kind.error());
    f.kind = std::move(*kind);
    return f;
}

}  // namespace

// Sections follow one another with no directory or offsets: code, line table, constants, string
// pairs, global names and, in version 2, one more string list. Each must be consumed completely
// for the next to start at the right byte.
std::expected<PortableModule, std::string> read_portable(std::string_view bytes) {
    const char* bad = "not a portable compiled Zefra file (bad magic or version)";
    // The size test comes first because memcmp reads seven bytes, the magic's closing zero
    // included, and the version is taken from the eighth.
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 7) != 0) return std::unexpected(bad);
    uint8_t version = static_cast<uint8_t>(bytes[7]);
    if (version != 1 && version != 2)
        return std::unexpected(std::string(bad) + ": format v" + std::to_string(version) + ", this VM reads v1..v2");
    Cursor c{bytes, 8};
    PortableModule m;
    auto code = read_blob(c);
    if (!code) return std::unexpected(code.error());
    m.code = std::move(*code);
    auto lines = read_line_table(c);
    if (!lines) return std::unexpected(lines.error());
    m.lines = std::move(*lines);
    auto nconst = read_u32(c);
    if (!nconst) return std::unexpected(nconst.error());
    for (uint32_t i = 0; i < *nconst; ++i) {
        auto tag = read_u8(c);
        if (!tag) return std::unexpected(tag.error());
        PortableConstant k;
        // File tags start at 1 while the variant's indexes start at 0, so tag 3 becomes the
        // alternative with index 2, a string.
        switch (*tag) {
            case 1: {
                auto v = read_u64(c);
                if (!v) return std::unexpected(v.error());
                k.value = static_cast<int64_t>(*v);
                break;
            }
            case 2: {
                auto v = read_u64(c);
                if (!v) return std::unexpected(v.error());
                // Reinterprets the stored bits rather than converting the number, so negative zero
                // and NaN survive.
                k.value = std::bit_cast<double>(*v);
                break;
            }
            case 3: {
                auto s = read_string(c);
                if (!s) return std::unexpected(s.error());
                k.value = std::move(*s);
                break;
            }
            case 4: {
                auto f = read_function(c);
                if (!f) return std::unexpected(f.error());
                k.value = std::move(*f);
                break;
            }
            default:
                // Constants carry no overall length, so an unknown tag cannot be skipped and ends
                // the load.
                return std::unexpected("corrupt portable file: unknown constant tag " + std::to_string(*tag));
        }
        m.constants.push_back(std::move(k));
    }
    auto npairs = read_u32(c);
    if (!npairs) return std::unexpected(npairs.error());
    for (uint32_t i = 0; i < *npairs; ++i) {
        auto a = read_string(c);
        if (!a) return std::unexpected(a.error());
        auto b = read_string(c);
        if (!b) return std::unexpected(b.error());
        m.string_pairs.emplace_back(std::move(*a), std::move(*b));
    }
    auto nnames = read_u32(c);
    if (!nnames) return std::unexpected(nnames.error());
    for (uint32_t i = 0; i < *nnames; ++i) {
        auto s = read_string(c);
        if (!s) return std::unexpected(s.error());
        m.global_names.push_back(std::move(*s));
    }
    // These strings are checked and then dropped, since the module has no place for them. They
    // still have to be read, or the test for trailing bytes would refuse every version 2 file that
    // has them.
    if (version == 2) {
        auto nextra = read_u32(c);
        if (!nextra) return std::unexpected(nextra.error());
        for (uint32_t i = 0; i < *nextra; ++i) {
            auto s = read_string(c);
            if (!s) return std::unexpected(s.error());
        }
    }
    if (c.pos != bytes.size())
        return std::unexpected("corrupt portable file: " + std::to_string(bytes.size() - c.pos) + " trailing bytes");
    return m;
}

}  // namespace zefra_bytecode
