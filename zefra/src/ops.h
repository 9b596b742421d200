// The operators of the procedure language on values: the eleven binary and two unary operators,
// indexing, index assignment, slicing, the element list behind iteration and destructuring, and
// the `with` copy of a record instance. Each returns a value or the error message; the calling
// instruction adds the source line. Called by the interpreter and the builtins.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zefra/src/value.h"

namespace zefra_ops {

using zefra::VmValue;
using Result = std::expected<VmValue, std::string>;

enum BinOp : uint8_t { Add = 0, Sub, Mul, Div, Mod, Eq, Ne, Lt, Gt, Le, Ge };
inline constexpr std::array<std::string_view, 11> kBinaryOps = {"+", "-", "*", "/", "%", "==", "!=", "<", ">", "<=", ">="};
inline constexpr std::array<std::string_view, 2> kUnaryOps = {"-", "!"};

// The integer rules: wrapping arithmetic, truncating division, MIN / -1 = MIN, x % -1 = 0.
// The divisor is not zero (callers send zero divisors to binary_op).
VmValue int_binary(uint8_t op, int64_t a, int64_t b);

Result binary_op(uint8_t op, const VmValue& l, const VmValue& r);
Result unary_op(uint8_t op, const VmValue& v);
Result index(const VmValue& c, const VmValue& key);
Result set_index(const VmValue& c, const VmValue& key, const VmValue& v);
Result slice(const VmValue& c, const VmValue& lo, const VmValue& hi, const VmValue& st);
std::expected<std::vector<VmValue>, std::string> iter_values(const VmValue& v);
Result with_fields(const VmValue& instance, const std::vector<VmValue>& args);

// "memory limit exceeded": the run's values would pass its cap.
inline constexpr char kMemoryLimit[] = "memory limit exceeded";

}  // namespace zefra_ops
