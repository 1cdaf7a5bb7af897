// Single-text encode methods and the special-token registration.
#include "methods.h"
#include "results.h"

#include "ahocorasick.h"
#include "encode.h"
#include "special.h"
#include "unicode/unicode.h"

#include <optional>
#include <vector>

namespace vantrel::py {

namespace {

constexpr Signature kEncodeOrdinary{"Tokenizer.encode_ordinary()", {"text"}, 1, 1};
constexpr Signature kEncodeOrdinaryNoPrefix{"Tokenizer.encode_ordinary_no_prefix()", {"text"}, 1, 1};
constexpr Signature kEncodeNormalized{"Tokenizer.encode_normalized()", {"text", "with_prefix"}, 2, 2};
constexpr Signature kEncodeOrdinaryStream{"Tokenizer._encode_ordinary_stream()", {"text"}, 1, 1};
constexpr Signature kEncodeOrdinaryScan{"Tokenizer._encode_ordinary_scan()", {"text"}, 1, 1};
constexpr Signature kCountTokens{"Tokenizer.count_tokens()", {"text"}, 1, 1};
constexpr Signature kEncodeToBytes{"Tokenizer.encode_to_bytes()", {"text"}, 1, 1};
constexpr Signature kEncodeWithOffsets{"Tokenizer.encode_with_offsets()", {"text"}, 1, 1};
constexpr Signature kNormalizeAligned{"Tokenizer.normalize_aligned()", {"text"}, 1, 1};
constexpr Signature kEncodeOffsets{"Tokenizer.encode_offsets()", {"text", "with_prefix", "normalized"}, 3, 3};
constexpr Signature kEncodeSpecial{"Tokenizer.encode_special()", {"text"}, 1, 1};
constexpr Signature kEncodeSpecialAround{"Tokenizer.encode_special_around()", {"text", "prefix", "suffix"}, 3, 3};
constexpr Signature kEncodeOrdinaryUnlessSpecial{"Tokenizer.encode_ordinary_unless_special()", {"text"}, 1, 1};
constexpr Signature kSetSpecialTokens{
    "Tokenizer.set_special_tokens()", {"contents", "ids", "lstrip", "rstrip", "scheme"}, 5, 5};

template <MergeMode Mode, bool WithPrefix>
PyObject* ids_method(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames,
                     const Signature& sig) {
    return on_text(self, args, nargs, kwnames, sig, [](const TokenizerModel& model, std::string_view text) {
        return ids_list(unlocked([&] { return encode_ordinary_ids(model, text, Mode, WithPrefix); }));
    });
}

// set_special_tokens' arguments against each other and the model; a
// ValueError names the argument and the entry at fault.
void check_special_table(const TokenizerModel& model, size_t contents, const std::vector<uint32_t>& ids,
                         size_t lstrip, size_t rstrip, uint8_t scheme) {
    const std::pair<const char*, size_t> lengths[] = {{"ids", ids.size()}, {"lstrip", lstrip}, {"rstrip", rstrip}};
    for (const auto& [name, length] : lengths)
        if (length != contents)
            raise(PyExc_ValueError, std::string("argument '") + name + "': " + std::to_string(length) +
                                        " items for " + std::to_string(contents) +
                                        " contents (one per item of 'contents')");
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] >= model.n_vocab)
            raise(PyExc_ValueError, "argument 'ids': item " + std::to_string(i) + ": id " + std::to_string(ids[i]) +
                                        " is not below n_vocab (" + std::to_string(model.n_vocab) + ")");
    if (scheme > 2)
        raise(PyExc_ValueError, "argument 'scheme': " + std::to_string(scheme) +
                                    " is not a prepend scheme (0 none, 1 always, 2 first)");
}

