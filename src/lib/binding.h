// The binding layer's toolkit: Python errors as C++ exceptions, owned
// references, the entry-point guard, the interpreter-lock release and the
// per-object borrow counter.  Every entry point of the module is written as
// guard([&] { ... }) and reports failures by throwing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "model.h"

namespace vantrel::py {

// Thrown once a Python exception has been set; the guard returns NULL.
struct PythonError {};

[[noreturn]] void raise(PyObject* type, std::string_view message);
// Throws PythonError when p is NULL (a Python error is then set).
PyObject* check(PyObject* p);

// The dedicated class for broken invariants, derived directly from
// BaseException so that ordinary `except Exception` handlers do not swallow
// it.  Created once by the module's execution step.
PyObject* internal_error_type();
bool create_internal_error_type();

// A strong reference, released on scope exit.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }

private:
    PyObject* p_ = nullptr;
};

// A checked new reference: throws PythonError on NULL.
inline Ref owned(PyObject* p) { return Ref(check(p)); }

void set_internal_error(const char* message);

// Runs one entry point's body and turns its outcome into the C-API
// convention: the result, or NULL with the Python exception set.
template <class Body>
auto guard(Body&& body) noexcept -> decltype(body()) {
    using Result = decltype(body());
    static_assert(std::is_same_v<Result, PyObject*> || std::is_same_v<Result, Py_ssize_t>);
    constexpr Result failed = std::is_same_v<Result, PyObject*> ? Result{} : Result(-1);
    try {
        return body();
    } catch (const PythonError&) {
    } catch (const InternalError& e) {
        set_internal_error(e.message.c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_error(e.what());
    } catch (...) {
        set_internal_error("unknown native failure");
    }
    return failed;
}

// Gives up the interpreter lock for the native work of `work` and takes it
// back on every path, also when `work` throws, so the exception is turned
// into a Python error with the lock held.
template <class Work>
auto unlocked(Work&& work) -> decltype(work()) {
    struct Release {
        PyThreadState* state = PyEval_SaveThread();
        ~Release() { PyEval_RestoreThread(state); }
    } release;
    return work();
}

// Inside unlocked(): takes the interpreter lock back for a Python step of
// `thread` (the state of the call) and gives it up again on every path.
class Relocked {
public:
    explicit Relocked(PyThreadState* thread) { PyEval_RestoreThread(thread); }
    ~Relocked() { PyEval_SaveThread(); }
    Relocked(const Relocked&) = delete;
    Relocked& operator=(const Relocked&) = delete;
};

// A Tokenizer instance.  borrows: 0 free, n > 0 shared borrows in progress,
// -1 exclusively borrowed.  `model` is owned and never null once built.
struct TokenizerObject {
    PyObject_HEAD
    TokenizerModel* model;
    std::atomic<int64_t> borrows;
};

// Held by every call for its whole run, across lock releases.
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* self);
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() { obj_->borrows.fetch_sub(1, std::memory_order_release); }
    const TokenizerModel& model() const { return *obj_->model; }

private:
    TokenizerObject* obj_;
};

// Held by set_special_tokens: fails at once instead of waiting.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* self);
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() { obj_->borrows.store(0, std::memory_order_release); }
    TokenizerModel& model() const { return *obj_->model; }

private:
    TokenizerObject* obj_;
};

}  // namespace vantrel::py
