// Native results to Python objects.  Called with the interpreter lock held,
// after the native work is complete (ids_lists: around it); on failure everything built so far is
// released and PythonError is thrown.
#pragma once

#include "binding.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::py {

// Writes the table of shared ints once, at import, so that its pages are
// mapped before any worker runs: a page first written during a batch stops
// every worker's core to flush its address translations.
void map_shared_ints();
// Ids a post-processor puts before and after every row of a call, written
// into each list beside the row's own: joining lists afterwards touches
// every id a second time.
struct Around {
    std::span<const uint32_t> prefix, suffix;
};
Ref ids_list(std::span<const uint32_t> ids, const Around& around = {});
// The list of id lists of a batch.  `produce` runs without the interpreter
// lock and fills `rows`, handing the indices of finished rows to `ready` as
// they are done (see batch.h); those become Python lists under the lock
// while the workers go on with the rest, so making the objects overlaps the
// encoding.
using ProduceRows = std::function<void(std::vector<std::vector<uint32_t>>& rows,
                                       const std::function<void(std::span<const size_t> done)>& ready)>;
Ref ids_lists(size_t count, const ProduceRows& produce, const Around& around = {});
// The ids of a batch end to end in a bytearray and offsets[i] the position
// of row i's first id (count + 1 entries).  Rows are copied in input order as
// soon as those before them are done, without the lock and while the
// workers go on, into storage sized from `input_bytes` and grown in place
// when the ids outnumber that guess.
Ref ids_buffer(size_t count, uint64_t input_bytes, const ProduceRows& produce, std::vector<uint64_t>& offsets);
Ref int_list(std::span<const uint64_t> values);
Ref text_from_bytes(std::string_view bytes);  // invalid UTF-8 -> U+FFFD per maximal subpart
Ref bytes_of(const void* data, size_t size);

// numpy, imported after the native work.  An ImportError becomes an
// ImportError of `message` caused by it; any other failure of the import
// (an interrupt, an error inside numpy) passes as it is.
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
