/*
 * Gathers the $eq predicates at the top of a filter into a list with one entry per path, and tells
 * whether a filter is made solely of $eq predicates on listed paths.
 */
#include "doc/index/query_equalities.h"

namespace tavri::query {

Equalities equality_constraints(const Filter& f) {
    Equalities out;
    auto add = [&](const Filter& p) {
        if (p.kind != Filter::Kind::Field || p.pred.kind != FieldPredicate::Kind::Eq) return;
        // The entry keeps the place where its path first appeared.
        for (auto& [path, v] : out) {
            if (path == p.path) {
                v = p.pred.value;
                return;
            }
        }
        out.emplace_back(p.path, p.pred.value);
    };
    if (f.kind == Filter::Kind::And)
        for (const auto& c : f.children) add(c);
    else
        add(f);
    return out;
}

bool only_equalities_on(const Filter& f, const Equalities& eqs) {
    if (f.kind == Filter::Kind::And) {
        // An And without children passes, as no child refuses.
        for (const auto& c : f.children)
            if (!only_equalities_on(c, eqs)) return false;
        return true;
    }
    if (f.kind != Filter::Kind::Field || f.pred.kind != FieldPredicate::Kind::Eq) return false;
    for (const auto& [path, v] : eqs)
        if (path == f.path) return true;
    return false;
}

}  // namespace tavri::query
