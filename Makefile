# make demo   - set up, build and run the main job on the shared models and corpora
# make test   - set up, build and run every test (native unit tests and pytest)
PYTHON ?= python3
BUILD  ?= build
JOBS   ?= $(shell nproc)

.PHONY: demo test deps install native-tests pytest bench clean

demo: install
	$(PYTHON) tools/demo.py

test: install native-tests pytest

# System and Python prerequisites.  libpcre2-dev comes from apt when we are
# root; otherwise we say what to install.
deps:
	@if ! pkg-config --exists libpcre2-8 2>/dev/null; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libpcre2-dev pkg-config; \
	  else \
	    echo "vantrel needs PCRE2 and pkg-config: install libpcre2-dev and pkg-config (for example: sudo apt-get install libpcre2-dev pkg-config)"; exit 1; \
	  fi; \
	fi
	@if [ ! -f /usr/share/unicode/NormalizationTest.txt.bz2 ] && [ ! -f /usr/share/unicode/NormalizationTest.txt ] && [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq unicode-data >/dev/null || true; \
	fi
	$(PYTHON) -m pip install -q --disable-pip-version-check scikit-build-core cmake ninja pytest numpy "tokenizers<1" tiktoken

install: deps
	mkdir -p $(BUILD)
	flock $(BUILD)/.install.lock $(PYTHON) -m pip install -q --disable-pip-version-check --no-build-isolation .

native-tests: deps
	cmake -S . -B $(BUILD)/native -G Ninja -DVANTREL_BUILD_MODULE=OFF -DVANTREL_BUILD_TESTS=ON >/dev/null
	cmake --build $(BUILD)/native -j $(JOBS)
	$(PYTHON) tests/testdata.py >/dev/null
	-$(PYTHON) tools/reference_ids.py >/dev/null
	VANTREL_TEST_CACHE=$$($(PYTHON) tests/testdata.py) $(BUILD)/native/vantrel_tests

pytest:
	$(PYTHON) tests/testdata.py >/dev/null
	$(PYTHON) -m pytest -q -p no:cacheprovider tests

# make bench BENCH_ARGS="--quick" (or --models, --corpora, --only; see benchmarks/report.py)
bench: install
	$(PYTHON) -m pip install -q --disable-pip-version-check matplotlib || echo "matplotlib not installed: the run skips its chart"
	$(PYTHON) -m benchmarks $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) .cache
