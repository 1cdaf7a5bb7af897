#include "binding.h"

namespace vantrel::py {

namespace {
PyObject* g_internal_error = nullptr;
}

void raise(PyObject* type, std::string_view message) {
    Ref text(PyUnicode_FromStringAndSize(message.data(), Py_ssize_t(message.size())));
    if (text.get()) PyErr_SetObject(type, text.get());
    throw PythonError{};
}

PyObject* check(PyObject* p) {
    if (!p) throw PythonError{};
    return p;
}

PyObject* internal_error_type() { return g_internal_error; }

bool create_internal_error_type() {
    if (!g_internal_error)
        g_internal_error = PyErr_NewException("vantrel._core.InternalError", PyExc_BaseException, nullptr);
    return g_internal_error != nullptr;
}

void set_internal_error(const char* message) {
    PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, message);
}

SharedBorrow::SharedBorrow(PyObject* self) : obj_(reinterpret_cast<TokenizerObject*>(self)) {
    int64_t n = obj_->borrows.load(std::memory_order_relaxed);
    do {
        if (n == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
    } while (!obj_->borrows.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed));
}

ExclusiveBorrow::ExclusiveBorrow(PyObject* self) : obj_(reinterpret_cast<TokenizerObject*>(self)) {
    int64_t expected = 0;
    if (!obj_->borrows.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                               std::memory_order_relaxed))
        raise(PyExc_RuntimeError, "Already borrowed");
}

}  // namespace vantrel::py
