#include "unicode/normalize.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "unicode/tables.h"
#include "unicode/unicode.h"

namespace vantrel::unicode {

namespace {

namespace t = tables;

constexpr uint32_t hangul_s = 0xAC00, hangul_l = 0x1100, hangul_v = 0x1161, hangul_t = 0x11A7;
constexpr uint32_t count_l = 19, count_v = 21, count_t = 28, count_n = count_v * count_t,
                   count_s = count_l * count_n;

inline const t::NormInfo& info_of(uint32_t c) {
    if (c >= t::norm_limit) return t::norm_info[0];
    return t::norm_info[t::norm_blocks[size_t(t::norm_index[c >> 7]) * 128 + (c & 127)]];
}

inline bool ascii8(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return (word & 0x8080808080808080ull) == 0;
}

// First byte at or after p that is not ASCII, or end.
inline const uint8_t* skip_ascii(const uint8_t* p, const uint8_t* end) {
    while (end - p >= 8 && ascii8(p)) p += 8;
    while (p < end && *p < 0x80) ++p;
    return p;
}

// The primary composite of a + b, or 0 when they do not compose.
uint32_t compose_pair(uint32_t a, uint32_t b) {
    if (a - hangul_l < count_l && b - hangul_v < count_v)
        return hangul_s + ((a - hangul_l) * count_v + (b - hangul_v)) * count_t;
    if (a - hangul_s < count_s && (a - hangul_s) % count_t == 0 && b - hangul_t - 1 < count_t - 1)
        return a + (b - hangul_t);
    const t::NormInfo& info = info_of(a);
    const t::CompPair* pair = t::norm_comp + info.comp;
    for (const t::CompPair* last = pair + info.comp_count; pair < last && pair->second <= b; ++pair)
        if (pair->second == b) return pair->composite;
    return 0;
}

constexpr uint32_t cp_mask = 0xFFFFFF;

// A segment entry: code point | ccc << 24 in the low word, as in the
// decomposition table, and in the high word the character's alignment change
// (see normalize_changes), which travels with it through ordering and
// composition.
using Entry = uint64_t;
inline uint32_t ccc_of(Entry entry) { return uint32_t(entry >> 24) & 0xFF; }
inline uint32_t cp_of(Entry entry) { return uint32_t(entry) & cp_mask; }
inline int32_t change_of(Entry entry) { return int32_t(uint32_t(entry >> 32)); }
inline Entry entry_of(uint32_t low, int32_t change) { return Entry(low) | Entry(uint32_t(change)) << 32; }
inline Entry with_change(Entry entry, int32_t change) { return entry_of(uint32_t(entry), change); }

// The composite of `starter` and the character at `absorbed` in `seg`,
// `adjacent` when no mark is kept between them.  Dropping that character
// takes 1 - its change from the changes: as the reference settles it, from
// the character right after it when both are adjacent to the starter and
// that one was inserted (it then takes the dropped one's place), else from
// the composite, which swallows one more.
Entry composed(uint32_t comp, Entry starter, std::vector<Entry>& seg, size_t absorbed, bool adjacent) {
    int32_t owed = 1 - change_of(seg[absorbed]);
    const size_t next = absorbed + 1;
    if (owed > 0 && adjacent && next < seg.size() && change_of(seg[next]) > 0) {
        seg[next] = with_change(seg[next], change_of(seg[next]) - 1);
        --owed;
    }
    return entry_of(comp, change_of(starter) - owed);
}

// Decomposes characters one by one and holds back the current segment (a
// starter and the non-starters after it) until the next starter shows that
// it is complete; then orders its marks canonically, composes when Compose,
// and writes it out (with each character's change when `changes` is set).
template <bool Compose>
class Normalizer {
public:
    Normalizer(bool compat, std::string& out, std::vector<int32_t>* changes = nullptr)
        : compat_(compat), out_(out), changes_(changes) {
        seg_.reserve(32);
    }

    // The first character a character becomes takes its place; the others
    // are inserted after it.
    void feed_char(uint32_t c, const t::NormInfo& info) {
        if (c - hangul_s < count_s) {
            const uint32_t s = c - hangul_s;
            feed(entry_of(hangul_l + s / count_n, 0));
            feed(entry_of(hangul_v + (s % count_n) / count_t, 1));
            if (s % count_t) feed(entry_of(hangul_t + s % count_t, 1));
            return;
        }
        const unsigned len = compat_ ? info.compat_len : info.canon_len;
        if (len == 0) {
            feed(entry_of(c | uint32_t(info.ccc) << 24, 0));
            return;
        }
        const uint32_t* d = t::norm_decomp + (compat_ ? info.compat : info.canon);
        for (unsigned i = 0; i < len; ++i) feed(entry_of(d[i], i > 0));
    }

    void finish() {
        if (seg_.empty()) return;
        close_segment();
        emit();
    }

private:
    void feed(Entry entry) {
        if (ccc_of(entry) != 0) {
            seg_.push_back(entry);
            return;
        }
        if (!seg_.empty()) {
            close_segment();
            if constexpr (Compose) {
                // Two starters compose only when nothing is left between them.
                if (has_starter_ && seg_.size() == 1) {
                    if (const uint32_t comp = compose_pair(cp_of(seg_[0]), cp_of(entry))) {
                        seg_[0] = entry_of(comp, change_of(seg_[0]) + change_of(entry) - 1);
                        return;
                    }
                }
            }
            emit();
        }
        seg_.push_back(entry);
        has_starter_ = true;
    }

