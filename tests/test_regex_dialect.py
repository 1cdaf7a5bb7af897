"""The general splitter's regex dialect against the reference's Split stage.

Split patterns are written for the reference's engine; the native core
translates them to PCRE2 (src/regex.cpp).  The matches of the native regex
come from the small program tests/regex_matches.cpp; the pieces of an
Isolated split are built from them as the reference builds its own (every
match, empty ones included, cuts the text).  Compared: a table of the
constructs whose meaning differs between the engines, the refusals, the
members of every class over the code points, the backtracking budget,
generated patterns on generated texts (VANTREL_REGEX_PATTERNS sets the count;
tests/test_regex_dialect.py can also be run as a script for a larger run), and
whole models with a changed pattern.
"""

import json
import os
import pathlib
import random
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from testdata import ROOT, model_path  # noqa: E402

tokenizers = pytest.importorskip("tokenizers")
from tokenizers import Regex, pre_tokenizers as pt  # noqa: E402


class Refused(str):
    """Our load-time refusal, with its message."""


REF_REJECTS = "reference rejects the pattern"
GAVE_UP = "the search gave up"


def build_matcher(out):
    cxx = shutil.which(os.environ.get("CXX", "g++"))
    pkg = shutil.which("pkg-config")
    if cxx is None or pkg is None:
        return None
    flags = subprocess.run([pkg, "--cflags", "--libs", "libpcre2-8"], capture_output=True, text=True)
    if flags.returncode != 0:
        return None
    sources = ["tests/regex_matches.cpp", "src/regex.cpp"]
    sources += sorted(str(p.relative_to(ROOT)) for p in (ROOT / "src" / "unicode").glob("*.cpp"))
    subprocess.run([cxx, "-std=c++20", "-O2", "-Isrc", "-DPCRE2_CODE_UNIT_WIDTH=8", *sources, *flags.stdout.split(),
                    "-o", str(out)], cwd=ROOT, check=True)
    return out


@pytest.fixture(scope="module")
def matcher(tmp_path_factory):
    tool = build_matcher(tmp_path_factory.mktemp("regex") / "regex_matches")
    if tool is None:
        pytest.skip("no C++ compiler or no PCRE2")
    return tool


def isolated(text, spans):
    """The pieces of an Isolated split with these matches (byte spans)."""
    raw, cursor, pieces = text.encode(), 0, []
    for start, end in spans:
        if cursor < start:
            pieces.append(raw[cursor:start].decode())
        if start < end:
            pieces.append(raw[start:end].decode())
        cursor = end
    if cursor < len(raw):
        pieces.append(raw[cursor:].decode())
    return pieces


def native_matches(tool, cases):
    """Per (pattern, text): the match spans, Refused(message) or GAVE_UP."""
    data = b"".join(b"%d %d\n" % (len(p.encode()), len(t.encode())) + p.encode() + t.encode() for p, t in cases)
    lines = subprocess.run([str(tool)], input=data, capture_output=True, check=True).stdout.decode().splitlines()
    assert len(lines) == len(cases)
    out = []
    for line in lines:
        if line.startswith("R "):
            out.append(Refused(line[2:]))
        elif line == "E":
            out.append(GAVE_UP)
        else:
            out.append([tuple(map(int, s.split(","))) for s in line.split()[1:]])
    return out


def native_pieces(tool, cases):
    return [m if isinstance(m, str) else isolated(t, m) for (_, t), m in zip(cases, native_matches(tool, cases))]


def reference_pieces(pattern, text):
    try:
        split = pt.Split(Regex(pattern), "isolated")
    except Exception:
        return REF_REJECTS
    try:
        return [p for p, _ in split.pre_tokenize_str(text)]
    except BaseException as e:  # the engine's failure surfaces as a panic
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        return GAVE_UP


def agree(want, got):
    """Same pieces, or both fail the same way; our refusal of a pattern the
    reference rejects counts as agreement."""
    if want == REF_REJECTS:
        return isinstance(got, Refused)
    return want == got


