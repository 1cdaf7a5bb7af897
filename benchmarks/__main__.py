"""Run the benchmarks: python3 -m benchmarks [--quick] [--models A,B] [--corpora C,D]
[--only load,stream,single,batch,interface,decode,hostile].

One run measures vantrel against Hugging Face tokenizers and tiktoken on
every shared model, tiktoken encoding and corpus (see report.py); each
section is also a module of its own (python3 -m benchmarks.single ...).
"""

import sys

from . import report

if __name__ == "__main__":
    sys.exit(report.main())
