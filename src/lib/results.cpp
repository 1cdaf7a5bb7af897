#include "results.h"

#include <cstring>

namespace vantrel::py {

namespace {

// Token ids repeat endlessly, so the int objects of ids below this bound are
// made once per process and shared: a list item then costs a reference
// count instead of an allocation.  Filled on demand with the interpreter
// lock held; the objects live until the process ends.
constexpr uint32_t kSharedInts = 1u << 18;
PyObject* shared_ints[kSharedInts];

// A new reference to the int of `id`, made (and kept, when shared) on the
// first request: the rare path, out of the list loop.
[[gnu::noinline]] PyObject* new_id_object(uint32_t id) {
    if (id >= kSharedInts) return check(PyLong_FromUnsignedLong(id));
    PyObject*& slot = shared_ints[id];
    if (!slot) slot = check(PyLong_FromUnsignedLong(id));
    Py_INCREF(slot);
    return slot;
}

// How many ids ahead the list loop asks for a shared int's pointer, and
// half as far ahead for the object itself, whose count it will raise: on
// text seen once the objects of a large vocabulary are mostly not in cache,
// and one item's work is far too short to cover the wait.
constexpr size_t kIntAhead = 16;

// Asks for the cache line that holds the shared int of `id` (only its
// pointer when `object` is false).  Always inlined, as a function that only
// prefetches would be dropped.
[[gnu::always_inline]] inline void prefetch_id(uint32_t id, bool object) {
    if (id >= kSharedInts) return;
    if (!object) {
        __builtin_prefetch(&shared_ints[id]);
    } else if (PyObject* item = shared_ints[id]) {
        __builtin_prefetch(item, 1);
    }
}

}  // namespace

void map_shared_ints() { std::memset(static_cast<void*>(shared_ints), 0, sizeof shared_ints); }

Ref ids_list(std::span<const uint32_t> ids) {
    Ref list = owned(PyList_New(Py_ssize_t(ids.size())));
    PyObject** items = reinterpret_cast<PyListObject*>(list.get())->ob_item;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i + 2 * kIntAhead < ids.size()) prefetch_id(ids[i + 2 * kIntAhead], false);
        if (i + kIntAhead < ids.size()) prefetch_id(ids[i + kIntAhead], true);
        const uint32_t id = ids[i];
        PyObject* item = id < kSharedInts ? shared_ints[id] : nullptr;
        if (item) {
            Py_INCREF(item);
        } else {
            item = new_id_object(id);
        }
        items[i] = item;
    }
    return list;
}

// A batch makes thousands of lists at once, and the cyclic collector, which
// would run every few hundred of them and walk every id of every list made
// so far, cost as much as the encoding itself.  Lists of ints cannot form a
// cycle, so the collector is held off while a run of them is made.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_;
};

Ref ids_lists(size_t count, const ProduceRows& produce) {
    Ref list = owned(PyList_New(Py_ssize_t(count)));
    PyThreadState* thread = PyThreadState_Get();
    std::vector<std::vector<uint32_t>> rows;
    unlocked_batch([&] {
        produce(rows, [&](size_t begin, size_t end) {
            Relocked lock(thread);
            CollectorPause pause;
            for (size_t i = begin; i < end; ++i) {
                PyList_SET_ITEM(list.get(), Py_ssize_t(i), ids_list(rows[i]).release());
                std::vector<uint32_t>().swap(rows[i]);
            }
        });
    });
    return list;
}

Ref int_list(std::span<const uint64_t> values) {
    Ref list = owned(PyList_New(Py_ssize_t(values.size())));
    for (size_t i = 0; i < values.size(); ++i)
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), check(PyLong_FromUnsignedLongLong(values[i])));
    return list;
}

Ref text_from_bytes(std::string_view bytes) {
    return owned(PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "replace"));
}

Ref bytes_of(const void* data, size_t size) {
    return owned(PyBytes_FromStringAndSize(static_cast<const char*>(data), Py_ssize_t(size)));
}

Ref import_numpy(const char* message) {
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy) return Ref(numpy);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw PythonError{};
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Ref type(t), value(v), trace(tb);
    if (trace.get()) PyException_SetTraceback(value.get(), trace.get());
    Ref error = owned(PyObject_CallFunction(PyExc_ImportError, "s", message));
    PyException_SetCause(error.get(), value.release());
    PyErr_SetObject(PyExc_ImportError, error.get());
    throw PythonError{};
}

Ref numpy_array(PyObject* numpy, PyObject* buffer, const char* dtype, bool copy) {
    Ref array = owned(PyObject_CallMethod(numpy, "frombuffer", "Os", buffer, dtype));
    if (!copy) return array;
    return owned(PyObject_CallMethod(array.get(), "copy", nullptr));
}

Ref numpy_matrix(PyObject* numpy, const void* data, size_t bytes, const char* dtype, size_t rows,
                 size_t width) {
    Ref buffer = bytes_of(data, bytes);
    Ref flat = numpy_array(numpy, buffer.get(), dtype, false);
    Ref shaped = owned(PyObject_CallMethod(flat.get(), "reshape", "((nn))", Py_ssize_t(rows),
                                           Py_ssize_t(width)));
    return owned(PyObject_CallMethod(shaped.get(), "copy", nullptr));
}

Ref pair_dict(const char* first, PyObject* a, const char* second, PyObject* b) {
    Ref dict = owned(PyDict_New());
    if (PyDict_SetItemString(dict.get(), first, a) < 0 || PyDict_SetItemString(dict.get(), second, b) < 0)
        throw PythonError{};
    return dict;
}

}  // namespace vantrel::py