# Constructs whose meaning differs between the two engines, and neighbours
# that must keep theirs; each text puts a gap on both sides of what matters.
CONSTRUCTS = [
    (r"\h+|\s+|\S", "ab12 cafeXYZg"), (r"\H+", "ab12 cafe\tg"), (r"z\hz", "z\uff10z zfz"),
    (r"^\s*\w+", "one\ntwo"), (r"\w+$", "one\ntwo"), (r"^", "a\nb\n"), (r"$", "a\nb\n"), (r"^$", "a\n\nb\n"),
    (r"$", "a\r\nb"), (r"^.", "a\rb\u2028c\x85d"), (r"\n^", "a\n"), (r"\n^", "a\nb"), (r"$\n", "a\n"),
    (r"^a|b$", "a\nab\nb"), (r"(?<=^)a", "a\na"), (r"\Z", "ab\n\n"), (r"a\Z", "a\na\n"), (r"\z", "ab\n"),
    (r"\A.", "ab"), (r"\G.", "abc"),
    (r"(?m).+", "a\r\nb"), (r"(?m:.)+", "a\nb"), (r"(?-m).+", "a\nb"), (r".+", "a\r\u2028\x85\nb"),
    (r"(?im)a.b", "A\nB"), (r"(?i-mx:a.)", "A\n"), (r"a(?i)b|c", "aBC"), (r"(?i)a(?-i)b", "AB aB Ab"),
    (r"(?x)a #c\n b", "ab"), (r"(?x)[ a]", " a"), (r"(?x)a\ b", "a b"), (r"(?x)a + ", "aa"),
    (r"[a-z&&[^aeiou]]+", "hello world"), (r"[a-z&&b-d&&c]+", "abcd"), (r"[^a-c[x-z]]+", "abdxw"),
    (r"[a-c[x-z]]+", "abdxw"), (r"[\w&&\d]+", "ab12"), (r"[\p{L}&&\p{Lu}]+", "aBC"), (r"[\w&&[^\d]]", "a1"),
    (r"[^\S]", "a b"), (r"[\S]", "a b"), (r"[\W\d]+", "a1!"), (r"[]a]+", "]a"), (r"[^]a]+", "]ab"),
    (r"[a-]+", "a-b"), (r"[\]]", "]"), (r"[\x41-\x43]+", "ABD"), (r"[\u0041-C]+", "ABD"),
    (r"\Qa.b\E", "a.b Qa.bE"), (r"\Qa", "zQaz"), (r"\j\q", "zjqz"),
    (r"\s", "x\u180ey"), (r"\s", "\x1c\x1d\x1e\x1f\x85\xa0\u200b\u2028"), (r"\S+", "a\u180e b"),
    (r"[\s]+", "a\u180e "), (r"[^\s]+", "a\u180e "), (r"\v+", "\x0b\n"),
    (r"\w+", "a_b\u00b2\u00e9\u0301\u00b7\u2160x\u200dy"), (r"\w+", "\u24b6\U0001F130\u0345\u2160\u00b2\u203f\u200c"),
    (r"\d+", "1\u00b2\u0663\u2160"), (r"\bx", "\u00e9x x"), (r"\ba", "z\u0301a"), (r"\b", "a b"), (r"\B", "ab"),
    (r"a{,2}", "aaa"), (r"a{2}?", "aaa"), (r"a{2}?b", "zbz"), (r"a{1,2}?", "aaa"), (r"a{1,2}+", "aaaaa"),
    (r"a{2}+", "aaaaa"), (r"a{,2}?", "aaa"), (r"a{2,}+", "aaa"), (r"(?:a*+a)|.", "aa"), (r"(?:a++a)|.", "aa"),
    (r"a?+", "aa"), (r"a{1", "a{1"), (r"a{", "a{"), (r"{", "{"), (r"a{0}", "a"), (r"a|", "ab"), (r"(?=a)", "aa"),
    (r"\x41", "A"), (r"\u0041", "A"), (r"\x{41}", "A"), (r"\o{101}", "zAz"), (r"\07", "z\x07z"), (r"\x7", "\x07"),
    (r"\cA", "\x01"), (r"\a\e", "\x07\x1b"), (r"\x{1F600}", "\U0001F600"), (r"\N", "a\nb"), (r"\O", "a\nb"),
    (r"\K", "ab"), (r"a\Kb", "ab"), (r"(?<=a)b", "ab"), (r"(?<=a|bc)d", "bcd"), (r"(?<!a)b", "cb"),
    (r"(?<!ab|c)d", "abd"), (r"(?>a+)b", "aab"), (r"(?>1*|.. )$", "K1tK "), (r"\G-x|(?=-)", "a-xy"),
    (r"(?=-)|\G-x", "a-xy"), (r"(?<name>a)b", "ab"), (r"(?'n'a)", "a"), (r"(?#c)a", "a"),
    (r"(?!)", "a"), (r"(\A)?a", "aa"), (r"(?:\Aa)?", "aa"), (r"(?:(?:a|\A)b)?", "abb"), (r"(?i)(?:(?i)|a)?", "a"),
    (r"(?:)+a", "aa"), (r"(?i)ab", "xABy"), (r"(?i)k", "z\u212az"), (r"(?i)s", "z\u017fz"), (r"(?i)i", "z\u0130z"),
    (r"(?i)[a-z]+", "\u212a\u017fx"), (r"(?i)[^k]+", "\u212ak"), (r"(?i)s+", "z\u00dfz"), (r"(?i)[s]s", "z\u00dfz"),
    (r"(?i)s|s", "z\u00dfz"), (r"(?i)\s\d", "z 1z"), (r"(?i)\w\w", "z\u00dfz"), (r"(?i)\bk", "z \u212a"),
    (r"\p{L}+", "ab\U0002EBF0c"), (r"\p{L}+", "a\U00031350\ua7cb"), (r"\p{^L}+", "ab12"), (r"\P{L}+", "ab12"),
    (r"\pL", "pLa"), (r"\p{ l }", "a"), (r"\p{lu}", "aB"), (r"\p{Letter}+", "aB1"), (r"\p{White_Space}+", "a \u180e"),
    (r"\p{C}", "a\u0378b"), (r"\p{LC}", "aB1"), (r"\p{Any}+", "ab"),
    (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+"
     r"|\s+(?!\S)|\s+|(?!)", "x\u180e's I'LL 123456  \n\n x"),
]

