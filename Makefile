# Set-up, build and test on a fresh clone. Everything lives in .venv.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip
STAMP  := $(VENV)/.deps-installed

.PHONY: test demo build bench bench-peer clean

$(STAMP): pyproject.toml requirements.txt
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet -r requirements.txt
	touch $(STAMP)

# pip --quiet keeps the compile lines off the screen; the job count is printed before it starts.
build: $(STAMP)
	-@PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -P cmake/compile_jobs.cmake
	$(PIP) install --quiet --no-build-isolation --no-deps .

test: build
	$(PY) -m pytest -q tests

demo: build
	$(PY) examples/quantize_smollm.py

bench: build
	$(PY) bench/run_all.py

# qor_core side by side with llm-compressor, which lives in its own bench/peer/.venv.
PEER_THREADS ?= 8
bench-peer: build
	PYTHON=$(PYTHON) sh bench/peer/setup.sh
	$(PY) bench/peer/prepare.py
	$(PY) bench/peer/run.py --threads $(PEER_THREADS)

clean:
	rm -rf build $(VENV) bench/peer/.venv bench/peer/work
