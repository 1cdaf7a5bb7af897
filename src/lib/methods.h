// The method bodies of Tokenizer, one C-API function each, grouped by the
// file that implements them.  The method table lives in tokenizer.cpp.
#pragma once

#include "args.h"
#include "batch_texts.h"
#include "binding.h"

namespace vantrel::py {

using FastArgs = PyObject* const*;

// The frame of every shared-borrow method: bind N parameters, take the
// shared borrow, then body(model, bound arguments) -> Ref.
template <size_t N, class Body>
PyObject* with_model(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames,
                     const Signature& sig, Body&& body) {
    return guard([&]() -> PyObject* {
        PyObject* a[N];
        bind(sig, args, nargs, kwnames, a);
        SharedBorrow borrow(self);
        return body(borrow.model(), a).release();
    });
}

// Methods of one `text` parameter: body(model, text) -> Ref.
template <class Body>
PyObject* on_text(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames,
                  const Signature& sig, Body&& body) {
    return with_model<1>(self, args, nargs, kwnames, sig, [&](const TokenizerModel& model, PyObject** a) {
        return body(model, to_str(a[0], "text"));
    });
}

// Methods of (texts, num_threads=0): body(model, texts, num_threads) -> Ref.
template <class Body>
PyObject* on_texts(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames,
                   const Signature& sig, Body&& body) {
    return with_model<2>(self, args, nargs, kwnames, sig, [&](const TokenizerModel& model, PyObject** a) {
        BatchTexts texts;
        gather_batch_texts(a[0], texts);
        const size_t num_threads = to_threads(a[1]);
        return on_batch_texts(a[0], [&] { return body(model, texts.input(), num_threads); });
    });
}

// encode_methods.cpp
PyObject* tokenizer_encode_ordinary(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_ordinary_no_prefix(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_normalized(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_ordinary_stream(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_ordinary_scan(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_count_tokens(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_to_bytes(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_with_offsets(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_normalize_aligned(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_offsets(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_special(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_special_around(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_ordinary_unless_special(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_set_special_tokens(PyObject*, FastArgs, Py_ssize_t, PyObject*);

// decode_methods.cpp
PyObject* tokenizer_decode(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_decode_array(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_decode_batch(PyObject*, FastArgs, Py_ssize_t, PyObject*);

// vocab_methods.cpp
PyObject* tokenizer_decode_bytes(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_special_tokens(PyObject*, PyObject*);
PyObject* tokenizer_normalize(PyObject*, FastArgs, Py_ssize_t, PyObject*);
// The registered special tokens, as _special_tokens() returns them.
Ref special_state(const TokenizerModel& model);

// batch_methods.cpp
PyObject* tokenizer_encode_ordinary_batch(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_ordinary_unless_special_batch(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_count_tokens_batch(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_special_batch(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_special_around_batch(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_ordinary_to_buffer(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_batch(PyObject*, FastArgs, Py_ssize_t, PyObject*);
PyObject* tokenizer_encode_special_padded(PyObject*, FastArgs, Py_ssize_t, PyObject*);

}  // namespace vantrel::py
