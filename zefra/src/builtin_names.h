// The builtin table by index: the operand of OpGetBuiltin and the number a BUILTIN value
// carries. Shared by the validator, the values (display), the interpreter and the builtins.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zefra_builtins {

inline constexpr std::array<std::string_view, 35> BUILTIN_NAMES = {
    "print", "len", "push", "pop", "keys", "values", "has", "int", "float", "decimal", "hash", "range",
    "del", "type", "str", "implements", "chr", "ord", "read_line", "input", "Mutex", "RWMutex",
    "Channel", "select", "map", "pmap", "pfilter", "pforeach", "filter", "reduce", "preduce", "zip",
    "enumerate", "any", "all",
};

// The console input, lock and channel primitives: stored procedures may not use them.
inline bool is_disallowed(std::string_view name) {
    return name == "read_line" || name == "input" || name == "Mutex" || name == "RWMutex" || name == "Channel" ||
           name == "select";
}

inline std::string_view builtin_name_or_q(uint32_t index) {
    return index < BUILTIN_NAMES.size() ? BUILTIN_NAMES[index] : std::string_view("?");
}

}  // namespace zefra_builtins
