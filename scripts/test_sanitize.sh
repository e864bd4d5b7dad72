#!/usr/bin/env bash
# The C++ and Python tests with AddressSanitizer (leak checks included) and
# UndefinedBehaviorSanitizer. Usage: scripts/test_sanitize.sh BUILD_DIR JOBS
#
# The extensions are built with the sanitizers into BUILD_DIR/site (the .venv
# keeps its ordinary build); Python itself is not instrumented, so the runtime
# is preloaded. Sanitizer reports go to files under BUILD_DIR/sanitizer-logs,
# since some tests compare stderr exactly and a sanitized allocator warns
# when a test asks it for an impossible size; any error report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "$1") jobs=$2
py=.venv/bin/python
cxx=${CXX:-g++}
logs=$build/sanitizer-logs

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DORVEX_SANITIZE=ON -DORVEX_TESTS=ON -DORVEX_PYTHON=OFF
cmake --build "$build" -j "$jobs"
CXX=$cxx "$py" -m pip install -q --no-build-isolation --no-deps --upgrade --target "$build/site" \
  -C build-dir="$build/wheel" -C cmake.build-type=RelWithDebInfo -C cmake.define.ORVEX_SANITIZE=ON .

rm -rf "$logs" && mkdir -p "$logs"
# Tests of allocation failures ask for impossible sizes: those must fail, not
# abort. A small quarantine returns freed memory soon, as tests of memory growth expect.
# GCC 12's runtime mistakes some thread-local blocks of loaded extensions (the
# worker pool's) for an old glibc layout and its leak checker then crashes at
# exit now and then; not intercepting __tls_get_addr avoids that misreading.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1:quarantine_size_mb=16:intercept_tls_get_addr=0:log_path=$logs/asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan
# The interpreter keeps objects alive until exit by design; see the file.
export LSAN_OPTIONS=suppressions=$PWD/tests/python/lsan_python.supp:print_suppressions=0

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs") || status=1
# libstdc++ beside the runtime, so that it can intercept C++ throws of extensions.
LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)" PYTHONPATH="$build/site" \
  KRINCONV="$build/site/bin/krinconv" "$py" -P -m pytest tests/python -q || status=1

reports=$(grep -lE 'ERROR: |runtime error:' "$logs"/* 2>/dev/null || true)
if [ -n "$reports" ]; then
  for r in $reports; do echo "== $r"; cat "$r"; done
  status=1
fi
[ "$status" = 0 ] && echo "test-sanitize: clean"
exit $status