# Constructs the reference reads in a way PCRE2 cannot reproduce exactly, and
# what the refusal names.
REFUSALS = [
    (r"\X", r"\X"), (r"\y", r"\y"), (r"\Y", r"\Y"), (r"\R", r"\R"), (r"(a)\1", r"\1"), (r"\101", r"\1"),
    (r"(?<x>a)\k<x>", r"\k"), (r"(?<n>a)\g<n>", r"\g"), (r"\M-a", r"\M"), (r"\C-a", r"\C"),
    (r"[[:alpha:]]+", "POSIX bracket"), (r"\p{Han}", r"\p{Han}"), (r"\p{Alpha}", r"\p{Alpha}"),
    (r"(?~a)", "group kind"), (r"(?i)ss", "multi-character case folding"), (r"(?i)(?:s)t", "multi-character case folding"),
    (r"(?i)fi", "multi-character case folding"), (r"(?i)\u00df", "non-ASCII"), (r"(?i)[\u00df]", "non-ASCII"),
    (r"(?i)\p{Ll}", "letter class under (?i)"),
    (r"(?i)[a[b]]", "under (?i)"), (r"a**", "quantifier on a quantifier"), (r"a*?+", "quantifier on a quantifier"),
    (r"(?m)\B.{2,}", "dot-all . after an assertion"), (r"(?m)(?=!)(?:.+)", "dot-all . after an assertion"),
    (r"x{2,1}", "m < n"), (r"[&&a]", "empty operand"), (r"[a&&]", "empty operand"), (r"\x", r"\x"),
]

# Patterns the reference rejects at load: so must we.
REJECTED = [r"(?s).+", r"(?P<n>a)", r"(?|a)", r"*", r"^*", r"(?=a)*", r"\b+", r"[a-\d]", r"[\d-z]", r"\8",
            r"\p{L&}", r"\p{Xan}", r"\u00", r"(a", r"a)", r"[b", "a\\", r"(?:a|\A)?", r"(?:\b|a)*",
            r"(?:(?:\A))?", r"(?:\Aa|\z)?", r"(?:\K)?", r"a|{2}", r"(?x)a| {2}", r"(?i)?"]


def test_constructs_match_reference(matcher):
    got = native_pieces(matcher, CONSTRUCTS)
    differ = [(p, t, reference_pieces(p, t), g) for (p, t), g in zip(CONSTRUCTS, got)
              if not agree(reference_pieces(p, t), g)]
    assert not differ, "%d constructs differ (pattern, text, reference, ours): %r" % (len(differ), differ)


def test_refusals_name_the_construct(matcher):
    got = native_matches(matcher, [(p, "a") for p, _ in REFUSALS])
    wrong = [(p, g) for (p, name), g in zip(REFUSALS, got) if not (isinstance(g, Refused) and name in g)]
    assert not wrong, wrong


def test_patterns_the_reference_rejects_are_refused(matcher):
    assert all(reference_pieces(p, "a") == REF_REJECTS for p in REJECTED)
    got = native_matches(matcher, [(p, "a") for p in REJECTED])
    assert [p for p, g in zip(REJECTED, got) if not isinstance(g, Refused)] == []


