# make test  - bootstrap, build, C++ tests (ctest), install into .venv, Python tests
# make demo  - bootstrap, build, install, then orvex-nodes on the sample body
# make bench - bootstrap with the benchmark peers, then every benchmark
# make test-sanitize - C++ and Python tests with AddressSanitizer and UndefinedBehaviorSanitizer
# make fuzz  - every fuzz target for FUZZ_SECONDS each (manual; clang with libFuzzer)
# make lint  - ruff over the whole tree, mypy over the installed packages with their stubs (krin and
#              the README's examples strictly), stubtest of the extensions' stubs
# make docs  - the API reference from the docstrings into build/docs (pdoc); a warning fails it
# make format - clang-format over every C++ source, in place (.clang-format)
SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python
BUILD := build/native
JOBS  ?= $(shell nproc)

.PHONY: all bootstrap build install test test-cpp test-python demo bench test-sanitize fuzz lint docs format clean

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
	$(PY) examples/sample_body.py out/demo/stl
	$(VENV)/bin/orvex-nodes out/demo/stl --out out/demo

bench: install
	@scripts/bootstrap.sh --bench
	$(PY) bench/run_all.py

SANITIZE_BUILD ?= build/sanitize

# After install: an editable install in .venv would take precedence over the sanitized build.
test-sanitize: install
	scripts/test_sanitize.sh $(SANITIZE_BUILD) $(JOBS)

FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX = $$(command -v clang++-19 || ls /usr/lib/llvm-*/bin/clang++ | tail -1)

fuzz:
	@scripts/bootstrap.sh --fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DORVEX_FUZZ=ON -DORVEX_TESTS=OFF -DORVEX_PYTHON=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# mypy reads the installed packages: octree's stub is made by the build. From
# build/, so that the source tree does not shadow them. krin and the README's
# examples (as one script) pass --strict; stubtest holds both extensions' stubs
# to the runtime.
lint: install
	$(VENV)/bin/ruff check .
	cd build && ../$(VENV)/bin/mypy --config-file ../pyproject.toml
	$(PY) scripts/readme_examples.py README.md build/readme/examples.py
	cd build && ../$(VENV)/bin/mypy --config-file ../pyproject.toml --strict -p krin
	cd build && ../$(VENV)/bin/mypy --config-file ../pyproject.toml --strict --allow-redefinition-new \
	  --local-partial-types readme/examples.py
	cd build && ../$(VENV)/bin/python -m mypy.stubtest orvex._zorvex.octree orvex._zorvex.bodynodes \
	  --allowlist ../scripts/stubtest-allowlist.txt

# Our layer's modules; pdoc reads the installed ones, from build/ as lint does.
DOC_MODULES := orvex.road orvex.partition orvex.forest_geometry krin orvex._zorvex.octree orvex._zorvex.bodynodes
# pdoc, like stubtest, takes a module-level nanobind function (an nb_func
# object) for a variable and says so about its stub; any other warning fails.
DOC_QUIET := -W "ignore:Error processing type stub for orvex._zorvex.octree.node_source_triangles:" \
             -W "ignore:Error processing type stub for orvex._zorvex.octree.thread_count:"

docs: install
	rm -rf build/docs
	cd build && ../$(PY) -W error $(DOC_QUIET) -m pdoc -o docs $(DOC_MODULES)

format: bootstrap
	git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 $(VENV)/bin/clang-format -i

clean:
	rm -rf build
