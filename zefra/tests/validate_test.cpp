/*
 * Feeds small hand-written byte sequences to the bytecode validator and compares its verdict,
 * including the exact error text. check reduces the result to "ok" or the message, so accepted and
 * refused code share one table. The first two tests cover single code strings; the last builds
 * whole modules to cover the limits on function prototypes and the order of the checks.
 */
#include "zefra/src/validate.h"

#include <gtest/gtest.h>

#include "support/assembler.h"

using namespace zefra_bytecode;
using zefra_test::Code;
using zefra_test::Function;
using zefra_test::Module;

namespace {

// The default pool holds an integer, a string and a function at indexes 0, 1 and 2, so a test
// picks a constant's kind by its index. With four slots, locals 0 to 3 are valid.
std::string check(const std::string& code, size_t num_slots = 4, const std::vector<PortableConstant>* consts = nullptr) {
    static const std::vector<PortableConstant> kConsts = {{int64_t{1}}, {std::string("name")}, {FunctionProto{}}};
    auto r = validate(code, "f", CodeContext{consts ? consts : &kConsts, num_slots});
    return r ? "ok" : r.error();
}

// Built byte by byte because code contains zeros, at which a C string would end.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

TEST(Validator, WalksByOperandWidths) {
    struct Case {
        std::string code, result;
    } cases[] = {
        {"", "ok"},
        {bytes({OpTrue, OpPop, OpNull, OpReturnValue}), "ok"},
        // Truncation names the opcode's offset, not the missing byte.
        {bytes({OpTrue, OpConstant, 0}), "f: truncated instruction at 1"},
        {bytes({OpTrue, 63}), "f: unknown opcode 63 at 1 \u2014 compiled with a newer Zefra?"},
        {bytes({255}), "f: unknown opcode 255 at 0 \u2014 compiled with a newer Zefra?"},
        // A 63 inside an operand is not an opcode.
        {bytes({OpJump, 0, 63, OpHalt}), "f: jump target 63 is not an instruction start at 0"},
        {bytes({OpImport}), "f: OpImport is not allowed in a stored procedure (non-deterministic)"},
        {bytes({OpAwait}), "f: OpAwait is not allowed in a stored procedure (non-deterministic)"},
        {bytes({OpFromImport}), "f: OpFromImport is not allowed in a stored procedure (non-deterministic)"},
        {bytes({OpGetBuiltin, 34, OpHalt}), "ok"},
        {bytes({OpGetBuiltin, 35, OpHalt}), "f: unknown builtin index 35 \u2014 compiled with a newer Zefra?"},
    };
    for (auto& c : cases) EXPECT_EQ(check(c.code), c.result);
    const char* refused[] = {"read_line", "input", "Mutex", "RWMutex", "Channel", "select"};
    // The names follow builtin indexes 18 to 23 in order: index 20 gives refused[2], which is
    // Mutex.
    for (int i = 18; i <= 23; ++i)
        EXPECT_EQ(check(bytes({OpGetBuiltin, i, OpHalt})),
                  std::string("f: builtin '") + refused[i - 18] + "' is not allowed in a stored procedure");
}

// Jump targets must land on an opcode: in a four-byte program, 2 falls inside the jump's own
// operand and 4 is one past the end, while 3 reaches the OpReturn. Control must not fall through
// the last instruction, so a conditional jump there is refused even though its target 0 is valid.
// Constant operands are checked for range and for the kind that the opcode needs.
TEST(Validator, ChecksEveryOperand) {
    struct Case {
        std::string code, result;
    } cases[] = {
        {bytes({OpConstant, 0, 3, OpHalt}), "f: constant index 3 out of range at 0"},
        {bytes({OpConstant, 0, 2, OpHalt}), "ok"},
        {bytes({OpClosure, 0, 0, 0, OpHalt}), "f: constant 0 is not a function at 0"},
        {bytes({OpClosure, 0, 2, 0, OpHalt}), "ok"},
        {bytes({OpNull, OpGetProperty, 0, 0, OpHalt}), "f: constant 0 is not a string at 1"},
        {bytes({OpNull, OpMethodCall, 0, 1, 0, OpHalt}), "ok"},
        {bytes({OpStruct, 0, 0, 0, 0, 0, 0, OpHalt}), "f: constant 0 is not a string at 0"},
        {bytes({OpGetLocal, 4, OpHalt}), "f: local slot 4 out of range at 0"},
        {bytes({OpGetLocal, 3, OpHalt}), "ok"},
        {bytes({OpLLBinStore, 0, 1, 9, 0, OpHalt}), "f: local slot 9 out of range at 0"},
        {bytes({OpNull, OpNull, OpBinary, 11, OpHalt}), "f: unknown operator 11 at 2"},
        {bytes({OpNull, OpPrefix, 2, OpHalt}), "f: unknown operator 2 at 1"},
        {bytes({OpLocalConstBin, 0, 0, 0, 12, OpHalt}), "f: unknown operator 12 at 0"},
        {bytes({OpDict, 0, 3, OpHalt}), "f: odd dict item count 3 at 0"},
        {bytes({OpJump, 0, 2, OpHalt}), "f: jump target 2 is not an instruction start at 0"},
        {bytes({OpJump, 0, 4, OpHalt}), "f: jump target 4 is not an instruction start at 0"},
        {bytes({OpJump, 0, 3, OpReturn}), "ok"},
        {bytes({OpTrue, OpJumpNotTruthy, 0, 0}), "f: code runs off the end at 1"},
        {bytes({OpNull}), "f: code runs off the end at 0"},
        {bytes({OpTryBegin, 0, 9, OpHalt}), "f: jump target 9 is not an instruction start at 0"},
    };
    for (auto& c : cases) EXPECT_EQ(check(c.code), c.result) << int(c.code[0]);
    // Top-level code has no local slots.
    EXPECT_EQ(check(bytes({OpGetLocal, 0, OpHalt}), 0), "f: local slot 0 out of range at 0");
}

TEST(Validator, ModuleOrderAndPrototypeLimits) {
    Module m;
    // Three integers push the function to index 3, the number under which a nameless function is
    // reported.
    m.int_const(1);
    m.int_const(2);
    m.int_const(3);
    Function f;  // nameless async at index 3: refused before its code is looked at
    f.async_byte = 1;
    f.code.raw({255});
    m.fn_const(f);
    m.main.op(OpHalt);
    auto r = validate_module(m.module());
    // Stops the test if validation succeeds, because calling error() on an expected that holds a
    // value is undefined behaviour.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "fn#3: async functions are not allowed in a stored procedure");

    Module n;
    Function g;
    g.name = "f";
    g.code.op(OpImport);
    n.fn_const(g);
    n.main.op(OpHalt);
    EXPECT_EQ(validate_module(n.module()).error(), "f: OpImport is not allowed in a stored procedure (non-deterministic)");

    // The rows sit on the edges: 2049 slots are refused and 2048 accepted; with two slots, cell 2
    // is refused, and with 2048 slots the last cell, 2047, passes. An empty error means that the
    // module must be accepted.
    struct Case {
        size_t slots, arity;
        std::vector<uint32_t> cells;
        std::string error;
    } cases[] = {
        {2049, 0, {}, "h: 2049 local slots, at most 2048"},
        {1, 2, {}, "h: arity 2 above its 1 local slots"},
        {2, 1, {2}, "h: cell slot 2 out of range"},
        {2048, 1, {0, 2047}, ""},
    };
    for (auto& c : cases) {
        Module k;
        Function h;
        h.name = "h";
        h.num_slots = c.slots;
        h.arity = c.arity;
        h.cell_slots = c.cells;
        h.code.op(OpReturn);
        k.fn_const(h);
        k.main.op(OpHalt);
        auto v = validate_module(k.module());
        EXPECT_EQ(v ? "" : v.error(), c.error);
    }
}

}  // namespace
