// Vocabulary-level methods for the interface layers and pickles: raw token
// bytes, and the registered special tokens as one value.
#include "methods.h"
#include "results.h"

#include "decode.h"
#include "encode.h"

namespace vantrel::py {

namespace {

constexpr Signature kDecodeBytes{"Tokenizer.decode_bytes()", {"tokens"}, 1, 1};
constexpr Signature kNormalize{"Tokenizer.normalize()", {"text"}, 1, 1};

template <class T, class Make>
Ref tuple_of(const std::vector<T>& values, Make&& make) {
    Ref tuple = owned(PyTuple_New(Py_ssize_t(values.size())));
    for (size_t i = 0; i < values.size(); ++i)
        PyTuple_SET_ITEM(tuple.get(), Py_ssize_t(i), check(make(values[i])));
    return tuple;
}

}  // namespace

Ref special_state(const TokenizerModel& model) {
    if (model.special_contents.empty()) return Ref(Py_NewRef(Py_None));
    Ref contents = tuple_of(model.special_contents, [](const std::string& s) {
        return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
    });
    Ref ids = tuple_of(model.special_ids, [](uint32_t id) { return PyLong_FromUnsignedLong(id); });
    auto flag = [](bool b) { return PyBool_FromLong(b); };
    Ref lstrip = tuple_of(model.special_lstrip, flag);
    Ref rstrip = tuple_of(model.special_rstrip, flag);
    return owned(Py_BuildValue("(OOOOi)", contents.get(), ids.get(), lstrip.get(), rstrip.get(),
                               int(model.special_scheme)));
}

PyObject* tokenizer_decode_bytes(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_model<1>(self, args, nargs, kwnames, kDecodeBytes, [](const TokenizerModel& model, PyObject** a) {
        std::vector<uint32_t> ids = to_u32s(a[0], nullptr);
        std::vector<uint8_t> bytes = unlocked([&] { return decode_ids(model, ids); });
        return bytes_of(bytes.data(), bytes.size());
    });
}

PyObject* tokenizer_normalize(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return on_text(self, args, nargs, kwnames, kNormalize, [](const TokenizerModel& model, std::string_view text) {
        // The fast path folds these normalizer stages into its metaspace
        // step, after the point where this text is taken.
        if (!model.pipeline &&
            (model.metaspace == MetaspaceMode::replace || model.metaspace == MetaspaceMode::prepend_replace)) {
            PyErr_SetString(PyExc_ValueError,
                            "Tokenizer.normalize() is not available for this model: its normalizer's Prepend "
                            "and Replace run within the metaspace step");
            throw PythonError();
        }
        const std::string out = unlocked([&] { return normalized_text(model, text); });
        return owned(PyUnicode_FromStringAndSize(out.data(), Py_ssize_t(out.size())));
    });
}

PyObject* tokenizer_special_tokens(PyObject* self, PyObject*) {
    return guard([&] {
        SharedBorrow borrow(self);
        return special_state(borrow.model()).release();
    });
}

}  // namespace vantrel::py
