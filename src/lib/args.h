// Python arguments to native values: one binder for every entry point and
// one converter per parameter kind.  All of them throw PythonError.
//
// Converters take the parameter name; a TypeError raised while converting a
// named parameter becomes "argument 'NAME': <message>" (the original cause
// kept).  A null name raises the error unprefixed.
#pragma once

#include "binding.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::py {

inline constexpr size_t kMaxParams = 11;

// Parameters in order; the first `required` have no default.
struct Signature {
    const char* function;  // full name, e.g. "Tokenizer.encode_batch()"
    const char* names[kMaxParams];
    size_t count;
    size_t required;
};

// Fills out[0..count) with borrowed references; absent optionals are NULL.
void bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out);
// The same for the tuple-and-dict convention of tp_new.
void bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Texts borrowed as UTF-8 without copying.  The views stay valid while the
// strong references are held, also with the interpreter lock released.
struct Texts {
    std::vector<std::string_view> views;
    std::vector<PyObject*> refs;
    uint64_t total_bytes = 0;
    Texts() = default;
    Texts(const Texts&) = delete;
    Texts& operator=(const Texts&) = delete;
    ~Texts();
};

std::string_view to_str(PyObject* o, const char* name);
std::optional<std::string_view> to_optional_str(PyObject* o, const char* name);
void to_texts(PyObject* o, const char* name, Texts& out);
std::vector<std::string> to_strings(PyObject* o, const char* name);

uint8_t to_u8(PyObject* o, const char* name);
uint32_t to_u32(PyObject* o, const char* name);
uint64_t to_u64(PyObject* o, const char* name);
int64_t to_i64(PyObject* o, const char* name);
std::optional<uint64_t> to_optional_u64(PyObject* o, const char* name);
bool to_bool(PyObject* o, const char* name);

std::vector<uint32_t> to_u32s(PyObject* o, const char* name);
std::vector<int64_t> to_i64s(PyObject* o, const char* name);
std::vector<bool> to_bools(PyObject* o, const char* name);
std::vector<std::vector<uint32_t>> to_u32_sequences(PyObject* o, const char* name);

// num_threads: an unsigned machine word, default 0.
inline size_t to_threads(PyObject* o) { return o ? size_t(to_u64(o, "num_threads")) : 0; }

}  // namespace vantrel::py
