// Native results to Python objects.  Called with the interpreter lock held,
// after the native work is complete; on failure everything built so far is
// released and PythonError is thrown.
#pragma once

#include "binding.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::py {

Ref ids_list(std::span<const uint32_t> ids);
Ref ids_lists(const std::vector<std::vector<uint32_t>>& rows);
Ref int_list(std::span<const uint64_t> values);
Ref text_from_bytes(std::string_view bytes);  // invalid UTF-8 -> U+FFFD per maximal subpart
Ref bytes_of(const void* data, size_t size);

// numpy, imported after the native work; a failed import becomes ValueError
// `message` and the import error is discarded.
Ref import_numpy(const char* message);
// numpy.frombuffer(buffer, dtype), then its .copy() when `copy`.
Ref numpy_array(PyObject* numpy, PyObject* buffer, const char* dtype, bool copy);
// A (rows, width) array owning a copy of `bytes` bytes at `data`: frombuffer
// over a bytes object, reshape, copy.
Ref numpy_matrix(PyObject* numpy, const void* data, size_t bytes, const char* dtype, size_t rows,
                 size_t width);
// {first: a, second: b}, keys inserted in that order.
Ref pair_dict(const char* first, PyObject* a, const char* second, PyObject* b);

}  // namespace vantrel::py
