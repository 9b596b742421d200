/*
 * Assembles bytecode programs for tests and writes them in the portable file format. Code appends
 * instructions and notes where label operands sit; bytes() fills in the offsets, so a jump may
 * name a label defined later. Module collects constants and global names and hands out their
 * indexes, which the code then uses as operands. run_module writes the file, reads it back and
 * runs it, so such a test covers the reader too.
 */
#include "support/assembler.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zefra_test {

namespace bc = zefra_bytecode;

// Operands past the layout's count are written as one byte and missing ones are not reported, so
// malformed instructions can be built. Values are masked to their width: 300 in a one-byte operand
// becomes 44.
Code& Code::op(uint8_t opcode, std::initializer_list<Operand> operands) {
    bytes_.push_back(static_cast<char>(opcode));
    const bc::OperandLayout& l = bc::operand_layout(opcode);
    size_t i = 0;
    for (const Operand& o : operands) {
        uint8_t w = i < l.count ? l.widths[i] : 1;
        // The position is taken before the placeholder bytes go in, so it points at the operand's
        // high byte. Labels belong in two-byte operands, because bytes() patches two bytes.
        if (!o.label.empty()) fixups_.emplace_back(bytes_.size(), o.label);
        if (w == 2) {
            bytes_.push_back(static_cast<char>((o.value >> 8) & 0xFF));
            bytes_.push_back(static_cast<char>(o.value & 0xFF));
        } else {
            bytes_.push_back(static_cast<char>(o.value & 0xFF));
        }
        ++i;
    }
    return *this;
}

Code& Code::raw(std::initializer_list<int> bs) {
    for (int b : bs) bytes_.push_back(static_cast<char>(b));
    return *this;
}

// Defining a name twice keeps the later offset, for earlier uses too.
Code& Code::label(const std::string& name) {
    labels_[name] = static_cast<uint32_t>(bytes_.size());
    return *this;
}

Code& Code::line(uint32_t n) {
    lines_.push_back({static_cast<uint32_t>(bytes_.size()), n});
    return *this;
}

// Patches a copy, so more code can be added and bytes() called again. Label offsets must fit in 16
// bits; 300 is written as 1, 44.
std::string Code::bytes() const {
    std::string out = bytes_;
    for (auto& [at, name] : fixups_) {
        auto it = labels_.find(name);
        if (it == labels_.end()) throw std::runtime_error("undefined label " + name);
        out[at] = static_cast<char>((it->second >> 8) & 0xFF);
        out[at + 1] = static_cast<char>(it->second & 0xFF);
    }
    return out;
}

// Adds a new entry even for a repeated value, whereas str_const returns the index of an equal
// string.
uint32_t Module::int_const(int64_t v) {
    constants_.push_back({v});
    return static_cast<uint32_t>(constants_.size() - 1);
}

uint32_t Module::float_const(double v) {
    constants_.push_back({v});
    return static_cast<uint32_t>(constants_.size() - 1);
}

uint32_t Module::str_const(const std::string& s) {
    for (size_t i = 0; i < constants_.size(); ++i)
        if (constants_[i].is_str() && std::get<std::string>(constants_[i].value) == s) return static_cast<uint32_t>(i);
    constants_.push_back({s});
    return static_cast<uint32_t>(constants_.size() - 1);
}

// The code is resolved here, so its labels must be defined by now, and later changes to f do not
// reach the constant.
uint32_t Module::fn_const(const Function& f) {
    bc::FunctionProto p;
    p.code = f.code.bytes();
    p.lines = f.code.lines();
    p.name = f.name;
    p.arity = f.arity;
    p.num_slots = f.num_slots;
    p.cell_slots = f.cell_slots;
    p.kind = f.kind;
    p.is_async = f.async_byte == 1;
    constants_.push_back({std::move(p)});
    return static_cast<uint32_t>(constants_.size() - 1);
}

uint32_t Module::global(const std::string& name) {
    for (size_t i = 0; i < global_names.size(); ++i)
        if (global_names[i] == name) return static_cast<uint32_t>(i);
    global_names.push_back(name);
    return static_cast<uint32_t>(global_names.size() - 1);
}

