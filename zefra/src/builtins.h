// The builtin functions reached by number (OpGetBuiltin) and from native code: the dispatcher,
// the refusal of the six builtins stored procedures may not use, the value and container
// builtins, and the higher-order and list builtins that call back into procedure code.
// Called by the interpreter.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zefra/src/builtin_names.h"
#include "zefra/src/vm.h"

namespace zefra_builtins {

using zefra::NativeResult;
using zefra::Vm;
using zefra::VmValue;

NativeResult call_builtin(Vm& vm, uint32_t index, std::vector<VmValue>& args);

// "wrong number of arguments to NAME: want=W, got=G" when the counts differ.
std::expected<void, zefra::VmError> check_arity(std::string_view name, size_t want, size_t got);

}  // namespace zefra_builtins
