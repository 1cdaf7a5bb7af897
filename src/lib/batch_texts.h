// The texts argument of a batch method.  A str of non-ASCII text whose UTF-8
// the interpreter has not made yet (text just read from a file) is
// transcoded by the workers instead of under the lock: there it took the
// calling thread 8 ms of a 30 ms batch of 8.6 MB on 15 cores.
#pragma once

#include "args.h"
#include "batch.h"

#include <string>
#include <vector>

namespace vantrel::py {

// texts: its views, complete once finish_batch_texts returns; the others
// are what the workers transcode and where their UTF-8 goes.
struct BatchTexts {
    Texts texts;
    std::vector<size_t> pending;
    std::vector<CodeUnits> units;
    std::vector<std::string> made;
};

// Takes `o` (argument 'texts') as to_texts does, raising its errors of type;
// the views of the texts to transcode stay empty.
void gather_batch_texts(PyObject* o, BatchTexts& out);
// Makes those views on at most num_threads workers (0: the default count),
// without the lock.  A lone surrogate raises what to_texts raises.
void finish_batch_texts(PyObject* o, size_t num_threads, BatchTexts& out);

}  // namespace vantrel::py
