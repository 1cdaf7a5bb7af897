#include "args.h"

#include <algorithm>
#include <cstring>

namespace vantrel::py {

namespace {

constexpr const char* kStrAsSequence = "str is not accepted as a sequence of items";
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

[[noreturn]] void raise_format(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    throw PythonError{};
}

[[noreturn]] void raise_not_convertible(PyObject* o, const char* target) {
    raise_format(PyExc_TypeError, "'%.200s' object cannot be converted to '%s'", Py_TYPE(o)->tp_name,
                 target);
}

// Replaces the pending conversion error by one whose message starts with
// "PREFIX: ": a TypeError or OverflowError becomes a new error of its type
// with that message (the original cause kept); a UnicodeEncodeError keeps
// its fields and takes the prefix in its reason.  Any other pending
// exception (one raised by the caller's own __index__, say) stays as it is.
void reword_pending(const std::string& prefix) {
    const bool unicode = PyErr_ExceptionMatches(PyExc_UnicodeEncodeError);
    if (!unicode && !PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
        return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type(t), value(v), trace(tb);
    Ref error;
    if (unicode) {
        Ref encoding(PyUnicodeEncodeError_GetEncoding(value.get()));
        Ref object(PyUnicodeEncodeError_GetObject(value.get()));
        Ref reason(PyUnicodeEncodeError_GetReason(value.get()));
        Py_ssize_t start = 0, end = 0;
        if (encoding.get() && object.get() && reason.get() &&
            PyUnicodeEncodeError_GetStart(value.get(), &start) == 0 &&
            PyUnicodeEncodeError_GetEnd(value.get(), &end) == 0) {
            Ref reworded(PyUnicode_FromFormat("%s: %U", prefix.c_str(), reason.get()));
            if (reworded.get())
                error = Ref(PyObject_CallFunction(PyExc_UnicodeEncodeError, "OOnnO", encoding.get(), object.get(),
                                                  start, end, reworded.get()));
        }
    } else {
        Ref text(value.get() ? PyObject_Str(value.get()) : nullptr);
        Ref message(text.get() ? PyUnicode_FromFormat("%s: %U", prefix.c_str(), text.get()) : nullptr);
        if (message.get()) error = Ref(PyObject_CallOneArg(type.get(), message.get()));
    }
    if (!error.get()) return;  // the failure to build it is now pending instead
    if (PyObject* cause = PyException_GetCause(value.get())) PyException_SetCause(error.get(), cause);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

template <class Convert>
auto named(const char* name, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const PythonError&) {
        if (name) reword_pending(std::string("argument '") + name + "'");
        throw;
    }
}

// Calls item(borrowed object) for each element of a sequence other than a
// str.  Each element is kept alive while it is converted.  When `indexed`,
// an error converting element i is reworded to start with "item i".
template <class Item>
void for_each_item(PyObject* o, bool indexed, Item&& item) {
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, kStrAsSequence);
    if (!PySequence_Check(o)) raise_not_convertible(o, "Sequence");
    size_t index = 0;
    auto convert = [&](PyObject* element) {
        try {
            item(element);
        } catch (const PythonError&) {
            if (indexed) reword_pending("item " + std::to_string(index));
            throw;
        }
        ++index;
    };
    if (PyList_Check(o) || PyTuple_Check(o)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            Ref element(Py_NewRef(PySequence_Fast_GET_ITEM(o, i)));
            convert(element.get());
        }
        return;
    }
    Ref iterator = owned(PyObject_GetIter(o));
    while (PyObject* next = PyIter_Next(iterator.get())) {
        Ref element(next);
        convert(next);
    }
    if (PyErr_Occurred()) throw PythonError{};
}

// Room to reserve for the items of `o`: the size of a list or tuple, else
// its length hint, which comes from the object and may be anything, so it
// is trusted only up to a modest bound (the vector grows past it as needed).
size_t reserve_for(PyObject* o) {
    if (PyList_Check(o) || PyTuple_Check(o)) return size_t(PySequence_Fast_GET_SIZE(o));
    Py_ssize_t n = PyObject_LengthHint(o, 0);
    if (n < 0) {
        PyErr_Clear();
        return 0;
    }
    return std::min<size_t>(size_t(n), 1 << 16);
}

std::string_view utf8_of(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_not_convertible(o, "str");
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &n);
    if (!data) throw PythonError{};
    return {data, size_t(n)};
}

// An int, or what the object's __index__ returns.
Ref as_int(PyObject* o) {
    if (PyLong_Check(o)) return Ref(Py_NewRef(o));
    return owned(PyNumber_Index(o));
}

uint64_t narrow_unsigned(PyObject* o, uint64_t max) {
    Ref value = as_int(o);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    if (overflow || v < 0 || uint64_t(v) > max) raise(PyExc_OverflowError, kOutOfRange);
    return uint64_t(v);
}

uint64_t wide_unsigned(PyObject* o) {
    Ref value = as_int(o);
    unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return v;
}

int64_t signed64(PyObject* o) {
    Ref value = as_int(o);
    long long v = PyLong_AsLongLong(value.get());
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    return v;
}

bool boolean(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    const char* type = Py_TYPE(o)->tp_name;
    if (std::strcmp(type, "numpy.bool") == 0 || std::strcmp(type, "numpy.bool_") == 0) {
        int truth = PyObject_IsTrue(o);
        if (truth < 0) throw PythonError{};
        return truth != 0;
    }
    raise_not_convertible(o, "bool");
}

