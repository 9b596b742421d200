// The bytecode validator: the security boundary between stored bytes and the interpreter.
// A module is validated before every run (at CREATE and at each CALL): catalog files, restores
// and replicated records carry bytes nobody checked. Beyond refusing unknown opcodes, cut-off
// instructions and the instructions and builtins a stored procedure may not use, it checks every
// operand the interpreter would otherwise trust: constant indices and kinds, local slots against
// the function's slot count (at most 2048), operator codes, even dict counts, jump targets at
// instruction starts, and that no instruction falls through past the end of its code.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zefra/src/bytecode.h"

namespace zefra_bytecode {

inline constexpr size_t kMaxSlots = 2048;

// What the walk needs to know about the code's surroundings.
struct CodeContext {
    const std::vector<PortableConstant>* constants = nullptr;  // null: no constants
    size_t num_slots = 0;
};

// Walks one code blob; success or the first refusal, label first.
std::expected<void, std::string> validate(std::string_view code, std::string_view label, const CodeContext& ctx);

// The top-level code under "main", then every function constant in index order under its name
// (or "fn#" + index): async prototypes refused first, then its slot counts, then its code.
std::expected<void, std::string> validate_module(const PortableModule& m);

}  // namespace zefra_bytecode
