// The validator's walk.
#include "zefra/src/validate.h"

#include "zefra/src/builtin_names.h"

namespace zefra_bytecode {

namespace {

std::string at(std::string_view label, std::string_view what, size_t p) {
    return std::string(label) + ": " + std::string(what) + " at " + std::to_string(p);
}

// None means that the walk reads the operand but does not check its value. Name and FnConst are
// constant indices that also demand a kind of constant.
enum class Operand : uint8_t { None, Const, Name, FnConst, Slot, BinOp, UnOp, Target, DictCount, Builtin };

// The meaning of each operand, in encoding order, for the operands the walk checks.
struct Meaning {
    // Zero-initialised, so an operand without a stated meaning is None.
    Operand ops[5] = {};
};

// The table has room for any byte value, and opcodes not set here keep unchecked operands. A new
// opcode whose operand is an index, a slot or a jump target needs an entry here, or validate
// accepts whatever value it carries. The order within an entry must match the operand layout,
// because both are read with the same index.
std::array<Meaning, 256> make_meanings() {
    std::array<Meaning, 256> t{};
    auto set = [&](int op, std::initializer_list<Operand> m) {
        int i = 0;
        for (Operand o : m) t[static_cast<size_t>(op)].ops[i++] = o;
    };
    using O = Operand;
    set(OpConstant, {O::Const});
    set(OpBinary, {O::BinOp});
    set(OpPrefix, {O::UnOp});
    set(OpJump, {O::Target});
    set(OpJumpNotTruthy, {O::Target});
    set(OpJumpTruthy, {O::Target});
    set(OpSetLocal, {O::Slot});
    set(OpGetLocal, {O::Slot});
    set(OpGetBuiltin, {O::Builtin});
    set(OpClosure, {O::FnConst, O::None});
    set(OpDict, {O::DictCount});
    set(OpMethodCall, {O::Name, O::None});
    set(OpIterNext, {O::Target});
    set(OpTryBegin, {O::Target});
    set(OpStruct, {O::Name, O::None, O::None, O::None, O::None});
    set(OpGetProperty, {O::Name});
    set(OpSetProperty, {O::Name});
    set(OpFinallyBegin, {O::Target});
    set(OpLocalConstBin, {O::Slot, O::Const, O::BinOp});
    set(OpSuperCall, {O::Name, O::None});
    set(OpGetLocalBox, {O::Slot});
    set(OpSetLocalBox, {O::Slot});
    set(OpGetLocalCell, {O::Slot});
    set(OpLocalBoxConstBin, {O::Slot, O::Const, O::BinOp});
    set(OpGetLocalProp, {O::Slot, O::Name});
    set(OpSetLocalProp, {O::Slot, O::Name});
    set(OpLocalLocalBin, {O::Slot, O::Slot, O::BinOp});
    set(OpIndexLL, {O::Slot, O::Slot});
    set(OpJumpNotLL, {O::Slot, O::Slot, O::BinOp, O::Target});
    set(OpJumpNotLC, {O::Slot, O::Const, O::BinOp, O::Target});
    set(OpLLBinStore, {O::Slot, O::Slot, O::Slot, O::BinOp});
    set(OpLCBinStore, {O::Slot, O::Slot, O::Const, O::BinOp});
    set(OpConstBin, {O::Const, O::BinOp});
    set(OpConstBinRev, {O::Const, O::BinOp});
    set(OpBinStoreL, {O::Slot, O::BinOp});
    return t;
}

const std::array<Meaning, 256> kMeanings = make_meanings();

// True for conditional jumps as well: they go on to the next instruction when the jump is not
// taken, so they may not end a code blob.
bool falls_through(uint8_t op) {
    return op != OpJump && op != OpReturnValue && op != OpReturn && op != OpThrow && op != OpHalt;
}

}  // namespace

// Decodes the instructions one after another from offset 0, checks operands on the way, and
// records instruction starts and jump targets. Two checks need the finished walk and come last:
// the final instruction and the targets. Empty code is accepted.
std::expected<void, std::string> validate(std::string_view code, std::string_view label, const CodeContext& ctx) {
    if (code.empty()) return {};
    std::vector<bool> starts(code.size() + 1, false);
    std::vector<std::pair<size_t, size_t>> targets;  // (target, instruction offset)
    const size_t nconst = ctx.constants ? ctx.constants->size() : 0;
    size_t p = 0;
    uint8_t last = 0;
    size_t last_p = 0;
    while (p < code.size()) {
        const uint8_t op = static_cast<uint8_t>(code[p]);
        // Must come before operand_layout, which is asked only about known opcodes.
        if (op >= kOpcodeCount)
            return std::unexpected(std::string(label) + ": unknown opcode " + std::to_string(op) + " at " + std::to_string(p) +
                                   " \u2014 compiled with a newer Zefra?");
        if (op == OpImport || op == OpAwait || op == OpFromImport)
            return std::unexpected(std::string(label) + ": " + std::string(opcode_name(op)) +
                                   " is not allowed in a stored procedure (non-deterministic)");
        const OperandLayout& layout = operand_layout(op);
        uint32_t vals[5] = {};
        size_t q = p + 1;
        for (uint8_t i = 0; i < layout.count; ++i) {
            // Checked before the bytes are read, so an operand cut off by the end of the code is
            // refused, not read past the blob.
            if (q + layout.widths[i] > code.size())
                return std::unexpected(std::string(label) + ": truncated instruction at " + std::to_string(p));
            if (layout.widths[i] == 1) {
                vals[i] = static_cast<uint8_t>(code[q]);
            } else {
                // Wider operands are two bytes, high byte first: 01 2C is 300.
                vals[i] = (static_cast<uint32_t>(static_cast<uint8_t>(code[q])) << 8) | static_cast<uint8_t>(code[q + 1]);
            }
            q += layout.widths[i];
        }
        const Meaning& m = kMeanings[op];
        for (uint8_t i = 0; i < layout.count; ++i) {
            const uint32_t v = vals[i];
            switch (m.ops[i]) {
                case Operand::None: break;
                case Operand::Builtin:
                    // The bound comes first because the next check indexes the name table with the
                    // same value.
                    if (v >= zefra_builtins::BUILTIN_NAMES.size())
                        return std::unexpected(std::string(label) + ": unknown builtin index " + std::to_string(v) +
                                               " \u2014 compiled with a newer Zefra?");
                    if (zefra_builtins::is_disallowed(zefra_builtins::BUILTIN_NAMES[v]))
                        return std::unexpected(std::string(label) + ": builtin '" + std::string(zefra_builtins::BUILTIN_NAMES[v]) +
                                               "' is not allowed in a stored procedure");
                    break;
                case Operand::Const:
                case Operand::Name:
                case Operand::FnConst:
                    // Without a constant list nconst is 0 and every index is refused here, so the
                    // kind checks below do not dereference a null list.
                    if (v >= nconst) return std::unexpected(at(label, "constant index " + std::to_string(v) + " out of range", p));
                    if (m.ops[i] == Operand::Name && !(*ctx.constants)[v].is_str())
                        return std::unexpected(at(label, "constant " + std::to_string(v) + " is not a string", p));
                    if (m.ops[i] == Operand::FnConst && !(*ctx.constants)[v].is_function())
                        return std::unexpected(at(label, "constant " + std::to_string(v) + " is not a function", p));
                    break;
                case Operand::Slot:
                    // The top-level code is walked with zero slots, so there an instruction with a
                    // slot operand is refused outright.
                    if (v >= ctx.num_slots) return std::unexpected(at(label, "local slot " + std::to_string(v) + " out of range", p));
                    break;
                case Operand::BinOp:
                    // Operator codes index the eleven binary operators, 0 to 10.
                    if (v > 10) return std::unexpected(at(label, "unknown operator " + std::to_string(v), p));
                    break;
                case Operand::UnOp:
                    if (v > 1) return std::unexpected(at(label, "unknown operator " + std::to_string(v), p));
                    break;
                case Operand::DictCount:
                    // Keys and values are counted together, so a dict with two entries has the
                    // count 4.
                    if (v % 2 != 0) return std::unexpected(at(label, "odd dict item count " + std::to_string(v), p));
                    break;
                // A forward jump names an offset not yet walked, so targets are kept with the
                // offset of their instruction and checked at the end.
                case Operand::Target: targets.emplace_back(v, p); break;
            }
        }
        // Offsets inside an instruction stay false, so a jump into the middle of an operand is
        // refused later.
        starts[p] = true;
        last = op;
        last_p = p;
        p = q;
    }
    // Looking at the last instruction is enough: earlier ones fall into a decoded successor, and a
    // jump to the end offset is refused below.
    if (falls_through(last)) return std::unexpected(at(label, "code runs off the end", last_p));
    for (auto [t, from] : targets)
        if (t >= code.size() || !starts[t])
            return std::unexpected(at(label, "jump target " + std::to_string(t) + " is not an instruction start", from));
    return {};
}

std::expected<void, std::string> validate_module(const PortableModule& m) {
    // Top-level code has no local slots, hence the 0. Functions are checked against the module's
    // constant list too, not one of their own.
    if (auto r = validate(m.code, "main", CodeContext{&m.constants, 0}); !r) return r;
    for (size_t i = 0; i < m.constants.size(); ++i) {
        if (!m.constants[i].is_function()) continue;
        const FunctionProto& f = std::get<FunctionProto>(m.constants[i].value);
        std::string label = f.name.empty() ? "fn#" + std::to_string(i) : f.name;
        if (f.is_async) return std::unexpected(label + ": async functions are not allowed in a stored procedure");
        // The slot limits are settled before the function's code is walked, because the walk
        // measures slot operands against num_slots.
        if (f.num_slots > kMaxSlots)
            return std::unexpected(label + ": " + std::to_string(f.num_slots) + " local slots, at most " + std::to_string(kMaxSlots));
        // Equality is allowed: a function with 2 parameters and 2 slots has no further locals.
        if (f.arity > f.num_slots)
            return std::unexpected(label + ": arity " + std::to_string(f.arity) + " above its " + std::to_string(f.num_slots) +
                                   " local slots");
        // The cell slot list is not part of the code, so the walk in validate does not see it.
        for (uint32_t s : f.cell_slots)
            if (s >= f.num_slots) return std::unexpected(label + ": cell slot " + std::to_string(s) + " out of range");
        if (auto r = validate(f.code, label, CodeContext{&m.constants, f.num_slots}); !r) return r;
    }
    return {};
}

}  // namespace zefra_bytecode
