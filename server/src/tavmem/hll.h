// HyperLogLog sketches stored as TavMem string values (p = 14, 16384 registers of 0..51): the
// element hash, the sparse ("HYLLs" + 4 base64url characters per register) and dense ("HYLLd" +
// one character per register) text forms, add, merge and Ertl's improved estimator. Used by
// PFADD, PFCOUNT and PFMERGE; the fuzz target drives the decoder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavri::hll {

inline constexpr size_t kRegisters = 16384;
inline constexpr size_t kSparseMax = 750;
inline constexpr size_t kDenseSize = 5 + kRegisters;

using Registers = std::array<uint8_t, kRegisters>;
using Histogram = std::array<uint32_t, 52>;

uint64_t murmurhash64a(std::string_view data, uint64_t seed);
// (register index, rank) of an element.
std::pair<uint16_t, uint8_t> index_and_rank(std::string_view element);

std::string encode_sparse(const std::vector<std::pair<uint16_t, uint8_t>>& entries);
std::string encode_dense(const Registers& regs);
// Sparse when at most 750 registers are set, dense otherwise.
std::string encode_best(const Registers& regs);

// Registers of a valid sketch text; nothing when the text is not a valid sketch.
std::optional<Registers> decode(std::string_view text);
std::optional<Histogram> histogram_of_value(std::string_view text);
Histogram histogram_of(const Registers& regs);
uint64_t estimate(const Histogram& c);

enum class AddOutcome { Changed, Unchanged, Invalid };
AddOutcome add_elements(std::string& text, const std::vector<std::string_view>& elements);

}  // namespace tavri::hll
