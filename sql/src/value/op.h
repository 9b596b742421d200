// The operators of plan expressions, shared by the planner that produces them and the
// expression layer that evaluates them.
#pragma once

#include <cstdint>

namespace sql::parser {

enum class BinOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, And, Or, Add, Sub, Mul, Div, Mod, BitXor, BitAnd, BitOr, Concat };
enum class UnaryOp : uint8_t { Not, Neg, BitNot };

}  // namespace sql::parser
