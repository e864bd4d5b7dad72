# make test  - bootstrap, build, C++ tests (ctest), install into .venv, Python tests
# make demo  - bootstrap, build, install, then the end-to-end example
# make bench - bootstrap with the benchmark peers, then every benchmark
SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python
BUILD := build/native
JOBS  ?= $(shell nproc)

.PHONY: all bootstrap build install test test-cpp test-python demo bench clean

all: build

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DORVEX_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

install: bootstrap
	$(PY) -m pip install -q --no-build-isolation .

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# -P: the source tree's orvex/, which has no built modules, must not shadow the installed one.
test-python: install
	$(PY) -P -m pytest tests/python -q

test: test-cpp test-python

demo: build install
	$(PY) examples/demo.py

bench: install
	@scripts/bootstrap.sh --bench
	$(PY) bench/run_all.py

clean:
	rm -rf build
