// Methods and properties of values: the method tables of STRING, DECIMAL, LIST and DICT
// receivers, static calls on a STRUCT, property reads and writes with getters, setters, static
// fields, frozen records and the field-creation rule, and the "did you mean" suggestion.
// Called by the interpreter for every receiver whose method is not bytecode.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zefra/src/vm.h"

namespace zefra_methods {

using zefra::NativeResult;
using zefra::Vm;
using zefra::VmError;
using zefra::VmValue;

NativeResult call_method(Vm& vm, const VmValue& receiver, std::string_view name, std::vector<VmValue>& args);
NativeResult get_property(Vm& vm, const VmValue& object, std::string_view name);
std::expected<void, VmError> set_property(Vm& vm, const VmValue& object, std::string_view name, const VmValue& value);
std::string did_you_mean(std::string_view wanted, const std::vector<std::pair<std::string, VmValue>>& fields);

// The fifteen STRING methods (the string receiver's text and the arguments).
NativeResult string_method(std::string_view s, std::string_view name, std::vector<VmValue>& args, bool& found);

}  // namespace zefra_methods
