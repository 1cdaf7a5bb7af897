#!/usr/bin/env python3
"""Generates src/unicode/tables.h and src/unicode/tables.cpp.

    python3 tools/gen_unicode.py [--ucd DIR] [--out DIR]

The tables follow two Unicode versions, because the reference pipeline
classifies and normalises by two:

* Character classes (letters, cases, marks, numbers, punctuation and symbols,
  the general-category runs behind property_ranges): Unicode 16.0.0, read
  from unicodedata2 16.0.0.  The split
  patterns of tokenizers 0.23.3 and 1.0.0 and of tiktoken 0.14 put every
  character whose general category differs between 14.0, 15.0, 15.1, 16.0 and
  17.0 in the class that 16.0.0 gives it, and no other version agrees
  (tools/unicode_versions.py probes each \\p{..} class with them).
* Numbers of the Digits pre-tokenizer: Unicode 17.0.0 (unicodedata2 17.0.0).
  That stage classifies by the reference's character library, not by its
  regex engine, and cuts out exactly the 17.0 numbers (Nd Nl No), 13 more
  than the 16.0 ones (measured over every number of 15.0 to 17.0).
* Normalisation (NFC, NFD, NFKC, NFKD): Unicode 9.0.0.  tokenizers 0.23.3
  applies the decomposition or combining class of every character assigned by
  9.0 and of none assigned later (tools/unicode_versions.py again).  A
  character's decomposition and combining class never change once assigned,
  and a composite is never older than its parts, so the 9.0 data is the data
  of the UCD files below restricted to characters whose Age is 9.0 or less.
  (tokenizers 1.0.0 normalises by 17.0.0, measured the same way; we follow
  0.23.3, which most applications pin.)

Properties that unicodedata2 does not carry come from the UCD files of the
Debian package unicode-data 15.0.0 (/usr/share/unicode): White_Space (fixed
since 6.3, checked below), Other_Alphabetic (only for the word class),
Grapheme_Extend (for quoting messages; the 16.0 marks are added to it), and,
for normalisation, UnicodeData, CompositionExclusions and DerivedAge.

The unicodedata2 versions are installed with pip into --cache, each in a
folder of its own (two of them cannot be imported into one process).  The
output is committed, so building never needs any of this.  The generator
checks the data it reads and exits non-zero when something does not hold.
"""

import argparse
import os
import re
import sys

CLASS_VERSION = "16.0.0"
LIBRARY_VERSION = "17.0.0"
NORM_VERSION = (9, 0)
UCD_VERSION = "15.0.0"
# Pairs in the merged supplementary-plane range lists for 16.0.0.  A mismatch
# means a different database or a broken reader.
EXPECTED_SUPP_PAIRS = {"mark": 131, "lower": 42, "upper": 42, "letter": 297,
                       "number": 77, "punct_symbol": 144}
EXPECTED_WHITE_SPACE = [(0x09, 0x0D), (0x20, 0x20), (0x85, 0x85), (0xA0, 0xA0),
                        (0x1680, 0x1680), (0x2000, 0x200A), (0x2028, 0x2029),
                        (0x202F, 0x202F), (0x205F, 0x205F), (0x3000, 0x3000)]
# Characters of the data files whose general category 16.0.0 changed (U+1171E,
# Ahom medial ra, Mn to Mc).
EXPECTED_GC_CHANGES = [0x1171E]

# Latin-1 numbers that the reference engine's \w matches: superscripts one to
# three and the three vulgar fractions.
LATIN1_WORD = {0xB2, 0xB3, 0xB9, 0xBC, 0xBD, 0xBE}

# General categories in the order of their index in gc_runs.
GC_NAMES = ["Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No",
            "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So",
            "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"]

MAX_CP = 0x110000
S_BASE, L_BASE, V_BASE, T_BASE = 0xAC00, 0x1100, 0x1161, 0x11A7
L_COUNT, V_COUNT, T_COUNT = 19, 21, 28
N_COUNT = V_COUNT * T_COUNT
S_COUNT = L_COUNT * N_COUNT

