// Test assembler for compiled procedure files: a code builder with labels and line entries, a
// module builder with constants, function prototypes and global names, and the file writer.
// No compiler exists; fixtures, fuzz seeds and benchmark programs are assembled with this.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zefra/src/bytecode.h"

namespace zefra_test {

// An operand: a number, or the name of a label whose offset it becomes.
struct Operand {
    uint32_t value = 0;
    std::string label;
    Operand(int v) : value(static_cast<uint32_t>(v)) {}
    Operand(uint32_t v) : value(v) {}
    Operand(const char* l) : label(l) {}
    Operand(std::string l) : label(std::move(l)) {}
};

class Code {
public:
    // Appends one instruction; operand widths come from the opcode's layout.
    Code& op(uint8_t opcode, std::initializer_list<Operand> operands = {});
    // Raw bytes, for malformed code.
    Code& raw(std::initializer_list<int> bytes);
    Code& label(const std::string& name);
    // A line entry at the current offset.
    Code& line(uint32_t n);
    size_t size() const { return bytes_.size(); }
    // The code with every label operand resolved (a missing label aborts the test).
    std::string bytes() const;
    std::vector<zefra_bytecode::LineEntry> lines() const { return lines_; }

private:
    std::string bytes_;
    std::vector<zefra_bytecode::LineEntry> lines_;
    std::map<std::string, uint32_t> labels_;
    std::vector<std::pair<size_t, std::string>> fixups_;  // 16-bit big-endian at offset
};

struct Function {
    std::string name;
    size_t arity = 0;
    size_t num_slots = 0;
    Code code;
    std::vector<uint32_t> cell_slots;
    std::string kind;
    uint8_t async_byte = 0;
};

class Module {
public:
    uint32_t int_const(int64_t v);
    uint32_t float_const(double v);
    uint32_t str_const(const std::string& s);
    uint32_t fn_const(const Function& f);
    // The slot of a global name (added once).
    uint32_t global(const std::string& name);

    Code main;
    std::vector<std::string> global_names;
    std::vector<std::pair<std::string, std::string>> string_pairs;

    zefra_bytecode::PortableModule module() const;
    // The file's bytes, version 1 or 2 (with the given extra list).
    std::string file(uint8_t version = 1, const std::vector<std::string>& extra = {}) const;

private:
    std::vector<zefra_bytecode::PortableConstant> constants_;
};

// Appends little-endian integers and blobs as the file writes them.
void put_u32(std::string& out, uint32_t v);
void put_blob(std::string& out, const std::string& s);

}  // namespace zefra_test

#include <expected>

#include "zefra/src/vm.h"

namespace zefra_test {

// Appends to main: a closure of f stored in the global `name`.
void define(Module& m, const std::string& name, const Function& f);
// The module with main defining "run" as f and halting.
Module program(Module m, const Function& run_fn);
Module program(const Function& run_fn);
// Writes the module's file, reads it back and runs it.
std::expected<zefra_vm::RunOutput, std::string> run_module(const Module& m, std::vector<zefra::VmValue> args = {});
// The display text of the result, or "error: " + the message.
std::string outcome(const Module& m, std::vector<zefra::VmValue> args = {});

}  // namespace zefra_test
