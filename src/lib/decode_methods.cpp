// decode, decode_array and decode_batch.
#include "methods.h"
#include "results.h"

#include <bit>
#include <cstring>

#include "batch.h"
#include "decode.h"

namespace vantrel::py {

namespace {

constexpr Signature kDecode{"Tokenizer.decode()", {"tokens"}, 1, 1};
constexpr Signature kDecodeArray{"Tokenizer.decode_array()", {"tokens"}, 1, 1};
constexpr Signature kDecodeBatch{"Tokenizer.decode_batch()", {"sequences", "num_threads"}, 2, 1};

// A list of in-range ints read directly; nullopt sends the caller to the
// general conversion, which raises the right error for whatever failed here.
std::optional<std::vector<uint32_t>> list_ids(PyObject* o) {
    if (!PyList_Check(o)) return std::nullopt;
    Py_ssize_t n = PyList_GET_SIZE(o);
    std::vector<uint32_t> ids(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(o, i);
        if (!PyLong_Check(item)) return std::nullopt;
        long long v = PyLong_AsLongLong(item);
        if (v < 0 || v > 0xFFFFFFFFll) {
            PyErr_Clear();
            return std::nullopt;
        }
        ids[size_t(i)] = uint32_t(v);
    }
    return ids;
}

Ref decoded_text(const TokenizerModel& model, const std::vector<uint8_t>& bytes) {
    return text_from_bytes(apply_leading_space_rule(model, bytes));
}

bool is_native_u32_format(const char* f) {
    if (!f) return false;  // no format means unsigned bytes
    constexpr bool little = std::endian::native == std::endian::little;
    if (std::strcmp(f, "I") == 0 || std::strcmp(f, "@I") == 0) return true;
    if (f[0] == '\0' || (f[1] != 'I' && f[1] != 'L') || f[2] != '\0') return false;
    return f[0] == '=' || (little ? f[0] == '<' : (f[0] == '>' || f[0] == '!'));
}

// Holds a buffer view for the call and releases it on every path.
struct BufferView {
    Py_buffer view{};
    explicit BufferView(PyObject* o) {
        if (PyObject_GetBuffer(o, &view, PyBUF_FULL_RO) < 0) throw PythonError{};
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { PyBuffer_Release(&view); }
};

std::vector<uint32_t> buffer_ids(PyObject* o) {
    BufferView b(o);
    const Py_buffer& v = b.view;
    if (!v.shape) raise(PyExc_BufferError, "shape is null");
    if (!v.strides) raise(PyExc_BufferError, "strides is null");
    if (v.itemsize != 4 || !is_native_u32_format(v.format))
        raise(PyExc_BufferError, "buffer contents are not compatible with u32");
    // An empty buffer has nothing to misalign (array.array exports a static
    // one-byte placeholder for it).
    if (v.len > 0 && reinterpret_cast<uintptr_t>(v.buf) % alignof(uint32_t) != 0)
        raise(PyExc_BufferError, "buffer contents are insufficiently aligned for u32");
    if (!PyBuffer_IsContiguous(&v, 'C'))
        raise(PyExc_ValueError, "decode_array requires a C-contiguous uint32 buffer");
    std::vector<uint32_t> ids(size_t(v.len) / sizeof(uint32_t));
    if (PyBuffer_ToContiguous(ids.data(), &b.view, Py_ssize_t(ids.size() * sizeof(uint32_t)), 'C') < 0)
        throw PythonError{};
    return ids;
}

}  // namespace

// decode and decode_array: the ids come from `to_ids`, whose errors carry no
// argument prefix.
template <class ToIds>
PyObject* decode_with(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames,
                      const Signature& sig, ToIds&& to_ids) {
    return with_model<1>(self, args, nargs, kwnames, sig, [&](const TokenizerModel& model, PyObject** a) {
        std::vector<uint32_t> ids = to_ids(a[0]);
        return decoded_text(model, unlocked([&] { return decode_ids(model, ids); }));
    });
}

PyObject* tokenizer_decode(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return decode_with(self, args, nargs, kwnames, kDecode, [](PyObject* tokens) {
        std::optional<std::vector<uint32_t>> fast = list_ids(tokens);
        return fast ? std::move(*fast) : to_u32s(tokens, nullptr);
    });
}

PyObject* tokenizer_decode_array(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return decode_with(self, args, nargs, kwnames, kDecodeArray, buffer_ids);
}

PyObject* tokenizer_decode_batch(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_model<2>(self, args, nargs, kwnames, kDecodeBatch, [](const TokenizerModel& model, PyObject** a) {
        std::vector<std::vector<uint32_t>> sequences = to_u32_sequences(a[0], "sequences");
        size_t num_threads = to_threads(a[1]);
        std::vector<std::vector<uint8_t>> decoded =
            unlocked_batch([&] { return decode_batch(model, sequences, num_threads); });
        Ref list = owned(PyList_New(Py_ssize_t(decoded.size())));
        for (size_t i = 0; i < decoded.size(); ++i)
            PyList_SET_ITEM(list.get(), Py_ssize_t(i), decoded_text(model, decoded[i]).release());
        return list;
    });
}

}  // namespace vantrel::py
