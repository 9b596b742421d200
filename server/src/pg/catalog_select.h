// A select from one emulated catalog relation, read exactly: its select list (columns of the
// relation, with aliases, or *), the relation with its alias, and a WHERE clause of ANDed
// comparisons of a column with constants (=, <>, IN, NOT IN; literals, parameters and the
// session functions current_database(), current_schema(), current_user). The catalog answers
// filter and project the relation's rows by it, so a query is answered for what it asks; a
// text of any other shape (joins, subqueries, functions, other operators) is not read here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/src/db/values.h"

namespace tavri::pg_catalog {

struct CatalogSelect {
    struct Item {
        bool star = false;
        std::string column;  // without its qualifier
        std::string name;    // the output name
    };
    struct Condition {
        enum class Op : uint8_t { Eq, Ne, In, NotIn, Never, Always };
        Op op = Op::Eq;
        std::string column;
        std::vector<sql::Value> values;  // constants, parameters resolved (NULL when unbound)
        std::vector<size_t> params;      // the 0-based positions of the parameters among them
    };
    std::vector<Item> items;
    std::string relation;  // without pg_catalog.
    std::vector<Condition> conditions;
    // ORDER BY: a 1-based output position or an output or relation column name, and DESC.
    struct Order {
        size_t position = 0;
        std::string column;
        bool desc = false;
    };
    std::vector<Order> order;
};

struct SessionValues {
    std::string database;
    std::string user;
};

// The statement read from its raw text, or nothing when it is not of that shape.
std::optional<CatalogSelect> read_catalog_select(std::string_view raw, std::span<const sql::Value> params,
                                                 const SessionValues& session);

// Whether a row of the relation (columns by name, in order) passes every condition. A condition
// on a column the relation lacks keeps nothing.
bool passes(const CatalogSelect& q, const std::vector<std::pair<std::string, uint32_t>>& columns, const sql::Row& row);

}  // namespace tavri::pg_catalog
