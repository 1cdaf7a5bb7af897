#include "ahocorasick.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

namespace vantrel {

namespace {
constexpr uint32_t kNoPattern = 0xFFFFFFFFu;
}

// A goto/fail automaton over the pattern trie.  State 0 is the root, whose
// transitions are a dense row (0 = stay at the root); every other state keeps
// its children as a byte-sorted run of the flat edge arrays.  Invariants:
// depth[fail[s]] < depth[s]; out_len[s] is the length of the longest pattern
// that is a suffix of state s's string (0 if none) and out_pattern[s] its
// index, the first registration when a string was registered twice.
struct AhoCorasick::Impl {
    std::array<uint32_t, 256> root_next{};
    std::vector<uint32_t> edge_start;  // states + 1 entries
    std::vector<uint8_t> edge_byte;
    std::vector<uint32_t> edge_to;
    std::vector<uint32_t> fail;
    std::vector<uint32_t> depth;
    std::vector<uint32_t> out_len;
    std::vector<uint32_t> out_pattern;
    int single_first_byte = -1;  // the only byte that leaves the root, if just one

    uint32_t child(uint32_t s, uint8_t b) const {
        for (uint32_t e = edge_start[s], end = edge_start[s + 1]; e < end; ++e) {
            if (edge_byte[e] == b) return edge_to[e];
            if (edge_byte[e] > b) break;
        }
        return 0;
    }

    uint32_t next(uint32_t s, uint8_t b) const {
        while (s != 0) {
            if (uint32_t t = child(s, b)) return t;
            s = fail[s];
        }
        return root_next[b];
    }

    // Texts rarely contain a pattern, so most time is spent at the root
    // looking for a byte that can start one.
    size_t skip_to_first_byte(const uint8_t* p, size_t i, size_t n) const {
        if (single_first_byte >= 0) {
            const void* hit = std::memchr(p + i, single_first_byte, n - i);
            return hit ? size_t(static_cast<const uint8_t*>(hit) - p) : n;
        }
        while (i < n && root_next[p[i]] == 0) ++i;
        return i;
    }
};

AhoCorasick::AhoCorasick() : impl_(std::make_unique<Impl>()) {}
AhoCorasick::~AhoCorasick() = default;

std::unique_ptr<AhoCorasick> AhoCorasick::build(const std::vector<std::string>& patterns,
                                                std::string& error) {
    uint64_t total = 0;
    for (size_t k = 0; k < patterns.size(); ++k) {
        if (patterns[k].empty()) {
            error = "pattern " + std::to_string(k) + " is empty";
            return nullptr;
        }
        total += patterns[k].size();
    }
    if (patterns.size() >= kNoPattern || total >= 0xFFFFFFF0u) {
        error = "too many pattern bytes";
        return nullptr;
    }

    // The trie, with transitions keyed by (state << 8) | byte while building.
    std::unordered_map<uint64_t, uint32_t> trie;
    trie.reserve(total);
    std::vector<uint32_t> depth{0}, terminal{kNoPattern};
    for (size_t k = 0; k < patterns.size(); ++k) {
        uint32_t s = 0;
        for (unsigned char b : patterns[k]) {
            auto [it, added] = trie.try_emplace((uint64_t(s) << 8) | b, uint32_t(depth.size()));
            if (added) {
                depth.push_back(depth[s] + 1);
                terminal.push_back(kNoPattern);
            }
            s = it->second;
        }
        if (terminal[s] == kNoPattern) terminal[s] = uint32_t(k);
    }

    std::unique_ptr<AhoCorasick> ac(new AhoCorasick());
    Impl& m = *ac->impl_;
    const size_t states = depth.size();
    std::vector<uint64_t> keys;
    keys.reserve(trie.size());
    for (const auto& kv : trie) keys.push_back(kv.first);
    std::sort(keys.begin(), keys.end());
    m.edge_start.assign(states + 1, 0);
    m.edge_byte.reserve(keys.size());
    m.edge_to.reserve(keys.size());
    for (uint64_t key : keys) {
        const uint32_t from = uint32_t(key >> 8);
        ++m.edge_start[from + 1];
        m.edge_byte.push_back(uint8_t(key));
        m.edge_to.push_back(trie[key]);
        if (from == 0) m.root_next[uint8_t(key)] = trie[key];
    }
    for (size_t s = 0; s < states; ++s) m.edge_start[s + 1] += m.edge_start[s];
    size_t first_bytes = 0;
    for (int b = 0; b < 256; ++b)
        if (m.root_next[b]) {
            ++first_bytes;
            m.single_first_byte = b;
        }
    if (first_bytes != 1) m.single_first_byte = -1;

    // Failure links breadth first, so a state's fail target (shallower) is
    // complete before the state is used as one.
    m.depth = std::move(depth);
    m.fail.assign(states, 0);
    m.out_len.assign(states, 0);
    m.out_pattern.assign(states, kNoPattern);
    std::vector<uint32_t> order{0};
    order.reserve(states);
    for (size_t head = 0; head < order.size(); ++head) {
        const uint32_t u = order[head];
        for (uint32_t e = m.edge_start[u]; e < m.edge_start[u + 1]; ++e) {
            const uint32_t v = m.edge_to[e];
            m.fail[v] = u == 0 ? 0 : m.next(m.fail[u], m.edge_byte[e]);
            if (terminal[v] != kNoPattern) {
                m.out_len[v] = m.depth[v];
                m.out_pattern[v] = terminal[v];
            } else {
                m.out_len[v] = m.out_len[m.fail[v]];
                m.out_pattern[v] = m.out_pattern[m.fail[v]];
            }
            order.push_back(v);
        }
    }
    return ac;
}

// Runs the ordinary (overlapping) automaton and keeps the best candidate:
// the earliest start, then the latest end.  At each end only the longest
// output matters, as it has the earliest start there.  The scan stops once
// the current state's string begins after the best start: no match still to
// come can then start at or before it.
bool AhoCorasick::find(std::string_view text, size_t from, Match& match) const {
    const Impl& m = *impl_;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    bool found = false;
    uint32_t s = 0;
    for (size_t i = from; i < n;) {
        if (s == 0) {
            i = m.skip_to_first_byte(p, i, n);
            if (i == n) break;
        }
        s = m.next(s, p[i]);
        ++i;
        if (const uint32_t len = m.out_len[s]) {
            const size_t start = i - len;
            if (!found || start < match.start || (start == match.start && i > match.end)) {
                match = {start, i, m.out_pattern[s]};
                found = true;
            }
        }
        if (found && i - m.depth[s] > match.start) break;
    }
    return found;
}

}  // namespace vantrel
