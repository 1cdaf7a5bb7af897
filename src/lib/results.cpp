#include "results.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vantrel::py {

namespace {

// Token ids repeat endlessly, so the int objects of ids below kSharedInts are
// made once per process, on first request with the interpreter lock held,
// and shared.  Invariant of a filled slot: its int is never freed, and where
// kListsHoldCounts is false no sequence of decrefs can bring its count to
// zero, so a list holds it without a reference of its own and filling a list
// is a gather from this table that never writes (or reads) the objects:
//   - from 3.12 the int is immortal in the interpreter's own sense: its
//     count is the build's immortal value, which increfs and decrefs leave;
//   - on 64-bit 3.10 and 3.11 its count is raised by kLastingCount (2^61):
//     every list item dropped takes one off, and taking them all would need
//     decades of nothing else at one a nanosecond;
//   - 32-bit builds before 3.12 (2^29 is a few seconds of dropped lists) and
//     free-threaded builds (whose counts are split between owner and other
//     threads) keep one counted reference per item.
// Ids at or above the bound get a new int of their own per item.
constexpr uint32_t kSharedInts = 1u << 18;
PyObject* shared_ints[kSharedInts];

// make_lasting(object) makes a new shared int outlast every list that will
// hold it, as the invariant above says; a no-op where lists hold counts.
#if defined(Py_GIL_DISABLED)
constexpr bool kListsHoldCounts = true;
void make_lasting(PyObject*) {}
#elif defined(_Py_IMMORTAL_INITIAL_REFCNT)
constexpr bool kListsHoldCounts = false;
void make_lasting(PyObject* object) { Py_SET_REFCNT(object, _Py_IMMORTAL_INITIAL_REFCNT); }
#elif defined(_Py_IMMORTAL_REFCNT)
constexpr bool kListsHoldCounts = false;
void make_lasting(PyObject* object) { Py_SET_REFCNT(object, _Py_IMMORTAL_REFCNT); }
#elif SIZEOF_VOID_P >= 8
constexpr bool kListsHoldCounts = false;
constexpr Py_ssize_t kLastingCount = PY_SSIZE_T_MAX / 4;
// Added, not set: the references others hold of a small int (the
// interpreter's own objects) stay counted.
void make_lasting(PyObject* object) { Py_SET_REFCNT(object, Py_REFCNT(object) + kLastingCount); }
#else
constexpr bool kListsHoldCounts = true;
void make_lasting(PyObject*) {}
#endif

// The int of `id` as a list item: made (and kept, when shared) on the first
// request, the rare path out of the list loop.
[[gnu::noinline]] PyObject* new_id_object(uint32_t id) {
    if (id >= kSharedInts) return check(PyLong_FromUnsignedLong(id));
    PyObject*& slot = shared_ints[id];
    if (!slot) {
        slot = check(PyLong_FromUnsignedLong(id));
        make_lasting(slot);
    }
    if constexpr (kListsHoldCounts) Py_INCREF(slot);
    return slot;
}

// How many ids ahead the list loop asks for a shared int's slot (and, where
// items are counted, half as far ahead for the object itself): on text seen
// once the table and the objects of a large vocabulary are mostly not in
// cache, and one item's work is far too short to cover the wait.
constexpr size_t kIntAhead = 64;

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

void map_shared_ints() {
    // Once per process: a module executed again (a new interpreter, a
    // reload) must not drop the ints made for the first.
    static bool mapped = false;
    if (!mapped) std::memset(static_cast<void*>(shared_ints), 0, sizeof shared_ints);
    mapped = true;
}

namespace {

// items[i] = the int of ids[i], for i < ids.size().
void fill_items(PyObject** items, std::span<const uint32_t> ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
        if constexpr (kListsHoldCounts) {
            if (i + 2 * kIntAhead < ids.size()) prefetch_id(ids[i + 2 * kIntAhead], false);
            if (i + kIntAhead < ids.size()) prefetch_id(ids[i + kIntAhead], true);
        } else if (i + kIntAhead < ids.size()) {
            prefetch_id(ids[i + kIntAhead], false);
        }
        const uint32_t id = ids[i];
        PyObject* item = id < kSharedInts ? shared_ints[id] : nullptr;
        if (!item) {
            item = new_id_object(id);
        } else if constexpr (kListsHoldCounts) {
            Py_INCREF(item);
        }
        items[i] = item;
    }
}

}  // namespace

