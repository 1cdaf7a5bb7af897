// The single-text operations mapped over many inputs (worker pools, results
// in input order).  No Python here: inputs are views the caller keeps alive.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace vantrel {

// A text as the interpreter stores a str: `length` code points of `width`
// bytes each (1, 2 or 4), read without the interpreter lock while the
// caller keeps the str alive.
struct CodeUnits {
    const void* data = nullptr;
    size_t length = 0;
    unsigned width = 1;
};
// The UTF-8 of `text` in `out`; false when it holds a lone surrogate, which
// has none.
bool utf8_of_units(const CodeUnits& text, std::string& out);

// The texts of a batch call: the UTF-8 of each, or for some (a str fresh
// from a file, whose UTF-8 the interpreter has not made) its code units,
// which the worker that takes the text transcodes first, into a buffer of
// its own thread: neither under the lock nor in a pass of its own, which
// cost a second wake of the workers and its tail.  `units` is empty or has
// one entry per text; where its data is set, that entry is the text.
struct BatchInput {
    std::span<const std::string_view> views;
    std::span<const CodeUnits> units;
    BatchInput() = default;
    BatchInput(const std::vector<std::string_view>& texts) : views(texts) {}
    BatchInput(std::span<const std::string_view> texts, std::span<const CodeUnits> pending)
        : views(texts), units(pending) {}
    size_t size() const { return views.size(); }
    uint64_t bytes() const;  // of the UTF-8 views and the code units
};
// Thrown by a batch call on a text whose code units hold a lone surrogate.
struct LoneSurrogate {};

std::vector<std::vector<uint32_t>> encode_ordinary_batch(const TokenizerModel& model, const BatchInput& texts,
                                                         size_t num_threads);
// The same, with the rows handed over while the workers go on: ready(done)
// runs on the calling thread with the indices of rows done since its last
// call, in the order they were done, and may take their contents.  The
// caller can thus turn finished rows into its own objects in parallel with
// the encoding of the rest; on the calling thread alone, row by row.  Every
// row has been handed over exactly once on return.
using RowsReady = std::function<void(std::span<const size_t> done)>;
void encode_ordinary_batch(const TokenizerModel& model, const BatchInput& texts, size_t num_threads,
                           std::vector<std::vector<uint32_t>>& rows, const RowsReady& ready);
// Sequential when num_threads is 1 or fewer than 2 texts.
std::vector<std::vector<uint32_t>> encode_ordinary_many(const TokenizerModel& model, const BatchInput& texts,
                                                        size_t num_threads);
void encode_ordinary_many(const TokenizerModel& model, const BatchInput& texts, size_t num_threads,
                          std::vector<std::vector<uint32_t>>& rows, const RowsReady& ready);
// encode_ordinary_batch, unless a text holds one of the registered special
// tokens: then HoldsSpecial is thrown and the rows not started are skipped.
// Callers that refuse such text thus search for them on the workers, inside
// the item that encodes the text, instead of in a pass of their own.
struct HoldsSpecial {};
void encode_ordinary_unless_special_batch(const TokenizerModel& model, const BatchInput& texts,
                                          size_t num_threads, std::vector<std::vector<uint32_t>>& rows,
                                          const RowsReady& ready);
std::vector<uint64_t> count_tokens_batch(const TokenizerModel& model, const BatchInput& texts, size_t num_threads);
std::vector<std::vector<uint32_t>> encode_special_batch(const TokenizerModel& model, const BatchInput& texts,
                                                        size_t num_threads);
void encode_special_batch(const TokenizerModel& model, const BatchInput& texts, size_t num_threads,
                          std::vector<std::vector<uint32_t>>& rows, const RowsReady& ready);
std::vector<std::vector<uint8_t>> decode_batch(const TokenizerModel& model,
                                               const std::vector<std::vector<uint32_t>>& sequences,
                                               size_t num_threads);

}  // namespace vantrel

namespace vantrel {

// encode_batch: right truncation and right padding to max_length, or to the
// longest row when has_max_length is false.
struct PaddedU32 {
    std::vector<uint32_t> ids;  // rows * width, row-major
    std::vector<uint8_t> mask;
    size_t rows = 0, width = 0;
};
void pad_rows(const std::vector<std::vector<uint32_t>>& rows, bool has_max_length,
              uint64_t max_length, uint32_t pad_id, PaddedU32& out);

// encode_special_padded: prefix + content + suffix per row, content cut to
// the budget, padding on either side.
struct PaddedSpecialOptions {
    std::vector<int64_t> prefix, suffix;
    bool has_max_length = false;
    uint64_t max_length = 0;
    int64_t pad_id = 0;
    bool truncation = false, pad_to_max = false, pad_left = false, trunc_left = false;
};
struct PaddedI64 {
    std::vector<int64_t> ids;
    std::vector<int64_t> mask;
    size_t rows = 0, width = 0;
};
// The width of the result; false with a ValueError message when pad_to_max
// leaves no room for the reserved prefix and suffix.
bool padded_special_width(const std::vector<std::vector<uint32_t>>& rows,
                          const PaddedSpecialOptions& options, size_t& width, std::string& error);
void fill_padded_special(const std::vector<std::vector<uint32_t>>& rows,
                         const PaddedSpecialOptions& options, size_t width, PaddedI64& out);

}  // namespace vantrel
