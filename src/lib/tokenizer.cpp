// The Tokenizer class: object lifetime, slots, the alternate constructors,
// pickling and the method table.
#include "tokenizer.h"

#include <cerrno>

#include "methods.h"
#include "results.h"

#include "loader.h"
#include "unicode/unicode.h"

namespace vantrel::py {

namespace {

constexpr Signature kNew{"Tokenizer.__new__()", {"path"}, 1, 1};
constexpr Signature kFromPretrained{"Tokenizer.from_pretrained()", {"repo_id", "revision"}, 2, 1};
constexpr Signature kFromTiktoken{"Tokenizer.from_tiktoken()", {"name"}, 1, 1};
constexpr Signature kFromBuffer{"Tokenizer.from_buffer()", {"data"}, 1, 1};

TokenizerObject* as_tokenizer(PyObject* self) { return reinterpret_cast<TokenizerObject*>(self); }

// Moves a loaded model into a new instance; a null model raises ValueError
// with `error`.
PyObject* wrap_model(PyTypeObject* type, std::unique_ptr<TokenizerModel> model, const std::string& error) {
    if (!model) raise(PyExc_ValueError, error);
    PyObject* self = check(type->tp_alloc(type, 0));
    TokenizerObject* o = as_tokenizer(self);
    o->model = model.release();
    init_borrows(o);
    return self;
}

// Loads `path`.  A file the system would not open or read raises the
// OSError subclass of its errno, with the path.  The load runs without the
// interpreter lock: other Python threads go on meanwhile, and it shares its
// parallel steps with idle workers rather than waiting for them.
PyObject* new_tokenizer(PyTypeObject* type, std::string_view path) {
    std::string error;
    int os_error = 0;
    std::unique_ptr<TokenizerModel> model = unlocked([&] { return load(path, error, &os_error); });
    if (!model && os_error != 0) {
        Ref name = owned(PyUnicode_DecodeFSDefaultAndSize(path.data(), Py_ssize_t(path.size())));
        errno = os_error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
        throw PythonError{};
    }
    return wrap_model(type, std::move(model), error);
}

// The Tokenizer class of the calling interpreter, for the static
// constructors (which receive no class): each interpreter has its own
// module object and class, so none is kept in process-wide state.
Ref tokenizer_class() {
    Ref module = owned(PyImport_ImportModule("vantrel._core"));
    Ref type = owned(PyObject_GetAttrString(module.get(), "Tokenizer"));
    if (!PyType_Check(type.get())) raise(PyExc_TypeError, "vantrel._core.Tokenizer is not a class");
    return type;
}

// A Tokenizer of this interpreter's class loaded from a path that Python
// code found (a download, a converted encoding): a non-str result is
// reported without an argument prefix.
PyObject* tokenizer_at(PyObject* path) {
    Ref type = tokenizer_class();
    return new_tokenizer(reinterpret_cast<PyTypeObject*>(type.get()), to_str(path, nullptr));
}

PyObject* tokenizer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        PyObject* a[1];
        bind(kNew, args, kwargs, a);
        return new_tokenizer(type, to_str(a[0], "path"));
    });
}

void tokenizer_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete as_tokenizer(self)->model;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* tokenizer_repr(PyObject* self) {
    return guard([&] {
        SharedBorrow borrow(self);
        const TokenizerModel& model = borrow.model();
        std::string text = "Tokenizer(n_vocab=" + std::to_string(model.n_vocab) +
                           ", path=" + unicode::quoted(model.path) + ")";
        return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
    });
}

Py_ssize_t tokenizer_length(PyObject* self) {
    return guard([&] {
        SharedBorrow borrow(self);
        return Py_ssize_t(borrow.model().n_vocab);
    });
}

PyObject* tokenizer_n_vocab(PyObject* self, void*) {
    return guard([&] {
        SharedBorrow borrow(self);
        return PyLong_FromUnsignedLongLong(borrow.model().n_vocab);
    });
}

// The pickle is the file's text and the registered special tokens, handed
// to vantrel._pickle.restore_core, which loads each text once per process.
PyObject* tokenizer_reduce(PyObject* self, PyObject*) {
    return guard([&] {
        SharedBorrow borrow(self);
        const TokenizerModel& model = borrow.model();
        if (!model.source) throw InternalError{"a loaded model without its source text"};
        Ref helper = owned(PyImport_ImportModule("vantrel._pickle"));
        Ref restore = owned(PyObject_GetAttrString(helper.get(), "restore_core"));
        Ref text = bytes_of(model.source->data(), model.source->size());
        Ref specials = special_state(model);
        return Py_BuildValue("(O(OO))", restore.get(), text.get(), specials.get());
    });
}

