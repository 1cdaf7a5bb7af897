// The texts argument of a batch method.  A str of non-ASCII text whose UTF-8
// the interpreter has not made yet (text just read from a file) goes to the
// workers as its code units, and the worker that takes it transcodes it:
// under the lock that took the calling thread 8 ms of a 30 ms batch of
// 8.6 MB on 15 cores, and as a pass of its own a second wake of the workers.
#pragma once

#include "args.h"
#include "batch.h"

#include <vector>

namespace vantrel::py {

// texts: the strs (kept alive) and the views of those that hold UTF-8;
// units: empty, or one entry per text, set where the view is not.
struct BatchTexts {
    Texts texts;
    std::vector<CodeUnits> units;
    BatchInput input() const { return {texts.views, units}; }
};

// Takes `o` (argument 'texts') as to_texts does, raising its errors of type.
void gather_batch_texts(PyObject* o, BatchTexts& out);

// body(), a lone surrogate that a worker met in one of the texts of `o`
// raised as the interpreter's conversion raises it.
[[noreturn]] void raise_lone_surrogate(PyObject* o);
template <class Body>
auto on_batch_texts(PyObject* o, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const LoneSurrogate&) {
        raise_lone_surrogate(o);
    }
}

}  // namespace vantrel::py
