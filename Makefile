# Set-up, build and test on a fresh clone. Everything lives in .venv.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip
STAMP  := $(VENV)/.deps-installed

.PHONY: test demo build bench clean

$(STAMP): pyproject.toml requirements.txt
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet -r requirements.txt
	touch $(STAMP)

build: $(STAMP)
	$(PIP) install --quiet --no-build-isolation --no-deps .

test: build
	$(PY) -m pytest -q tests

demo: build
	$(PY) examples/quantize_smollm.py

bench: build
	$(PY) bench/run_all.py

clean:
	rm -rf build $(VENV)
