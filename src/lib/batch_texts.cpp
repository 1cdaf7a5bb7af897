#include "batch_texts.h"

namespace vantrel::py {

namespace {

// The UTF-8 the interpreter already holds for `s`: its data when ASCII, its
// cached encoding otherwise; false when neither exists yet.
bool held_utf8(PyObject* s, std::string_view& out) {
    if (PyUnicode_IS_ASCII(s)) {
        out = {static_cast<const char*>(PyUnicode_DATA(s)), size_t(PyUnicode_GET_LENGTH(s))};
        return true;
    }
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(s);
    if (!compact->utf8) return false;
    out = {compact->utf8, size_t(compact->utf8_length)};
    return true;
}

bool all_ready_str(PyObject* items) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items, i);
        if (!PyUnicode_Check(item)) return false;
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(item) < 0) throw PythonError{};
#endif
    }
    return true;
}

}  // namespace

void gather_batch_texts(PyObject* o, BatchTexts& out) {
    // Anything but a list or tuple of str takes the general path, which
    // raises the errors of its items.
    if (!(PyList_Check(o) || PyTuple_Check(o)) || !all_ready_str(o)) return to_texts(o, "texts", out.texts);
    const size_t n = size_t(PySequence_Fast_GET_SIZE(o));
    Texts& texts = out.texts;
    texts.views.resize(n);
    texts.refs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(o, Py_ssize_t(i));
        texts.refs.push_back(Py_NewRef(item));
        if (held_utf8(item, texts.views[i])) {
            texts.total_bytes += texts.views[i].size();
        } else {
            out.units.resize(n);
            out.units[i] = {PyUnicode_DATA(item), size_t(PyUnicode_GET_LENGTH(item)), unsigned(PyUnicode_KIND(item))};
        }
    }
}

void raise_lone_surrogate(PyObject* o) {
    // The interpreter's own conversion says where.
    Texts general;
    to_texts(o, "texts", general);
    throw InternalError{"texts: a lone surrogate that the interpreter encodes"};
}

}  // namespace vantrel::py
