// Grouping: the `$group` key specification, the ten accumulators with their running states, the
// first-seen-ordered `GroupTable`, the key hash and the conversion of index keys back into group
// keys. Every road that evaluates `$group` (the stage over a document list, the stored-document
// runner, the stored-payload scan, the index attempts) goes through these operations so that
// they all give the same answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/document.h"
#include "doc/common/engine_error.h"
#include "doc/pipeline/pipeline_deps.h"
#include "doc/pipeline/pipeline_expr.h"

namespace tavri::pipeline {

struct GroupId {
    enum class Kind : uint8_t { Null, Expr, Fields };
    Kind kind = Kind::Null;
    PipelineExpr expr;                                        // Expr
    std::vector<std::pair<std::string, PipelineExpr>> fields;  // Fields, in member order
};

enum class AccumulatorKind : uint8_t { Sum, Avg, Min, Max, Count, First, Last, Push, AddToSet, Percentile };

struct Accumulator {
    std::string name;  // output field
    AccumulatorKind kind = AccumulatorKind::Count;
    PipelineExpr operand;   // unused by Count
    std::vector<double> p;  // Percentile probabilities
};

struct AccumulatorState {
    AccumulatorKind kind = AccumulatorKind::Count;
    double sum = 0.0;
    uint64_t count = 0;
    std::optional<base::Document> value;                 // Min/Max (as found), First/Last
    std::optional<deps::IndexValue> key;                 // Min/Max comparison key
    std::vector<base::Document> list;                    // Push/AddToSet
    std::vector<double> p, values;                       // Percentile
};

// Groups of one evaluation, in first-seen order; collisions of the hash resolved by key equality.
class GroupTable {
public:
    // Room for floor(sqrt(expected_docs)) + 1 groups when the input size is known.
    explicit GroupTable(const GroupId& id, const std::vector<Accumulator>& accs, std::optional<uint64_t> expected_docs = {});

    // Folds one document into its group (creating the group on first sight of its key).
    void add(const base::Document& doc);
    void add_document(const base::Document& doc) { add(doc); }
    // Folds one stored payload exactly as decoding it and adding the document would, reading
    // only the fields the stage needs from the binary form where it can. A payload that does not
    // decode joins no group.
    void add_payload(std::string_view payload);
    // Folds a document into the group of an already computed key (index roads).
    void add_with_key(base::Document key, const base::Document& doc);
    size_t size() const { return groups_.size(); }
    // Output documents: `_id` first, then one member per accumulator, in first-seen order.
    std::vector<base::Document> finish() &&;

    // One part of a group key as it is looked up: a value, or (doc null) a string's bytes that
    // are not date-shaped, read in place from a payload.
    struct KeyPart {
        const base::Document* doc = nullptr;
        std::string_view text;
    };

private:
    struct Group {
        base::Document key;
        std::vector<AccumulatorState> states;
    };
    // The group of the key parts (read in place; copied only into a new group's key).
    Group& find_or_create(const KeyPart* parts, size_t n, uint64_t hash);
    Group& find_or_create(const base::Document* const* parts, size_t n);
    // The key hash of the parts, equal to group_key_hash of their values.
    static uint64_t parts_hash(const KeyPart* parts, size_t n);

    const GroupId& id_;
    const std::vector<Accumulator>& accs_;
    bool payload_decodes_ = false;  // some key part or operand needs the whole document
    std::vector<Group> groups_;
    std::unordered_map<uint64_t, std::vector<size_t>> buckets_;
    // Scratch of one lookup: the parts and the values decoded for them (one slot per part).
    std::vector<KeyPart> parts_;
    std::vector<base::Document> owned_;
};

// Parses a `$group` stage value: refusals "$group must be an object", "$group requires '_id' field"
// and those of parse_accumulator.
std::expected<std::pair<GroupId, std::vector<Accumulator>>, EngineError> parse_group_spec(const base::Document& spec);

// Parses one accumulator member value into an Accumulator named `name`.
std::expected<Accumulator, EngineError> parse_accumulator(std::string name, const base::Document& spec);

// Parses the operand of $percentile: the probability list and the compiled input.
std::expected<std::pair<std::vector<double>, PipelineExpr>, EngineError> parse_percentile_spec(const base::Document& spec);

// SipHash-1-3 (zero keys) of the key parts; equal keys always hash equal.
uint64_t group_key_hash(const std::vector<const base::Document*>& parts);

std::vector<AccumulatorState> accumulator_init(const std::vector<Accumulator>& accs);
void accumulator_update(AccumulatorState& state, const Accumulator& acc, const base::Document& doc);
std::optional<double> numeric_operand(const PipelineExpr& operand, const base::Document& doc);
base::Document accumulator_finish(AccumulatorState&& state);
base::Document percentile_results(const std::vector<double>& sorted, const std::vector<double>& p);

// JSON equality of grouping: number texts compared exactly, objects in member order.
bool json_equal(const base::Document& a, const base::Document& b);

// The JSON value that stands for an index key as a group key.
base::Document index_key_to_json(const deps::IndexValue& key);

// The operand value of an expression: field paths read in place (null when missing).
base::Document operand_value(const PipelineExpr& operand, const base::Document& doc);

}  // namespace tavri::pipeline
