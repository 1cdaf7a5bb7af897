"""Lists of ids share one int object per id below a bound for the life of the
process, held by the lists without a reference count of their own (where
the build allows it).  These tests drop such lists far more often than any
count an object was made with, then reuse the freed memory: a shared int
that was freed on the way shows as a wrong value, a foreign object or a
crash.  They run in fresh interpreters, so that the first request for each
int is the one the test makes (a batch's, under its lock, in one of them)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import tiny_tokenizer_json

# Ids of the tiny model: 259 "hello", 264 " world", 32 " " (a small int of
# the interpreter's own), and one special token above the shared table.
BIG = 300000


@pytest.fixture
def big_model(tmp_path):
    data = tiny_tokenizer_json()
    data["added_tokens"] = [{"id": BIG, "content": "<big>", "single_word": False, "lstrip": False,
                             "rstrip": False, "normalized": False, "special": True}]
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(data), encoding="utf-8")
    return str(path)


def run_child(code, path):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), path], capture_output=True,
                          text=True, timeout=300, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


PRELUDE = """
    import gc, json, pickle, sys, sysconfig
    from vantrel._core import Tokenizer
    tok = Tokenizer(sys.argv[1])
    tok.set_special_tokens(["<big>"], [%d], [False], [False], 0)
    # Builds whose lists count every item (32-bit before 3.12, free-threaded)
    # keep ordinary counts; everywhere else a shared int's count is far
    # beyond anything dropped lists take off.
    counted = bool(sysconfig.get_config_var("Py_GIL_DISABLED")) or (
        sys.maxsize < 2**32 and sys.version_info < (3, 12))

    def churn():
        # New ints of the same size class take any freed int's memory.
        junk = [k * 7 + 10**7 for k in range(10**6)]
        del junk
        gc.collect()
""" % BIG


def test_shared_ints_outlive_every_list_that_held_them(big_model):
    result = run_child(PRELUDE + """
    first = tok.encode_ordinary_batch(["hello world"] * 64, num_threads=4)
    kept = first[5]
    del first
    for _ in range(40):
        tok.encode_ordinary(" world hello" * 50000)       # 100,000 items, dropped at once
        tok.encode_ordinary_batch(["hello world" * 5000] * 4, num_threads=2)
    churn()
    again = tok.encode_special("hello world <big>")
    world = again[1]
    print(json.dumps({
        "kept": kept, "again": again, "sum": world + 0,
        "same": [again[0] is kept[0], world is kept[1], world is tok.encode_ordinary(" world")[0]],
        "lasting": counted or min(sys.getrefcount(x) for x in again[:3]) > 2**30,
        "pickled": pickle.loads(pickle.dumps(again)) == again,
    }))
    """, big_model)
    assert result == {"kept": [259, 264], "again": [259, 264, 32, BIG], "sum": 264,
                      "same": [True, True, True], "lasting": True, "pickled": True}


def test_ids_above_the_table_are_objects_of_their_own(big_model):
    result = run_child(PRELUDE + """
    lists = [tok.encode_special("<big><big>") for _ in range(3)]
    objects = {id(x) for ids in lists for x in ids}
    counts = [sys.getrefcount(lists[0][0]), sys.getrefcount(lists[0][1])]
    for _ in range(100000):
        tok.encode_special("<big>")
    churn()
    print(json.dumps({"lists": lists, "objects": len(objects), "counts": counts,
                      "after": tok.encode_special("a<big>")}))
    """, big_model)
    # Each item one int of its own, held by its list alone (and the call's argument).
    assert result == {"lists": [[BIG, BIG]] * 3, "objects": 6, "counts": [2, 2], "after": [97, BIG]}


def test_a_second_execution_of_the_module_keeps_the_table(big_model):
    result = run_child(PRELUDE + """
    before = tok.encode_ordinary("hello world")
    del sys.modules["vantrel._core"]
    import importlib
    core = importlib.import_module("vantrel._core")
    other = core.Tokenizer(sys.argv[1])
    del tok
    churn()
    after = other.encode_ordinary("hello world")
    print(json.dumps({"module": core.Tokenizer is not Tokenizer, "before": before,
                      "same": [a is b for a, b in zip(before, after)]}))
    """, big_model)
    assert result == {"module": True, "before": [259, 264], "same": [True, True]}