template <class T, class Convert>
std::vector<T> sequence_of(PyObject* o, bool indexed, Convert&& convert) {
    std::vector<T> out;
    out.reserve(reserve_for(o));
    for_each_item(o, indexed, [&](PyObject* item) { out.push_back(convert(item)); });
    return out;
}

// Binding shared by both calling conventions.  Checks follow the order of
// CPython's own functions: keywords, then surplus positionals, then missing.
void bind_arrays(const Signature& sig, PyObject* const* args, size_t nargs, PyObject* const* kwnames,
                 PyObject* const* kwvalues, size_t nkw, PyObject** out) {
    for (size_t i = 0; i < sig.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    for (size_t k = 0; k < nkw; ++k) {
        size_t j = 0;
        while (j < sig.count && PyUnicode_CompareWithASCIIString(kwnames[k], sig.names[j]) != 0) ++j;
        if (j == sig.count)
            raise_format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.function,
                         kwnames[k]);
        if (out[j])
            raise_format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.function,
                         sig.names[j]);
        out[j] = kwvalues[k];
    }
    if (nargs > sig.count) {
        const char* verb = nargs == 1 ? "was" : "were";
        if (sig.required == sig.count)
            raise_format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given",
                         sig.function, sig.count, nargs, verb);
        raise_format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
                     sig.function, sig.required, sig.count, nargs, verb);
    }
    std::string missing;
    size_t n_missing = 0;
    for (size_t i = 0; i < sig.required; ++i)
        if (!out[i]) ++n_missing;
    if (n_missing == 0) return;
    size_t listed = 0;
    for (size_t i = 0; i < sig.required; ++i) {
        if (out[i]) continue;
        if (listed > 0) missing += n_missing == 2 ? " and " : listed + 1 == n_missing ? ", and " : ", ";
        missing += '\'';
        missing += sig.names[i];
        missing += '\'';
        ++listed;
    }
    raise_format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.function, n_missing,
                 n_missing == 1 ? "argument" : "arguments", missing.c_str());
}

}  // namespace

void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out) {
    size_t npos = size_t(PyVectorcall_NARGS(nargs));
    if (!kwnames && npos == sig.count) {
        for (size_t i = 0; i < npos; ++i) out[i] = args[i];
        return;
    }
    size_t nkw = kwnames ? size_t(PyTuple_GET_SIZE(kwnames)) : 0;
    PyObject* const* names = nkw ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
    bind_arrays(sig, args, npos, names, args + npos, nkw, out);
}

void bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    std::vector<PyObject*> names, values;
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            names.push_back(key);
            values.push_back(value);
        }
    }
    size_t npos = size_t(PyTuple_GET_SIZE(args));
    PyObject* const* positional = npos ? &PyTuple_GET_ITEM(args, 0) : nullptr;
    bind_arrays(sig, positional, npos, names.data(), values.data(), names.size(), out);
}

Texts::~Texts() {
    for (PyObject* o : refs) Py_DECREF(o);
}

std::string_view to_str(PyObject* o, const char* name) {
    return named(name, [&] { return utf8_of(o); });
}

std::optional<std::string_view> to_optional_str(PyObject* o, const char* name) {
    if (!o || o == Py_None) return std::nullopt;
    return to_str(o, name);
}

void to_texts(PyObject* o, const char* name, Texts& out) {
    named(name, [&] {
        const size_t room = reserve_for(o);
        out.views.reserve(room);
        out.refs.reserve(room);
        for_each_item(o, name != nullptr, [&](PyObject* item) {
            std::string_view text = utf8_of(item);
            out.refs.push_back(Py_NewRef(item));
            out.views.push_back(text);
            out.total_bytes += text.size();
        });
    });
}

std::vector<std::string> to_strings(PyObject* o, const char* name) {
    return named(name, [&] { return sequence_of<std::string>(o, name != nullptr, [](PyObject* item) { return std::string(utf8_of(item)); }); });
}

uint8_t to_u8(PyObject* o, const char* name) {
    return uint8_t(named(name, [&] { return narrow_unsigned(o, 0xFF); }));
}

uint32_t to_u32(PyObject* o, const char* name) {
    return uint32_t(named(name, [&] { return narrow_unsigned(o, 0xFFFFFFFFu); }));
}

uint64_t to_u64(PyObject* o, const char* name) {
    return named(name, [&] { return wide_unsigned(o); });
}

int64_t to_i64(PyObject* o, const char* name) {
    return named(name, [&] { return signed64(o); });
}

std::optional<uint64_t> to_optional_u64(PyObject* o, const char* name) {
    if (!o || o == Py_None) return std::nullopt;
    return to_u64(o, name);
}

bool to_bool(PyObject* o, const char* name) {
    return named(name, [&] { return boolean(o); });
}

std::vector<uint32_t> to_u32s(PyObject* o, const char* name) {
    return named(name, [&] {
        return sequence_of<uint32_t>(o, name != nullptr, [](PyObject* item) { return uint32_t(narrow_unsigned(item, 0xFFFFFFFFu)); });
    });
}

std::vector<int64_t> to_i64s(PyObject* o, const char* name) {
    return named(name, [&] { return sequence_of<int64_t>(o, name != nullptr, signed64); });
}

std::vector<bool> to_bools(PyObject* o, const char* name) {
    return named(name, [&] { return sequence_of<bool>(o, name != nullptr, boolean); });
}

std::vector<std::vector<uint32_t>> to_u32_sequences(PyObject* o, const char* name) {
    return named(name, [&] {
        return sequence_of<std::vector<uint32_t>>(o, name != nullptr, [](PyObject* item) { return to_u32s(item, nullptr); });
    });
}

}  // namespace vantrel::py
