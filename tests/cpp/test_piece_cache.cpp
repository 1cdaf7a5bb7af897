#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "piece_cache.h"

using namespace vantrel;

namespace {

using Ids = std::vector<uint32_t>;

std::string bytes_of(size_t n, char first) {
    std::string s(n, ' ');
    for (size_t k = 0; k < n; ++k) s[k] = char(first + k % 23);
    return s;
}

Ids ids_of(size_t count, uint32_t top) {
    Ids ids;
    for (size_t k = 0; k < count; ++k) ids.push_back(k % 2 ? top - uint32_t(k) : uint32_t(k * 7919));
    return ids;
}

Ids found(const CachedPiece* set, uint64_t serial, const std::string& bytes) {
    Ids out = {42};  // appended to, never replaced
    if (!append_from(set, serial, bytes, out)) return {};
    return Ids(out.begin() + 1, out.end());
}

}  // namespace

// Bytes and ids share an entry's room: what fits comes back exactly,
// whatever the mix of length and count (short words of many tokens, long
// words of few, ids up to the largest kept), and nothing spills into the
// set after it.
TEST(piece_cache_keeps_what_fits_exactly) {
    struct Case {
        size_t length, count;
        bool fits;
    } cases[] = {
        {2, 2, true},  {22, 8, true},  {25, 5, true},   {30, 8, true},   {39, 5, true},  {40, 4, true},
        {48, 2, true}, {20, 11, true}, {6, 16, true},   {3, 17, true},   {2, 18, false}, {23, 11, false},
        {46, 3, false}, {40, 5, false}, {kMaxCached, 2, true},
    };
    for (const Case& c : cases) {
        CachedPiece sets[2 * kWays] = {};
        CachedPiece* const next = sets + kWays;
        const std::string next_piece = bytes_of(kMaxCached, 'A');
        const Ids next_ids = ids_of(2, kCachedIdLimit - 1);
        keep_in(next, 9, next_piece, next_ids.data(), next_ids.size());

        const std::string old = "old";
        keep_in(sets, 9, old, next_ids.data(), 2);
        const std::string piece = bytes_of(c.length, 'a');
        const Ids ids = ids_of(c.count, kCachedIdLimit - 1);
        keep_in(sets, 9, piece, ids.data(), ids.size());
        // The older piece stays in the set either way.
        CHECK(found(sets, 9, old) == Ids(next_ids.begin(), next_ids.begin() + 2));
        CHECK(found(sets, 9, piece) == (c.fits ? ids : Ids{}));
        CHECK(found(next, 9, next_piece) == next_ids);
    }
}

// A set keeps its two newest pieces.
TEST(piece_cache_set_keeps_the_newest_two) {
    CachedPiece set[kWays] = {};
    const Ids ids = {1, 2, 3};
    const std::string pieces[] = {"first", "second", "third"};
    for (const std::string& p : pieces) keep_in(set, 5, p, ids.data(), ids.size());
    CHECK(found(set, 5, "first").empty());
    CHECK(found(set, 5, "second") == ids);
    CHECK(found(set, 5, "third") == ids);
}

// A hit needs the same model and the same bytes: not a prefix, not a
// longer piece, not one byte changed, not another serial.  An id too large
// to keep empties the entry instead of coming back cut.
TEST(piece_cache_hits_only_its_piece) {
    CachedPiece set[kWays] = {};
    CHECK(found(set, 1, "ab").empty());  // serial 0 is empty
    const std::string piece = bytes_of(30, 'k');
    const Ids ids = {5, 1, 0xFFFFFF};
    keep_in(set, 3, piece, ids.data(), ids.size());
    CHECK(found(set, 3, piece) == ids);
    CHECK(found(set, 4, piece).empty());
    CHECK(found(set, 3, piece.substr(0, 29)).empty());
    CHECK(found(set, 3, piece + "k").empty());
    std::string changed = piece;
    changed[29] ^= 1;
    CHECK(found(set, 3, changed).empty());

    const Ids large = {5, kCachedIdLimit};
    const std::string other = bytes_of(30, 'm');
    keep_in(set, 3, other, large.data(), large.size());
    CHECK(found(set, 3, other).empty());
}

// A long entry gives back exactly what it kept, for pieces from just past
// what a short entry keeps to the largest that fits beside its ids, and
// only for the same model and the same bytes: a byte changed in the middle,
// where the hash does not look, misses.
TEST(piece_cache_long_entries_keep_what_fits_exactly) {
    struct Case {
        size_t length, count;
        bool fits;
    } cases[] = {
        {kMaxCached + 1, 2, true}, {75, 2, true},  {80, 6, true},  {200, 70, true},
        {kMaxLong, 2, true},       {kMaxLong - 3, 3, false},       {300, 49, true}, {300, 50, false},
    };
    for (const Case& c : cases) {
        LongCachedPiece e = {};
        const std::string piece = bytes_of(c.length, '!');
        const Ids ids = ids_of(c.count, 0xFFFFFFFEu);
        Ids out = {42}, kept = {42};  // appended to, never replaced
        CHECK(!append_from(&e, 7, piece, out));
        keep_in(&e, 7, piece, ids.data(), ids.size());
        if (c.fits) kept.insert(kept.end(), ids.begin(), ids.end());
        CHECK_EQ(append_from(&e, 7, piece, out), c.fits);
        CHECK(out == kept);
        if (!c.fits) continue;
        std::string changed = piece;
        changed[c.length / 2] ^= 1;
        out.clear();
        CHECK(!append_from(&e, 7, changed, out));
        CHECK(!append_from(&e, 8, piece, out));
        CHECK(!append_from(&e, 7, piece.substr(0, c.length - 1), out));
        CHECK(out.empty());
    }
}
