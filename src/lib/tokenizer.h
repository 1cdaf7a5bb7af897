// The Tokenizer class object.
#pragma once

#include "binding.h"

namespace vantrel::py {

// A new reference to the class, created for `module`; NULL with an error set.
PyObject* create_tokenizer_type(PyObject* module);

}  // namespace vantrel::py