Ref ids_list(std::span<const uint32_t> ids, const Around& around) {
    const size_t lead = around.prefix.size(), total = lead + ids.size() + around.suffix.size();
    Ref list = owned(PyList_New(Py_ssize_t(total)));
    PyObject** items = reinterpret_cast<PyListObject*>(list.get())->ob_item;
    // Items not yet filled are null, which the list's dealloc skips, so a
    // failure part way leaves a list that can be dropped.
    fill_items(items, around.prefix);
    fill_items(items + lead, ids);
    fill_items(items + lead + ids.size(), around.suffix);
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

Ref ids_lists(size_t count, const ProduceRows& produce, const Around& around) {
    Ref list = owned(PyList_New(Py_ssize_t(count)));
    PyThreadState* thread = PyThreadState_Get();
    std::vector<std::vector<uint32_t>> rows;
    unlocked_batch([&] {
        produce(rows, [&](std::span<const size_t> done) {
            Relocked lock(thread);
            CollectorPause pause;
            for (size_t i : done) {
                PyList_SET_ITEM(list.get(), Py_ssize_t(i), ids_list(rows[i], around).release());
                std::vector<uint32_t>().swap(rows[i]);
            }
        });
    });
    return list;
}

namespace {

// The ids a buffer is first sized for: byte-level models give one id per 3
// to 5 bytes of text and CJK about one per 2, so this rarely grows.  Pages
// of the guess that no id reaches are never touched, but the guess is still
// one allocation: past kFirstIds it is not made at once (a batch of many
// gigabytes would ask for twice what its ids need, and a call interrupted
// early for all of it), and the buffer doubles as rows arrive instead.
constexpr uint64_t kFirstIds = uint64_t(1) << 26;
uint64_t expected_ids(size_t count, uint64_t input_bytes) {
    return std::min<uint64_t>(input_bytes / 2 + count + 16, kFirstIds);
}

void resize_bytearray(PyObject* array, uint64_t bytes) {
    if (bytes > uint64_t(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    if (PyByteArray_Resize(array, Py_ssize_t(bytes)) < 0) throw PythonError{};
}

}  // namespace

Ref ids_buffer(size_t count, uint64_t input_bytes, const ProduceRows& produce, std::vector<uint64_t>& offsets) {
    uint64_t capacity = expected_ids(count, input_bytes);
    Ref data = owned(PyByteArray_FromStringAndSize(nullptr, 0));
    resize_bytearray(data.get(), capacity * sizeof(uint32_t));
    offsets.assign(count + 1, 0);
    std::vector<uint8_t> done(count, 0);
    size_t next = 0;   // the first row not yet copied
    uint64_t used = 0;  // ids copied
    PyThreadState* thread = PyThreadState_Get();
    std::vector<std::vector<uint32_t>> rows;
    unlocked_batch([&] {
        produce(rows, [&](std::span<const size_t> finished) {
            for (size_t i : finished) done[i] = 1;
            uint64_t needed = used;
            size_t end = next;
            for (; end < count && done[end]; ++end) needed += rows[end].size();
            if (needed > capacity) {
                capacity = std::max(needed, 2 * capacity);
                Relocked lock(thread);
                resize_bytearray(data.get(), capacity * sizeof(uint32_t));
            }
            // Nothing else holds the bytearray yet, so its memory is written
            // without the lock.
            auto* base = reinterpret_cast<uint32_t*>(PyByteArray_AS_STRING(data.get()));
            for (; next < end; ++next) {
                std::vector<uint32_t>& row = rows[next];
                if (!row.empty()) std::memcpy(base + used, row.data(), row.size() * sizeof(uint32_t));
                used += row.size();
                offsets[next + 1] = used;
                std::vector<uint32_t>().swap(row);
            }
        });
    });
    resize_bytearray(data.get(), used * sizeof(uint32_t));
    return data;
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
