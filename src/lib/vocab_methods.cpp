// Vocabulary-level methods for the interface layers: raw token bytes.
#include "methods.h"
#include "results.h"

#include "decode.h"

namespace vantrel::py {

namespace {

constexpr Signature kDecodeBytes{"Tokenizer.decode_bytes()", {"tokens"}, 1, 1};

}  // namespace

PyObject* tokenizer_decode_bytes(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_model<1>(self, args, nargs, kwnames, kDecodeBytes, [](const TokenizerModel& model, PyObject** a) {
        std::vector<uint32_t> ids = to_u32s(a[0], nullptr);
        std::vector<uint8_t> bytes = unlocked([&] { return decode_ids(model, ids); });
        return bytes_of(bytes.data(), bytes.size());
    });
}

}  // namespace vantrel::py
