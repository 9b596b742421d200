// Tree equality: the comparisons declared out of line in ast.h (members of then-incomplete types,
// and long operator chains compared without recursion).
#include "sql/src/syntax/ast.h"

namespace sql::syntax {

// Compares syntax trees for equality, mostly through defaulted memberwise checks. Expressions and
// set operations get a loop instead: both trees step down their left operands in lockstep,
// comparing operator and right side at each level, so a long a + b + c chain does not deepen the
// stack. Right operands still recurse through these same operators.
bool Expr::operator==(const Expr& o) const {
  const Expr* a = this;
  const Expr* b = &o;
  // Walk both left spines of binary operators together; right operands are shallow.
  while (true) {
    const auto* x = a->as<BinaryOp>();
    const auto* y = b->as<BinaryOp>();
    if (!x || !y) break;
    if (x->op != y->op || !(x->right == y->right)) return false;
    // A missing left operand equals only another missing one, and the walk must stop here because
    // there is nothing to dereference.
    if (!x->left || !y->left) return !x->left && !y->left;
    a = x->left.get();
    b = y->left.get();
  }
  // At least one side is no longer a binary operator here, so this comparison cannot re-enter the
  // left chain.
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

bool Statement::operator==(const Statement& o) const { return node == o.node; }
bool DmlBody::operator==(const DmlBody&) const = default;
bool TableFactorDetail::operator==(const TableFactorDetail&) const = default;
// Written out because the detail part is compared through the x() accessor.
bool TableFactor::operator==(const TableFactor& o) const {
  return kind == o.kind && lateral == o.lateral && name == o.name && subquery == o.subquery && alias == o.alias &&
         x() == o.x();
}

bool Case::operator==(const Case&) const = default;
bool FunctionArguments::operator==(const FunctionArguments&) const = default;
bool WindowSpec::operator==(const WindowSpec&) const = default;
bool Function::operator==(const Function&) const = default;
bool CreateProcedureStmt::operator==(const CreateProcedureStmt&) const = default;
bool ExplainStmt::operator==(const ExplainStmt&) const = default;
bool PrepareStmt::operator==(const PrepareStmt&) const = default;

}  // namespace sql::syntax
