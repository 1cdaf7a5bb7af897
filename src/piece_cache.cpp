#include "piece_cache.h"

#include <memory>

namespace vantrel {

PieceCache* piece_cache() {
    thread_local std::unique_ptr<PieceCache> cache;
    if (!cache) cache.reset(new PieceCache());
    return cache.get();
}

}  // namespace vantrel
