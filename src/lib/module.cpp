// The extension module _core: one execution step that adds the Tokenizer
// class and __version__, in that order, and nothing else.
#include "binding.h"
#include "tokenizer.h"

namespace {

int exec_module(PyObject* module) {
    if (!vantrel::py::create_internal_error_type()) return -1;
    PyObject* type = vantrel::py::create_tokenizer_type(module);
    if (!type) return -1;
    int status = PyModule_AddObjectRef(module, "Tokenizer", type);
    Py_DECREF(type);
    if (status < 0) return -1;
    return PyModule_AddStringConstant(module, "__version__", "0.1.3");
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&kModule); }