    // Canonical ordering of the marks after the starter, then (Compose) the
    // composition of every unblocked mark with the starter.
    void close_segment() {
        const auto first = seg_.begin() + (has_starter_ ? 1 : 0);
        const auto by_ccc = [](Entry a, Entry b) { return ccc_of(a) < ccc_of(b); };
        if (seg_.end() - first <= 32) {
            for (auto i = first; i != seg_.end(); ++i) {
                const Entry e = *i;
                auto j = i;
                for (; j != first && by_ccc(e, *(j - 1)); --j) *j = *(j - 1);
                *j = e;
            }
        } else {
            std::stable_sort(first, seg_.end(), by_ccc);
        }
        if constexpr (Compose) {
            if (!has_starter_) return;
            Entry starter = seg_[0];
            uint32_t last_ccc = 0;  // of the last mark kept since the starter
            size_t kept = 1;
            for (size_t i = 1; i < seg_.size(); ++i) {
                const Entry e = seg_[i];
                // Sorted marks are blocked only by a kept mark of equal class.
                if (last_ccc < ccc_of(e)) {
                    if (const uint32_t comp = compose_pair(cp_of(starter), cp_of(e))) {
                        starter = composed(comp, starter, seg_, i, kept == 1);
                        continue;
                    }
                }
                last_ccc = ccc_of(e);
                seg_[kept++] = e;
            }
            seg_[0] = starter;
            seg_.resize(kept);
        }
    }

    void emit() {
        for (const Entry e : seg_) {
            append_utf8(out_, cp_of(e));
            if (changes_) changes_->push_back(change_of(e));
        }
        seg_.clear();
        has_starter_ = false;
    }

    const bool compat_;
    std::string& out_;
    std::vector<int32_t>* const changes_;
    std::vector<Entry> seg_;
    bool has_starter_ = false;
};

// Characters that are starters with quick check Yes pass through as raw
// bytes in bulk; only the others go through the Normalizer.  When composing,
// the last raw character joins the segment of the next non-raw one, since
// that one may compose with it.
template <bool Compose>
void normalize_with(Form form, std::string_view text, std::string& out) {
    const uint8_t special_bit = uint8_t(1u << int(form));
    Normalizer<Compose> norm(form == Form::nfkc || form == Form::nfkd, out);
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* const end = p + text.size();
    const uint8_t* raw = p;   // start of the raw run not yet written
    const uint8_t* last = p;  // start of the last character of the raw run
    while (p < end) {
        if (*p < 0x80) {
            p = skip_ascii(p, end);
            last = p - 1;
            continue;
        }
        size_t len;
        const uint32_t c = decode_utf8(p, len);
        const t::NormInfo& info = info_of(c);
        if (!(info.special & special_bit)) {
            last = p;
            p += len;
            continue;
        }
        if (raw < p) {
            norm.finish();
            if constexpr (Compose) {
                out.append(reinterpret_cast<const char*>(raw), size_t(last - raw));
                size_t last_len;
                const uint32_t lc = decode_utf8(last, last_len);
                norm.feed_char(lc, info_of(lc));
            } else {
                out.append(reinterpret_cast<const char*>(raw), size_t(p - raw));
            }
        }
        norm.feed_char(c, info);
        p += len;
        raw = p;
    }
    norm.finish();
    out.append(reinterpret_cast<const char*>(raw), size_t(end - raw));
}

// Every character through the Normalizer, so that each gets its change.
template <bool Compose>
void normalize_each(Form form, std::string_view text, std::string& out, std::vector<int32_t>& changes) {
    Normalizer<Compose> norm(form == Form::nfkc || form == Form::nfkd, out, &changes);
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* const end = p + text.size();
    while (p < end) {
        size_t len;
        const uint32_t c = decode_utf8(p, len);
        norm.feed_char(c, info_of(c));
        p += len;
    }
    norm.finish();
}

}  // namespace

QuickCheck quick_check(Form form, std::string_view text) {
    const uint8_t no_bit = uint8_t(1u << (2 * int(form)));
    const uint8_t maybe_bit = uint8_t(2u << (2 * int(form)));
    QuickCheck result = QuickCheck::yes;
    uint8_t last_ccc = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* const end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            p = skip_ascii(p, end);
            last_ccc = 0;
            continue;
        }
        size_t len;
        const t::NormInfo& info = info_of(decode_utf8(p, len));
        if (info.ccc != 0 && last_ccc > info.ccc) return QuickCheck::no;
        if (info.qc & no_bit) return QuickCheck::no;
        if (info.qc & maybe_bit) result = QuickCheck::maybe;
        last_ccc = info.ccc;
        p += len;
    }
    return result;
}

void normalize(Form form, std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() + 16);
    if (form == Form::nfc || form == Form::nfkc)
        normalize_with<true>(form, text, out);
    else
        normalize_with<false>(form, text, out);
}

}  // namespace vantrel::unicode

namespace vantrel::unicode {

void normalize_changes(Form form, std::string_view text, std::string& out, std::vector<int32_t>& changes) {
    out.clear();
    changes.clear();
    if (form == Form::nfc || form == Form::nfkc)
        normalize_each<true>(form, text, out, changes);
    else
        normalize_each<false>(form, text, out, changes);
}

}  // namespace vantrel::unicode
