// The portable compiled procedure file: its in-memory module and the reader that turns the
// file's bytes into it, refusing anything that is not exactly one well-formed module, plus the
// instruction encoding (opcodes, operand widths, names) shared by the validator and interpreter.
// Called by the SQL bridge at CREATE and CALL, by the runner and by the test assembler.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zefra_bytecode {

struct LineEntry {
    uint32_t offset = 0;
    uint32_t line = 0;
};

struct FunctionProto {
    std::string code;  // bytes
    std::vector<LineEntry> lines;
    std::string name;
    std::vector<uint32_t> cell_slots;
    std::string kind;
    size_t num_slots = 0;
    size_t arity = 0;
    bool is_async = false;
};

struct PortableConstant {
    std::variant<int64_t, double, std::string, FunctionProto> value;
    bool is_int() const { return value.index() == 0; }
    bool is_float() const { return value.index() == 1; }
    bool is_str() const { return value.index() == 2; }
    bool is_function() const { return value.index() == 3; }
};

struct PortableModule {
    std::string code;
    std::vector<LineEntry> lines;
    std::vector<PortableConstant> constants;
    std::vector<std::pair<std::string, std::string>> string_pairs;
    std::vector<std::string> global_names;
};

inline constexpr char kMagic[7] = {'Z', 'E', 'F', 'R', 'A', 'P', '\0'};

// Reads a whole file; the first failure is returned as its message, unprefixed.
std::expected<PortableModule, std::string> read_portable(std::string_view bytes);

// A cursor over the file; every reader checks the remaining length before it consumes.
struct Cursor {
    std::string_view data;
    size_t pos = 0;
};
std::expected<uint8_t, std::string> read_u8(Cursor& c);
std::expected<uint32_t, std::string> read_u32(Cursor& c);
std::expected<uint64_t, std::string> read_u64(Cursor& c);
std::expected<std::string, std::string> read_blob(Cursor& c);
std::expected<std::string, std::string> read_string(Cursor& c);
std::expected<std::vector<LineEntry>, std::string> read_line_table(Cursor& c);

// Instruction encoding.
inline constexpr int kOpcodeCount = 63;
enum Op : uint8_t {
    OpConstant = 0, OpPop, OpTrue, OpFalse, OpNull, OpBinary, OpPrefix, OpDup, OpJump, OpJumpNotTruthy,
    OpJumpTruthy, OpSetGlobal, OpGetGlobal, OpSetLocal, OpGetLocal, OpGetBuiltin, OpClosure, OpGetFree,
    OpSetFree, OpCurrentClosure, OpList, OpDict, OpIndex, OpSlice, OpSetIndex, OpCall, OpReturnValue,
    OpReturn, OpMethodCall, OpIterNew, OpIterNext, OpTryBegin, OpTryEnd, OpThrow, OpStruct,
    OpGetProperty, OpSetProperty, OpFinallyBegin, OpEndFinally, OpImport, OpHalt, OpAwait,
    OpLocalConstBin, OpSuperCall, OpFromImport, OpStr, OpDestructure, OpGetLocalBox, OpSetLocalBox,
    OpGetLocalCell, OpGetFreeCell, OpLocalBoxConstBin, OpGetLocalProp, OpSetLocalProp,
    OpLocalLocalBin, OpIndexLL, OpJumpNotLL, OpJumpNotLC, OpLLBinStore, OpLCBinStore, OpConstBin,
    OpConstBinRev, OpBinStoreL,
};

// Operand widths (1 or 2 bytes) of an opcode, in order; at most five operands.
struct OperandLayout {
    uint8_t count = 0;
    std::array<uint8_t, 5> widths{};
};
const OperandLayout& operand_layout(uint8_t opcode);
// 1 + the sum of the operand widths.
size_t instruction_length(uint8_t opcode);
// The printed name of an opcode 0..62.
std::string_view opcode_name(uint8_t opcode);

}  // namespace zefra_bytecode