PyObject* tokenizer_from_pretrained(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        PyObject* a[2];
        bind(kFromPretrained, args, nargs, kwnames, a);
        std::string_view repo_id = to_str(a[0], "repo_id");
        std::optional<std::string_view> revision = to_optional_str(a[1], "revision");
        PyObject* hub = PyImport_ImportModule("huggingface_hub");
        if (!hub) {
            PyErr_Clear();
            raise(PyExc_ValueError, "from_pretrained requires huggingface_hub (pip install huggingface_hub)");
        }
        Ref hub_module(hub);
        Ref kwargs = owned(PyDict_New());
        if (revision) {
            Ref value = owned(PyUnicode_FromStringAndSize(revision->data(), Py_ssize_t(revision->size())));
            if (PyDict_SetItemString(kwargs.get(), "revision", value.get()) < 0) throw PythonError{};
        }
        Ref download = owned(PyObject_GetAttrString(hub, "hf_hub_download"));
        Ref positional = owned(Py_BuildValue("(s#s)", repo_id.data(), Py_ssize_t(repo_id.size()), "tokenizer.json"));
        Ref local = owned(PyObject_Call(download.get(), positional.get(), kwargs.get()));
        return tokenizer_at(local.get());
    });
}

PyObject* tokenizer_from_tiktoken(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        PyObject* a[1];
        bind(kFromTiktoken, args, nargs, kwnames, a);
        std::string_view name = to_str(a[0], "name");
        Ref helper = owned(PyImport_ImportModule("vantrel._tiktoken"));
        Ref local = owned(PyObject_CallMethod(helper.get(), "get_cached_tokenizer_path", "s#", name.data(),
                                              Py_ssize_t(name.size())));
        return tokenizer_at(local.get());
    });
}

// The text of a tokenizer.json as str or as any contiguous bytes-like
// object; loaded like a file's content, with no path.
PyObject* tokenizer_from_buffer(PyObject*, FastArgs args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        PyObject* a[1];
        bind(kFromBuffer, args, nargs, kwnames, a);
        std::string error;
        std::unique_ptr<TokenizerModel> model;
        if (PyUnicode_Check(a[0])) {
            model = load_text(to_str(a[0], "data"), error);
        } else {
            struct View {
                Py_buffer view{};
                ~View() {
                    if (view.obj) PyBuffer_Release(&view);
                }
            } data;
            if (PyObject_GetBuffer(a[0], &data.view, PyBUF_SIMPLE) < 0) {
                PyErr_Clear();
                raise(PyExc_TypeError, std::string("argument 'data': expected str or a bytes-like object, got ") +
                                           Py_TYPE(a[0])->tp_name);
            }
            model = load_text({static_cast<const char*>(data.view.buf), size_t(data.view.len)}, error);
        }
        Ref type = tokenizer_class();
        return wrap_model(reinterpret_cast<PyTypeObject*>(type.get()), std::move(model), error);
    });
}

