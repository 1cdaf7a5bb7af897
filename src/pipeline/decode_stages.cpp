// Decoding on the general pipeline: each id's string, then the decoders in
// file order over the list of strings, which the last one leaves to be joined.
#include "../loader.h"
#include "../unicode/unicode.h"
#include "stages.h"

namespace vantrel {

using namespace pipeline;

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at p[0, n), or 0 with `bad` set
// to the length of its maximal ill-formed prefix (at least 1).
size_t well_formed(const uint8_t* p, size_t n, size_t& bad) {
    const uint8_t b = p[0];
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    else return bad = 1, 0;
    for (size_t k = 1; k < len; ++k) {
        const bool ok = k < n && p[k] >= (k == 1 ? lo : 0x80) && p[k] <= (k == 1 ? hi : 0xBF);
        if (!ok) return bad = k, 0;
    }
    return len;
}

// `bytes` as UTF-8 with each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        size_t bad = 0;
        const size_t len = well_formed(p + i, bytes.size() - i, bad);
        if (len) out.append(bytes, i, len), i += len;
        else out += kReplacementChar, i += bad;
    }
    return out;
}

void replace_in(std::string& token, const Pattern& pattern, std::string_view with, MatchScratch& scratch) {
    std::string out;
    size_t at = 0;
    const auto put = [&](size_t start, size_t end) {
        out.append(token, at, start - at);
        out += with;
        at = end;
    };
    if (pattern.matcher == Matcher::literal) {
        if (pattern.literal.empty()) return;
        for (size_t f = token.find(pattern.literal); f != std::string::npos;
             f = token.find(pattern.literal, f + pattern.literal.size()))
            put(f, f + pattern.literal.size());
    } else {
        size_t from = 0, last_end = SIZE_MAX;
        while (from <= token.size()) {
            size_t ms, me;
            if (pattern.regex.next(token, from, last_end, scratch, ms, me) != Regex::Found::match) break;
            put(ms, me);
            if (ms == me) {
                if (me >= token.size()) break;
                from = me + unicode::utf8_len(uint8_t(token[me]));
            } else {
                from = me;
            }
            last_end = me;
        }
    }
    out.append(token, at, std::string::npos);
    token.swap(out);
}

void byte_level(std::vector<std::string>& tokens) {
    std::string bytes;
    for (const std::string& t : tokens) {
        for (size_t i = 0; i < t.size();) {
            size_t len;
            const uint32_t c = unicode::decode_utf8(reinterpret_cast<const uint8_t*>(t.data()) + i, len);
            const int b = alphabet_byte(c);
            if (b >= 0) bytes += char(b);
            else bytes.append(t, i, len);
            i += len;
        }
    }
    tokens.assign(1, lossy_utf8(bytes));
}

void byte_fallback(std::vector<std::string>& tokens) {
    std::vector<std::string> out;
    std::string run;
    size_t run_tokens = 0;
    const auto flush = [&] {
        if (run_tokens == 0) return;
        if (unicode::is_valid_utf8(run)) out.push_back(run);
        else
            for (size_t k = 0; k < run_tokens; ++k) out.emplace_back(kReplacementChar);
        run.clear();
        run_tokens = 0;
    };
    for (std::string& t : tokens) {
        const int b = byte_token(t);
        if (b >= 0) {
            run += char(b);
            ++run_tokens;
            continue;
        }
        flush();
        out.push_back(std::move(t));
    }
    flush();
    tokens.swap(out);
}

void strip(std::vector<std::string>& tokens, uint32_t c, size_t start, size_t stop) {
    std::string ch;
    unicode::append_utf8(ch, c);
    for (std::string& t : tokens) {
        size_t begin = 0, end = t.size();
        for (size_t k = 0; k < start && std::string_view(t).substr(begin, end - begin).starts_with(ch); ++k)
            begin += ch.size();
        for (size_t k = 0; k < stop && std::string_view(t).substr(begin, end - begin).ends_with(ch); ++k)
            end -= ch.size();
        t = t.substr(begin, end - begin);
    }
}

void decode_stage(const DecoderStage& stage, std::vector<std::string>& tokens, MatchScratch& scratch) {
    switch (stage.kind) {
        case DecoderKind::byte_level:
            byte_level(tokens);
            break;
        case DecoderKind::metaspace:
            for (size_t i = 0; i < tokens.size(); ++i) {
                Pattern at;
                at.literal = stage.content;
                replace_in(tokens[i], at, " ", scratch);
                if (i == 0 && stage.prepend != Prepend::never && tokens[i].starts_with(' ')) tokens[i].erase(0, 1);
            }
            break;
        case DecoderKind::replace:
            for (std::string& t : tokens) replace_in(t, stage.pattern, stage.content, scratch);
            break;
        case DecoderKind::byte_fallback:
            byte_fallback(tokens);
            break;
        case DecoderKind::fuse: {
            std::string all;
            for (const std::string& t : tokens) all += t;
            tokens.assign(1, std::move(all));
            break;
        }
        case DecoderKind::strip:
            strip(tokens, stage.strip_char, stage.strip_start, stage.strip_stop);
            break;
        case DecoderKind::bpe_suffix:
            for (size_t i = 0; i < tokens.size(); ++i) {
                Pattern at;
                at.literal = stage.content;
                replace_in(tokens[i], at, i + 1 == tokens.size() ? "" : " ", scratch);
            }
            break;
    }
}

}  // namespace

std::string pipeline_decode(const Pipeline& p, std::span<const uint32_t> ids) {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (const uint32_t id : ids)
        if (id < p.tokens.size() && p.named[id]) tokens.push_back(p.tokens[id]);
    std::string out;
    if (!p.has_decoder) {
        for (size_t i = 0; i < tokens.size(); ++i) out += (i ? " " : "") + tokens[i];
        return out;
    }
    MatchScratch scratch;
    for (const DecoderStage& stage : p.decoders) decode_stage(stage, tokens, scratch);
    for (const std::string& t : tokens) out += t;
    return out;
}

}  // namespace vantrel