Ref spans_list(const std::vector<std::pair<uint64_t, uint64_t>>& spans) {
    Ref list = owned(PyList_New(Py_ssize_t(spans.size())));
    for (size_t i = 0; i < spans.size(); ++i) {
        PyObject* pair = check(PyTuple_New(2));
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), pair);
        PyTuple_SET_ITEM(pair, 0, check(PyLong_FromUnsignedLongLong(spans[i].first)));
        PyTuple_SET_ITEM(pair, 1, check(PyLong_FromUnsignedLongLong(spans[i].second)));
    }
    return list;
}

Ref str_of(std::string_view utf8) {
    return owned(PyUnicode_FromStringAndSize(utf8.data(), Py_ssize_t(utf8.size())));
}

int truth(PyObject* value) {
    const int t = PyObject_IsTrue(value);
    if (t < 0) throw PythonError();
    return t;
}

// (start, end) of each character of `text`, from the origins of its bytes.
Ref char_origins_list(std::string_view text, const std::vector<Origin>& origins) {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (size_t i = 0; i < text.size(); i += unicode::utf8_len(uint8_t(text[i])))
        spans.emplace_back(origins[i].start, origins[i].end);
    return spans_list(spans);
}

}  // namespace

PyObject* tokenizer_encode_ordinary(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return ids_method<MergeMode::auto_, true>(self, args, nargs, kwnames, kEncodeOrdinary);
}

PyObject* tokenizer_encode_ordinary_no_prefix(PyObject* self, FastArgs args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
    return ids_method<MergeMode::auto_, false>(self, args, nargs, kwnames, kEncodeOrdinaryNoPrefix);
}

PyObject* tokenizer_encode_normalized(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_model<2>(self, args, nargs, kwnames, kEncodeNormalized, [](const TokenizerModel& model, PyObject** a) {
        const std::string_view text = to_str(a[0], "text");
        const int with_prefix = truth(a[1]);
        return ids_list(unlocked([&] {
            return encode_normalized_ids(model, text, MergeMode::auto_, with_prefix != 0);
        }));
    });
}

PyObject* tokenizer_encode_ordinary_stream(PyObject* self, FastArgs args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    return ids_method<MergeMode::stream, true>(self, args, nargs, kwnames, kEncodeOrdinaryStream);
}

PyObject* tokenizer_encode_ordinary_scan(PyObject* self, FastArgs args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    return ids_method<MergeMode::scan, true>(self, args, nargs, kwnames, kEncodeOrdinaryScan);
}

PyObject* tokenizer_count_tokens(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return on_text(self, args, nargs, kwnames, kCountTokens, [](const TokenizerModel& model, std::string_view text) {
        // The id vector dies before the lock is taken back.
        size_t count = unlocked([&] { return encode_ordinary_ids(model, text, MergeMode::auto_, true).size(); });
        return owned(PyLong_FromSize_t(count));
    });
}

PyObject* tokenizer_encode_to_bytes(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return on_text(self, args, nargs, kwnames, kEncodeToBytes, [](const TokenizerModel& model, std::string_view text) {
        std::vector<uint32_t> ids = unlocked([&] { return encode_ordinary_ids(model, text, MergeMode::auto_, true); });
        return bytes_of(ids.data(), ids.size() * sizeof(uint32_t));
    });
}

PyObject* tokenizer_encode_with_offsets(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return on_text(self, args, nargs, kwnames, kEncodeWithOffsets, [](const TokenizerModel& model, std::string_view text) {
        if (std::optional<std::string> refusal = offsets_refusal(model, text)) raise(PyExc_ValueError, *refusal);
        std::vector<uint32_t> ids;
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        unlocked([&] { encode_with_offsets(model, text, ids, spans); });
        Ref id_list = ids_list(ids);
        Ref span_list = spans_list(spans);
        return owned(PyTuple_Pack(2, id_list.get(), span_list.get()));
    });
}

