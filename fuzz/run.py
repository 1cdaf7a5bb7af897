"""Builds nothing; runs each fuzz target for a bounded time or number of runs.

Usage: run.py BUILD_DIR [TARGET ...]   (default: every target)

FUZZ_SECONDS (default 60) bounds each target; with FUZZ_RUNS set instead, a
target runs in rounds of FUZZ_SECONDS until it has executed that many inputs.
FUZZ_JOBS (default 1) runs that many fuzzing processes per target.  Inputs and
models come from make_inputs.py into BUILD_DIR/inputs.  The corpus kept in the
repository, fuzz/corpus/<target>, is run first; the growing corpus stays in
BUILD_DIR/corpus/<target> between runs, and with FUZZ_GROW=1 what it found
that adds coverage is merged back into the repository corpus (inputs of at
most REPO_MAX_LEN bytes).  A crash input is written as
BUILD_DIR/crash-<target>-<hash> and copied into the repository corpus, so
that every later run replays it.  Prints the executions of each target and
exits non-zero when any target found a fault.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TARGETS = ["load", "encode", "pretok", "decode"]
MAX_LEN = {"load": 65536, "encode": 4096, "pretok": 1024, "decode": 4096}
REPO_MAX_LEN = {"load": 4096, "encode": 1024, "pretok": 512, "decode": 1024}
DICTS = {"load": "json.dict"}


def executions(log):
    """Inputs executed according to a libFuzzer log (one process or a fork
    parent, whose progress lines count every job)."""
    final = [int(r) for r in re.findall(r"stat::number_of_executed_units: (\d+)", log)]
    progress = [int(r) for r in re.findall(r"^#(\d+)", log, re.M)]
    return max(sum(final), max(progress, default=0))


def fuzz_round(binary, target, build, inputs, seconds, jobs, env):
    corpus = os.path.join(build, "corpus", target)
    os.makedirs(corpus, exist_ok=True)
    kept = os.path.join(HERE, "corpus", target)
    command = [binary, corpus, os.path.join(inputs, "seeds", target)]
    if os.path.isdir(kept):
        command.append(kept)
    command += ["-max_total_time=%d" % seconds, "-max_len=%d" % MAX_LEN[target], "-timeout=10",
                "-rss_limit_mb=4096", "-print_final_stats=1", "-artifact_prefix=%s/crash-%s-" % (build, target)]
    if target in DICTS:
        command.append("-dict=" + os.path.join(HERE, DICTS[target]))
    if jobs > 1:
        command += ["-fork=%d" % jobs]
    result = subprocess.run(command, env=env, stderr=subprocess.PIPE, text=True, errors="replace")
    return result.returncode, result.stderr


def keep_crashes(build, target):
    kept = os.path.join(HERE, "corpus", target)
    os.makedirs(kept, exist_ok=True)
    for crash in glob.glob(os.path.join(build, "crash-%s-*" % target)):
        shutil.copy(crash, os.path.join(kept, "crash-" + os.path.basename(crash).rsplit("-", 1)[-1]))


def grow(binary, target, build, env):
    kept = os.path.join(HERE, "corpus", target)
    os.makedirs(kept, exist_ok=True)
    subprocess.run([binary, "-merge=1", "-max_len=%d" % REPO_MAX_LEN[target], kept,
                    os.path.join(build, "corpus", target)],
                   env=env, stderr=subprocess.DEVNULL, check=True)


def main():
    build = os.path.abspath(sys.argv[1])
    targets = sys.argv[2:] or TARGETS
    seconds = int(os.environ.get("FUZZ_SECONDS", "60"))
    runs = int(os.environ.get("FUZZ_RUNS", "0"))
    jobs = int(os.environ.get("FUZZ_JOBS", "1"))
    inputs = os.path.join(build, "inputs")
    subprocess.run([sys.executable, os.path.join(HERE, "make_inputs.py"), inputs], check=True)
    env = dict(os.environ, FUZZ_MODELS=os.path.join(inputs, "models"))
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    failed = []
    for target in targets:
        binary = os.path.join(build, "fuzz_" + target)
        total, elapsed, code, log = 0, 0, 0, ""
        while True:
            code, log = fuzz_round(binary, target, build, inputs, seconds, jobs, env)
            with open(os.path.join(build, "fuzz_%s.log" % target), "a") as f:
                f.write(log)
            total += executions(log)
            elapsed += seconds
            if code != 0 or total >= runs:
                break
        if code != 0:
            failed.append(target)
            keep_crashes(build, target)
            tail = "\n".join(log.splitlines()[-40:])
            print("fuzz_%s: FAULT after %d executions\n%s" % (target, total, tail))
            continue
        print("fuzz_%s: %d s, %d executions, no fault" % (target, elapsed, total), flush=True)
        if os.environ.get("FUZZ_GROW") == "1":
            grow(binary, target, build, env)
    if failed:
        print("faults in: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
