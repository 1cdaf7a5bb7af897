#include "piece_cache.h"

#include <memory>

namespace vantrel {

CachedPiece* piece_cache() {
    thread_local std::unique_ptr<CachedPiece[]> cache;
    if (!cache) cache.reset(new CachedPiece[size_t(1) << kCacheBits]());
    return cache.get();
}

}  // namespace vantrel
