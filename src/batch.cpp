#include "batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "decode.h"
#include "encode.h"
#include "kept_buffers.h"
#include "pool.h"
#include "special.h"

namespace vantrel {

namespace {

// This thread's buffer for the UTF-8 of texts given as code units, kept
// from text to text and call to call, so that transcoding allocates nothing
// and faults in no new pages once a worker has seen a text of the size.
std::string& transcoding_buffer() {
    thread_local std::string buffer;
    return buffer;
}

// op(UTF-8 of text i).
template <class Op>
auto on_text(const BatchInput& texts, size_t i, Op& op) -> decltype(op(std::string_view())) {
    if (texts.units.empty() || !texts.units[i].data) return op(texts.views[i]);
    std::string& utf8 = transcoding_buffer();
    if (!utf8_of_units(texts.units[i], utf8)) throw LoneSurrogate{};
    auto result = op(std::string_view(utf8));
    give_back_large(utf8);
    return result;
}

template <class Result, class Op>
std::vector<Result> map_texts(const BatchInput& texts, size_t num_threads, bool sequential, Op op) {
    std::vector<Result> out(texts.size());
    parallel_map(texts.size(), texts.bytes(), num_threads, sequential,
                 [&](size_t i) { out[i] = on_text(texts, i, op); });
    return out;
}

// Items done so far, for the calling thread to wait on.  The workers take
// the mutex only when the caller is asleep and the count has reached the
// mark it waits for; a timed sleep lets the caller poll for interrupts while
// one long item runs.
class Progress {
public:
    uint32_t seen() const { return count_.load(std::memory_order_seq_cst); }
    // `urgent`: wakes the caller whatever its mark (a failure).
    void bump(bool urgent = false) {
        const uint32_t now = count_.fetch_add(1, std::memory_order_seq_cst) + 1;
        if (waiting_.load(std::memory_order_seq_cst) && (urgent || now >= mark_.load(std::memory_order_seq_cst))) {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_.notify_one();
        }
    }
    // Returns once the count has reached `mark` (or a bump was urgent) or
    // after about `most`.
    void wait_until(uint32_t mark, std::chrono::milliseconds most) {
        std::unique_lock<std::mutex> lock(mutex_);
        mark_.store(mark, std::memory_order_seq_cst);
        waiting_.store(true, std::memory_order_seq_cst);
        if (count_.load(std::memory_order_seq_cst) < mark) wake_.wait_for(lock, most);
        waiting_.store(false, std::memory_order_relaxed);
    }

private:
    std::atomic<uint32_t> count_{0};
    std::atomic<uint32_t> mark_{0};
    std::atomic<bool> waiting_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// The rows the calling thread lets gather before it is woken: woken for
// every row, it took a core from the workers a thousand times a call; the
// last rows of a call are all handed over once the last is done.
constexpr size_t kRowsPerWake = 16;

// map_texts for rows of ids, handing finished rows to `ready` on the calling
// thread, in the order they were done, while the workers go on: in input
// order the hand-over waited for the slowest of the units in progress, and a
// third of a batch's rows was left for the calling thread after the last
// worker had finished.  A worker claims the next place of `order` and then
// writes its row's index + 1 there; the caller takes the places in turn,
// each once written.  A failed item stops the hand-over (the pool skips the
// units not yet claimed, so later rows may never be done); the failure
// itself is rethrown by the pool.  A failure of `ready`, or an interrupt
// seen while waiting, stops the batch.
// On the calling thread alone each row is handed over as soon as it is
// done, while its ids are still in cache, instead of every row of the
// batch being held until the last.
template <class Op>
void map_rows_as_done(const BatchInput& texts, size_t num_threads, bool sequential,
                      std::vector<std::vector<uint32_t>>& rows, const RowsReady& ready, Op op) {
    const size_t n = texts.size();
    rows.assign(n, {});
    if (sequential && ready) {
        for (size_t i = 0; i < n; ++i) {
            poll_interrupt();
            rows[i] = on_text(texts, i, op);
            ready(std::span<const size_t>(&i, 1));
        }
        return;
    }
    std::vector<std::atomic<size_t>> order(n);
    std::atomic<size_t> claimed{0};
    Progress progress;
    std::atomic<bool> failed{false};
    auto signal = [&](size_t i, bool urgent) {
        order[claimed.fetch_add(1, std::memory_order_relaxed)].store(i + 1, std::memory_order_release);
        progress.bump(urgent);
    };
    auto item = [&](size_t i) {
        try {
            rows[i] = on_text(texts, i, op);
        } catch (...) {
            failed.store(true, std::memory_order_relaxed);
            signal(i, true);
            throw;
        }
        signal(i, false);
    };
    auto hand_over = [&] {
        std::vector<size_t> done;
        size_t taken = 0;
        while (taken < n) {
            poll_interrupt();
            done.clear();
            for (; taken < n; ++taken) {
                const size_t written = order[taken].load(std::memory_order_acquire);
                if (written == 0) break;
                done.push_back(written - 1);
            }
            if (failed.load(std::memory_order_relaxed)) return;
            if (!done.empty()) {
                ready(done);
            } else {
                progress.wait_until(uint32_t(std::min(n, taken + kRowsPerWake)), std::chrono::milliseconds(20));
            }
        }
    };
    std::function<void()> meanwhile;
    if (ready) meanwhile = hand_over;
    parallel_map(n, texts.bytes(), num_threads, sequential, item, meanwhile);
}

// The sequential rule of every batch call but encode_ordinary_batch.
bool stays_on_caller(size_t count, size_t num_threads) { return num_threads == 1 || count < 2; }

// rows * width cells of `cell` bytes, or bad_alloc when that cannot even be
// expressed (a huge max_length would otherwise wrap to a small buffer).
size_t checked_cells(size_t rows, uint64_t width, size_t cell) {
    if (rows != 0 && width > std::numeric_limits<size_t>::max() / cell / rows) throw std::bad_alloc();
    return rows * size_t(width);
}

void encode_ordinary_rows(const TokenizerModel& model, const BatchInput& texts,
                          size_t num_threads, bool sequential, std::vector<std::vector<uint32_t>>& rows,
                          const RowsReady& ready) {
    map_rows_as_done(texts, num_threads, sequential, rows, ready, [&](std::string_view t) {
        return encode_ordinary_ids(model, t, MergeMode::auto_, true);
    });
}

}  // namespace

std::vector<std::vector<uint32_t>> encode_ordinary_batch(const TokenizerModel& model,
                                                         const BatchInput& texts,
                                                         size_t num_threads) {
    std::vector<std::vector<uint32_t>> rows;
    encode_ordinary_batch(model, texts, num_threads, rows, {});
    return rows;
}

void encode_ordinary_batch(const TokenizerModel& model, const BatchInput& texts,
                           size_t num_threads, std::vector<std::vector<uint32_t>>& rows,
                           const RowsReady& ready) {
    encode_ordinary_rows(model, texts, num_threads, num_threads == 1, rows, ready);
}

std::vector<std::vector<uint32_t>> encode_ordinary_many(const TokenizerModel& model,
                                                        const BatchInput& texts,
                                                        size_t num_threads) {
    std::vector<std::vector<uint32_t>> rows;
    encode_ordinary_many(model, texts, num_threads, rows, {});
    return rows;
}

void encode_ordinary_many(const TokenizerModel& model, const BatchInput& texts, size_t num_threads,
                          std::vector<std::vector<uint32_t>>& rows, const RowsReady& ready) {
    encode_ordinary_rows(model, texts, num_threads, stays_on_caller(texts.size(), num_threads), rows, ready);
}

void encode_ordinary_unless_special_batch(const TokenizerModel& model, const BatchInput& texts,
                                          size_t num_threads, std::vector<std::vector<uint32_t>>& rows,
                                          const RowsReady& ready) {
    map_rows_as_done(texts, num_threads, num_threads == 1, rows, ready, [&](std::string_view t) {
        if (holds_special(model, t)) throw HoldsSpecial{};
        return encode_ordinary_ids(model, t, MergeMode::auto_, true);
    });
}

std::vector<uint64_t> count_tokens_batch(const TokenizerModel& model,
                                         const BatchInput& texts,
                                         size_t num_threads) {
    return map_texts<uint64_t>(texts, num_threads, stays_on_caller(texts.size(), num_threads),
                               [&](std::string_view t) -> uint64_t {
                                   return encode_ordinary_ids(model, t, MergeMode::auto_, true).size();
                               });
}

std::vector<std::vector<uint32_t>> encode_special_batch(const TokenizerModel& model,
                                                        const BatchInput& texts,
                                                        size_t num_threads) {
    std::vector<std::vector<uint32_t>> rows;
    encode_special_batch(model, texts, num_threads, rows, {});
    return rows;
}

void encode_special_batch(const TokenizerModel& model, const BatchInput& texts,
                          size_t num_threads, std::vector<std::vector<uint32_t>>& rows,
                          const RowsReady& ready) {
    map_rows_as_done(texts, num_threads, stays_on_caller(texts.size(), num_threads), rows, ready,
                      [&](std::string_view t) { return encode_special_ids(model, t); });
}

std::vector<std::vector<uint8_t>> decode_batch(const TokenizerModel& model,
                                               const std::vector<std::vector<uint32_t>>& sequences,
                                               size_t num_threads) {
    uint64_t total = 0;
    for (const auto& s : sequences) total += 4 * uint64_t(s.size());
    std::vector<std::vector<uint8_t>> out(sequences.size());
    parallel_map(sequences.size(), total, num_threads, stays_on_caller(sequences.size(), num_threads),
                 [&](size_t i) { out[i] = decode_ids(model, sequences[i]); });
    return out;
}

uint64_t BatchInput::bytes() const {
    uint64_t total = 0;
    for (std::string_view t : views) total += t.size();
    for (const CodeUnits& u : units) total += uint64_t(u.length) * u.width;
    return total;
}

bool utf8_of_units(const CodeUnits& text, std::string& out) {
    out.resize(text.length * (text.width == 1 ? 2 : text.width == 2 ? 3 : 4));
    char* dst = out.data();
    bool valid = true;
    auto put = [&](const auto* units) {
        for (size_t i = 0; i < text.length; ++i) {
            const uint32_t c = units[i];
            if (c < 0x80) {
                *dst++ = char(c);
            } else if (c < 0x800) {
                *dst++ = char(0xC0 | (c >> 6));
                *dst++ = char(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                valid &= c < 0xD800 || c > 0xDFFF;
                *dst++ = char(0xE0 | (c >> 12));
                *dst++ = char(0x80 | ((c >> 6) & 0x3F));
                *dst++ = char(0x80 | (c & 0x3F));
            } else {
                *dst++ = char(0xF0 | (c >> 18));
                *dst++ = char(0x80 | ((c >> 12) & 0x3F));
                *dst++ = char(0x80 | ((c >> 6) & 0x3F));
                *dst++ = char(0x80 | (c & 0x3F));
            }
        }
    };
    if (text.width == 1)
        put(static_cast<const uint8_t*>(text.data));
    else if (text.width == 2)
        put(static_cast<const uint16_t*>(text.data));
    else
        put(static_cast<const uint32_t*>(text.data));
    out.resize(size_t(dst - out.data()));
    return valid;
}

void pad_rows(const std::vector<std::vector<uint32_t>>& rows, bool has_max_length,
              uint64_t max_length, uint32_t pad_id, PaddedU32& out) {
    uint64_t width = max_length;
    if (!has_max_length) {
        width = 0;
        for (const auto& r : rows) width = std::max<uint64_t>(width, r.size());
    }
    const size_t cells = checked_cells(rows.size(), width, sizeof(uint32_t));
    out.rows = rows.size();
    out.width = size_t(width);
    out.ids.assign(cells, pad_id);
    out.mask.assign(cells, 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t k = std::min<size_t>(out.width, rows[i].size());
        std::copy_n(rows[i].begin(), k, out.ids.begin() + i * out.width);
        std::fill_n(out.mask.begin() + i * out.width, k, uint8_t(1));
    }
}

namespace {

// The content length row i asks for: its ids, cut to the budget left beside
// the prefix and suffix when truncating against a max_length.
uint64_t requested_content(size_t length, const PaddedSpecialOptions& o) {
    if (!o.truncation || !o.has_max_length) return length;
    const uint64_t reserved = o.prefix.size() + o.suffix.size();
    const uint64_t budget = o.max_length >= reserved ? o.max_length - reserved : 0;
    return std::min<uint64_t>(budget, length);
}

}  // namespace

bool padded_special_width(const std::vector<std::vector<uint32_t>>& rows,
                          const PaddedSpecialOptions& options, size_t& width, std::string& error) {
    const uint64_t reserved = options.prefix.size() + options.suffix.size();
    uint64_t w = 0;
    if (options.pad_to_max) {
        // A row narrower than its own prefix and suffix has no layout: refuse
        // rather than write past it.
        if (!options.has_max_length && reserved > 0) {
            error = "encode_special_padded: pad_to_max needs a max_length to hold the prefix and suffix (" +
                    std::to_string(reserved) + " ids)";
            return false;
        }
        if (options.has_max_length && options.max_length < reserved) {
            error = "encode_special_padded: max_length " + std::to_string(options.max_length) +
                    " is smaller than the prefix and suffix (" + std::to_string(reserved) + " ids)";
            return false;
        }
        w = options.has_max_length ? options.max_length : 0;
    } else {
        for (const auto& r : rows) w = std::max(w, reserved + requested_content(r.size(), options));
    }
    checked_cells(rows.size(), w, sizeof(int64_t));
    width = size_t(w);
    return true;
}

void fill_padded_special(const std::vector<std::vector<uint32_t>>& rows,
                         const PaddedSpecialOptions& options, size_t width, PaddedI64& out) {
    const size_t cells = checked_cells(rows.size(), width, sizeof(int64_t));
    const size_t reserved = options.prefix.size() + options.suffix.size();
    const size_t room = width >= reserved ? width - reserved : 0;
    out.rows = rows.size();
    out.width = width;
    out.ids.assign(cells, options.pad_id);
    out.mask.assign(cells, 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::vector<uint32_t>& row = rows[i];
        const size_t kept = size_t(std::min<uint64_t>(room, requested_content(row.size(), options)));
        const size_t first = options.trunc_left && kept < row.size() ? row.size() - kept : 0;
        const size_t length = reserved + kept;
        const size_t start = i * width + (options.pad_left ? width - length : 0);
        int64_t* dst = out.ids.data() + start;
        dst = std::copy(options.prefix.begin(), options.prefix.end(), dst);
        dst = std::copy(row.begin() + first, row.begin() + first + kept, dst);
        std::copy(options.suffix.begin(), options.suffix.end(), dst);
        std::fill_n(out.mask.begin() + start, length, int64_t(1));
    }
}

}  // namespace vantrel