PyObject* tokenizer_normalize_aligned(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return on_text(self, args, nargs, kwnames, kNormalizeAligned, [](const TokenizerModel& model, std::string_view text) {
        std::string out;
        std::vector<Origin> origins;
        const bool changed = unlocked([&] { return normalized_text_aligned(model, text, out, origins); });
        if (!changed) {
            Ref same = str_of(text);
            return owned(PyTuple_Pack(2, same.get(), Py_None));
        }
        Ref normalized = str_of(out);
        Ref spans = char_origins_list(out, origins);
        return owned(PyTuple_Pack(2, normalized.get(), spans.get()));
    });
}

PyObject* tokenizer_encode_offsets(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_model<3>(self, args, nargs, kwnames, kEncodeOffsets, [](const TokenizerModel& model, PyObject** a) {
        const std::string_view text = to_str(a[0], "text");
        const bool with_prefix = truth(a[1]) != 0, normalized = truth(a[2]) != 0;
        std::vector<uint32_t> ids;
        std::vector<Origin> origins;
        std::string error;
        if (!unlocked([&] { return encode_offsets(model, text, with_prefix, normalized, ids, origins, error); }))
            raise(PyExc_ValueError, error);
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        spans.reserve(origins.size());
        for (const Origin& o : origins) spans.emplace_back(o.start, o.end);
        Ref id_list = ids_list(ids);
        Ref span_list = spans_list(spans);
        return owned(PyTuple_Pack(2, id_list.get(), span_list.get()));
    });
}

PyObject* tokenizer_encode_special(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return on_text(self, args, nargs, kwnames, kEncodeSpecial, [](const TokenizerModel& model, std::string_view text) {
        return ids_list(unlocked([&] { return encode_special_ids(model, text); }));
    });
}

PyObject* tokenizer_encode_special_around(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_model<3>(self, args, nargs, kwnames, kEncodeSpecialAround, [](const TokenizerModel& model, PyObject** a) {
        const std::string_view text = to_str(a[0], "text");
        const std::vector<uint32_t> prefix = to_u32s(a[1], "prefix");
        const std::vector<uint32_t> suffix = to_u32s(a[2], "suffix");
        const std::vector<uint32_t> ids = unlocked([&] { return encode_special_ids(model, text); });
        return ids_list(ids, Around{prefix, suffix});
    });
}

PyObject* tokenizer_encode_ordinary_unless_special(PyObject* self, FastArgs args, Py_ssize_t nargs,
                                                   PyObject* kwnames) {
    return on_text(self, args, nargs, kwnames, kEncodeOrdinaryUnlessSpecial, [](const TokenizerModel& model, std::string_view text) {
        std::optional<std::vector<uint32_t>> ids = unlocked([&]() -> std::optional<std::vector<uint32_t>> {
            if (holds_special(model, text)) return std::nullopt;
            return encode_ordinary_ids(model, text, MergeMode::auto_, true);
        });
        if (!ids) return Ref(Py_NewRef(Py_None));
        return ids_list(*ids);
    });
}

PyObject* tokenizer_set_special_tokens(PyObject* self, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* a[5];
        bind(kSetSpecialTokens, args, nargs, kwnames, a);
        ExclusiveBorrow borrow(self);
        std::vector<std::string> contents = to_strings(a[0], "contents");
        std::vector<uint32_t> ids = to_u32s(a[1], "ids");
        std::vector<bool> lstrip = to_bools(a[2], "lstrip");
        std::vector<bool> rstrip = to_bools(a[3], "rstrip");
        uint8_t scheme = to_u8(a[4], "scheme");
        TokenizerModel& model = borrow.model();
        check_special_table(model, contents.size(), ids, lstrip.size(), rstrip.size(), scheme);
        std::shared_ptr<const AhoCorasick> matcher;
        std::string error;
        if (!build_special_matcher(contents, matcher, error)) raise(PyExc_ValueError, "argument 'contents': " + error);
        model.special_matcher = std::move(matcher);
        model.special_contents = std::move(contents);
        model.special_ids = std::move(ids);
        model.special_lstrip = std::move(lstrip);
        model.special_rstrip = std::move(rstrip);
        model.special_scheme = scheme;
        Py_RETURN_NONE;
    });
}

}  // namespace vantrel::py
