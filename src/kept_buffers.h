// The one rule for buffers that a thread keeps from call to call (the UTF-8
// of a batch's texts, the metaspace spelling, the pipeline's stages): kept,
// so that calls allocate nothing once they have grown; given back after a
// call past a size, so that one long text does not leave every thread that
// met it holding its size for good.
#pragma once

#include <cstddef>

namespace vantrel {

constexpr size_t kKeptBufferBytes = size_t(4) << 20;

template <class Buffer>
void give_back_large(Buffer& b) {
    if (b.capacity() * sizeof(b[0]) > kKeptBufferBytes) Buffer().swap(b);
}

}  // namespace vantrel
