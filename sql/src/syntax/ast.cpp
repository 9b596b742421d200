// Out-of-line pieces of the syntax tree: comparisons over members of then-incomplete types and
// the non-recursive teardown of long operator chains (a chain of 100000 `+` must not overflow
// the stack when it is destroyed).
#include "sql/src/syntax/ast.h"

namespace sql::syntax {

namespace {

using ExprStack = std::vector<std::unique_ptr<Expr>>;

void take(Box<Expr>& b, ExprStack& out) {
  if (b) out.push_back(std::move(b.ptr()));
}

// Moves the boxed children of `n` that can form unbounded chains onto `out`.
template <class N>
void take_node(N& n, ExprStack& out) {
  using T = N;
  if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, IsDistinctFrom>) {
    take(n.left, out);
    take(n.right, out);
  } else if constexpr (std::is_same_v<T, Between>) {
    take(n.expr, out);
    take(n.low, out);
    take(n.high, out);
  } else if constexpr (std::is_same_v<T, Like>) {
    take(n.expr, out);
    take(n.pattern, out);
  } else if constexpr (std::is_same_v<T, AtTimeZone>) {
    take(n.timestamp, out);
    take(n.time_zone, out);
  } else if constexpr (std::is_same_v<T, Position>) {
    take(n.expr, out);
    take(n.in, out);
  } else if constexpr (std::is_same_v<T, Substring>) {
    take(n.expr, out);
    take(n.from, out);
    take(n.for_, out);
  } else if constexpr (std::is_same_v<T, Trim>) {
    take(n.expr, out);
    take(n.what, out);
  } else if constexpr (std::is_same_v<T, Case>) {
    take(n.operand, out);
    take(n.else_result, out);
  } else if constexpr (std::is_same_v<T, Interval>) {
    take(n.value, out);
  } else if constexpr (std::is_same_v<T, IsExpr> || std::is_same_v<T, InList> || std::is_same_v<T, InSubquery> ||
                       std::is_same_v<T, UnaryOp> || std::is_same_v<T, Cast> || std::is_same_v<T, Extract> ||
                       std::is_same_v<T, CeilFloor> || std::is_same_v<T, Collate> || std::is_same_v<T, Nested> ||
                       std::is_same_v<T, Subscript> || std::is_same_v<T, CompositeAccess> ||
                       std::is_same_v<T, Prior> || std::is_same_v<T, OuterJoinMarker>) {
    take(n.expr, out);
  }
}

void take_children(Expr& e, ExprStack& out) {
  std::visit(
      [&](auto& stored) {
        if constexpr (requires { stored.get(); }) {
          if (stored) take_node(*stored, out);
        } else {
          take_node(stored, out);
        }
      },
      e.node);
}

}  // namespace

// Children are destroyed recursively by the member destructors while the nesting is shallow;
// past 128 levels this body moves the chain children out and destroys them from a work list.
Expr::~Expr() {
  if (++detail::expr_teardown_depth <= 128) return;
  ExprStack stack;
  take_children(*this, stack);
  while (!stack.empty()) {
    std::unique_ptr<Expr> p = std::move(stack.back());
    stack.pop_back();
    take_children(*p, stack);
  }  // each popped node dies with its chain children already moved out
}

SetExpr::~SetExpr() {
  std::vector<std::unique_ptr<SetExpr>> stack;
  auto take_set = [&](SetExpr& s) {
    if (auto* op = s.as<SetOperation>()) {
      if (op->left) stack.push_back(std::move(op->left.ptr()));
      if (op->right) stack.push_back(std::move(op->right.ptr()));
    }
  };
  take_set(*this);
  while (!stack.empty()) {
    std::unique_ptr<SetExpr> p = std::move(stack.back());
    stack.pop_back();
    take_set(*p);
  }
}

bool Expr::operator==(const Expr& o) const {
  const Expr* a = this;
  const Expr* b = &o;
  // Walk both left spines of binary operators together; right operands are shallow.
  while (true) {
    const auto* x = a->as<BinaryOp>();
    const auto* y = b->as<BinaryOp>();
    if (!x || !y) break;
    if (x->op != y->op || !(x->right == y->right)) return false;
    if (!x->left || !y->left) return !x->left && !y->left;
    a = x->left.get();
    b = y->left.get();
  }
  return a->node == b->node;
}

bool SetExpr::operator==(const SetExpr& o) const {
  const SetExpr* a = this;
  const SetExpr* b = &o;
  while (true) {
    const auto* x = a->as<SetOperation>();
    const auto* y = b->as<SetOperation>();
    if (!x || !y) break;
    if (x->op != y->op || x->quantifier != y->quantifier || !(x->right == y->right)) return false;
    if (!x->left || !y->left) return !x->left && !y->left;
    a = x->left.get();
    b = y->left.get();
  }
  return a->node == b->node;
}

bool Case::operator==(const Case&) const = default;
bool FunctionArguments::operator==(const FunctionArguments&) const = default;
bool WindowSpec::operator==(const WindowSpec&) const = default;
bool Function::operator==(const Function&) const = default;
bool TableFactor::operator==(const TableFactor&) const = default;
bool CreateProcedureStmt::operator==(const CreateProcedureStmt&) const = default;
bool ExplainStmt::operator==(const ExplainStmt&) const = default;
bool PrepareStmt::operator==(const PrepareStmt&) const = default;

}  // namespace sql::syntax