# Form order of vantrel::unicode::Form: nfc, nfd, nfkc, nfkd.
FORMS = ["NFC", "NFD", "NFKC", "NFKD"]


def die(msg):
    sys.exit("gen_unicode: " + msg)


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def parse_range(text):
    if ".." in text:
        a, b = text.split("..")
        return int(a, 16), int(b, 16)
    return int(text, 16), int(text, 16)


def file_version(path):
    with open(path, encoding="utf-8") as f:
        m = re.match(r"# \S+-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not m:
        die(f"no version line in {path}")
    return m.group(1)


def read_property(path, name):
    cps = set()
    for fields in read_lines(path):
        if len(fields) >= 2 and fields[1] == name:
            a, b = parse_range(fields[0])
            cps.update(range(a, b + 1))
    return cps


def read_unicode_data(path):
    """General category, combining class and decomposition mapping per code point."""
    gc = ["Cn"] * MAX_CP
    ccc = [0] * MAX_CP
    decomp = {}  # cp -> (is_compat, [cps])
    first = None
    for fields in read_lines(path):
        cp, name, cat, cls, dm = int(fields[0], 16), fields[1], fields[2], int(fields[3]), fields[5]
        if name.endswith(", First>"):
            first = cp
            continue
        lo = first if name.endswith(", Last>") else cp
        first = None
        for c in range(lo, cp + 1):
            gc[c] = cat
            ccc[c] = cls
        if dm:
            parts = dm.split()
            compat = parts[0].startswith("<")
            if compat:
                parts = parts[1:]
            decomp[cp] = (compat, [int(p, 16) for p in parts])
    return gc, ccc, decomp


def ranges_of(cps):
    out = []
    for c in sorted(cps):
        if out and out[-1][1] + 1 == c:
            out[-1][1] = c
        else:
            out.append([c, c])
    return [tuple(r) for r in out]


def full_decomposition(cp, decomp, compat, memo):
    key = (cp, compat)
    if key in memo:
        return memo[key]
    if S_BASE <= cp < S_BASE + S_COUNT:
        s = cp - S_BASE
        res = [L_BASE + s // N_COUNT, V_BASE + (s % N_COUNT) // T_COUNT]
        if s % T_COUNT:
            res.append(T_BASE + s % T_COUNT)
    elif cp in decomp and (compat or not decomp[cp][0]):
        res = []
        for d in decomp[cp][1]:
            res.extend(full_decomposition(d, decomp, compat, memo))
    else:
        res = [cp]
    memo[key] = res
    return res


class Writer:
    def __init__(self):
        self.parts = []

    def raw(self, text):
        self.parts.append(text)

    def array(self, decl, values, per_line=12, fmt="0x{:x}"):
        self.parts.append(f"{decl} = {{\n")
        for i in range(0, len(values), per_line):
            chunk = values[i:i + per_line]
            self.parts.append("    " + ", ".join(fmt.format(v) for v in chunk) + ",\n")
        self.parts.append("};\n\n")

    def range_list(self, name, ranges):
        self.parts.append(f"static const Range {name}_ranges[] = {{\n")
        for i in range(0, len(ranges), 4):
            self.parts.append("    " + " ".join(f"{{0x{a:X}, 0x{b:X}}}," for a, b in ranges[i:i + 4]) + "\n")
        self.parts.append(f"}};\nconst RangeList {name} = {{{name}_ranges, {len(ranges)}}};\n\n")

    def text(self):
        return "".join(self.parts)


def bmp_bitset(cps):
    words = [0] * 1024
    for c in cps:
        if c < 0x10000:
            words[c >> 6] |= 1 << (c & 63)
    return words


def two_level(values, block_size, limit):
    """Splits values[0:limit] into deduplicated blocks: (index, flat blocks)."""
    blocks, index, seen = [], [], {}
    for start in range(0, limit, block_size):
        block = tuple(values[start:start + block_size])
        if block not in seen:
            seen[block] = len(blocks)
            blocks.append(block)
        index.append(seen[block])
    return index, [v for b in blocks for v in b]


def bit_trie(cps):
    """Two-level bit table over 256-code-point blocks; code points at or
    above the returned limit are outside the set."""
    limit = ((max(cps) >> 8) + 1) << 8
    bits = [0] * (limit >> 6)
    for c in cps:
        bits[c >> 6] |= 1 << (c & 63)
    index, blocks = two_level(bits, 4, len(bits))
    if max(index) > 0xFFFF:
        die("bit table index overflow")
    return limit, index, blocks


def read_ages(path):
    age = {}
    for fields in read_lines(path):
        a, b = parse_range(fields[0])
        major, minor = fields[1].split(".")
        for c in range(a, b + 1):
            age[c] = (int(major), int(minor))
    return age


def categories(version, cache):
    """General category string (two letters per code point) of a unicodedata2
    version, installed into `cache` with pip when missing; Python's own module
    serves when it is of that version (unicodedata2 before 15.0 does not build
    on current Pythons)."""
    import subprocess
    import unicodedata
    if unicodedata.unidata_version == version:
        return "".join(unicodedata.category(chr(c)) for c in range(MAX_CP))
    target = os.path.join(cache, version)
    if not os.path.isdir(target):
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--target", target,
                        f"unicodedata2=={version}"], check=True)
    code = ("import sys, unicodedata2 as u; assert u.unidata_version == sys.argv[1], u.unidata_version; "
            "sys.stdout.write(''.join(u.category(chr(c)) for c in range(0x110000)))")
    out = subprocess.run([sys.executable, "-c", code, version], env=dict(os.environ, PYTHONPATH=target),
                         capture_output=True, text=True)
    if out.returncode != 0 or len(out.stdout) != 2 * MAX_CP:
        die(f"cannot read unicodedata2 {version} from {target}: {out.stderr.strip()[-300:]}")
    return out.stdout


