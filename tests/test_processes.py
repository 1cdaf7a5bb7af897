"""The tokenizer in every process model users run it in: children made by
fork() (after loading, after batches), Ctrl-C during a long batch, a bounded
set of worker threads whatever counts are asked for, the process's CPU
limits, a load beside a long batch, and sub-interpreters.

Scenarios that could hang or kill the interpreter run in a child process
with a generous time limit, so that a regression fails instead of stalling
the suite."""

import concurrent.futures
import json
import multiprocessing
import os
import pickle
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import tiny_tokenizer_json
from vantrel import Tokenizer

TIME_LIMIT = 120  # seconds, for any child below

TEXTS = ["hello world " * (1 + k % 7) + "héllo wörld ☃ %d" % k for k in range(200)]


def run_python(code, env=None, timeout=TIME_LIMIT):
    """Runs `code` in a fresh interpreter; returns what it printed, parsed as JSON."""
    environment = dict(os.environ, **(env or {}))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=environment)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def wait_for_child(pid, timeout=TIME_LIMIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        finished, status = os.waitpid(pid, os.WNOHANG)
        if finished == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung")


def child_work(path, pickled):
    """What a forked child does with the parent's tokenizer and a new one; the
    results, to compare with the parent's."""
    inherited = pickle.loads(pickled)
    fresh = Tokenizer(path)
    return [
        inherited.count_tokens_batch(TEXTS),
        fresh.encode_ordinary_batch(TEXTS, 3),
        fresh.decode_batch(fresh.encode_ordinary_batch(TEXTS[:20]), 0),
    ]


def expected_work(tok):
    return [tok.count_tokens_batch(TEXTS, 1), tok.encode_ordinary_batch(TEXTS, 1),
            TEXTS[:20]]


@pytest.fixture(params=["after loading", "after batches"])
def parent(request, tiny_model):
    tok = Tokenizer(tiny_model)
    if request.param == "after batches":
        for threads in (0, 2, 5):
            tok.encode_ordinary_batch(TEXTS, threads)
            tok.count_tokens_batch(TEXTS, threads)
    return tiny_model, tok


def test_fork_child_gets_working_pools(parent):
    path, tok = parent
    want = expected_work(tok)
    pickled = pickle.dumps(tok)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read)
            with os.fdopen(write, "w") as out:
                out.write(json.dumps(child_work(path, pickled)))
            code = 0
        finally:
            os._exit(code)
    os.close(write)
    with os.fdopen(read) as result:
        got = result.read()
    assert wait_for_child(pid) == 0
    assert json.loads(got) == want


def pool_task(args):
    path, pickled = args
    return child_work(path, pickled)


def test_fork_pool_and_executor(parent):
    path, tok = parent
    want = expected_work(tok)
    task = (path, pickle.dumps(tok))
    context = multiprocessing.get_context("fork")
    with context.Pool(2) as pool:
        assert pool.map_async(pool_task, [task] * 3).get(timeout=TIME_LIMIT) == [want] * 3
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:
        futures = [executor.submit(pool_task, task) for _ in range(3)]
        assert [f.result(timeout=TIME_LIMIT) for f in futures] == [want] * 3


# Each batch form stopped by SIGINT: through the workers, with rows handed
# over as they are done, and on the calling thread alone.
INTERRUPTED_CALLS = {
    "count_tokens_batch on 2 workers": "tok.count_tokens_batch(texts, 2)",
    "encode_ordinary_batch": "tok.encode_ordinary_batch(texts, 2)",
    "encode_special_batch alone": "tok.encode_special_batch(texts, 1)",
    "encode_ordinary_to_buffer": "tok.encode_ordinary_to_buffer(texts, 2)",
    "encode_batch": "tok.encode_batch(texts, 8, num_threads=2)",
}


# The start of a child's script: a tokenizer, a long text, `texts` holding
# SECONDS of single-thread work, and interrupt_after(delay), which sends
# SIGINT after `delay` and lets raised_since_signal() say how long the
# KeyboardInterrupt took.
INTERRUPT_PRELUDE = """
import json, os, signal, threading, time
# A shell starts background jobs with SIGINT ignored, and Python then
# installs no handler of its own: put back the one an interactive run has.
signal.signal(signal.SIGINT, signal.default_int_handler)
from vantrel import Tokenizer
tok = Tokenizer(%r)
text = "hello world " * 20000
tok.count_tokens(text)  # the timing below with warm caches
start = time.perf_counter()
tok.count_tokens(text)
texts = [text] * max(50, int(%r / max(time.perf_counter() - start, 1e-6)))
sent = []
def interrupt_after(delay):
    def interrupt():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(delay, interrupt).start()
def raised_since_signal():
    return time.perf_counter() - sent[0]
"""


@pytest.mark.parametrize("call", INTERRUPTED_CALLS)
def test_sigint_stops_a_long_batch(tiny_model, call):
    # Fifteen seconds of work were it to run to the end, on two workers: far
    # beyond the bound below even on a loaded machine.
    result = run_python(INTERRUPT_PRELUDE % (tiny_model, 30) + """
interrupt_after(0.3)
try:
    %s
    raised = None
except KeyboardInterrupt:
    raised = raised_since_signal()
after = tok.count_tokens_batch([text, "hello"], 2) == [tok.count_tokens(text), 1]
print(json.dumps({"raised": raised, "after": after}))
""" % INTERRUPTED_CALLS[call])
    assert result["raised"] is not None, "the batch ran to its end"
    assert result["raised"] < 4.0, result
    assert result["after"]