bc::PortableModule Module::module() const {
    bc::PortableModule m;
    m.code = main.bytes();
    m.lines = main.lines();
    m.constants = constants_;
    m.string_pairs = string_pairs;
    m.global_names = global_names;
    return m;
}

// Low byte first, unlike the big-endian operands inside code: 300 becomes 44, 1, 0, 0.
void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_blob(std::string& out, const std::string& s) {
    put_u32(out, static_cast<uint32_t>(s.size()));
    out += s;
}

namespace {

void put_lines(std::string& out, const std::vector<bc::LineEntry>& lines) {
    put_u32(out, static_cast<uint32_t>(lines.size()));
    for (auto& e : lines) {
        put_u32(out, e.offset);
        put_u32(out, e.line);
    }
}

}  // namespace

std::string Module::file(uint8_t version, const std::vector<std::string>& extra) const {
    std::string out(bc::kMagic, 7);
    out.push_back(static_cast<char>(version));
    put_blob(out, main.bytes());
    put_lines(out, main.lines());
    put_u32(out, static_cast<uint32_t>(constants_.size()));
    for (auto& k : constants_) {
        // The written tag is the variant index plus one, so reordering the alternatives of the
        // constant type would change the file format.
        switch (k.value.index()) {
            case 0: {
                out.push_back(1);
                uint64_t v = static_cast<uint64_t>(std::get<0>(k.value));
                for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
                break;
            }
            case 1: {
                out.push_back(2);
                uint64_t v = std::bit_cast<uint64_t>(std::get<1>(k.value));
                for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
                break;
            }
            case 2:
                out.push_back(3);
                put_blob(out, std::get<2>(k.value));
                break;
            default: {
                out.push_back(4);
                const auto& p = std::get<3>(k.value);
                put_blob(out, p.code);
                put_lines(out, p.lines);
                // Slots come before arity. Both take four bytes, so swapping them would keep the
                // layout and silently change the meaning.
                put_u32(out, static_cast<uint32_t>(p.num_slots));
                put_u32(out, static_cast<uint32_t>(p.arity));
                put_blob(out, p.name);
                out.push_back(p.is_async ? 1 : 0);
                put_u32(out, static_cast<uint32_t>(p.cell_slots.size()));
                for (uint32_t s : p.cell_slots) put_u32(out, s);
                put_blob(out, p.kind);
            }
        }
    }
    put_u32(out, static_cast<uint32_t>(string_pairs.size()));
    for (auto& [a, b] : string_pairs) {
        put_blob(out, a);
        put_blob(out, b);
    }
    put_u32(out, static_cast<uint32_t>(global_names.size()));
    for (auto& n : global_names) put_blob(out, n);
    // The extra list is written for version 2; for other versions the argument is ignored.
    if (version == 2) {
        put_u32(out, static_cast<uint32_t>(extra.size()));
        for (auto& e : extra) put_blob(out, e);
    }
    return out;
}

}  // namespace zefra_test

namespace zefra_test {

void define(Module& m, const std::string& name, const Function& f) {
    uint32_t k = m.fn_const(f);
    m.main.op(bc::OpClosure, {k, 0}).op(bc::OpSetGlobal, {m.global(name)});
}

// Works on its own copy of the module. Main ends in OpHalt here, so other definitions the program
// needs must be added before the call.
Module program(Module m, const Function& run_fn) {
    define(m, "run", run_fn);
    m.main.op(bc::OpHalt);
    return m;
}

Module program(const Function& run_fn) { return program(Module(), run_fn); }

std::expected<zefra_vm::RunOutput, std::string> run_module(const Module& m, std::vector<zefra::VmValue> args) {
    auto mod = bc::read_portable(m.file());
    // The prefix tells a file that the reader rejected from an error raised by the run.
    if (!mod) return std::unexpected("read: " + mod.error());
    return zefra_vm::run_function(*mod, std::move(args));
}

std::string outcome(const Module& m, std::vector<zefra::VmValue> args) {
    auto r = run_module(m, std::move(args));
    if (!r) return "error: " + r.error();
    return zefra_value::display(r->value);
}

}  // namespace zefra_test
