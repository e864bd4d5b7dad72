#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, one after the
# other, each on its seed corpus plus the corpus it grew in earlier runs.
# Usage: fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET [TARGET...]
# Inputs that crash land in BUILD_DIR/crashes/; the exit status is non-zero then.
set -euo pipefail
build=$1 seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(converter forest ibm_nodes)
symbolizer=$(command -v llvm-symbolizer-19 || ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | tail -1 || true)
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}
mkdir -p "$build/crashes"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  echo "fuzz: $t for ${seconds}s"
  # -close_fd_mask=3: the library's diagnostics would flood the terminal;
  # sanitizer reports still reach it.
  if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/crashes/${t}-" \
      "$build/corpus/$t" "$here/corpus/$t" 2>"$build/fuzz-$t.log"; then
    echo "fuzz: $t found a fault; see $build/fuzz-$t.log and $build/crashes/" >&2
    status=1
  fi
  grep -E '^stat::number_of_executed_units' "$build/fuzz-$t.log" || true
done
exit $status
