"""Builds nothing; runs each fuzz target for a bounded time.

Usage: run.py BUILD_DIR [TARGET ...]   (default: every target)
FUZZ_SECONDS (default 60) bounds each target; FUZZ_JOBS (default 1) runs that
many fuzzing processes per target.  Inputs and models come from
make_inputs.py into BUILD_DIR/inputs; the growing corpus stays in
BUILD_DIR/corpus/<target> between runs; a crash input is written as
BUILD_DIR/crash-<target>-<hash>.  Prints the executions of each target and
exits non-zero when any target found a fault.
"""

import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TARGETS = ["load", "encode", "pretok", "decode"]
MAX_LEN = {"load": 65536, "encode": 4096, "pretok": 1024, "decode": 4096}
DICTS = {"load": "json.dict"}


def main():
    build = os.path.abspath(sys.argv[1])
    targets = sys.argv[2:] or TARGETS
    seconds = int(os.environ.get("FUZZ_SECONDS", "60"))
    jobs = int(os.environ.get("FUZZ_JOBS", "1"))
    inputs = os.path.join(build, "inputs")
    subprocess.run([sys.executable, os.path.join(HERE, "make_inputs.py"), inputs], check=True)
    env = dict(os.environ, FUZZ_MODELS=os.path.join(inputs, "models"))
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    failed = []
    for target in targets:
        corpus = os.path.join(build, "corpus", target)
        os.makedirs(corpus, exist_ok=True)
        command = [os.path.join(build, "fuzz_" + target), corpus, os.path.join(inputs, "seeds", target),
                   "-max_total_time=%d" % seconds, "-max_len=%d" % MAX_LEN[target], "-timeout=10",
                   "-rss_limit_mb=4096", "-print_final_stats=1",
                   "-artifact_prefix=%s/crash-%s-" % (build, target)]
        if target in DICTS:
            command.append("-dict=" + os.path.join(HERE, DICTS[target]))
        if jobs > 1:
            command += ["-fork=%d" % jobs]
        result = subprocess.run(command, env=env, stderr=subprocess.PIPE, text=True, errors="replace")
        log = result.stderr
        with open(os.path.join(build, "fuzz_%s.log" % target), "w") as f:
            f.write(log)
        runs = re.findall(r"stat::number_of_executed_units: (\d+)", log)
        executions = sum(int(r) for r in runs)
        if result.returncode != 0:
            failed.append(target)
            tail = "\n".join(log.splitlines()[-40:])
            print("fuzz_%s: FAULT after %d executions\n%s" % (target, executions, tail))
        else:
            print("fuzz_%s: %d s, %d executions, no fault" % (target, seconds, executions))
    if failed:
        print("faults in: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
