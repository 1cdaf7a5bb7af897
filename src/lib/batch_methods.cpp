// Batch methods: lists of lists, counts, the flat buffer and padded arrays.
#include "methods.h"
#include "results.h"

#include "batch.h"

namespace vantrel::py {

namespace {

constexpr Signature kEncodeOrdinaryBatch{"Tokenizer.encode_ordinary_batch()", {"texts", "num_threads"}, 2, 1};
constexpr Signature kEncodeOrdinaryUnlessSpecialBatch{
    "Tokenizer.encode_ordinary_unless_special_batch()", {"texts", "num_threads"}, 2, 1};
constexpr Signature kCountTokensBatch{"Tokenizer.count_tokens_batch()", {"texts", "num_threads"}, 2, 1};
constexpr Signature kEncodeSpecialBatch{"Tokenizer.encode_special_batch()", {"texts", "num_threads"}, 2, 1};
constexpr Signature kEncodeSpecialAroundBatch{
    "Tokenizer.encode_special_around_batch()", {"texts", "prefix", "suffix", "num_threads"}, 4, 3};
constexpr Signature kEncodeOrdinaryToBuffer{
    "Tokenizer.encode_ordinary_to_buffer()", {"texts", "num_threads"}, 2, 1};
constexpr Signature kEncodeBatch{
    "Tokenizer.encode_batch()", {"texts", "max_length", "pad_id", "num_threads"}, 4, 1};
constexpr Signature kEncodeSpecialPadded{"Tokenizer.encode_special_padded()",
                                         {"texts", "prefix", "suffix", "max_length", "pad_id", "truncation",
                                          "pad_to_max", "pad_left", "trunc_left", "num_threads"},
                                         10,
                                         3};

bool optional_flag(PyObject* o, const char* name) { return o ? to_bool(o, name) : false; }

}  // namespace

PyObject* tokenizer_encode_ordinary_batch(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return on_texts(self, args, nargs, kwnames, kEncodeOrdinaryBatch,
                    [](const TokenizerModel& model, const BatchInput& texts, size_t num_threads) {
                        return ids_lists(texts.size(), [&](auto& rows, const auto& ready) {
                            encode_ordinary_batch(model, texts, num_threads, rows, ready);
                        });
                    });
}

PyObject* tokenizer_encode_ordinary_unless_special_batch(PyObject* self, FastArgs args, Py_ssize_t nargs,
                                                        PyObject* kwnames) {
    return on_texts(self, args, nargs, kwnames, kEncodeOrdinaryUnlessSpecialBatch,
                    [](const TokenizerModel& model, const BatchInput& texts, size_t num_threads) {
                        try {
                            return ids_lists(texts.size(), [&](auto& rows, const auto& ready) {
                                encode_ordinary_unless_special_batch(model, texts, num_threads, rows, ready);
                            });
                        } catch (const HoldsSpecial&) {
                            return Ref(Py_NewRef(Py_None));
                        }
                    });
}

PyObject* tokenizer_count_tokens_batch(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return on_texts(self, args, nargs, kwnames, kCountTokensBatch,
                    [](const TokenizerModel& model, const BatchInput& texts, size_t num_threads) {
                        return int_list(unlocked_batch([&] { return count_tokens_batch(model, texts, num_threads); }));
                    });
}

PyObject* tokenizer_encode_special_batch(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return on_texts(self, args, nargs, kwnames, kEncodeSpecialBatch,
                    [](const TokenizerModel& model, const BatchInput& texts, size_t num_threads) {
                        return ids_lists(texts.size(), [&](auto& rows, const auto& ready) {
                            encode_special_batch(model, texts, num_threads, rows, ready);
                        });
                    });
}

PyObject* tokenizer_encode_special_around_batch(PyObject* self, FastArgs args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
    return with_model<4>(self, args, nargs, kwnames, kEncodeSpecialAroundBatch, [](const TokenizerModel& model, PyObject** a) {
        BatchTexts batch;
        gather_batch_texts(a[0], batch);
        const std::vector<uint32_t> prefix = to_u32s(a[1], "prefix");
        const std::vector<uint32_t> suffix = to_u32s(a[2], "suffix");
        const size_t num_threads = to_threads(a[3]);
        return on_batch_texts(a[0], [&] {
            const BatchInput texts = batch.input();
            return ids_lists(texts.size(), [&](auto& rows, const auto& ready) {
                encode_special_batch(model, texts, num_threads, rows, ready);
            }, Around{prefix, suffix});
        });
    });
}

PyObject* tokenizer_encode_ordinary_to_buffer(PyObject* self, FastArgs args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
    return on_texts(self, args, nargs, kwnames, kEncodeOrdinaryToBuffer,
                    [](const TokenizerModel& model, const BatchInput& texts, size_t num_threads) {
                        std::vector<uint64_t> offsets;
                        Ref data = ids_buffer(texts.size(), texts.bytes(), [&](auto& rows, const auto& ready) {
                            encode_ordinary_many(model, texts, num_threads, rows, ready);
                        }, offsets);
                        Ref numpy = import_numpy("encode_ordinary_to_buffer requires numpy (pip install numpy)");
                        Ref data_array = numpy_array(numpy.get(), data.get(), "uint32", false);
                        Ref offset_bytes = bytes_of(offsets.data(), offsets.size() * sizeof(uint64_t));
                        Ref offset_array = numpy_array(numpy.get(), offset_bytes.get(), "int64", true);
                        return pair_dict("data", data_array.get(), "offsets", offset_array.get());
                    });
}

PyObject* tokenizer_encode_batch(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_model<4>(self, args, nargs, kwnames, kEncodeBatch, [](const TokenizerModel& model, PyObject** a) {
        BatchTexts batch;
        gather_batch_texts(a[0], batch);
        std::optional<uint64_t> max_length = to_optional_u64(a[1], "max_length");
        uint32_t pad_id = a[2] ? to_u32(a[2], "pad_id") : 0;
        size_t num_threads = to_threads(a[3]);
        std::vector<std::vector<uint32_t>> rows = on_batch_texts(a[0], [&] {
            return unlocked_batch([&] { return encode_ordinary_many(model, batch.input(), num_threads); });
        });
        PaddedU32 padded;
        pad_rows(rows, max_length.has_value(), max_length.value_or(0), pad_id, padded);
        Ref numpy = import_numpy("encode_batch requires numpy (pip install numpy)");
        Ref ids = numpy_matrix(numpy.get(), padded.ids.data(), padded.ids.size() * sizeof(uint32_t), "uint32",
                               rows.size(), padded.width);
        Ref mask = numpy_matrix(numpy.get(), padded.mask.data(), padded.mask.size(), "uint8", rows.size(),
                                padded.width);
        return pair_dict("input_ids", ids.get(), "attention_mask", mask.get());
    });
}

PyObject* tokenizer_encode_special_padded(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_model<10>(self, args, nargs, kwnames, kEncodeSpecialPadded, [](const TokenizerModel& model, PyObject** a) {
        BatchTexts batch;
        gather_batch_texts(a[0], batch);
        PaddedSpecialOptions options;
        options.prefix = to_i64s(a[1], "prefix");
        options.suffix = to_i64s(a[2], "suffix");
        std::optional<uint64_t> max_length = to_optional_u64(a[3], "max_length");
        options.has_max_length = max_length.has_value();
        options.max_length = max_length.value_or(0);
        options.pad_id = a[4] ? to_i64(a[4], "pad_id") : 0;
        options.truncation = optional_flag(a[5], "truncation");
        options.pad_to_max = optional_flag(a[6], "pad_to_max");
        options.pad_left = optional_flag(a[7], "pad_left");
        options.trunc_left = optional_flag(a[8], "trunc_left");
        size_t num_threads = to_threads(a[9]);
        std::vector<std::vector<uint32_t>> rows = on_batch_texts(a[0], [&] {
            return unlocked_batch([&] { return encode_special_batch(model, batch.input(), num_threads); });
        });
        size_t width = 0;
        std::string error;
        if (!padded_special_width(rows, options, width, error)) raise(PyExc_ValueError, error);
        PaddedI64 padded;
        unlocked([&] { fill_padded_special(rows, options, width, padded); });
        Ref numpy = import_numpy("return_tensors requires numpy (pip install numpy)");
        Ref ids = numpy_matrix(numpy.get(), padded.ids.data(), padded.ids.size() * sizeof(int64_t), "int64",
                               rows.size(), width);
        Ref mask = numpy_matrix(numpy.get(), padded.mask.data(), padded.mask.size() * sizeof(int64_t), "int64",
                                rows.size(), width);
        return pair_dict("input_ids", ids.get(), "attention_mask", mask.get());
    });
}

}  // namespace vantrel::py
