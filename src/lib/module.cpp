// The extension module _core: one execution step that adds the Tokenizer
// class, __version__ and InternalError, in that order.  Everything lives on
// the module object, so each interpreter that imports it has its own.
#include "binding.h"
#include "results.h"
#include "tokenizer.h"

namespace {

int add_owned(PyObject* module, const char* name, PyObject* value) {
    if (!value) return -1;
    const int status = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    return status;
}

int exec_module(PyObject* module) {
    vantrel::py::map_shared_ints();
    if (add_owned(module, "Tokenizer", vantrel::py::create_tokenizer_type(module)) < 0) return -1;
    if (PyModule_AddStringConstant(module, "__version__", "0.1.3") < 0) return -1;
    return add_owned(module, "InternalError", vantrel::py::new_internal_error_type());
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