PyCFunction fast(PyObject* (*method)(PyObject*, FastArgs, Py_ssize_t, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"__reduce__", tokenizer_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Pickle support: the tokenizer.json text and the registered special tokens; unpickling "
     "needs no file, and the same text and tokens load once per process."},
    {"_special_tokens", tokenizer_special_tokens, METH_NOARGS,
     "_special_tokens($self)\n--\n\n"
     "The registered special tokens as (contents, ids, lstrip, rstrip, scheme) tuples, or None."},
    {"from_pretrained", fast(tokenizer_from_pretrained), kFast | METH_STATIC,
     "from_pretrained(repo_id, revision=None)\n--\n\n"
     "Load tokenizer.json of a Hugging Face hub repository (needs huggingface_hub)."},
    {"from_buffer", fast(tokenizer_from_buffer), kFast | METH_STATIC,
     "from_buffer(data)\n--\n\n"
     "Load the text of a tokenizer.json given as str or bytes-like data instead of a path."},
    {"from_tiktoken", fast(tokenizer_from_tiktoken), kFast | METH_STATIC,
     "from_tiktoken(name)\n--\n\n"
     "Load an OpenAI tiktoken encoding such as \"cl100k_base\" or \"o200k_base\"."},
    {"encode_ordinary", fast(tokenizer_encode_ordinary), kFast,
     "encode_ordinary($self, text)\n--\n\n"
     "Token ids of text, without special-token handling."},
    {"encode_ordinary_no_prefix", fast(tokenizer_encode_ordinary_no_prefix), kFast,
     "encode_ordinary_no_prefix($self, text)\n--\n\n"
     "encode_ordinary without the metaspace prepend, for fragments after a special token "
     "under prepend_scheme=\"first\"; identical to encode_ordinary for models without metaspace."},
    {"normalize", fast(tokenizer_normalize), kFast,
     "normalize($self, text)\n--\n\n"
     "text through the model's normalizer, as the model sees it before pre-tokenizing."},
    {"normalize_aligned", fast(tokenizer_normalize_aligned), kFast,
     "normalize_aligned($self, text)\n--\n\n"
     "(normalized, spans): normalize(text), with for each of its characters the span (start, end) of "
     "characters of text it stands for, as the reference aligns them; spans is None when the "
     "normalizer leaves text as it is."},
    {"encode_offsets", fast(tokenizer_encode_offsets), kFast,
     "encode_offsets($self, text, with_prefix, normalized)\n--\n\n"
     "(ids, offsets) of text (already normalized when normalized is true), each offset the span "
     "(start, end) of characters of text the token covers, as the reference gives it. Raises "
     "ValueError where the tokens of a fast path do not tile the normalized text."},
    {"encode_normalized", fast(tokenizer_encode_normalized), kFast,
     "encode_normalized($self, text, with_prefix)\n--\n\n"
     "Token ids of text that normalize() gave (it is not normalized again); with_prefix as "
     "encode_ordinary has it, or not as encode_ordinary_no_prefix."},
    {"set_special_tokens", fast(tokenizer_set_special_tokens), kFast,
     "set_special_tokens($self, contents, ids, lstrip, rstrip, scheme)\n--\n\n"
     "Register the wrapper's special tokens so that encode_special can split on them natively. "
     "contents, ids, lstrip and rstrip are parallel arrays; scheme is the metaspace prepend rule "
     "for fragments (0 none, 1 always, 2 first). Waits for the calls other threads have in progress on "
     "this tokenizer, with the interpreter lock released; calls made meanwhile wait for it."},
    {"encode_special", fast(tokenizer_encode_special), kFast,
     "encode_special($self, text)\n--\n\n"
     "Special-token-aware encode without the post-processor's begin/end ids: splits on the "
     "registered added tokens leftmost-longest honouring lstrip/rstrip, encodes each gap and "
     "splices the special ids in one pass, with the ids of the wrapper's fragment loop."},
    {"encode_special_around", fast(tokenizer_encode_special_around), kFast,
     "encode_special_around($self, text, prefix, suffix)\n--\n\n"
     "encode_special(text) between the ids prefix and suffix, in one list: the row a "
     "post-processor that only puts ids around the text gives."},
    {"encode_ordinary_unless_special", fast(tokenizer_encode_ordinary_unless_special), kFast,
     "encode_ordinary_unless_special($self, text)\n--\n\n"
     "encode_ordinary(text), or None when text holds one of the registered special tokens: "
     "one native pass for callers that refuse such text."},
    {"encode_special_batch", fast(tokenizer_encode_special_batch), kFast,
     "encode_special_batch($self, texts, num_threads=0)\n--\n\n"
     "Parallel batch of encode_special with the interpreter lock released; num_threads=0 means all cores."},
    {"encode_special_around_batch", fast(tokenizer_encode_special_around_batch), kFast,
     "encode_special_around_batch($self, texts, prefix, suffix, num_threads=0)\n--\n\n"
     "Parallel batch of encode_special_around: each list holds prefix, the text's ids and suffix."},
    {"encode_to_bytes", fast(tokenizer_encode_to_bytes), kFast,
     "encode_to_bytes($self, text)\n--\n\n"
     "Output-side buffer fast path: the ids as native-endian uint32 bytes, without per-token int "
     "boxing; wrap with numpy.frombuffer(b, \"uint32\"). The encode counterpart to decode_array."},
    {"_encode_ordinary_stream", fast(tokenizer_encode_ordinary_stream), kFast,
     "_encode_ordinary_stream($self, text)\n--\n\n"
     "Forces the streaming merger on every chunk (parity testing only; the default path "
     "merges long chunks with bounded scan passes and the heap merger)."},
    {"_encode_ordinary_scan", fast(tokenizer_encode_ordinary_scan), kFast,
     "_encode_ordinary_scan($self, text)\n--\n\n"
     "Forces scan-and-merge on every chunk (parity testing only)."},
    {"count_tokens", fast(tokenizer_count_tokens), kFast,
     "count_tokens($self, text)\n--\n\n"
     "Number of tokens of encode_ordinary(text), without building a list."},
    {"encode_with_offsets", fast(tokenizer_encode_with_offsets), kFast,
     "encode_with_offsets($self, text)\n--\n\n"
     "Encode and return for each token its byte span in text, for highlighting, NER alignment "
     "and char-level truncation. Returns (ids, offsets). ByteLevel models only: "
     "byte_fallback/SentencePiece models transform the text, so byte offsets would not map back, "
     "and the method raises for those."},
    {"encode_ordinary_batch", fast(tokenizer_encode_ordinary_batch), kFast,
     "encode_ordinary_batch($self, texts, num_threads=0)\n--\n\n"},
    {"encode_ordinary_unless_special_batch", fast(tokenizer_encode_ordinary_unless_special_batch), kFast,
     "encode_ordinary_unless_special_batch($self, texts, num_threads=0)\n--\n\n"
     "encode_ordinary_batch(texts), or None when any text holds one of the registered special tokens: "
     "the search runs on the workers, beside the encoding."},
    {"count_tokens_batch", fast(tokenizer_count_tokens_batch), kFast,
     "count_tokens_batch($self, texts, num_threads=0)\n--\n\n"
     "Token counts for many texts in parallel, without building Python lists of ids."},
    {"encode_batch", fast(tokenizer_encode_batch), kFast,
     "encode_batch($self, texts, max_length=None, pad_id=0, num_threads=0)\n--\n\n"
     "Training-loader utility: encodes in parallel without the interpreter lock and returns "
     "{\"input_ids\": uint32 (N, W), \"attention_mask\": uint8 (N, W)}, padded natively and handed "
     "to numpy in one copy."},
    {"encode_ordinary_to_buffer", fast(tokenizer_encode_ordinary_to_buffer), kFast,
     "encode_ordinary_to_buffer($self, texts, num_threads=0)\n--\n\n"
     "Bulk-corpus fast path: all ids as one flat uint32 array \"data\" plus an int64 \"offsets\" "
     "array of length rows+1 (document i is data[offsets[i]:offsets[i+1]]), unlike "
     "encode_ordinary_batch, which creates a Python int per token."},
    {"encode_special_padded", fast(tokenizer_encode_special_padded), kFast,
     "encode_special_padded($self, texts, prefix, suffix, max_length=None, pad_id=0, "
     "truncation=False, pad_to_max=False, pad_left=False, trunc_left=False, num_threads=0)\n--\n\n"
     "All-native padded batch for the wrapper's tensor output (single-sequence post-processors "
     "only): special-aware encode, prefix and suffix ids around each row, content truncation, "
     "padding on either side; int64 input_ids and attention_mask."},
    {"decode_batch", fast(tokenizer_decode_batch), kFast,
     "decode_batch($self, sequences, num_threads=0)\n--\n\n"
     "Decode many sequences in parallel: the byte gather runs without the interpreter lock and "
     "the strings are built once at the end."},
    {"decode", fast(tokenizer_decode), kFast,
     "decode($self, tokens)\n--\n\n"
     "Text of a sequence of token ids; invalid UTF-8 becomes U+FFFD."},
    {"decode_bytes", fast(tokenizer_decode_bytes), kFast,
     "decode_bytes($self, tokens)\n--\n\n"
     "The concatenated bytes of the tokens' byte strings, as they are, with no text rule applied; "
     "ids outside the vocabulary are skipped."},
    {"decode_array", fast(tokenizer_decode_array), kFast,
     "decode_array($self, tokens)\n--\n\n"
     "Buffer fast path: decode a contiguous uint32 buffer (a numpy uint32 array, array.array('I') "
     "or a CPU tensor exposing the buffer protocol) without unboxing a Python list element by element."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"n_vocab", tokenizer_n_vocab, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Tokenizer(path)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(tokenizer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tokenizer_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(tokenizer_repr)},
    {Py_mp_length, reinterpret_cast<void*>(tokenizer_length)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "vantrel._core.Tokenizer",
    sizeof(TokenizerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

PyObject* create_tokenizer_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &kSpec, nullptr); }

}  // namespace vantrel::py