@pytest.mark.parametrize("pattern, text", [
    (r"(a|aa)+b|\s+|\S", "a" * 32 + "!"),
    (r"(a|aa)+b|\s+|\S", "a" * 33 + "!"),
    (r"\s*[\r\n]+|\s+(?!\S)|\s+", " " * 1001000 + "x"),
], ids=["32 a", "33 a", "1001000 spaces"])
def test_backtracking_budget_gives_up_where_the_reference_does(matcher, pattern, text):
    want = reference_pieces(pattern, text)
    got = native_pieces(matcher, [(pattern, text)])[0]
    assert (want == GAVE_UP) == (got == GAVE_UP)
    assert want == got


def code_points():
    """Every code point of the planes with assignments (0-3 and 14), and a
    sample of the rest (unassigned or private use throughout)."""
    planes = list(range(0x40000)) + list(range(0xE0000, 0xE1000))
    rest = list(range(0x40000, 0xE0000, 0x1001)) + list(range(0xE1000, 0x110000, 0x1001)) + [0xFFFFD, 0x10FFFF]
    return "".join(chr(c) for c in planes + rest if not 0xD800 <= c < 0xE000)


CLASSES = [r"\s", r"\S", r"\w", r"\W", r"\d", r"\h", r".", r"(?m:.)", r"\p{L}", r"\p{Lu}", r"\p{Ll}", r"\p{Lt}",
           r"\p{Lm}", r"\p{Lo}", r"\p{LC}", r"\p{M}", r"\p{Mn}", r"\p{N}", r"\p{Nd}", r"\p{No}", r"\p{P}", r"\p{Pc}",
           r"\p{S}", r"\p{Sk}", r"\p{Z}", r"\p{C}", r"\p{Cf}", r"\p{Co}", r"\p{Cn}", r"\p{^Lu}", r"\p{Space}",
           r"\p{Word}", r"\p{Digit}", r"\p{Assigned}", r"[^\s\p{L}\p{N}]", r"[\p{L}\p{M}&&[^\p{Lu}]]"]


def test_class_members_over_the_code_points(matcher):
    text = code_points()
    cases = [("(?:%s)+" % c, text) for c in CLASSES]
    differ = []
    for (pattern, _), spans in zip(cases, native_matches(matcher, cases)):
        assert not isinstance(spans, str), (pattern, spans)
        raw = text.encode()
        ours = set("".join(raw[s:e].decode() for s, e in spans))
        rest = set("".join(p for p, _ in pt.Split(Regex(pattern), "removed").pre_tokenize_str(text)))
        wrong = sorted(set(text) - rest ^ ours)
        if wrong:
            differ.append((pattern, len(wrong), ["U+%04X" % ord(c) for c in wrong[:8]]))
    assert not differ, differ


# Pattern generator: atoms, classes, anchors, groups and look-around,
# quantifiers of every kind, alternation and flags.
ATOMS = ["a", "b", "s", "t", "A", "1", "-", " ", "\\n", "\\r", "\\.", "\u00e9", "\u4e2d", "'", ".", "\\s", "\\S",
         "\\h", "\\H", "\\d", "\\D", "\\w", "\\W", "\\p{L}", "\\p{N}", "\\P{L}", "\\p{Lu}", "\\p{P}", "\\p{S}",
         "\\p{M}", "\\x41", "\\u00e9", "\\t", "\\v", "\\N"]
CLASSES_GEN = ["[ab]", "[^ab\\s]", "[a-z&&[^aeiou]]", "[\\p{L}\\d]", "[^\\S\\n]", "[[a-c]x]", "[^\\r\\n\\p{L}\\p{N}]",
               "[\\h-]", "[a-c[^b]]", "[^[a-c]&&[b-d]]", "[\\s\\p{P}]", "[0-9]"]
ANCHORS = ["^", "$", "\\A", "\\z", "\\Z", "\\b", "\\B", "\\G"]
QUANTIFIERS = ["*", "+", "?", "*?", "+?", "??", "*+", "++", "?+", "{2}", "{1,3}", "{,2}", "{2,}", "{1,2}?",
               "{2}?", "{1,2}+", "{0}"]
GROUPS = ["(?:%s)", "(%s)", "(?=%s)", "(?!%s)", "(?>%s)", "(?i:%s)", "(?m:%s)", "(?-i:%s)"]
BEHIND = ["(?<=a)", "(?<!a)", "(?<=\\s)", "(?<![ab])", "(?<=ab|c)"]
FLAGS = ["", "", "", "", "(?i)", "(?m)", "(?x)", "(?mx)"]
TEXT_ALPHABET = ["a", "b", "s", "t", "e", "A", "S", "B", "F", "f", "1", "9", "x", "_", "-", "'", "!", ".", " ", " ",
                 "\n", "\r", "\t", "\x0b", "\x85", "\xa0", "\u180e", "\u2028", "\u3000", "\u00e9", "e\u0301", "\u4e2d",
                 "\u0663", "\u00b2", "\u2160", "\u00df", "\u212a", "\u017f", "\U0002EBF0", "\U000105C0",
                 "\U00010D40", "\u00b7", "\u203f"]


