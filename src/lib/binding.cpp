#include "binding.h"

#include <pthread.h>

#include <chrono>
#include <thread>

namespace vantrel::py {

namespace {

// Shared borrows this thread holds, of any tokenizer.
thread_local int64_t t_shared_borrows = 0;

unsigned long this_thread() { return PyThread_get_thread_ident(); }

// Waits until `value` no longer holds `seen`, with the interpreter lock
// released meanwhile.  The signal thread naps instead of sleeping on the
// value, and looks for signals between naps, so that Ctrl-C still ends a
// wait for another thread's long call (the exception leaves the wait).
template <class T>
void wait_unlocked(const std::atomic<T>& value, T seen) {
    if (!handles_signals()) {
        unlocked([&] { value.wait(seen, std::memory_order_seq_cst); });
        return;
    }
    PyThreadState* state = PyThreadState_Get();
    unlocked([&] {
        for (unsigned nap = 1; value.load(std::memory_order_seq_cst) == seen; ++nap) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (nap % 20 == 0) check_signals(state);
        }
    });
}

}  // namespace

void raise(PyObject* type, std::string_view message) {
    Ref text(PyUnicode_FromStringAndSize(message.data(), Py_ssize_t(message.size())));
    if (text.get()) PyErr_SetObject(type, text.get());
    throw PythonError{};
}

PyObject* check(PyObject* p) {
    if (!p) throw PythonError{};
    return p;
}

PyObject* new_internal_error_type() {
    return PyErr_NewExceptionWithDoc("vantrel._core.InternalError",
                                     "A broken invariant inside vantrel (a bug; please report it).",
                                     PyExc_BaseException, nullptr);
}

// The class of this interpreter's module: an internal failure is rare, so it
// is looked up when one happens instead of being kept in process-wide state.
void set_internal_error(const char* message) {
    PyObject* type = PyExc_SystemError;
    Ref module(PyImport_GetModule(Ref(PyUnicode_FromString("vantrel._core")).get()));
    Ref found(module.get() ? PyObject_GetAttrString(module.get(), "InternalError") : nullptr);
    if (found.get() && PyExceptionClass_Check(found.get())) type = found.get();
    PyErr_Clear();
    PyErr_SetString(type, message);
}

namespace {

// The thread Python runs signal handlers on, as the threading module knows
// it: 0 until first asked, and again in a child of fork(), where it is the
// thread that forked.
std::atomic<unsigned long> g_signal_thread{0};

void forget_signal_thread() { g_signal_thread.store(0, std::memory_order_relaxed); }

unsigned long signal_thread() {
    Ref name(PyUnicode_FromString("threading"));
    Ref threading(name.get() ? PyImport_GetModule(name.get()) : nullptr);
    if (!threading.get()) {
        // Without the threading module no other Python thread was started
        // the ordinary way: the caller is the main thread.  Not remembered,
        // as the module may be imported later.
        const bool failed = PyErr_Occurred() != nullptr;
        PyErr_Clear();
        return failed ? 0 : PyThread_get_thread_ident();
    }
    Ref main(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    Ref ident(main.get() ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
    const unsigned long value = ident.get() && PyLong_Check(ident.get()) ? PyLong_AsUnsignedLong(ident.get()) : 0;
    PyErr_Clear();
    if (value == 0 || value == static_cast<unsigned long>(-1)) return 0;
    static const int registered = pthread_atfork(nullptr, nullptr, forget_signal_thread);
    (void)registered;
    g_signal_thread.store(value, std::memory_order_relaxed);
    return value;
}

}  // namespace

// The main thread of the main interpreter.
bool handles_signals() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
    unsigned long thread = g_signal_thread.load(std::memory_order_relaxed);
    if (thread == 0) thread = signal_thread();
    return thread != 0 && thread == PyThread_get_thread_ident();
}

void check_signals(void* thread_state) {
    Relocked lock(static_cast<PyThreadState*>(thread_state));
    if (PyErr_CheckSignals() < 0) throw PythonError{};
}

void init_borrows(TokenizerObject* o) {
    new (&o->borrows) std::atomic<int64_t>(0);
    new (&o->writers) std::atomic<uint32_t>(0);
    new (&o->owner) std::atomic<unsigned long>(0);
}

SharedBorrow::SharedBorrow(PyObject* self) : obj_(reinterpret_cast<TokenizerObject*>(self)) {
    for (;;) {
        int64_t n = obj_->borrows.load(std::memory_order_seq_cst);
        if (n == -1 && obj_->owner.load(std::memory_order_relaxed) == this_thread())
            raise(PyExc_RuntimeError, "Already mutably borrowed");
        if (n != -1 && (t_shared_borrows > 0 || obj_->writers.load(std::memory_order_seq_cst) == 0)) {
            if (obj_->borrows.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst)) break;
            continue;
        }
        const uint32_t writers = obj_->writers.load(std::memory_order_seq_cst);
        if (writers != 0) wait_unlocked(obj_->writers, writers);
    }
    ++t_shared_borrows;
}

SharedBorrow::~SharedBorrow() {
    --t_shared_borrows;
    if (obj_->borrows.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        obj_->writers.load(std::memory_order_seq_cst) != 0)
        obj_->borrows.notify_all();
}

ExclusiveBorrow::ExclusiveBorrow(PyObject* self) : obj_(reinterpret_cast<TokenizerObject*>(self)) {
    obj_->writers.fetch_add(1, std::memory_order_seq_cst);
    // Leaves the queue of writers, so that the readers it holds back go on.
    auto give_up = [&] {
        if (obj_->writers.fetch_sub(1, std::memory_order_seq_cst) == 1) obj_->writers.notify_all();
    };
    for (;;) {
        int64_t n = 0;
        if (obj_->borrows.compare_exchange_strong(n, -1, std::memory_order_seq_cst)) break;
        if (t_shared_borrows > 0 || (n == -1 && obj_->owner.load(std::memory_order_relaxed) == this_thread())) {
            give_up();
            raise(PyExc_RuntimeError, "Already borrowed");
        }
        try {
            wait_unlocked(obj_->borrows, n);
        } catch (...) {
            give_up();
            throw;
        }
    }
    obj_->owner.store(this_thread(), std::memory_order_relaxed);
}

ExclusiveBorrow::~ExclusiveBorrow() {
    obj_->owner.store(0, std::memory_order_relaxed);
    obj_->borrows.store(0, std::memory_order_seq_cst);
    obj_->borrows.notify_all();
    obj_->writers.fetch_sub(1, std::memory_order_seq_cst);
    obj_->writers.notify_all();
}

}  // namespace vantrel::py
