// Out-of-line pieces of the syntax tree: the variants' copies and moves and the non-recursive
// teardown of long operator chains (a chain of 100000 `+` must not overflow
// the stack when it is destroyed).
#include "sql/src/syntax/ast.h"

namespace sql::syntax {

namespace {

using ExprStack = std::vector<std::unique_ptr<Expr>>;

}  // namespace

// Only binary operators form chains of unbounded length (the parser reads them as loops; every
// other nesting is bounded by the depth limit). A binary operator with a binary operator below it
// moves its operators onto a work list and destroys them from there, so no chain recurses.
Expr::~Expr() {
  auto* top = std::get_if<BinaryOp>(&node);
  if (!top) return;
  auto chain = [](const Box<Expr>& b) { return b && std::holds_alternative<BinaryOp>(b->node); };
  if (!chain(top->left) && !chain(top->right)) return;
  ExprStack stack;
  auto take_ops = [&](BinaryOp& op) {
    if (chain(op.left)) stack.push_back(std::move(op.left.ptr()));
    if (chain(op.right)) stack.push_back(std::move(op.right.ptr()));
  };
  take_ops(*top);
  while (!stack.empty()) {
    std::unique_ptr<Expr> p = std::move(stack.back());
    stack.pop_back();
    take_ops(std::get<BinaryOp>(p->node));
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

Expr::Expr(const Expr&) = default;
Expr::Expr(Expr&&) noexcept = default;
Expr& Expr::operator=(const Expr&) = default;
Expr& Expr::operator=(Expr&&) noexcept = default;
SetExpr::SetExpr(const SetExpr&) = default;
SetExpr::SetExpr(SetExpr&&) noexcept = default;
SetExpr& SetExpr::operator=(const SetExpr&) = default;
SetExpr& SetExpr::operator=(SetExpr&&) noexcept = default;
Statement::Statement(const Statement&) = default;
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(const Statement&) = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

const TableFactorDetail& TableFactor::x() const {
  static const TableFactorDetail kNone;
  return more ? *more : kNone;
}

}  // namespace sql::syntax
