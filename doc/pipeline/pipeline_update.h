// Update pipelines: a short list of rewriting stages ($set, $addFields, $unset, $project,
// $replaceRoot, $replaceWith) applied in order to one document, and the bound on how far a
// path write may grow an array.
//
// Called by the collection update and upsert paths (apply_update_pipeline, on a private copy of
// each matched document) and by document::set_path (pad_array_for_index).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/document.h"
#include "doc/common/engine_error.h"

namespace tavri::pipeline {

// Largest number of elements one path write may append to an array.
inline constexpr uint64_t kMaxArrayPad = 1500000;

// Applies every stage of `pipeline` to `doc` in order. Refusals are InvalidQuery with the exact
// message; compile errors of expressions pass through. On failure the stages already applied
// stay applied, so callers pass a copy. `_id` is restored after every stage.
std::expected<void, EngineError> apply_update_pipeline(base::Document& doc, const base::Document& pipeline);

// Makes `index` a valid position of `array` by appending nulls, growing it by at most
// kMaxArrayPad elements; otherwise returns the refusal text naming `path`.
std::expected<void, std::string> pad_array_for_index(base::Array& array, uint64_t index, std::string_view path);

}  // namespace tavri::pipeline