def test_sigint_ends_a_registration_waiting_for_a_long_call(tiny_model):
    result = run_python(INTERRUPT_PRELUDE % (tiny_model, 8) + """
state = {"batch": "running"}
started = threading.Event()
def batch():
    started.set()
    tok.count_tokens_batch(texts, 1)
    state["batch"] = "done"
runner = threading.Thread(target=batch)
runner.start()
started.wait()
time.sleep(0.05)
interrupt_after(0.3)
try:
    tok.set_special_tokens(["<x>"], [7], [False], [False], 0)
    raised = None
except KeyboardInterrupt:
    raised = raised_since_signal()
# The interrupted registration no longer holds readers back.
reader = tok.encode_ordinary("hello") == [259] and state["batch"] == "running"
runner.join()
tok.set_special_tokens(["<x>"], [7], [False], [False], 0)
print(json.dumps({"raised": raised, "reader": reader, "after": tok.encode_special("<x>") == [7]}))
""")
    assert result["raised"] is not None and result["raised"] < 4.0, result
    assert result["reader"] and result["after"]


def threads_after(code, env=None, affinity=None):
    """The number of threads of a fresh interpreter once `code` has run."""
    setup = "import os\n" + ("os.sched_setaffinity(0, %r)\n" % (affinity,) if affinity else "")
    return run_python(setup + textwrap.dedent(code) + """
import json
print(json.dumps(len(os.listdir("/proc/self/task"))))
""", env={"VANTREL_NUM_THREADS": "", **(env or {})})


LINUX_TASKS = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc/self/task")


@LINUX_TASKS
def test_threads_stay_bounded_whatever_num_threads(tiny_model):
    count = threads_after("""
        from vantrel import Tokenizer
        tok = Tokenizer(%r)
        texts = ["hello world " * 400] * 600
        for n in list(range(2, 151)) + [1024, 5000]:
            tok.count_tokens_batch(texts, n)
    """ % tiny_model)
    assert count <= max(os.cpu_count(), 1) + 1


@LINUX_TASKS
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 3,
                    reason="needs three processors to narrow the affinity")
@pytest.mark.parametrize("env,affinity,most", [
    ({}, {0, 1}, 2),
    ({"VANTREL_NUM_THREADS": "3"}, None, 3),
    ({"VANTREL_NUM_THREADS": "3"}, {0}, 3),
    ({"VANTREL_NUM_THREADS": "junk"}, {0, 1}, 2),
])
def test_default_thread_count_honours_limits(tiny_model, env, affinity, most):
    code = """
        from vantrel import Tokenizer
        tok = Tokenizer(%r)
        tok.count_tokens_batch(["hello world " * 400] * 2000)
    """ % tiny_model
    count = threads_after(code, env=env, affinity=affinity)
    if env.get("VANTREL_NUM_THREADS", "").isdigit():
        assert count == most + 1
    else:
        # A cgroup quota may lower the affinity's count further.
        assert 2 <= count <= most + 1


@LINUX_TASKS
def test_loading_a_small_model_starts_no_worker(tiny_model):
    assert threads_after("""
        from vantrel import Tokenizer
        tok = Tokenizer(%r)
        tok.encode_ordinary("hello world")
        tok.count_tokens_batch(["hello"], 0)
    """ % tiny_model) == 1


def test_load_beside_a_long_batch_is_not_held_up(model_path):
    path = model_path("llama3")
    start = time.perf_counter()
    tok = Tokenizer(path)
    load = time.perf_counter() - start
    # Long runs of letters, each one piece: seconds of work for every worker,
    # and many loads' time on a busy machine, where a load is slower too.
    rng = random.Random(1)
    runs = ["".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=100000)) for _ in range(16)]
    start = time.perf_counter()
    tok.count_tokens(runs[0])
    one = time.perf_counter() - start
    seconds = max(1.5, 20 * load)
    texts = runs * max(1, int(seconds * (os.cpu_count() or 1) / one / len(runs)))
    state = {"batch": "running"}
    ticks = [0]
    stop = threading.Event()

    def batch():
        tok.count_tokens_batch(texts)
        state["batch"] = "done"

    def count():
        while not stop.is_set():
            ticks[0] += 1

    runner = threading.Thread(target=batch)
    counter = threading.Thread(target=count)
    runner.start()
    counter.start()
    try:
        time.sleep(0.2)
        before = ticks[0]
        loaded = Tokenizer(path)
        during = ticks[0] - before
        seen = state["batch"]
    finally:
        stop.set()
        runner.join()
        counter.join()
    # The load ended while every worker was still busy with the batch, and
    # other Python threads ran meanwhile.
    assert seen == "running"
    assert during > 0
    assert loaded.encode_ordinary("hello world") == tok.encode_ordinary("hello world")


def test_sub_interpreters_keep_their_own_state(tiny_model):
    pytest.importorskip("_xxsubinterpreters")
    result = run_python("""
        import json, sys, types, _xxsubinterpreters as interpreters
        import vantrel
        path = %r
        for _ in range(2):
            sub = interpreters.create()
            interpreters.run_string(sub, "import vantrel; t = vantrel.Tokenizer(%%r); "
                                         "assert t.encode_ordinary('hello') == [259]" %% path)
            interpreters.destroy(sub)
        hub = types.ModuleType("huggingface_hub")
        hub.hf_hub_download = lambda *a, **k: path
        sys.modules["huggingface_hub"] = hub
        made = [vantrel.Tokenizer.from_pretrained("x/y"), vantrel.Tokenizer(path)]
        print(json.dumps({
            "classes": [type(t) is vantrel.Tokenizer for t in made],
            "ids": [t.encode_ordinary("hello world") for t in made],
            "internal": vantrel.InternalError.__bases__ == (BaseException,),
        }))
    """ % tiny_model)
    assert result == {"classes": [True, True], "ids": [[259, 264]] * 2, "internal": True}