def composition(ccc, decomp, listed_exclusions):
    """Exclusions, primary composition pairs and quick-check values (UAX #15),
    derived from the decompositions, so that the same derivation serves the
    full database (checked against the derived files) and a restriction of it."""
    excl = {cp for cp in listed_exclusions if cp in decomp}
    for cp, (compat, d) in decomp.items():
        if not compat and (len(d) == 1 or ccc[cp] != 0 or ccc[d[0]] != 0):
            excl.add(cp)
    pairs = {}
    for cp, (compat, d) in sorted(decomp.items()):
        if not compat and len(d) == 2 and cp not in excl:
            pairs.setdefault(d[0], []).append((d[1], cp))
    memo = {}
    qc = {}
    for cp in list(decomp) + list(range(S_BASE, S_BASE + S_COUNT)):
        canon = full_decomposition(cp, decomp, False, memo)
        compat = full_decomposition(cp, decomp, True, memo)
        if canon != [cp]:
            qc[("NFD", cp)] = "N"
        if compat != [cp]:
            qc[("NFKD", cp)] = "N"
        if compat != canon:
            qc[("NFKC", cp)] = "N"
    for cp in excl:
        qc[("NFC", cp)] = qc[("NFKC", cp)] = "N"
    seconds = {b for lst in pairs.values() for b, _ in lst}
    seconds |= set(range(V_BASE, V_BASE + V_COUNT)) | set(range(T_BASE + 1, T_BASE + T_COUNT))
    for cp in seconds:
        for form in ("NFC", "NFKC"):
            qc.setdefault((form, cp), "M")
    return excl, pairs, qc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ucd", default="/usr/share/unicode")
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/vantrel/unicodedata2"),
                    help="where the pinned unicodedata2 versions are installed")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "unicode"))
    args = ap.parse_args()
    p = lambda name: os.path.join(args.ucd, name)

    versioned = ["PropList.txt", "DerivedCoreProperties.txt", "DerivedNormalizationProps.txt",
                 "CompositionExclusions.txt", "DerivedAge.txt"]
    versions = {file_version(p(n)) for n in versioned}
    if versions != {UCD_VERSION}:
        die(f"expected the Unicode {UCD_VERSION} data files in {args.ucd}, found {sorted(versions)}")

    cats = categories(CLASS_VERSION, args.cache)
    gc = [cats[2 * c:2 * c + 2] for c in range(MAX_CP)]
    library = categories(LIBRARY_VERSION, args.cache)
    numeric = {c for c in range(MAX_CP) if library[2 * c] == "N"}
    if any(gc[c][0] == "N" and c not in numeric for c in range(MAX_CP)):
        die(f"a number of {CLASS_VERSION} is no number in {LIBRARY_VERSION}")
    numeric_extra = ranges_of(c for c in numeric if gc[c][0] != "N")
    if any(a < 0x10000 for a, _ in numeric_extra):
        die(f"a number new in {LIBRARY_VERSION} lies in the BMP, where the scanner does not look for them")
    ucd_gc, ccc, decomp = read_unicode_data(p("UnicodeData.txt"))
    white = read_property(p("PropList.txt"), "White_Space")
    other_alphabetic = read_property(p("PropList.txt"), "Other_Alphabetic")
    grapheme_extend = read_property(p("DerivedCoreProperties.txt"), "Grapheme_Extend")
    grapheme_extend |= {c for c in range(MAX_CP) if gc[c] in ("Mn", "Me")}
    nprops = p("DerivedNormalizationProps.txt")
    listed = set()
    for fields in read_lines(p("CompositionExclusions.txt")):
        a, b = parse_range(fields[0])
        listed.update(range(a, b + 1))

    # The derivation must reproduce the derived files on the full database.
    excl, _, qc = composition(ccc, decomp, listed)
    if excl != read_property(nprops, "Full_Composition_Exclusion"):
        die("Full_Composition_Exclusion differs from the exclusions derived from the data")
    file_qc = {}
    for fields in read_lines(nprops):
        if len(fields) == 3 and fields[1] in ("NFC_QC", "NFD_QC", "NFKC_QC", "NFKD_QC"):
            a, b = parse_range(fields[0])
            for c in range(a, b + 1):
                file_qc[(fields[1][:-3], c)] = fields[2]
    if qc != file_qc:
        die(f"quick-check values differ from the derived file at {sorted(set(qc.items()) ^ set(file_qc.items()))[:5]}")
    changed = [c for c in range(MAX_CP) if ucd_gc[c] != "Cn" and ucd_gc[c] != gc[c]]
    if changed != EXPECTED_GC_CHANGES:
        die(f"general categories changed between {UCD_VERSION} and {CLASS_VERSION}: {changed}")

    # Normalisation at NORM_VERSION: the characters assigned later are inert.
    age = read_ages(p("DerivedAge.txt"))
    late = {c for c in range(MAX_CP) if age.get(c, (99, 0)) > NORM_VERSION}
    ccc = [0 if c in late else k for c, k in enumerate(ccc)]
    decomp = {cp: d for cp, d in decomp.items() if cp not in late}
    excl, pairs, qc = composition(ccc, decomp, listed)
    norm_version = "%d.%d.0" % NORM_VERSION

    # Character classes.
    classes = {
        "letter": {c for c in range(MAX_CP) if gc[c][0] == "L"},
        "number": {c for c in range(MAX_CP) if gc[c][0] == "N"},
        "mark": {c for c in range(MAX_CP) if gc[c][0] == "M"},
        "lower": {c for c in range(MAX_CP) if gc[c] == "Ll"},
        "upper": {c for c in range(MAX_CP) if gc[c] == "Lu"},
        "punct_symbol": {c for c in range(MAX_CP) if gc[c][0] in "PS"},
    }
    supp = {k: ranges_of(c for c in v if c >= 0x10000) for k, v in classes.items()}
    for k, n in EXPECTED_SUPP_PAIRS.items():
        if len(supp[k]) != n:
            die(f"supplementary {k} ranges: {len(supp[k])} pairs, expected {n}")
    if ranges_of(white) != EXPECTED_WHITE_SPACE:
        die(f"White_Space differs from the fixed list: {ranges_of(white)}")

    def ascii_class(c, cased):
        if c in white:
            return "S"
        if c in classes["letter"]:
            return ("U" if c in classes["upper"] else "l") if cased else "L"
        if c in classes["number"]:
            return "N"
        return "O"

    printable = {c for c in range(MAX_CP)
                 if gc[c] not in ("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs") or c == 0x20}

    # Runs of one general category over the whole code space.
    gc_index = {name: i for i, name in enumerate(GC_NAMES)}
    gc_runs = [c << 5 | gc_index[gc[c]] for c in range(MAX_CP) if c == 0 or gc[c] != gc[c - 1]]
    # The word class of the reference engine beyond letters, marks, Nd and Pc:
    # the Alphabetic numbers and symbols, and the Latin-1 superscripts and
    # fractions, which its \w counts in (measured over every code point; its
    # [[:word:]] and tiktoken's \w do not).
    word_extra = ranges_of(c for c in other_alphabetic | LATIN1_WORD | {c for c in range(MAX_CP) if gc[c] == "Nl"}
                           if gc[c][0] not in "LM")

    memo = {}
    pool, pool_at = [], {}

    def intern(seq):
        key = tuple(seq)
        if key not in pool_at:
            pool_at[key] = len(pool)
            pool.extend(c | (ccc[c] << 24) for c in seq)
        return pool_at[key]

    comp, comp_at = [], {}
    infos, info_at = [(0,) * 9], {(0,) * 9: 0}
    cp_info = [0] * MAX_CP
    norm_limit = 0
    for c in range(MAX_CP):
        canon = full_decomposition(c, decomp, False, memo) if c in decomp else []
        compat = full_decomposition(c, decomp, True, memo) if c in decomp else []
        canon = [] if canon == [c] else canon
        qbits = 0
        for f, form in enumerate(FORMS):
            v = qc.get((form, c), "Y")
            qbits |= (1 << (2 * f)) if v == "N" else (2 << (2 * f)) if v == "M" else 0
        special = 0
        for f in range(4):
            if ccc[c] or (qbits >> (2 * f)) & 3:
                special |= 1 << f
        comp_off = comp_n = 0
        if c in pairs:
            comp_off, comp_n = len(comp), len(pairs[c])
            comp.extend(sorted(pairs[c]))
        rec = (ccc[c], qbits, special, comp_n,
               intern(canon) if canon else 0, intern(compat) if compat else 0,
               comp_off, len(canon), len(compat))
        if rec == infos[0]:
            continue
        if rec not in info_at:
            info_at[rec] = len(infos)
            infos.append(rec)
        cp_info[c] = info_at[rec]
        norm_limit = c + 1
    norm_limit = ((norm_limit >> 7) + 1) << 7
    if len(pool) > 0xFFFF or len(comp) > 0xFFFF or len(infos) > 0xFFFF:
        die("normalisation tables outgrew 16-bit offsets")
    if max(max(r[7], r[8], r[3]) for r in infos) > 255:
        die("decomposition or composition list longer than 255")
    norm_index, norm_blocks = two_level(cp_info, 128, norm_limit)

    ge_limit, ge_index, ge_blocks = bit_trie(grapheme_extend)
    pr_limit, pr_index, pr_blocks = bit_trie(printable)

    # Header.
    h = Writer()
    h.raw(f"""// Generated by tools/gen_unicode.py: the character classes from Unicode
// {CLASS_VERSION}, normalisation from Unicode {norm_version} (the versions the reference
// pipeline classifies and normalises by; the generator says how they were
// measured).  Do not edit; regenerate instead.
#pragma once

#include <cstdint>

namespace vantrel::unicode::tables {{

inline constexpr const char* class_version = "{CLASS_VERSION}";
inline constexpr const char* normalization_version = "{norm_version}";

struct Range {{
    uint32_t first, last;  // inclusive
}};

// Sorted, disjoint and non-adjacent (adjacent code points share one pair).
struct RangeList {{
    const Range* ranges;
    uint32_t size;
}};

extern const char ascii_class[128];         // cased codes: U l N S O
extern const char ascii_coarse_class[128];  // uncased codes: L N S O

// Code point c is bit c % 64 of word c / 64.
extern const uint64_t bmp_letter[1024];
extern const uint64_t bmp_number[1024];
extern const uint64_t bmp_mark[1024];
extern const uint64_t bmp_lower[1024];
extern const uint64_t bmp_upper[1024];
extern const uint64_t bmp_punct_symbol[1024];

// The same classes for U+10000 and above.
extern const RangeList supp_letter, supp_number, supp_mark, supp_lower, supp_upper, supp_punct_symbol;

// White_Space; none of it lies above the BMP.
inline constexpr Range white_space[] = {{
""")
    for a, b in EXPECTED_WHITE_SPACE:
        h.raw(f"    {{0x{a:04X}, 0x{b:04X}}},\n")
    h.raw(f"""}};

// A set of code points below `limit`: block blocks[index[c >> 8]] holds four
// words of 64 bits for the 256 code points of c's block.
struct BitTable {{
    const uint16_t* index;
    const uint64_t* blocks;
    uint32_t limit;
}};

extern const BitTable grapheme_extend;
extern const BitTable printable;

// The general categories by index, and the code space as runs of one
// category: entry i is (first code point << 5) | category index, the run
// ending where entry i + 1 starts (the last run at U+10FFFF).  Entry 0 starts
// at U+0000 and no two neighbouring runs share a category.
inline constexpr const char* gc_names[{len(GC_NAMES)}] = {{
    {", ".join('"%s"' % n for n in GC_NAMES)},
}};
extern const uint32_t gc_runs[{len(gc_runs)}];

// The numbers of Unicode {LIBRARY_VERSION} that {CLASS_VERSION} lacks (all above the BMP).
extern const RangeList numeric_extra;

// The characters outside L, M, Nd and Pc that the reference engine's \\w
// holds: the Alphabetic ones (letter numbers, circled letters) and the Latin-1
// superscripts and fractions.
extern const RangeList word_extra;

// Normalisation data of one code point.  Index 0 of norm_info is the inert
// record (combining class 0, no decomposition, quick check Yes in every form,
// never composes), which most code points share.  Form f is the index of
// vantrel::unicode::Form (nfc 0, nfd 1, nfkc 2, nfkd 3).
struct NormInfo {{
    uint8_t ccc;         // canonical combining class
    uint8_t qc;          // bit 2f: QC No in form f; bit 2f+1: QC Maybe
    uint8_t special;     // bit f: ccc != 0 or QC not Yes in form f
    uint8_t comp_count;  // composition pairs with this code point first
    uint16_t canon;      // full canonical decomposition at norm_decomp[canon]
    uint16_t compat;     // full compatibility decomposition at norm_decomp[compat]
    uint16_t comp;       // pairs at norm_comp[comp], sorted by second
    uint8_t canon_len;   // 0: the code point decomposes to itself (Hangul
    uint8_t compat_len;  //    syllables too: they decompose algorithmically)
}};

struct CompPair {{
    uint32_t second, composite;
}};

// Code points at or above norm_limit are inert.  The record of c is
// norm_info[norm_blocks[norm_index[c >> 7] * 128 + (c & 127)]].
inline constexpr uint32_t norm_limit = 0x{norm_limit:X};
extern const uint16_t norm_index[{len(norm_index)}];
extern const uint16_t norm_blocks[{len(norm_blocks)}];
extern const NormInfo norm_info[{len(infos)}];
// Each entry is a code point in bits 0-23 and its combining class in 24-31.
extern const uint32_t norm_decomp[{len(pool)}];
extern const CompPair norm_comp[{len(comp)}];

}}  // namespace vantrel::unicode::tables
""")

    s = Writer()
    s.raw(f"""// Generated by tools/gen_unicode.py (classes Unicode {CLASS_VERSION}, normalisation
// Unicode {norm_version}).  Do not edit; regenerate instead.
#include "unicode/tables.h"

namespace vantrel::unicode::tables {{

""")
    for name, cased in (("ascii_class", True), ("ascii_coarse_class", False)):
        s.array(f"const char {name}[128]", [ascii_class(c, cased) for c in range(128)],
                per_line=16, fmt="'{}'")
    for k in ("letter", "number", "mark", "lower", "upper", "punct_symbol"):
        s.array(f"const uint64_t bmp_{k}[1024]", bmp_bitset(classes[k]), per_line=4, fmt="0x{:016x}")
    for k in ("letter", "number", "mark", "lower", "upper", "punct_symbol"):
        s.range_list(f"supp_{k}", supp[k])
    for name, (limit, index, blocks) in (("grapheme_extend", (ge_limit, ge_index, ge_blocks)),
                                         ("printable", (pr_limit, pr_index, pr_blocks))):
        s.array(f"static const uint16_t {name}_index[]", index, per_line=16, fmt="{}")
        s.array(f"static const uint64_t {name}_blocks[]", blocks, per_line=4, fmt="0x{:016x}")
        s.raw(f"const BitTable {name} = {{{name}_index, {name}_blocks, 0x{limit:X}}};\n\n")
    s.array(f"const uint32_t gc_runs[{len(gc_runs)}]", gc_runs, per_line=8)
    s.range_list("numeric_extra", numeric_extra)
    s.range_list("word_extra", word_extra)
    s.array(f"const uint16_t norm_index[{len(norm_index)}]", norm_index, per_line=16, fmt="{}")
    s.array(f"const uint16_t norm_blocks[{len(norm_blocks)}]", norm_blocks, per_line=16, fmt="{}")
    s.raw(f"const NormInfo norm_info[{len(infos)}] = {{\n")
    for r in infos:
        s.raw("    {" + ", ".join(str(v) for v in r) + "},\n")
    s.raw("};\n\n")
    s.array(f"const uint32_t norm_decomp[{len(pool)}]", pool, per_line=8)
    s.raw(f"const CompPair norm_comp[{len(comp)}] = {{\n")
    for i in range(0, len(comp), 4):
        s.raw("    " + " ".join(f"{{0x{a:X}, 0x{b:X}}}," for a, b in comp[i:i + 4]) + "\n")
    s.raw("};\n\n}  // namespace vantrel::unicode::tables\n")

    for name, w in (("tables.h", h), ("tables.cpp", s)):
        with open(os.path.join(args.out, name), "w", encoding="utf-8") as f:
            f.write(w.text())
    print(f"classes Unicode {CLASS_VERSION}, {len(gc_runs)} category runs; normalisation Unicode "
          f"{norm_version}: {len(infos)} norm records, {len(norm_blocks) // 128} norm blocks, "
          f"{len(pool)} decomposition entries, {len(comp)} pairs, "
          f"grapheme_extend {len(ge_blocks) // 4} blocks, printable {len(pr_blocks) // 4} blocks")


if __name__ == "__main__":
    main()