def gen_pattern(rng, depth=0):
    def piece():
        r = rng.random()
        if r < 0.45:
            out = rng.choice(ATOMS)
        elif r < 0.65:
            out = rng.choice(CLASSES_GEN)
        elif r < 0.75:
            return rng.choice(ANCHORS)
        elif r < 0.8:
            return rng.choice(BEHIND)
        elif depth < 2:
            out = rng.choice(GROUPS) % gen_pattern(rng, depth + 1)
            if out.startswith(("(?=", "(?!")):
                return out
        else:
            out = rng.choice(ATOMS)
        if rng.random() < 0.4:
            out += rng.choice(QUANTIFIERS)
        return out

    alternatives = ["".join(piece() for _ in range(rng.randint(1, 4))) for _ in range(rng.randint(1, 3))]
    return (rng.choice(FLAGS) if depth == 0 else "") + "|".join(alternatives)


def gen_text(rng):
    return "".join(rng.choice(TEXT_ALPHABET) for _ in range(rng.randint(0, 24)))


def differential(tool, count, seed=0x7E57):
    rng = random.Random(seed)
    patterns = [gen_pattern(rng) for _ in range(count)]
    cases = [(p, gen_text(rng)) for p in patterns for _ in range(6)]
    differ, refused = [], 0
    for (p, t), got in zip(cases, native_pieces(tool, cases)):
        want = reference_pieces(p, t)
        if isinstance(got, Refused) and want != REF_REJECTS:
            refused += 1
        elif not agree(want, got):
            differ.append((p, t, want, got))
    return differ, refused, len(cases)


def test_generated_patterns_match_reference(matcher):
    differ, refused, total = differential(matcher, int(os.environ.get("VANTREL_REGEX_PATTERNS", "400")))
    assert not differ, "%d of %d cases differ (pattern, text, reference, ours): %r" % (len(differ), total, differ[:5])
    # Refusing is safe but must stay the exception, or the test compares little.
    assert refused < total // 3, "%d of %d cases refused" % (refused, total)


# Patterns outside the fast families on a real vocabulary, with the texts of
# the differences once seen; the reference runs the same file.
MODEL_CASES = [
    (r"\h+|\s+|\S", "ab12 cafe"),
    (r"\w+$", "one\ntwo"),
    (r"^\s*\w+", "one\ntwo"),
    (r"(?m).+", "a\r\nb"),
    (r"[a-z&&[^aeiou]]+|\s+|\S", "hello world"),
    (r"\G-x|(?=-)", "a-xy"),
    (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+"
     r"|\s+(?!\S)|\s+|(?!)", "x\u180e's \U0002EBF0're Don't\n\n  123456 \u00e9\u0301t\u00e9"),
]


def test_model_with_changed_pattern_matches_reference(tmp_path):
    vantrel = pytest.importorskip("vantrel")
    path = model_path("llama3")
    if path is None:
        pytest.skip("no model llama3")
    data = json.loads(path.read_text(encoding="utf-8"))
    stages = data["pre_tokenizer"]["pretokenizers"]
    split = next(s for s in stages if s["type"] == "Split")
    differ = []
    for k, (pattern, text) in enumerate(MODEL_CASES):
        split["pattern"] = {"Regex": pattern}
        changed = tmp_path / ("llama3_%d.json" % k)
        changed.write_text(json.dumps(data), encoding="utf-8")
        want = tokenizers.Tokenizer.from_file(str(changed)).encode(text, add_special_tokens=False).ids
        got = vantrel.Tokenizer(str(changed)).encode_ordinary(text)
        if want != got:
            differ.append((pattern, text, want, got))
    assert not differ, differ


if __name__ == "__main__":
    # A larger differential run: python tests/test_regex_dialect.py [patterns] [seed]
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        tool = build_matcher(pathlib.Path(tmp) / "regex_matches")
        count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
        differ, refused, total = differential(tool, count, int(sys.argv[2]) if len(sys.argv) > 2 else 0x7E57)
        print("%d cases, %d refused, %d differ" % (total, refused, len(differ)))
        for case in differ[:20]:
            print(case)
