"""Run every benchmark module of this package: python3 -m benchmarks [NAME ...].

A benchmark is any module here with a main(argv) function; NAME picks some.
"""

import importlib
import pkgutil
import sys

import benchmarks

HELPERS = {"common", "__main__"}


def main(names):
    found = sorted(m.name for m in pkgutil.iter_modules(benchmarks.__path__)
                   if m.name not in HELPERS)
    status = 0
    for name in names or found:
        if name not in found:
            print("no benchmark %r (have: %s)" % (name, ", ".join(found)))
            return 2
        print("== %s" % name, flush=True)
        status |= importlib.import_module("benchmarks." + name).main([]) or 0
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
