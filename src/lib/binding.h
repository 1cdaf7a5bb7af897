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
#include <stdexcept>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "model.h"
#include "pool.h"

namespace vantrel::py {

// Thrown once a Python exception has been set; the guard returns NULL.
struct PythonError {};

[[noreturn]] void raise(PyObject* type, std::string_view message);
// Throws PythonError when p is NULL (a Python error is then set).
PyObject* check(PyObject* p);

// The dedicated class for broken invariants, derived directly from
// BaseException so that ordinary `except Exception` handlers do not swallow
// it.  Each module object (one per interpreter) makes its own, as its
// attribute InternalError; no input is meant to reach it.
PyObject* new_internal_error_type();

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
    } catch (const std::length_error&) {  // a size no container can hold
        PyErr_NoMemory();
    } catch (const std::runtime_error& e) {
        // A failure of the input, such as a split search that gives up.
        PyErr_SetString(PyExc_RuntimeError, e.what());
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

// unlocked() for the work of a batch.  On the thread that Python delivers
// signals to, the batch looks for pending signals every few tens of
// milliseconds, taking the lock back for a moment; an exception raised by a
// signal handler (KeyboardInterrupt) stops the batch, whose partial results
// are dropped, and leaves the call.
void check_signals(void* thread_state);
bool handles_signals();
template <class Work>
auto unlocked_batch(Work&& work) -> decltype(work()) {
    if (!handles_signals()) return unlocked(work);
    InterruptCheck check(check_signals, PyThreadState_Get());
    return unlocked(work);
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
// -1 exclusively borrowed (then `owner` is the holding thread).  writers:
// exclusive borrows wanted or held; while there is one, new shared borrows
// wait, so that a registration gets its turn on a busy tokenizer.  `model`
// is owned and never null once built.
struct TokenizerObject {
    PyObject_HEAD
    TokenizerModel* model;
    std::atomic<int64_t> borrows;
    std::atomic<uint32_t> writers;
    std::atomic<unsigned long> owner;
};

void init_borrows(TokenizerObject* o);

// Held by every call for its whole run, across lock releases.  Waits, with
// the interpreter lock released, while another thread holds or waits for
// the exclusive borrow; fails with "Already mutably borrowed" when this
// thread holds it (a call made while converting set_special_tokens'
// arguments).  A thread already inside a call does not wait for a writer,
// which would be waiting for that very call.
class SharedBorrow {
public:
    explicit SharedBorrow(PyObject* self);
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow();
    const TokenizerModel& model() const { return *obj_->model; }

private:
    TokenizerObject* obj_;
};

// Held by set_special_tokens: waits, with the interpreter lock released,
// for the calls in progress to end (new ones wait behind it).  Fails with
// "Already borrowed" only where waiting could never end: when this thread
// is itself inside a call or already holds the exclusive borrow.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(PyObject* self);
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow();
    TokenizerModel& model() const { return *obj_->model; }

private:
    TokenizerObject* obj_;
};

}  // namespace vantrel::py
